#!/bin/sh
# Builds everything (scripts/build.sh) and runs all tests.
#   scripts/test.sh                 normal build in build/
#   GW_SANITIZE=ON BUILD_DIR=build-asan scripts/test.sh
set -e
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
export BUILD_DIR JOBS

./scripts/build.sh
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 600
