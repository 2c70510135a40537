#!/bin/sh
# The fault and load table of ROBUSTNESS.md: every fault of run/test/netfaults.py
# with its full duration, two rounds each (the long partition once), and the
# full load run, several at once in namespaces of their own. Needs root.
# Builds first unless --no-build; further arguments go to 'netfaults.py table'
# (e.g. --markdown FILE, or names of faults).
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${GW_BENCH_BUILD:-$root/build}
if [ "$1" = "--no-build" ]; then shift
else BUILD_DIR="$build" "$root/scripts/build.sh" >/dev/null
fi
GW_BIN_DIR="$build/bin" GW_SOURCE_DIR="$root" \
	exec /usr/bin/python3 "$root/run/test/netfaults.py" table --long --rounds 2 --jobs 9 "$@"
