#!/usr/bin/env bash
# usage: tools/demo.sh [--help]
#
# Builds the release updater (in build/demo), publishes a small demo build of the game on a
# local HTTPS version service and download host (127.0.0.1 only), and runs the updater
# against it three times in throw-away game folders, with a stand-in analytics service
# (127.0.0.1 too) that receives its milestones. The packages it needs that are missing
# (the [demo] list of tools/packages.txt) are installed first: that needs root or sudo.
#
# Settings, in the environment: DEMO_JOBS=N compile jobs (default: the processor count);
# DEMO_BUILD_DIR=DIR the build folder; DEMO_WORK_DIR=DIR a work folder, kept at the end;
# DEMO_KEEP=1 keeps the default work folder (made in $TMPDIR or /tmp); DEMO_SKIP_DEPS=1
# skips the package step; DEMO_BIG_FILE=BYTES adds a large file to the release.
# docs/demo.md says more.
#
# Its last line says how it ended: "RESULT: ..." (exit 0: the updater behaved as expected),
# "DEMO FAILED: <reason>" (1) or "DEMO INTERRUPTED by <signal>" (128 + its number). Ctrl-C,
# or any signal, ends it and everything it started, after a package step has ended by
# itself (apt and dpkg are never killed); Ctrl-Z stops it with its step, and fg goes on.
# At the end the work folder is removed, or named with what is left in it; one that a
# demo killed outright left behind is named by the next demo.
set -u
# The demo is the program tools/demo.py, to which this script hands over (its ends are
# described there and in docs/demo.md). With python3 on the machine the program runs the
# package step itself, once its settings and folders are checked; without it the package
# step (tools/install-deps.sh demo) comes first here, since it brings python3.
# The clone is where the script's real name leads: a link to it from another folder finds it.
here=$(dirname -- "$(readlink -f -- "$0")")
export PYTHONDONTWRITEBYTECODE=1
if command -v python3 >/dev/null 2>&1; then
    exec python3 "$here/demo.py" "$@"
fi
if [ "$*" = --help ] || [ "$*" = -h ]; then
    sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$here/demo.sh"
    exit 0
elif [ $# -gt 0 ]; then
    printf 'DEMO FAILED: tools/demo.sh takes no arguments but --help, not %s\n' "$*" >&2
    exit 1
fi
if [ "${DEMO_SKIP_DEPS:-0}" = 1 ]; then
    printf '\nDEMO FAILED: python3, which runs the demo, is missing: the package step (without DEMO_SKIP_DEPS=1) installs it\n' >&2
    exit 1
fi
printf '\n==> Packages: the [demo] list of tools/packages.txt (tools/install-deps.sh demo; installing needs root or sudo)\n'
printf '(a Ctrl-C here reaches apt and dpkg, and the demo waits for them to end: they are never killed)\n'
# A signal during this step ends the demo once the step has ended, naming the signal: the
# step is waited for, and apt and dpkg, which a Ctrl-C reaches, end at their own pace.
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
