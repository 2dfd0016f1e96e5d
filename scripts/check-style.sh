#!/usr/bin/env bash
# The tree's own rules, checked without building: every C++ file is formatted as .clang-format
# says (clang-format 14, Debian's), and every include points to the same or a lower layer.
# Prints what differs; exits 1 if anything does.
set -uo pipefail
cd "$(dirname "$0")/.."

status=0
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.mm')
if [ ${#files[@]} -eq 0 ]; then echo "aucun fichier C++ trouvé"; exit 1; fi
unformatted=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  clang-format --style=file "$f" | cmp -s - "$f" || unformatted+=("$f")
done
if [ ${#unformatted[@]} -ne 0 ]; then
  echo "Fichiers à reformater (clang-format -i) : ${unformatted[*]}"
  for f in "${unformatted[@]}"; do clang-format --style=file "$f" | diff -u "$f" - | head -20; done
  status=1
fi
bash scripts/check-layers.sh || status=1
exit $status
