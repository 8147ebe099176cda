#!/usr/bin/env bash
# Builds and runs every test: formatting check, unit and end-to-end suites,
# the same suites under AddressSanitizer + UndefinedBehaviorSanitizer, each
# fuzz target for a short bounded time, and the Windows cross-build with its
# smoke test under wine. Exits non-zero on the first failing stage.
#
# Environment: FUZZ_SECONDS (default 20) per fuzz target; STAGES to pick a
# subset, e.g. STAGES="format unit" (default: all).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
stages=${STAGES:-"deps format unit e2e asan fuzz windows"}
fuzz_seconds=${FUZZ_SECONDS:-20}
jobs=$(nproc)
python=/usr/bin/python3
failed=()
failed_tests=() # pytest's one-line failure summaries, repeated at the end

has() { [[ " $stages " == *" $1 "* ]]; }
banner() { printf '\n==== %s ====\n' "$*"; }

configure() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

pytest_logged() { # label, pytest args...
  local label=$1 log status=0; shift
  log=$(mktemp)
  "$python" -m pytest -q -p no:cacheprovider -rfE "$@" 2>&1 | tee "$log" || status=$?
  if ((status)); then
    failed+=("$label")
    mapfile -t -O "${#failed_tests[@]}" failed_tests < <(grep -E '^(FAILED|ERROR) ' "$log" | sed "s/^/[$label] /")
  fi
  rm -f "$log"
}

run_e2e() { # build dir, label
  banner "end-to-end tests ($2)"
  VEXLOGW_BIN="$1/cmd/vexlogw/vexlogw" VEXLOGW_TAP_BIN="$1/tools/vexlo-tap/vexlo-tap" \
    pytest_logged "e2e ($2)" --durations=15 "$root/tests/e2e"
}

if has deps; then
  banner "dependencies"
  "$root/scripts/deps.sh" test
fi

if has format; then
  banner "clang-format check"
  git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror || failed+=("format")
fi

if has unit || has e2e; then
  banner "build (release)"
  configure build/test
  ninja -C build/test -j "$jobs"
fi
if has unit; then
  banner "unit and component tests"
  ctest --test-dir build/test --output-on-failure -j "$jobs" || failed+=("unit")
fi
has e2e && run_e2e "$root/build/test" release

if has asan; then
  banner "build (AddressSanitizer + UndefinedBehaviorSanitizer)"
  configure build/asan -DVEXLOGW_SANITIZE=ON
  ninja -C build/asan -j "$jobs"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  banner "unit and component tests (sanitizers)"
  ctest --test-dir build/asan --output-on-failure -j "$jobs" || failed+=("unit (sanitizers)")
  run_e2e "$root/build/asan" sanitizers
fi

if has fuzz; then
  banner "fuzz targets (${fuzz_seconds}s each)"
  configure build/fuzz -DVEXLOGW_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++
  ninja -C build/fuzz -j "$jobs"
  for target in build/fuzz/tests/fuzz/fuzz_*; do
    [[ -x "$target" && -f "$target" ]] || continue
    name=$(basename "$target")
    work=$(mktemp -d)
    seeds="$root/tests/fuzz/corpus/$name"
    [[ -d "$seeds" ]] && cp -r "$seeds/." "$work/"
    echo "-- $name"
    if ! "$target" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=0 \
      "$work" >"$work.log" 2>&1; then
      tail -n 40 "$work.log"
      failed+=("fuzz $name")
    else
      grep -E '^#[0-9]+.*DONE' "$work.log" || tail -n 1 "$work.log"
    fi
    rm -rf "$work" "$work.log"
  done
fi

if has windows; then
  banner "Windows cross-build and smoke test under wine"
  if "$root/scripts/build-windows.sh" "$root/build/windows"; then
    bash "$root/tests/e2e/windows_smoke.sh" "$root/build/windows/cmd/vexlogw/vexlogw.exe" ||
      failed+=("windows smoke")
    VEXLOGW_WINDOWS_EXE="$root/build/windows/cmd/vexlogw/vexlogw.exe" \
      pytest_logged "windows hotspot" "$root/tests/e2e/test_hotspot_windows.py"
  else
    failed+=("windows build")
  fi
fi

banner "summary"
if ((${#failed[@]})); then
  printf 'FAILED: %s\n' "${failed[@]}"
  ((${#failed_tests[@]})) && printf '%s\n' "${failed_tests[@]}"
  exit 1
fi
echo "all stages passed: $stages"
