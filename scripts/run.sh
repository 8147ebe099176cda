#!/usr/bin/env bash
# Builds vexlogw and starts it; arguments pass through to it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" build
cmake -S "$root" -B "$root/build/run" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXLOGW_TESTS=OFF >/dev/null
ninja -C "$root/build/run" vexlogw
exec "$root/build/run/cmd/vexlogw/vexlogw" "$@"
