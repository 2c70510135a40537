#!/bin/sh
# Prints the benchmark table; see bench.py --help. Builds first unless --no-build.
set -e
. "$(dirname "$0")/build_first.sh"
exec /usr/bin/python3 "$here/bench.py" --build "$build" "$@"
