#!/bin/sh
# Prints the benchmark table; see bench.py --help. Builds first unless --no-build.
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${GW_BENCH_BUILD:-$root/build}
if [ "$1" = "--no-build" ]; then shift
else BUILD_DIR="$build" "$root/scripts/build.sh" >/dev/null
fi
exec /usr/bin/python3 "$here/bench.py" --build "$build" "$@"
