#!/usr/bin/env bash
# cmake/KxVersion.cmake on a git tree of its own: "+dirty" exactly when the tree differs from its last commit (a
# changed, staged or untracked file; not an ignored one, not outside git), the resource numbers are decimal without
# leading zeros, and a run that finds the same version leaves the header untouched (nothing rebuilds).
set -euo pipefail
script="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
tree="$tmp/tree"
out="$tmp/out"
mkdir -p "$tree" "$out"
failures=0

version_of() { # SOURCE_DIR BASE: prints the version written
  cmake -DKX_SOURCE_DIR="$1" -DKX_VERSION_BASE="$2" -DKX_VERSION_OUTPUT_DIR="$out" -P "$script"
  cat "$out/KxVersion.txt"
}
expect() { # WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    echo "FAIL $1: expected '$2', got '$3'"
    failures=$((failures + 1))
  else
    echo "ok   $1: $3"
  fi
}

git -C "$tree" init -q
printf 'ignored/\n' >"$tree/.gitignore"
echo one >"$tree/file.cpp"
git -C "$tree" add -A
git -C "$tree" -c user.name=t -c user.email=t@example.org commit -qm one

expect "clean tree" 18.04.13 "$(version_of "$tree" 18.04.13)"
expect "header text" '#define KX_VERSION "18.04.13"' "$(grep 'define KX_VERSION ' "$out/KxVersion.h")"
expect "resource numbers" '#define KX_VERSION_NUMBERS 18,4,13,0' "$(grep NUMBERS "$out/KxVersion.h")"
touch -d '2001-01-01' "$out/KxVersion.h"
version_of "$tree" 18.04.13 >/dev/null
expect "same version, header untouched" 2001-01-01 "$(date -r "$out/KxVersion.h" +%F)"

mkdir -p "$tree/ignored"
echo build >"$tree/ignored/object.o"
expect "ignored file" 18.04.13 "$(version_of "$tree" 18.04.13)"
echo two >"$tree/file.cpp"
expect "changed file" 18.04.13+dirty "$(version_of "$tree" 18.04.13)"
expect "changed file, header" '#define KX_VERSION "18.04.13+dirty"' "$(grep 'define KX_VERSION ' "$out/KxVersion.h")"
git -C "$tree" add file.cpp
expect "staged change" 18.04.13+dirty "$(version_of "$tree" 18.04.13)"
git -C "$tree" reset -q --hard
expect "change undone" 18.04.13 "$(version_of "$tree" 18.04.13)"
echo new >"$tree/new.cpp"
expect "untracked file" 18.04.13+dirty "$(version_of "$tree" 18.04.13)"
rm "$tree/new.cpp"

mkdir "$tmp/export"
cp "$tree/file.cpp" "$tmp/export/"
expect "tree outside git" 18.04.13 "$(version_of "$tmp/export" 18.04.13)"
version_of "$tmp/export" 2.08 >/dev/null
expect "08 is eight" '#define KX_VERSION_NUMBERS 2,8,0,0' "$(grep NUMBERS "$out/KxVersion.h")"

[ "$failures" = 0 ]
