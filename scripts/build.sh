#!/usr/bin/env bash
# Configures and builds one variant of Halvane: `build.sh` (build/) or `build.sh sanitize`
# (build-sanitize/, with AddressSanitizer and UndefinedBehaviorSanitizer).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
variant=${1:-normal}
case "$variant" in
  normal) dir="$root/build"; flags=() ;;
  sanitize) dir="$root/build-sanitize"; flags=(-DHALVANE_SANITIZE=ON) ;;
  *) echo "build.sh: unknown variant '$variant' (normal or sanitize)" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
ninja -C "$dir" >&2
echo "$dir"
