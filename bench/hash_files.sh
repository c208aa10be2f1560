#!/usr/bin/env bash
# Hashes a 1 GiB set of game-like files with our file digest and with the
# standard tools, in the same run, and prints the time ratios.
#   bench/hash_files.sh [build dir]   (default build/bench, the benchmarks' Release build, built here)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
if [ ! -x "$build/bench/hashfiles" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVM_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target hashfiles >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Eight files of 128 MiB: random bytes, as compressed game data looks.
for i in 0 1 2 3 4 5 6 7; do
  head -c $((128 << 20)) /dev/urandom >"$work/file$i.bin"
done
files=("$work"/file*.bin)

best() {  # best of three wall-clock runs, in seconds
  local best_time=""
  for _ in 1 2 3; do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    best_time=$(python3 -c "a='$best_time'; t=$end-$start; print(t if not a else min(float(a), t))")
  done
  echo "$best_time"
}

# Same digests first: a fast wrong answer is no answer.
diff <("$build/bench/hashfiles" "${files[@]}") <(sha1sum "${files[@]}") >/dev/null || {
  echo "digests differ from sha1sum" >&2; exit 1; }

ours=$(best "$build/bench/hashfiles" "${files[@]}")
ours_crc=$(best "$build/bench/hashfiles" -c "${files[@]}")
openssl_time=$(best openssl dgst -sha1 "${files[@]}")
sha1sum_time=$(best sha1sum "${files[@]}")
python3 - "$ours" "$ours_crc" "$openssl_time" "$sha1sum_time" <<'PY'
import sys
ours, ours_crc, ossl, s1 = map(float, sys.argv[1:])
print(f"1 GiB in 8 files: ours SHA-1 {ours:.3f}s, ours SHA-1+CRC-32 {ours_crc:.3f}s, "
      f"openssl dgst -sha1 {ossl:.3f}s, sha1sum {s1:.3f}s")
print(f"ratio ours/openssl: {ours/ossl:.2f}x (goal <= 1.10x); with CRC-32: {ours_crc/ossl:.2f}x")
print(f"ratio ours/sha1sum: {ours/s1:.2f}x")
PY
