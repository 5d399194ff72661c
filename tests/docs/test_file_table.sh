#!/usr/bin/env bash
# docs/DEVELOPING.md names every file of the product's folders in its file tables, and every file it names there
# exists. A table row starts with the files it is about, each in backticks:
#   `util/IniFls.h`, `.cpp`      a path from the top of the tree, then the same name with another ending;
#   `main.cpp`, `Main32.h`      a name without a folder: in the folder of the path before it in the row;
#   `win32gui/res/`             a folder ending in "/": everything in it.
# Usage: test_file_table.sh SOURCE_DIR
set -euo pipefail
root="${1:?usage: test_file_table.sh SOURCE_DIR}"
doc="$root/docs/DEVELOPING.md"
folders=(app bench cli emu forms gui link platform util win32gui window)

named=()  # files and folders ("dir/") the tables name
while IFS= read -r cell; do
  dir="" stem=""
  while IFS= read -r token; do
    case "$token" in
      */) named+=("$token") ;;
      */*) dir="${token%/*}"; stem="${token##*/}"; stem="${stem%%.*}"; named+=("$token") ;;
      .*) named+=("$dir/$stem$token") ;;
      *) stem="${token%%.*}"; named+=("$dir/$token") ;;
    esac
  done < <(grep -o '`[^`]*`' <<<"$cell" | tr -d '`')
done < <(awk -F'|' '/^\| *file *\| *what/ {t = 1; next} t && /^\|/ {print $2; next} {t = 0}' "$doc")

fail=0
for entry in "${named[@]}"; do
  if [ ! -e "$root/$entry" ] || { [[ "$entry" == */ ]] && [ ! -d "$root/$entry" ]; }; then
    echo "docs/DEVELOPING.md names $entry, which does not exist"
    fail=1
  fi
done

covered() {
  local file="$1" entry
  for entry in "${named[@]}"; do
    [ "$entry" = "$file" ] && return 0
    [[ "$entry" == */ && "$file" == "$entry"* ]] && return 0
  done
  return 1
}
for folder in "${folders[@]}"; do
  [ -d "$root/$folder" ] || continue
  while IFS= read -r file; do
    covered "$file" || { echo "docs/DEVELOPING.md's file table does not name $file"; fail=1; }
  done < <(cd "$root" && find "$folder" -type f ! -name CMakeLists.txt | sort)
done
[ "$fail" -eq 0 ] && echo "file table: ${#named[@]} entries, every file of ${folders[*]} named"
exit "$fail"
