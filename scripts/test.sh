#!/bin/sh
# Builds everything and runs all tests.
#   scripts/test.sh                 normal build in build/
#   GW_SANITIZE=ON BUILD_DIR=build-asan scripts/test.sh
set -e
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DGW_SANITIZE="${GW_SANITIZE:-OFF}" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 600
