#!/usr/bin/env bash
# Sets up the machine, builds Halvane and runs it with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
dir=$(bash "$root/scripts/build.sh" normal 2>/dev/null) || { bash "$root/scripts/build.sh" normal; exit 1; }
exec "$dir/Halvane" "$@"
