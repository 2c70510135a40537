# Sourced by the bench scripts: sets here, root and build (GW_BENCH_BUILD,
# default build/) and builds through scripts/build.sh, unless the first
# argument is --no-build, which it removes.
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${GW_BENCH_BUILD:-$root/build}
if [ "$1" = "--no-build" ]; then shift
else BUILD_DIR="$build" "$root/scripts/build.sh" >/dev/null
fi
