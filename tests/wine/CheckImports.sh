#!/usr/bin/env bash
# Fails when a Windows executable imports a function or DLL that Windows 7 SP1 lacks: such an import stops the
# program before its first line runs ("entry point not found"), and Wine, which exports every function, cannot
# show it. Usage: CheckImports.sh OBJDUMP DENY_LIST EXE...
# The deny list holds one name a line: a function, a function prefix ending in '*', or "dll:NAME" (a DLL,
# a trailing '*' allowed too); '#' starts a comment.
set -euo pipefail
objdump="$1" denyList="$2"
shift 2
mapfile -t deny < <(sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e '/^$/d' "$denyList")
status=0
for exe in "$@"; do
  # Each import as "DLL FUNCTION", DLL names lower-cased (the loader ignores their case).
  imports="$("$objdump" -p "$exe" | awk '
    /^\tDLL Name: / { dll = tolower($3); next }
    /^\t[0-9a-f]+\t +[0-9]+ +[A-Za-z_]/ && dll != "" { print dll, $3 }')"
  # A listing that found nothing would pass every check: the C runtime's own imports must be there.
  if ! grep -q '^kernel32.dll CreateFileW$' <<<"$imports"; then
    echo "$exe: no import of kernel32.dll CreateFileW found: the import table was not read" >&2
    status=1
    continue
  fi
  while read -r dll function; do
    for name in "${deny[@]}"; do
      case "$name" in
      dll:*) pattern="${name#dll:}" subject="$dll" ;;
      *) pattern="$name" subject="$function" ;;
      esac
      # shellcheck disable=SC2053 # the deny list's '*' is a pattern on purpose
      if [[ "$subject" == ${pattern,,} || "$subject" == $pattern ]]; then
        echo "$(basename "$exe") imports $function from $dll, which Windows 7 SP1 lacks: look it up at run time" >&2
        status=1
      fi
    done
  done <<<"$imports"
  echo "$(basename "$exe"): $(wc -l <<<"$imports") imports from $(cut -d' ' -f1 <<<"$imports" | sort -u | tr '\n' ' ')"
done
exit $status
