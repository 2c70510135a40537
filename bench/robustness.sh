#!/bin/sh
# The fault and load table of ROBUSTNESS.md: every fault of run/test/netfaults.py
# with its full duration, two rounds each (the long partition once), the
# full load run, and the gateway started over slow and narrow links, several
# at once in namespaces of their own. Needs root.
# Builds first unless --no-build; further arguments go to 'netfaults.py table'
# (e.g. --markdown FILE, or names of faults).
set -e
. "$(dirname "$0")/build_first.sh"
GW_BIN_DIR="$build/bin" GW_SOURCE_DIR="$root" \
	exec /usr/bin/python3 "$root/run/test/netfaults.py" table --long --rounds 2 --jobs 9 "$@"
