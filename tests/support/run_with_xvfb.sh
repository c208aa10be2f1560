#!/bin/sh
# Runs a test program against a private Xvfb server of its own: the server picks a free
# display number itself (-displayfd), so parallel test runs never collide.
#   run_with_xvfb.sh PROGRAM [ARGS...]
# Without Xvfb the test is skipped (exit 77), except under CI=true, where it fails.
if ! command -v Xvfb >/dev/null 2>&1; then
    echo "Xvfb is not installed (tools/install-deps.sh installs it)" >&2
    [ "${CI:-}" = "true" ] && exit 1
    exit 77
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/xvfb-test-XXXXXX") || exit 1
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/log" &
server=$!
i=0
while [ ! -s "$dir/display" ] && [ $i -lt 300 ]; do
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
    i=$((i + 1))
done
if [ ! -s "$dir/display" ]; then
    echo "Xvfb did not start:" >&2
    cat "$dir/log" >&2
    kill "$server" 2>/dev/null
    rm -rf "$dir"
    exit 1
fi
DISPLAY=":$(tr -d '\n' <"$dir/display")"
export DISPLAY
unset XAUTHORITY
# The number is written a moment before the server takes connections.
if command -v xdpyinfo >/dev/null 2>&1; then
    i=0
    while ! xdpyinfo >/dev/null 2>&1 && [ $i -lt 100 ]; do
        sleep 0.1
        i=$((i + 1))
    done
fi
"$@"
status=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
rm -rf "$dir"
exit $status
