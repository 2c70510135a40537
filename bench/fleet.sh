#!/bin/sh
# N gateways, each in a network namespace of its own, against one hub
# emulator (bench/fleet.py; root). Builds first unless --no-build; further
# arguments go to fleet.py (--count N, --markdown FILE, --json FILE).
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${GW_BENCH_BUILD:-$root/build}
"$root/scripts/install-deps.sh"
if [ "$1" = "--no-build" ]; then shift
else
	[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build "$build" >/dev/null
fi
GW_BIN_DIR="$build/bin" GW_SOURCE_DIR="$root" exec /usr/bin/python3 "$here/fleet.py" "$@"
