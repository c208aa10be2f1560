#!/bin/sh
# Verifies a zip archive of about 1 GiB (20,000 entries, made by the zip command) with
# our verifier and with `unzip -tq`, in the same run on the same warm file, and prints
# the time ratio (goal: at most 1.0).
#
# Usage: bench/zip_verify_bench.sh [build folder]
# The build folder (default: build-bench) is configured for Release and the benchmark
# program built in it when it is missing. ZIP_BENCH_MB sets the data size in MiB.
set -eu

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$source_dir/build-bench"}
program="$build/bench/zip_verify_bench"
megabytes=${ZIP_BENCH_MB:-1700}
files=20000

for tool in zip unzip python3; do
    command -v "$tool" > /dev/null || { echo "missing: $tool" >&2; exit 1; }
done

if [ ! -x "$program" ]; then
    cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVM_SANITIZE=OFF -DVM_BUILD_TESTS=OFF > /dev/null
    cmake --build "$build" --target zip_verify_bench > /dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zip-verify-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

echo "writing $files files ($megabytes MiB) ..."
python3 - "$work/tree" "$files" "$megabytes" <<'PY'
import os, random, sys
root, files, megabytes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(1)
words = [b"vellmark", b"archive", b"texture", b"model", b"sound", b"level", b"script", b"\n", b"0.25", b"1024"]
average = megabytes * 1024 * 1024 // files
for i in range(files):
    folder = os.path.join(root, "d%03d" % (i % 200))
    os.makedirs(folder, exist_ok=True)
    size = rng.randint(average // 4, average * 7 // 4)
    # About half noise (stored as it is) and half text (compresses well), like game data.
    noise = os.urandom(size // 2)
    text = b" ".join(rng.choice(words) for _ in range(size // 14))[: size - len(noise)]
    with open(os.path.join(folder, "f%05d.bin" % i), "wb") as out:
        out.write(noise + text)
PY

echo "zipping ..."
(cd "$work/tree" && zip -q -r "$work/bench.zip" .)
rm -rf "$work/tree"
ls -l "$work/bench.zip" | awk '{ printf "archive: %.0f MiB\n", $5 / 1048576 }'

# Warm the page cache so that both readers start alike.
cat "$work/bench.zip" > /dev/null

now() { python3 -c 'import time; print(time.monotonic())'; }

best_ours=""
best_unzip=""
for round in 1 2 3; do
    start=$(now)
    ZIP_VERIFY_ARCHIVE="$work/bench.zip" "$program" --benchmark_filter='BM_VerifyArchiveOnce' > "$work/ours.txt" 2>&1
    ours=$(python3 -c "import time; print(time.monotonic() - $start)")
    # A fast wrong answer is no answer.
    if grep -q 'ERROR OCCURRED' "$work/ours.txt"; then
        echo "our verifier rejects the archive" >&2
        exit 1
    fi
    start=$(now)
    unzip -tq "$work/bench.zip" > /dev/null
    theirs=$(python3 -c "import time; print(time.monotonic() - $start)")
    best_ours=$(python3 -c "print(min(x for x in [$ours, ${best_ours:-$ours}]))")
    best_unzip=$(python3 -c "print(min(x for x in [$theirs, ${best_unzip:-$theirs}]))")
    echo "round $round: ours $(printf '%.3f' "$ours") s, unzip -tq $(printf '%.3f' "$theirs") s"
done

python3 -c "print('best: ours %.3f s, unzip -tq %.3f s, ratio %.2fx (goal <= 1.0x)' % ($best_ours, $best_unzip, $best_ours / $best_unzip))"
