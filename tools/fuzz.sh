#!/usr/bin/env bash
# Runs the fuzz targets at length.
#   tools/fuzz.sh [target[,target...]|all] [seconds]      default: all targets, 600 s each
# Builds the fuzzing tree (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz, then runs each target from its build-time
# seeds plus the corpus of earlier runs. New corpus entries, findings and logs are kept
# outside the repository, in $VM_FUZZ_HOME (default ~/.cache/vellmark-fuzz/<target>/).
# VM_FUZZ_JOBS targets run side by side (default 1); extra libFuzzer flags can be passed
# in VM_FUZZ_FLAGS. The last lines give, per target, the inputs run, the coverage
# reached (cov = code edges, ft = features) and the findings.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
which=${1:-all}
seconds=${2:-600}
home=${VM_FUZZ_HOME:-$HOME/.cache/vellmark-fuzz}
jobs=${VM_FUZZ_JOBS:-1}
build=${FUZZ_BUILD_DIR:-$top/build/fuzz}

"$top/tools/install-deps.sh"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVM_FUZZ=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target vm_fuzz
fuzz_dir=$build/tests/fuzz

if [ "$which" = all ]; then
    mapfile -t targets < <(cd "$fuzz_dir/seeds" && ls -d fuzz_* | grep -v '\.stamp$')
else
    IFS=, read -r -a targets <<<"$which"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
run_one() {
    local target=$1
    mkdir -p "$home/$target"
    # -fork keeps the run going only when asked for in VM_FUZZ_FLAGS; a finding
    # otherwise ends the target's run and is listed below.
    "$top/tests/fuzz/run_target.sh" "$fuzz_dir/$target" "$fuzz_dir/seeds/$target" "$home/$target" "$seconds" \
        ${VM_FUZZ_FLAGS:-} >"$home/$target/last.log" 2>&1 || true
}
export -f run_one
export top fuzz_dir home seconds
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

status=0
# A slow unit is an input that took over 10 s once; on a loaded machine that is often the
# scheduler, not the input: they are counted apart from the findings (crashes, leaks,
# failed checks, time-outs, memory) and fail nothing. Run one alone to time it:
# "build/fuzz/tests/fuzz/TARGET FILE".
printf '%-20s %12s %8s %8s %6s %s\n' target executions cov ft slow findings
for target in "${targets[@]}"; do
    log=$home/$target/last.log
    # In -fork mode libFuzzer prints no closing statistics: its last progress line counts.
    runs=$( (grep -o -E 'stat::number_of_executed_units: [0-9]+|^#[0-9]+' "$log" || true) | tail -1 | grep -o -E '[0-9]+$' || true)
    cov=$( (grep -o 'cov: [0-9]*' "$log" || true) | tail -1 | awk '{print $2}')
    ft=$( (grep -o 'ft: [0-9]*' "$log" || true) | tail -1 | awk '{print $2}')
    findings=$(find "$home/$target/artifacts" -type f ! -name 'slow-unit-*' 2>/dev/null | wc -l || true)
    slow=$(find "$home/$target/artifacts" -type f -name 'slow-unit-*' 2>/dev/null | wc -l || true)
    if [ "$findings" != 0 ]; then
        status=1
        findings="$findings (see $log and $home/$target/artifacts/)"
    fi
    printf '%-20s %12s %8s %8s %6s %s\n' "$target" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$slow" "$findings"
done
exit $status
