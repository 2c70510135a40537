#!/bin/sh
# N gateways, each in a network namespace of its own, against one hub
# emulator (bench/fleet.py; root). Builds first unless --no-build; further
# arguments go to fleet.py (--count N, --markdown FILE, --json FILE).
set -e
. "$(dirname "$0")/build_first.sh"
GW_BIN_DIR="$build/bin" GW_SOURCE_DIR="$root" exec /usr/bin/python3 "$here/fleet.py" "$@"
