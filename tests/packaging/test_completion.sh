#!/usr/bin/env bash
# kxctl's bash completion, run as bash runs it on TAB (bash-completion's helpers loaded): it knows every job and
# every option that kxctl's own help lists, and no other (so it cannot fall behind the program), it offers the
# files each job takes, folders for the output options and COM numbers for --port, and it finds the job behind the
# global options and their values.
set -uo pipefail
completion="$1"
kxctl="$2"
# shellcheck source=/dev/null
source /usr/share/bash-completion/bash_completion
# shellcheck source=/dev/null
source "$completion"
failures=0

complete_line() { # the command line up to the cursor: prints what TAB offers, sorted, on one line
  local line="$1"
  COMP_LINE="$line"
  COMP_POINT=${#line}
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _kxctl kxctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'
}
expect() { # WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    echo "FAIL $1: expected '$2', got '$3'"
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}
sorted() { tr ' ' '\n' | sed '/^$/d' | sort -u | tr '\n' ' ' | sed 's/ $//'; }

# What kxctl's help lists: options of the program or of one job, and the jobs.
help_options() { "$kxctl" "$@" --help | grep -oE '^ +(-[a-zA-Z],)?--[a-z][a-z-]*' | tr ',' '\n' | sed 's/^ *//' | sorted; }
jobs="$("$kxctl" --help | sed -n '/^Команды:/,/^$/p' | grep -oE '^  [a-z][a-z-]*' | sorted)"
[ -n "$jobs" ] || { echo "FAIL no jobs found in kxctl --help"; exit 1; }

expect "jobs" "$jobs" "$(complete_line 'kxctl ')"
expect "global options" "$(help_options)" "$(complete_line 'kxctl -')"
for job in $jobs; do
  expect "options of $job" "$(help_options "$job")" "$(complete_line "kxctl $job -" | sorted)"
done
expect "job behind global options" "flash" "$(complete_line 'kxctl --port 7 --trace --ini x.ini fl')"

folder="$(mktemp -d)"
trap 'rm -rf "$folder"' EXIT
cd "$folder" || exit 1
touch a.rom B.ROM c.kest d.ini e.txt
mkdir sub
expect "flash takes .rom" "B.ROM a.rom sub" "$(complete_line 'kxctl flash ')"
expect "upgrade takes .rom" "B.ROM a.rom sub" "$(complete_line 'kxctl upgrade --yes ')"
expect "restore takes .kest" "c.kest sub" "$(complete_line 'kxctl restore ')"
expect "info takes both" "B.ROM a.rom c.kest sub" "$(complete_line 'kxctl info ')"
expect "--ini takes .ini" "d.ini sub" "$(complete_line 'kxctl --ini ')"
expect "backup -o takes a folder" "sub" "$(complete_line 'kxctl backup -o ')"
expect "--backup-dir takes a folder" "sub" "$(complete_line 'kxctl upgrade a.rom --backup-dir ')"
expect "--port numbers" "3 30 31 32" "$(complete_line 'kxctl --port 3')"
expect "--port COM names" "COM7" "$(complete_line 'kxctl --port COM7')"
expect "--port path" "./sub" "$(complete_line 'kxctl --port ./s')"
expect "--address" "240 241" "$(complete_line 'kxctl --port 7 loader --address ')"
expect "no file after ports" "" "$(complete_line 'kxctl ports ')"
[ "$failures" = 0 ]
