#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Usage: scripts/deps.sh [build|test]   (default: test, which is a superset)
set -euo pipefail

build_packages=(
  cmake ninja-build g++ ccache pkg-config
  libboost1.81-dev nlohmann-json3-dev
)
test_packages=(
  googletest libgtest-dev libgmock-dev
  clang clang-format libclang-rt-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64
  python3 python3-pytest python3-websockets
  iproute2 busybox dnsutils curl iperf3 tshark iputils-ping iputils-arping
  chromium procps psmisc
)

packages=("${build_packages[@]}")
[[ "${1:-test}" == test ]] && packages+=("${test_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # tshark asks whether unprivileged users may capture; the answer does not matter here.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
