#!/bin/sh
# Builds everything (scripts/build.sh) and runs all tests.
#   scripts/test.sh                 normal build in build/
#   GW_SANITIZE=ON BUILD_DIR=build-asan scripts/test.sh
set -e
cd "$(dirname "$0")/.."

case "$1" in
	"") ;;
	-h|--help)
		sed -n '2,4s/^# \{0,1\}//p' "$0"
		echo "Runs one label or test alone after a build: ctest --test-dir build -L LABEL | -R NAME"
		echo "(labels: scenario, package, systemd, netfault, load, fleet, bench)"
		exit 0 ;;
	*) echo "usage: scripts/test.sh [--help]" >&2; exit 2 ;;
esac

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
export BUILD_DIR JOBS

./scripts/build.sh
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 600
