#!/usr/bin/env bash
# Checks that every include of the program's own headers points to the same folder or to a lower
# layer. The layers, lowest first (a folder may include its own headers and those of any folder
# of a lower rank, never one of its own rank or above):
#   0 common | 1 platform net | 2 backend | 3 sftp | 4 graphql jsonapi | 5 connect upload |
#   6 app | 7 cli shell
# src/main.cpp belongs to the shell. Prints each include that breaks the rule; exits 1 if any does.
set -uo pipefail
cd "$(dirname "$0")/../src"

declare -A rank=([common]=0 [platform]=1 [net]=1 [backend]=2 [sftp]=3 [graphql]=4 [jsonapi]=4
                 [connect]=5 [upload]=5 [app]=6 [cli]=7 [shell]=7)
status=0
while IFS= read -r file; do
  folder=${file%%/*}
  [ "$file" = main.cpp ] && folder=shell
  if [ -z "${rank[$folder]+set}" ]; then
    echo "src/$file : dossier sans couche connue ($folder)"; status=1; continue
  fi
  while IFS=: read -r line target; do
    to=${target%%/*}
    [ "$to" = "$folder" ] && continue
    if [ -z "${rank[$to]+set}" ] || [ "${rank[$to]}" -ge "${rank[$folder]}" ]; then
      echo "src/$file:$line inclut \"$target\" : couche $to au-dessus de (ou à côté de) $folder"
      status=1
    fi
  done < <(grep -no '^#include "[^"]*"' "$file" | sed 's/:#include "\(.*\)"$/:\1/')
done < <(find . -name '*.cpp' -o -name '*.hpp' -o -name '*.mm' | sed 's#^\./##' | sort)
exit $status
