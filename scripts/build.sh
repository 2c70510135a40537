#!/bin/sh
# Installs what a fresh Debian machine lacks, then configures and builds the
# build folder that run.sh, test.sh and the bench scripts share. They all pass the
# same settings, so none of them rebuilds everything after another.
#   BUILD_DIR   build folder (default build)
#   BUILD_TYPE  CMake build type (default RelWithDebInfo)
#   GW_SANITIZE ON for AddressSanitizer + UndefinedBehaviorSanitizer (default OFF)
#   JOBS        parallel build jobs (default: the number of processors)
set -e
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build}
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
JOBS=${JOBS:-$(nproc)}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" \
	-DGW_SANITIZE="${GW_SANITIZE:-OFF}" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
