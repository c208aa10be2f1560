#!/usr/bin/env bash
# Demo: builds the release updater, publishes a small demo build of the game on a local
# HTTPS version service and download host (127.0.0.1 only), and runs the updater against
# it in throw-away game folders, with a stand-in analytics service (127.0.0.1 too) that
# receives the updater's milestones. Exits 0 when the updater behaved as expected.
#
#   tools/demo.sh            everything (installs missing packages first)
#
# The demo is the program tools/demo.py, to which this script hands over (its settings,
# DEMO_*, and its ends are described there and in the README). With python3 on the
# machine the program runs the package step itself, once its settings and folders are
# checked; without it the package step (tools/install-deps.sh demo) comes first here,
# since it brings python3.
set -u
# The clone is where the script's real name leads: a link to it from another folder finds it.
here=$(dirname -- "$(readlink -f -- "$0")")
export PYTHONDONTWRITEBYTECODE=1
if command -v python3 >/dev/null 2>&1; then
    exec python3 "$here/demo.py"
fi
if [ "${DEMO_SKIP_DEPS:-0}" = 1 ]; then
    printf '\nDEMO FAILED: python3, which runs the demo, is missing: the package step (without DEMO_SKIP_DEPS=1) installs it\n' >&2
    exit 1
fi
printf '\n==> Packages: the [demo] list of tools/packages.txt (tools/install-deps.sh demo; installing needs root or sudo)\n'
# A signal during this step ends the demo once the step has ended, naming the signal.
caught=""
for name in INT QUIT TERM HUP; do trap 'caught=${caught:-'"$name"'}' "$name"; done
"$here/install-deps.sh" demo
status=$?
if [ -z "$caught" ] && [ "$status" -gt 128 ]; then caught=$(kill -l "$status" 2>/dev/null); fi
if [ -n "$caught" ]; then
    status=$((128 + $(kill -l "$caught")))
    printf '\nDEMO INTERRUPTED by SIG%s: every process it started has ended (exit status %d).\n' "$caught" "$status" >&2
    exit "$status"
elif [ "$status" -ne 0 ]; then
    printf '\nDEMO FAILED: the package step failed (the messages above say why)\n' >&2
    exit 1
elif ! command -v python3 >/dev/null 2>&1; then
    printf '\nDEMO FAILED: the package step installed no python3, which runs the demo\n' >&2
    exit 1
fi
exec python3 "$here/demo.py" --packages-installed
