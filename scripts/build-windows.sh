#!/usr/bin/env bash
# Cross-builds vexlogw.exe for 64-bit Windows with mingw-w64 (Release, Ninja)
# and prints the path of the .exe as the last line.
#
# Usage: scripts/build-windows.sh [build-dir]   (default: build-windows/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-windows"}

for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windres cmake ninja; do
  if ! command -v "$tool" >/dev/null; then
    echo "build-windows: $tool not found (scripts/deps.sh test installs it)" >&2
    exit 1
  fi
done

# Boost's headers make each translation unit slow to compile; a warm ccache
# makes a rebuild after a small change quick.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

echo "build-windows: configuring $build"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DVEXLOGW_TESTS=OFF \
  "${launcher[@]}" >/dev/null

echo "build-windows: building vexlogw"
ninja -C "$build" vexlogw

exe="$build/cmd/vexlogw/vexlogw.exe"
if [[ ! -f "$exe" ]]; then
  echo "build-windows: the build did not produce $exe" >&2
  exit 1
fi
echo "$exe"
