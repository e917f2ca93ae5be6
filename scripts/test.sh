#!/usr/bin/env bash
# Sets up the machine, then builds and runs the whole test suite twice: in the normal
# build and in the AddressSanitizer + UndefinedBehaviorSanitizer build. Tests that need
# root skip outside CI; with CI=true a skip of that kind is a failure.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" || exit 1
jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for variant in normal sanitize; do
  echo "=== $variant build ==="
  dir=$(bash "$root/scripts/build.sh" "$variant") || { status=1; continue; }
  echo "=== $variant tests ==="
  (cd "$dir" && ctest -j "$jobs" --timeout 300 --output-on-failure) || status=1
done
exit $status
