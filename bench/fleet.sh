#!/bin/sh
# N gateways, each in a network namespace of its own, against one hub
# emulator (bench/fleet.py; root). Builds first unless --no-build; further
# arguments go to fleet.py (--count N, --markdown FILE, --json FILE).
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${GW_BENCH_BUILD:-$root/build}
if [ "$1" = "--no-build" ]; then shift
else BUILD_DIR="$build" "$root/scripts/build.sh" >/dev/null
fi
GW_BIN_DIR="$build/bin" GW_SOURCE_DIR="$root" exec /usr/bin/python3 "$here/fleet.py" "$@"
