#!/bin/sh
# Builds everything (scripts/build.sh) and makes the Debian package of the
# gateway, build/iot-gateway_<version>_<arch>.deb (package/README.md).
#   BUILD_DIR, BUILD_TYPE, JOBS  as for scripts/build.sh
set -e
cd "$(dirname "$0")/.."

case "$1" in
	"") ;;
	-h|--help) sed -n '2,4s/^# \{0,1\}//p' "$0"; exit 0 ;;
	*) echo "usage: scripts/package.sh" >&2; exit 2 ;;
esac

BUILD_DIR=${BUILD_DIR:-build}
export BUILD_DIR

./scripts/build.sh
cd "$BUILD_DIR"
cpack -G DEB
