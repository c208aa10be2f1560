#!/usr/bin/env bash
# Frame times of the developer console's views, under a private Xvfb server: 100,000
# lines (short and wrapping widths, colour codes, wide characters) printed into the
# terminal console (on a pseudo-terminal), the console window and the console bitmap's
# window at once, at two rates (100 and 10 lines a frame). Goal: every frame of every
# view under 16 ms; the mean must not grow with the history (which holds every line).
# Then the views idle for 5 s as the main loop leaves them (a frame, a 1 ms wait) and the
# process's processor time is compared with the same loop before any view was open.
#
#   bench/console_views_bench.sh
#
# Environment: BENCH_BUILD (default build/bench, configured and built here unless
# BENCH_NO_BUILD=1), BENCH_LINES (default 100000).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
if [ "${VM_BENCH_UNDER_XVFB:-0}" != 1 ]; then
    exec sh "$top/tests/support/run_with_xvfb.sh" env VM_BENCH_UNDER_XVFB=1 bash "$0" "$@"
fi
build=${BENCH_BUILD:-$top/build/bench}
lines=${BENCH_LINES:-100000}

if [ "${BENCH_NO_BUILD:-0}" != 1 ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVM_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j3 --target console_views_frames >/dev/null
fi

status=0
for per_frame in 100 10; do
    echo "== $lines lines, $per_frame a frame"
    # Log lines of the program itself go to standard error.
    "$build/bench/console_views_frames" "$lines" "$per_frame" 2>/dev/null || status=$?
done
exit "$status"
