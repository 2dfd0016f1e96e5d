#!/usr/bin/env bash
# The tree's own rules, checked without building: every C++ file is formatted as .clang-format
# says, by the major version of clang-format that docs/CONVENTIONS.md names (clang-format 14,
# Debian 12's), and every include points to the same or a lower layer.
# Prints what differs; exits 1 if anything does.
set -uo pipefail
cd "$(dirname "$0")/.."

# Another major version formats the same file otherwise: refuse to judge with it. The versioned
# command (clang-format-14) is taken when the unversioned one is of another version.
wanted=$(grep -oE 'clang-format [0-9]+' docs/CONVENTIONS.md | head -n 1 | grep -oE '[0-9]+$')
if [ -z "$wanted" ]; then
  echo "docs/CONVENTIONS.md ne nomme pas la version de clang-format (« clang-format N »)."
  exit 1
fi
major_of() { "$1" --version 2>/dev/null | grep -oE 'version [0-9]+' | head -n 1 | grep -oE '[0-9]+$'; }
clang_format=clang-format
if [ "$(major_of clang-format)" != "$wanted" ] && command -v "clang-format-$wanted" >/dev/null; then
  clang_format=clang-format-$wanted
fi
found=$(major_of "$clang_format")
if [ "$found" != "$wanted" ]; then
  echo "clang-format $wanted attendu (docs/CONVENTIONS.md), trouvé : $("$clang_format" --version 2>&1 | head -n 1)"
  echo "Installez clang-format-$wanted (bash scripts/install-deps.sh test)."
  exit 1
fi

status=0
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.mm')
if [ ${#files[@]} -eq 0 ]; then echo "aucun fichier C++ trouvé"; exit 1; fi
unformatted=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  "$clang_format" --style=file "$f" | cmp -s - "$f" || unformatted+=("$f")
done
if [ ${#unformatted[@]} -ne 0 ]; then
  echo "Fichiers à reformater ($clang_format -i) : ${unformatted[*]}"
  for f in "${unformatted[@]}"; do "$clang_format" --style=file "$f" | diff -u "$f" - | head -20; done
  status=1
fi
bash scripts/check-layers.sh || status=1
exit $status
