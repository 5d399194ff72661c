#!/usr/bin/env bash
# Configures and builds into build/ (or the folder given as $BUILD_DIR): everything, or only the targets that
# $KX_BUILD_TARGETS names (separated by spaces).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
build="${BUILD_DIR:-$root/build}"
# Ninja: one build of every target asked for, each step started as soon as its inputs are there (make builds the
# targets named one after the other, and a target's compiles only once the libraries it links are done), and a
# check of an unchanged tree in a few milliseconds. A folder that make built is made afresh once (CMake cannot
# switch a folder's generator). $CMAKE_GENERATOR chooses another for a new folder.
generator="${CMAKE_GENERATOR:-Ninja}"
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx "CMAKE_GENERATOR:INTERNAL=$generator" "$build/CMakeCache.txt"; then
  echo "scripts/build.sh: $build was made by another generator than $generator: building it afresh" >&2
  rm -rf "$build"
fi
# Debug information as line tables and function names (-g1): stack traces and a debugger's backtrace keep file and
# line, at the cost of no debug information at all; the full one (-g) made every compile a third slower and the
# test programs' links the slowest steps. A build to step through: -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g".
cmake -S "$root" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  "$@" >/dev/null
targets=()
for target in ${KX_BUILD_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$build" -j"$(nproc)" "${targets[@]}"
