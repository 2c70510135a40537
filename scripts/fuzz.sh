#!/bin/sh
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz and
# runs each for a bounded time. Fails on the first finding.
#   scripts/fuzz.sh                 60 s per target
#   FUZZ_SECONDS=300 scripts/fuzz.sh
set -e
cd "$(dirname "$0")/.."
ROOT=$(pwd)

BUILD_DIR=${BUILD_DIR:-build-fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
JOBS=${JOBS:-$(nproc)}

cmake -S . -B "$BUILD_DIR" -G Ninja \
	-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	-DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DGW_SANITIZE=ON -DGW_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null

# every executable named *_fuzz is a fuzz target
TARGETS=$(cmake --build "$BUILD_DIR" --target help | sed -n 's/^\([A-Za-z0-9_]*_fuzz\):.*/\1/p' | sort -u)
if [ -z "$TARGETS" ]; then
	echo "no fuzz targets found" >&2
	exit 1
fi
cmake --build "$BUILD_DIR" -j "$JOBS" --target $TARGETS

status=0
for t in $TARGETS; do
	bin="$BUILD_DIR/bin/$t"
	work="$BUILD_DIR/fuzz-work/$t"
	mkdir -p "$work/corpus"

	# seed corpus beside the target's sources, if any
	seeds=""
	for d in */fuzz/corpus/$t; do
		[ -d "$d" ] && seeds="$seeds $ROOT/$d"
	done

	echo "== $t: ${FUZZ_SECONDS}s"
	if ! (cd "$work" && "$ROOT/$bin" -max_total_time="$FUZZ_SECONDS" \
	        -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
	        corpus $seeds) \
	        >"$work/fuzz.log" 2>&1; then
		echo "== $t: FINDING (see $work/fuzz.log and crash-* files in $work)" >&2
		tail -40 "$work/fuzz.log" >&2
		status=1
	else
		grep -E "^stat::number_of_executed_units|^Done" "$work/fuzz.log" || true
		echo "== $t: ok"
	fi
done
exit $status
