#!/bin/sh
# Writes a program's manual page with help2man from the program's own help (packaging/CMakeLists.txt runs it at build
# time): manpage.sh PROGRAM INCLUDE OUTPUT [SED]
# INCLUDE is help2man's include file (name, sections the help lacks). With SED, help2man reads `PROGRAM --help-all`
# reshaped by that sed script: CLI11 lists a program's commands in a layout help2man cannot split into paragraphs.
set -eu
program="$1"
include="$2"
output="$3"
filter="${4:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if [ -n "$filter" ]; then
  # help2man runs what it is given with --help and --version; the program's name comes from the --version line.
  cat >"$work/help" <<SCRIPT
#!/bin/sh
if [ "\$1" = --version ]; then exec "$program" --version; fi
text="\$("$program" --help-all)" || exit 1
printf '%s\n' "\$text" | sed -f "$filter"
SCRIPT
  chmod +x "$work/help"
  program="$work/help"
fi
# Dated by the last commit, not by the day of the build: the same tree gives the same page.
if stamp="$(git -C "$(dirname "$0")" log -1 --format=%ct 2>/dev/null)"; then
  export SOURCE_DATE_EPOCH="$stamp"
fi
# The help is UTF-8 (Russian): help2man reads and writes it as such only when told its locale.
help2man --locale=C.UTF-8 --no-info --no-discard-stderr --include="$include" --output="$work/page" "$program"
{
  echo "'\\\" -*- coding: UTF-8 -*-"
  # Sub-sections come out of help2man with the colon that marked them.
  sed 's/^\.SS "\(.*\):"$/.SS "\1"/' "$work/page"
} >"$output"
