#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing. With arguments, those
# packages instead (scripts/build-windows names its own).
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config qt6-base-dev libgl-dev libgtest-dev libgmock-dev libcli11-dev libssl-dev
          nlohmann-json3-dev fonts-dejavu-core qt6-translations-l10n clang-tidy-14 clang-14 libclang-rt-14-dev llvm-14 help2man
          bash-completion libsystemd-dev chromium poppler-utils xvfb x11-utils openbox)
[ $# -gt 0 ] && packages=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
