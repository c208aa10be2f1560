# Shared start of the whole-run benchmarks; sourced after `name` and `top` are set.
#   build_release_updater   builds the Release updater in $build (unless BENCH_NO_BUILD=1)
#                           and sets $updater
build=${BENCH_BUILD:-$top/build/bench}
runs=${BENCH_RUNS:-3}
scale=${BENCH_SCALE:-1}
limit=${BENCH_TIMEOUT:-900}
say() { printf '==> %s\n' "$*" >&2; }
fail() { printf '%s: %s\n' "$name" "$*" >&2; exit 1; }

build_release_updater() {
    mkdir -p "$work"
    if [ "${BENCH_NO_BUILD:-0}" != 1 ]; then
        say "building the Release updater in $build"
        { cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVM_BUILD_TESTS=OFF &&
            cmake --build "$build" --target updater; } >"$work/build.log" 2>&1 ||
            fail "the build failed: $(grep -m 5 -E 'error|FAILED' "$work/build.log")"
    fi
    updater=$build/launcher/updater
    [ -x "$updater" ] || fail "no updater program at $updater"
}
