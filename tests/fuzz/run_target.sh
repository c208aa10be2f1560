#!/usr/bin/env bash
# Runs one fuzz target for a number of seconds, starting from its build-time seeds.
#   run_target.sh BINARY SEEDS WORKDIR SECONDS [more libFuzzer flags]
# New inputs go to WORKDIR/corpus (the seeds folder stays as the build wrote it); a
# crash, leak, time-out or out-of-memory input is kept in WORKDIR/artifacts and fails
# the run. The last lines say how many inputs ran and what coverage was reached.
set -euo pipefail
binary=$1 seeds=$2 work=$3 seconds=$4
shift 4
mkdir -p "$work/corpus" "$work/artifacts"
# An input that runs 30 s is a hang, not a slow parse.
"$binary" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$@" "$work/corpus" "$seeds"
