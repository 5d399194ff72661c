#!/usr/bin/env bash
# Every case of the end-to-end test program is either in a Wine group of WineGroups.txt or under its [linux], and
# every pattern there matches at least one case. Patterns are GoogleTest's: "*" any text, "?" one
# character. Usage: test_wine_groups.sh WineGroups.txt E2E_TESTS
set -euo pipefail
groups="${1:?usage: test_wine_groups.sh WineGroups.txt E2E_TESTS}"
program="${2:?usage: test_wine_groups.sh WineGroups.txt E2E_TESTS}"

# The cases as Suite.Name, from GoogleTest's listing ("Suite." lines, then indented names; comments after "#").
mapfile -t cases < <("$program" --gtest_list_tests | awk '
  /^[^ ]/ {suite = $1; next}
  /^  / {print suite $1}')
[ "${#cases[@]}" -gt 0 ] || { echo "$program lists no test"; exit 1; }

# The patterns: every line that is neither a comment, nor empty, nor a "[group]" heading.
mapfile -t patterns < <(sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e '/^$/d' -e '/^\[/d' "$groups")

fail=0
declare -A matched
for c in "${cases[@]}"; do
  found=0
  for p in "${patterns[@]}"; do
    # shellcheck disable=SC2053 # the pattern is a pattern
    if [[ "$c" == $p ]]; then
      found=1
      matched[$p]=1
    fi
  done
  [ "$found" -eq 1 ] || { echo "$c is in no Wine group and not under [linux] in $groups"; fail=1; }
done
for p in "${patterns[@]}"; do
  [ -n "${matched[$p]:-}" ] || { echo "$p in $groups matches no test of $program"; fail=1; }
done
[ "$fail" -eq 0 ] && echo "Wine groups: ${#cases[@]} cases, each in a group or kept on Linux"
exit "$fail"
