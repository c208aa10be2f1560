#!/usr/bin/env bash
# Demo: builds the release updater, publishes a small demo build of the game on a local
# HTTPS version service and download host (127.0.0.1 only), and runs the updater against
# it in a throw-away game folder, with a stand-in analytics service (127.0.0.1 too) that
# receives the updater's milestones. Exits 0 when the updater behaved as expected.
#
#   tools/demo.sh            everything (installs missing packages first)
#
# Environment (README, "Set-up commands for a new machine", has the table):
# DEMO_JOBS (compile jobs, default the processor count), DEMO_BUILD_DIR (default
# build/demo, a build folder of the demo's own), DEMO_WORK_DIR (a new or empty folder;
# default a new temporary folder, removed at the end unless DEMO_KEEP=1),
# DEMO_SKIP_DEPS=1 skips the package step, DEMO_BIG_FILE=<bytes> adds a large file to
# the release (a longer update to watch; at most 4294967295 bytes with its gzip framing,
# the largest file an update carries; each run's time limit grows with it). Any other
# DEMO_* name is refused as a misspelt setting.
# With DISPLAY set the updater shows its launcher window on that display.
#
# The demo writes only into folders it made (or found empty), each followed to where its
# name leads (links and ".." resolved; a link to nothing is refused), the work folder and
# the build folder apart from one another, and marks them with a file of their kind:
# made-by-demo-build.txt in its build folder, made-by-demo-work.txt in its work folder.
# Ctrl-C (SIGINT), Ctrl-\ (SIGQUIT), SIGTERM, SIGHUP and a reader of its output that went
# away (SIGPIPE) end it at any step, together with every process it started; it then
# exits with 128 + the signal's number. Every end says why: a RESULT line, "DEMO FAILED:
# <reason>" or "DEMO INTERRUPTED by <signal>".
set -eEuo pipefail

# The clone's folder where its name leads (links resolved), as every folder below is.
here=$(cd "$(dirname "$0")" && pwd -P)
top=$(cd "$here/.." && pwd -P)
# The stand-in services and the release tools are Python scripts of the clone: Python
# writes no byte-code cache beside them (the demo writes only into its own folders).
export PYTHONDONTWRITEBYTECODE=1
# The demo's own lines. A write that meets the closed pipe of a reader that went away
# ends the demo through its SIGPIPE trap, below, with no "write error" before that.
say() { printf '\n==> %s\n' "$*" 2>/dev/null; }
show() { printf '%s\n' "$*" 2>/dev/null; }
# How the demo ends goes to the output (7) and error output (8) it started with, also from
# a step whose own output goes into a file, as a service's does.
exec 7>&1 8>&2

# ---- How the demo ends: signals, failures, and the end of all it started ----------------

# Whether the reader of the standard output went away: a pipe or socket whose other end is
# closed (poll reports an error on it). Without python3 yet (before the package step), a
# test write of an empty line tells.
output_gone() {
    [ -p /dev/stdout ] || [ -S /dev/stdout ] || return 1
    if command -v python3 >/dev/null 2>&1; then
        python3 -c '
import select, sys
poll = select.poll()
poll.register(1, select.POLLOUT)
events = dict(poll.poll(0)).get(1, 0)
sys.exit(0 if events & (select.POLLERR | select.POLLHUP) else 1)'
    else
        ! (printf '\n') 2>/dev/null
    fi
}
# A step that ended with 141 while the reader of the output is gone met the closed pipe
# (demo_step.py, which passes a step's output on, exits so): the demo ends as on SIGPIPE.
closed_pipe_ends() {
    if [ "$1" = 141 ] && output_gone; then on_signal SIGPIPE 141; fi
}
# A failure, also after the reader of the output went away.
fail() {
    printf '\nDEMO FAILED: %s\n' "$*" >&8
    exit 1
}
# A command that failed outside any check of its own (set -e): it still ends with a
# DEMO FAILED line. In a subshell (a command substitution) the shell that waits for it
# reports.
on_error() {
    [ "$BASHPID" = "$$" ] || exit "$1"
    fail "a command of the demo failed with exit status $1 (tools/demo.sh line $2: $3)"
}
trap 'on_error $? "$LINENO" "$BASH_COMMAND"' ERR

# Every step that may take a while runs through demo_step.py in the background, and the
# script waits for it with "wait", which a signal interrupts at once (a command in the
# foreground would hold the trap back until it ended). demo_step.py ends the step and all
# it started on SIGINT or SIGTERM; $step_pid is the step waited for, $service_pids the
# stand-in services and the name server, which run until the end. A signal that comes
# while a step starts, before its pid is known, waits in $deferred until it is. File
# descriptor 9, the lock on the build folder, stays with the demo alone: a process that
# a step left behind never keeps another demo waiting.
step_pid=""
service_pids=()
starting=""
deferred=""
step() {
    starting=1
    python3 "$here/demo_step.py" "$@" <&0 7>&- 8>&- 9>&- &
    step_pid=$!
    starting=""
    [ -z "$deferred" ] || on_signal $deferred
    local status=0
    wait "$step_pid" || status=$?
    step_pid=""
    closed_pipe_ends $status
    return $status
}
# Starts a service through demo_step.py; its pid goes into $service_pid.
start_service() {
    starting=1
    python3 "$here/demo_step.py" "$@" 7>&- 8>&- 9>&- &
    service_pid=$!
    service_pids+=("$service_pid")
    starting=""
    [ -z "$deferred" ] || on_signal $deferred
}
# Ends the given demo_step.py processes (and so all they started) and waits for them.
end_steps() {
    local pid
    for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}

interrupted=""
on_signal() {
    if [ -n "$starting" ]; then
        deferred="$1 $2"
        return 0
    fi
    # What follows goes on whatever fails: a reader of the output may be gone (SIGPIPE).
    set +e
    trap - ERR
    trap '' INT TERM HUP QUIT PIPE
    interrupted=$1
    printf '\n==> Interrupted by %s: ending every process the demo started\n' "$1" >&8
    exit "$2"
}
trap 'on_signal SIGINT 130' INT
trap 'on_signal SIGTERM 143' TERM
trap 'on_signal SIGHUP 129' HUP
# Ctrl-\ at the terminal: the steps run in the background, where it is ignored, so the
# demo alone hears it and ends them as on Ctrl-C.
trap 'on_signal SIGQUIT 131' QUIT
# The reader of the output went away (tools/demo.sh | head): the demo ends as on Ctrl-C.
trap 'on_signal SIGPIPE 141' PIPE

# Ends what still runs, then says where the work folder is and what to look at in it, or
# that it was removed.
work_made=""
work_kept=""
work=""
cleanup() {
    local status=$?
    set +e
    trap - ERR
    trap '' INT TERM HUP QUIT PIPE
    end_steps $step_pid ${service_pids[@]+"${service_pids[@]}"}
    {
        echo
        if [ -z "$work_made" ]; then
            :
        elif [ "$work_kept" != 1 ]; then
            rm -rf "$work"
            echo "The work folder $work was removed; DEMO_KEEP=1 keeps it."
        else
            echo "The work folder $work is kept; in it:"
            # Each entry: a file the line needs, its name as shown, what it holds.
            printf '%s\t%s\t%s\n' \
                game game/ "the updated game folder; the updater's update log is game/vellmark_update.log" \
                game-before game-before/ "the game folder as it was before the update, for the offline run" \
                game-offline game-offline/ "the offline run's game folder, with its own vellmark_update.log" \
                requests.jsonl requests.jsonl "the requests the version service and download host received" \
                analytics.jsonl analytics.jsonl "the requests the stand-in analytics service received" \
                updater-first.out "updater-<run>.out" "the updater's output of each run (first, second, offline)" |
                while IFS=$'\t' read -r needs shown holds; do
                    if [ -e "$work/$needs" ]; then printf '  %-18s %s\n' "$shown" "$holds"; fi
                done
            if [ ! -e "$work/game" ]; then
                echo "  (nothing of the runs yet: the demo ended before its first run)"
            fi
        fi
        if [ -n "$interrupted" ]; then
            echo "DEMO INTERRUPTED by $interrupted: every process it started has ended (exit status $status)."
        fi
    } >&$((status == 0 ? 7 : 8)) 2>/dev/null
}
trap cleanup EXIT

# ---- The settings, all checked before anything is installed, built or written -----------

settings=(DEMO_JOBS DEMO_BUILD_DIR DEMO_WORK_DIR DEMO_KEEP DEMO_SKIP_DEPS DEMO_BIG_FILE)
# The edit distance of $1 and $2 (letters inserted, removed or replaced) into REPLY.
edit_distance() {
    local a=$1 b=$2 i j best
    local -a previous current
    for ((j = 0; j <= ${#b}; j++)); do previous[j]=$j; done
    for ((i = 1; i <= ${#a}; i++)); do
        current=("$i")
        for ((j = 1; j <= ${#b}; j++)); do
            best=$((previous[j - 1] + 1))
            if [ "${a:i-1:1}" = "${b:j-1:1}" ]; then best=${previous[j - 1]}; fi
            if [ $((previous[j] + 1)) -lt "$best" ]; then best=$((previous[j] + 1)); fi
            if [ $((current[j - 1] + 1)) -lt "$best" ]; then best=$((current[j - 1] + 1)); fi
            current[j]=$best
        done
        previous=("${current[@]}")
    done
    REPLY=${previous[${#b}]}
}
# A DEMO_* name in the environment (in any case) that is no setting is a misspelt one:
# the demo would otherwise run with the default the person meant to change.
for name in $(compgen -e); do
    upper=${name^^}
    [[ $upper == DEMO_* ]] || continue
    known=""
    for setting in "${settings[@]}"; do
        if [ "$name" = "$setting" ]; then known=1; fi
    done
    [ -z "$known" ] || continue
    closest="" closest_distance=""
    for setting in "${settings[@]}"; do
        edit_distance "$upper" "$setting"
        if [ -z "$closest" ] || [ "$REPLY" -lt "$closest_distance" ]; then
            closest=$setting closest_distance=$REPLY
        fi
    done
    fail "$name is not a setting of the demo; did you mean $closest? (the settings: ${settings[*]})"
done

# A whole number in decimal digits from $3 to $4 (both at most 10 digits), read from
# variable $1 whose value is $2; $5 says what it counts. Leading zeros are allowed and
# mean nothing (bash alone would read 08 as octal). The number goes into REPLY.
whole_number() {
    local name=$1 value=$2 low=$3 high=$4 what=$5
    local digits=$value
    while [[ $digits == 0?* ]]; do digits=${digits#0}; done
    if [[ ! $value =~ ^[0-9]+$ ]] || [ ${#digits} -gt 10 ] || ((10#$digits < low || 10#$digits > high)); then
        fail "$name must be $what, a whole number from $low to $high in decimal digits, not '$value'"
    fi
    REPLY=$((10#$digits))
}
# A switch: unset, empty or 0 is off, 1 is on.
switch() {
    case ${2:-0} in
        0 | 1) REPLY=${2:-0} ;;
        *) fail "$1 must be 1 ($3) or 0, not '$2'" ;;
    esac
}

# nproc counts the processors this process may use (under taskset, or a limit that a
# virtual machine or a cgroup sets).
whole_number DEMO_JOBS "${DEMO_JOBS:-$(nproc)}" 1 9999 "the number of compile jobs"
jobs=$REPLY
whole_number DEMO_BIG_FILE "${DEMO_BIG_FILE:-0}" 0 4294967295 "the large file's size in bytes"
big_file=$REPLY
switch DEMO_KEEP "${DEMO_KEEP:-}" "keep the work folder"
keep=$REPLY
switch DEMO_SKIP_DEPS "${DEMO_SKIP_DEPS:-}" "skip the package step"
skip_deps=$REPLY

# ---- The folders: where their names lead, and whose they are -----------------------------

# Each kind of folder has a mark of its own, so that a kept work folder is never taken for
# a build folder, nor a build folder for a work folder. made-by-demo.txt is the one mark
# of earlier demos, which also wrote it into folders they had followed through a link: it
# still admits the default build folder when it says "build folder" (it passes every
# option of its build, below), and nothing else.
build_mark=made-by-demo-build.txt
work_mark=made-by-demo-work.txt
old_mark=made-by-demo.txt
home=$(realpath -m -- "${HOME:-/}")
temporary=$(realpath -m -- "${TMPDIR:-/tmp}")

# Whether $1 (a resolved path) is a folder that no command of the demo's may offer to
# remove: the root, a folder right below it, the home folder or one above it, the clone
# or one above it, a folder for temporary files, or a folder of the system.
system_folder() {
    local path=$1
    [[ $path == /?*/?* ]] || return 0
    [ "$path" != /var/tmp ] && [ "$path" != "$temporary" ] || return 0
    case $home/ in "$path"/*) return 0 ;; esac
    case $top/ in "$path"/*) return 0 ;; esac
    case $path/ in
        /bin/* | /boot/* | /dev/* | /etc/* | /lib/* | /lib32/* | /lib64/* | /libx32/* | /opt/* | /proc/* | \
            /run/* | /sbin/* | /srv/* | /sys/* | /usr/* | /var/cache/* | /var/lib/* | /var/log/* | /var/mail/* | \
            /var/spool/*)
            return 0
            ;;
    esac
    return 1
}
# A folder to name instead of $1 (a resolved path) that does not exist: $1-2, -3 and so
# on beside it, or, for a folder of the system, $2 (and $2-2 ...). The path goes into REPLY.
new_folder() {
    local base=$1 n candidate
    if system_folder "$base"; then
        base=$2
        if [ ! -e "$base" ] && [ ! -L "$base" ]; then
            REPLY=$base
            return 0
        fi
    fi
    for ((n = 2; ; n++)); do
        candidate=$base-$n
        if [ ! -e "$candidate" ] && [ ! -L "$candidate" ]; then break; fi
    done
    REPLY=$candidate
}
# A path as the shell reads it back, whatever it holds (quotes, spaces, newlines).
quoted() { printf '%q' "$1"; }

# The first link on the way to $1 (the name itself, or a folder above it) that leads to
# nothing, into REPLY.
dangling_link() {
    local path=$1
    while [ "$path" != / ] && [ "$path" != . ]; do
        while [[ $path == ?*/ ]]; do path=${path%/}; done
        if [ -L "$path" ] && [ ! -e "$path" ]; then
            REPLY=$path
            return 0
        fi
        [ ! -e "$path" ] || return 1
        path=$(dirname -- "$path")
    done
    return 1
}
# Whether folder $1 is folder $2 or inside it (both resolved paths).
inside() {
    case $1/ in "$2"/*) return 0 ;; esac
    return 1
}
# A folder the demo may write into: one that does not exist yet (the demo makes it), an
# empty one, or a build folder that a demo made before (its mark is in it). $1 is the
# variable that names the folder, $2 the name as given and $3 where it leads (a resolved
# path), $4 build or work, $5 the folder to suggest for a folder of the system, $6 why
# the demo refuses.
usable_folder() {
    local variable=$1 given=$2 folder=$3 kind=$4 fallback=$5 why=$6 label way_out
    if [ -n "$given" ] && [ "$(realpath -ms -- "$given")" != "$folder" ]; then
        label="$variable=$folder (where $given leads)"
    elif [ -n "$given" ]; then
        label="$variable=$folder"
    else
        label="The demo's build folder $folder ($variable is unset)"
    fi
    if dangling_link "${given:-$default_build}"; then
        fail "$label leads through $REPLY, a link to $(realpath -m -- "$REPLY"), which does not exist: the demo makes no folder at the end of a broken link (a disk not mounted?). Name a folder that exists or a new one in a folder that does."
    fi
    if [ ! -e "$folder" ] && [ ! -L "$folder" ]; then
        return 0
    fi
    new_folder "$folder" "$fallback"
    way_out="Name a new or empty folder, for example $variable=$(quoted "$REPLY")"
    [ -d "$folder" ] || fail "$label is not a folder. $why $way_out."
    [ -r "$folder" ] && [ -w "$folder" ] && [ -x "$folder" ] ||
        fail "$label cannot be read and written by this user. $why $way_out."
    if [ "$kind" = build ] && [ -f "$folder/$build_mark" ]; then
        return 0
    fi
    if [ "$kind" = build ] && [ "$folder" = "$default_build" ] && [ -f "$folder/$old_mark" ] &&
        grep -q '^This build folder was made by tools/demo.sh' "$folder/$old_mark"; then
        return 0
    fi
    if [ -z "$(find "$folder" -mindepth 1 -maxdepth 1 -print -quit)" ]; then
        return 0
    fi
    if [ -f "$folder/$build_mark" ] || [ -f "$folder/$work_mark" ]; then
        local what="build folder"
        [ -f "$folder/$build_mark" ] || what="work folder"
        if system_folder "$folder"; then
            fail "$label holds an earlier demo's $what. $why $way_out."
        fi
        fail "$label holds an earlier demo's $what. $why $way_out, or remove this one first if nothing in it is yours: rm -r $(quoted "$folder")"
    fi
    if [ -f "$folder/$old_mark" ]; then
        fail "$label holds $old_mark, the mark of an earlier demo, which also marked folders that were not its own. $why $way_out, or remove that folder yourself once you know that nothing in it is yours."
    fi
    fail "$label is not empty. $why $way_out."
}

# A "~" the shell did not expand (a quoted one) would name a folder "~" in this folder.
for variable in DEMO_BUILD_DIR DEMO_WORK_DIR; do
    value=${!variable:-}
    [[ $value == '~'* ]] || continue
    example=""
    if [[ $value == '~/'?* ]]; then example=", for example $variable=$(quoted "$home${value:1}")"; fi
    fail "$variable=$value starts with a literal ~, which the shell turns into the home folder only unquoted: the demo would make a folder named ~ in $(quoted "$PWD"). Write the folder out$example."
done
# Folders are named by where they lead from here on (links and ".." resolved), also at
# the end: the checks below look at the folder the demo would write into. The default
# build folder is build/demo of the clone itself, not a link.
default_build=$top/build/demo
build=$(realpath -m -- "${DEMO_BUILD_DIR:-$default_build}") ||
    fail "DEMO_BUILD_DIR=${DEMO_BUILD_DIR:-} leads nowhere (a loop of links?)"
usable_folder DEMO_BUILD_DIR "${DEMO_BUILD_DIR:-}" "$build" build "$default_build" \
    "The demo builds only in a new or empty folder or a build folder it made, so that its release program never takes the options of another build and another build never takes its."
if [ -n "${DEMO_WORK_DIR:-}" ]; then
    work_dir=$(realpath -m -- "$DEMO_WORK_DIR") || fail "DEMO_WORK_DIR=$DEMO_WORK_DIR leads nowhere (a loop of links?)"
    usable_folder DEMO_WORK_DIR "$DEMO_WORK_DIR" "$work_dir" work "$home/vellmark-demo" \
        "The demo writes only into a new or empty folder, so that it never overwrites a file it did not make."
    if inside "$work_dir" "$build" || inside "$build" "$work_dir"; then
        fail "DEMO_WORK_DIR=$work_dir and DEMO_BUILD_DIR=$build are the same folder or one holds the other: the demo would take copies of a program in its work folder for the one it built. Name two folders apart."
    fi
elif inside "$temporary" "$build"; then
    fail "The folder for temporary files $temporary (TMPDIR), where the work folder goes, is inside DEMO_BUILD_DIR=$build: the demo would take copies of a program in its work folder for the one it built. Name a build folder or a DEMO_WORK_DIR apart from it."
fi

# ---- The work folder --------------------------------------------------------------------

if [ -n "${DEMO_WORK_DIR:-}" ]; then
    mkdir -p "$work_dir" || fail "cannot make the work folder $work_dir"
    work=$work_dir
    work_kept=1
else
    work=$(mktemp -d "${TMPDIR:-/tmp}/updater-demo-XXXXXX") || fail "cannot make a work folder in ${TMPDIR:-/tmp}"
    work=$(realpath -- "$work")
    work_kept=$keep
fi
work_made=1
printf 'This folder was made by tools/demo.sh on %s: its work folder.\n' "$(date '+%Y-%m-%d %H:%M:%S')" \
    >"$work/$work_mark"
# ---- Packages and the build -------------------------------------------------------------

if [ "$skip_deps" != 1 ]; then
    say "Packages: the [demo] list of tools/packages.txt (tools/install-deps.sh demo; installing needs root or sudo)"
    # In the demo's session, with the terminal: sudo may ask for a password there. On a
    # machine without python3 yet (the step brings it), the step runs in the foreground:
    # Ctrl-C still reaches it there, and a SIGTERM waits for its end.
    if command -v python3 >/dev/null; then
        step --keep-terminal -- "$here/install-deps.sh" demo
    else
        "$here/install-deps.sh" demo || { closed_pipe_ends $?; false; }
    fi || fail "the package step failed (the messages above say why); with the packages installed, DEMO_SKIP_DEPS=1 skips it"
fi

say "Building the release updater in $build ($jobs compile jobs; DEMO_JOBS sets them)"
build_start=$SECONDS
mkdir -p "$build" || fail "cannot make the build folder $build"
if [ ! -f "$build/$build_mark" ]; then
    printf 'This build folder was made by tools/demo.sh, which sets every option of its build.\n' \
        >"$build/$build_mark"
    rm -f "$build/$old_mark"
fi
# One demo at a time builds in a folder: a second one waits here for the first to end.
exec 9>>"$build/demo.lock" || fail "cannot open the lock file $build/demo.lock"
if ! flock -n 9; then
    show "Another demo is building in $build: this one waits until it has ended (Ctrl-C stops waiting)"
    until flock -n 9; do sleep 0.5; done
fi
# Nothing of a configure that was not the demo's own stays: the demo keeps the digest of
# the cache it left, and a cache that differs from it (a by-hand cmake -B in this folder:
# another compiler, flags, options) is set aside with what CMake derived from it, so that
# the configure below starts afresh. The flags that shape the program are given too, so
# that no CFLAGS, CXXFLAGS or LDFLAGS of the environment reach a fresh cache.
# The digest names the cache relative to the build folder: a copy of the folder is judged
# by its own cache.
cache=$build/CMakeCache.txt
cache_digest=$build/demo-cache.sha256
cache_line() { (cd "$build" && sha256sum CMakeCache.txt); }
if [ -e "$cache" ] && [ "$(cache_line 2>/dev/null || true)" != "$(cat "$cache_digest" 2>/dev/null || true)" ]; then
    show "$cache is not the one the demo left: configuring afresh"
    rm -rf "$cache" "$build/CMakeFiles"
fi
# Every option is given: no tests, benchmarks, sanitizers, fuzzing, crash points or debug dumps.
step -- cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVM_BUILD_TESTS=OFF \
    -DVM_BUILD_BENCH=OFF -DVM_SANITIZE=OFF -DVM_FUZZ=OFF -DVM_FAULT_POINTS=OFF -DVM_SRP_DEBUG_DUMPS=OFF \
    -DCMAKE_C_FLAGS= -DCMAKE_CXX_FLAGS= -DCMAKE_EXE_LINKER_FLAGS= -DCMAKE_SHARED_LINKER_FLAGS= \
    -DCMAKE_MODULE_LINKER_FLAGS= >/dev/null ||
    fail "configuring the build in $build failed (the messages above say why)"
if [ -f "$cache" ]; then
    cache_line >"$cache_digest"
else
    rm -f "$cache_digest"
fi
step -- cmake --build "$build" -j"$jobs" --target updater || fail "the build failed (the messages above say why)"
show "build: $((SECONDS - build_start)) s"
# The programs are taken where the build makes them: the library is copied beside the
# updater there.
updater_binary=$build/launcher/updater
library=$build/launcher/libqxdata_report_telvo.so
[ -f "$updater_binary" ] && [ -x "$updater_binary" ] || fail "the build made no updater program at $updater_binary"
[ -f "$library" ] || fail "the build made no analytics library at $library"

# ---- The game folder, the release and the services --------------------------------------

game=$work/game
mkdir -p "$game/bin" "$work/home" "$work/config"
say "Preparing the game folder $game"
# The updater's root folder is the parent of its program folder.
cp "$updater_binary" "$game/bin/updater"
# The analytics library is found beside the program (its run path is $ORIGIN).
cp "$library" "$game/bin/"
# The demo's program is copied: another demo may build in that folder now.
exec 9>&-
step -- python3 "$here/make_channels.py" cn_prod_Pelto "$game/bin/channels.ini" || fail "writing the channel file failed"

say "Making the test certificate authority (written as ca-bundle.crt into the game folder)"
step -- sh "$top/tests/servers/make_test_ca.sh" "$work/ca" "Updater Demo" >/dev/null ||
    fail "making the test certificate authority failed (tests/servers/make_test_ca.sh needs the openssl command)"
cp "$work/ca/ca.crt" "$game/ca-bundle.crt"

say "Building the demo release (tools/make_demo_release.py) and the launcher window's files"
# The release carries the updater's own files too (the same build here, so no self-update).
step -- python3 "$here/make_demo_release.py" --release "$work/release" --game "$game" --installed 1.0.0.0 \
    --version 1.0.0.1 --big-file "$big_file" --updater-file "bin/updater=$game/bin/updater" \
    --updater-file "bin/libqxdata_report_telvo.so=$game/bin/libqxdata_report_telvo.so" ||
    fail "making the demo release failed (the messages above say why)$([ "$big_file" = 0 ] ||
        echo "; with DEMO_BIG_FILE=$big_file the large file's gzip form must fit in 4294967295 bytes too")"
step -- python3 "$here/make_launcher_files.py" "$game" || fail "writing the launcher window's files failed"
if [ -n "${DISPLAY:-}" ]; then
    # Whether an X server answers there (libX11 comes with the package step).
    if step --limit 15 -- python3 -c '
import ctypes, sys
try:
    x11 = ctypes.CDLL("libX11.so.6")
except OSError:
    sys.exit(2)
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
display = x11.XOpenDisplay(None)
if not display:
    sys.exit(1)
x11.XCloseDisplay(display)
'; then
        show "DISPLAY is $DISPLAY: the updater shows its launcher window there"
    else
        show "DISPLAY is $DISPLAY, but no X server answers there: the updater runs without its window"
    fi
else
    show "no DISPLAY: the updater runs without its window (see the README to watch it)"
fi

# Waits until the service of demo_step.py process $3 wrote its port as a whole line into
# $1; its errors go to $2.
wait_for_port() {
    local line
    for _ in $(seq 1 300); do
        if { IFS= read -r line <"$1"; } 2>/dev/null && [[ $line =~ ^[0-9]+$ ]]; then
            REPLY=$line
            return 0
        fi
        kill -0 "$3" 2>/dev/null || fail "a service ended at its start: $(cat "$2")"
        sleep 0.1
    done
    fail "a service did not start within 30 s: $(cat "$2")"
}

say "Starting the version service and download host on 127.0.0.1"
start_service -- python3 "$top/tests/servers/version_service.py" --script "$work/release/version_service.json" \
    --log "$work/requests.jsonl" --cert "$work/ca/server.crt" --key "$work/ca/server.key" \
    --port-file "$work/port" >"$work/service.out" 2>"$work/service.err"
wait_for_port "$work/port" "$work/service.err" "$service_pid"
port=$REPLY
show "service at https://127.0.0.1:$port"

say "Starting the stand-in analytics service on 127.0.0.1"
start_service -- python3 "$top/tests/servers/analytics_service.py" --log "$work/analytics.jsonl" \
    --port-file "$work/analytics_port" >"$work/analytics.out" 2>"$work/analytics.err"
wait_for_port "$work/analytics_port" "$work/analytics.err" "$service_pid"
analytics=127.0.0.1:$REPLY
show "analytics service at http://$analytics"

# Each run of the updater gets two minutes, and as long again as the large file takes at
# 10 MB/s (fetched, inflated and written): enough for any machine that works at all, while
# a run that hangs still ends.
run_limit=$((120 + big_file / 10000000))
show "time limit of each updater run: $run_limit s"

# ---- The runs ---------------------------------------------------------------------------

run_updater() {
    # $1: name of the run, for its output and timing files; $2: the game folder; further
    # arguments are put before the updater (a wrapper such as unshare); $analytics_env
    # names the analytics hosts. The updater gets a terminal of its own with its text
    # console open on it (CreateSystemConsole): what it shows there goes into
    # updater-<run>.out. demo_step.py takes the times just before the program starts and
    # when it exits, and ends only once the game client that the updater starts has ended.
    local name=$1 folder=$2
    shift 2
    status=0
    step --limit "$run_limit" --console "$work/updater-$name.out" --times "$work/times-$name" -- \
        env HOME="$work/home" XDG_CONFIG_HOME="$work/config" UPDATER_MESSAGEBOX_ANSWER=ok \
        QXDATA_REPORT_LOG_FOLDER="$work/reportsdk/" ${analytics_env[@]+"${analytics_env[@]}"} \
        "$@" "$folder/bin/updater" -noconfigwrite -autoexec "CreateSystemConsole; Set launcher_versionServiceAddress 127.0.0.1:$port; Set launcher_versionServiceSecure 1" ||
        status=$?
    if [ "$status" = 124 ]; then
        show "the updater ran past its limit of $run_limit s and was ended"
    fi
    show "updater exit code: $status"
    # The game client's time is when it wrote its line (the file's modification time).
    stat -c %.9Y "$folder/game_started.log" >"$work/time-game-$name" 2>/dev/null || true
}
# The lines of a service's log so far (none before its first request).
count_lines() {
    if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi
}
analytics_env=(QXDATA_REPORT_REPORT_HOST="$analytics" QXDATA_REPORT_STRATEGY_HOST="$analytics"
    QXDATA_REPORT_DEVICE_HOST="$analytics")

# The folder as it was before the update, for the offline run below.
cp -a "$game" "$work/game-before"

say "First run: the game folder holds build 1.0.0.0, the service offers 1.0.0.1"
run_updater first "$game"
first_status=$status
requests_after_first=$(count_lines "$work/requests.jsonl")
reports_after_first=$(count_lines "$work/analytics.jsonl")
mv "$game/game_started.log" "$work/game_started-first.log" 2>/dev/null || true

say "Second run: the game is up to date"
run_updater second "$game"
second_status=$status

# A player offline or behind a firewall: the same update again, with the analytics
# library's own hosts and fallback addresses (none of them answers here) and, where a
# private mount namespace can be made (as root), a name server that never answers.
say "Offline run: the same update with the analytics hosts unreachable"
requests_before_offline=$(count_lines "$work/requests.jsonl")
mv "$work/game-before" "$work/game-offline"
analytics_env=()
offline_wrapper=()
dns_pid=""
if [ "$(id -u)" != 0 ]; then
    dns_note="this machine's own name server: a name server that never answers needs root (a private mount namespace for /etc/resolv.conf, and port 53), so the wait at the end can be shorter than 10 s"
elif ! command -v unshare >/dev/null || ! unshare -m true 2>/dev/null; then
    dns_note="this machine's own name server: no private mount namespace could be made here (unshare -m), so the wait at the end can be shorter than 10 s"
else
    mkdir -p "$work/dns"
    # A name server on a loopback address that takes every question and answers none;
    # it writes the address it took.
    start_service -- python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for last in range(153, 200):
    try:
        s.bind(("127.0.0.%d" % last, 53))
        break
    except OSError:
        continue
else:
    sys.exit("no loopback address from 127.0.0.153 to 127.0.0.199 had port 53 free")
with open(sys.argv[1], "w") as out:
    out.write("127.0.0.%d\n" % last)
while True:
    s.recvfrom(4096)
' "$work/dns/address" 2>"$work/dns/errors"
    dns_pid=$service_pid
    dns_address=""
    for _ in $(seq 1 100); do
        if { IFS= read -r dns_address <"$work/dns/address"; } 2>/dev/null; then break; fi
        kill -0 "$dns_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -n "$dns_address" ]; then
        # The hosts file knows localhost only: this machine's own name goes to the name
        # server too, as on many a player's machine.
        printf 'nameserver %s\n' "$dns_address" >"$work/dns/resolv.conf"
        printf '127.0.0.1 localhost\n::1 localhost\n' >"$work/dns/hosts"
        offline_wrapper=(unshare -m sh -c \
            'mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/hosts && shift 2 && exec "$@"' \
            sh "$work/dns/resolv.conf" "$work/dns/hosts")
        dns_note="a name server at $dns_address that never answers, asked for this machine's own name too"
    else
        dns_note="this machine's own name server: the one that never answers could not start ($(cat "$work/dns/errors" 2>/dev/null || true)), so the wait at the end can be shorter than 10 s"
    fi
fi
show "analytics hosts: the library's own names and fallback addresses; name lookups: $dns_note"
run_updater offline "$work/game-offline" ${offline_wrapper[@]+"${offline_wrapper[@]}"}
offline_status=$status
if [ -n "$dns_pid" ]; then
    end_steps "$dns_pid"
fi

# ---- What happened ----------------------------------------------------------------------

# Times from the updater's start, which demo_step.py takes just before it starts the
# program: the requests' arrival at the service, the time the demo game client wrote its
# line into game_started.log, and the updater's exit. Plain figures, with no goals to
# judge them by.
say "Times from the updater's start"
show "(requests as the service saw them arrive; the updater starts the game client shortly before it ends, so the"
show "client's line and the updater's exit can come in either order)"
step -- python3 "$here/demo_times.py" "$work" "$requests_after_first" "$requests_before_offline" ||
    fail "the step that shows the times failed (the messages above say why)"

# What happened, judged from the service's request log and the game folders. The RESULT
# line is printed by the script itself at the very end, once nothing can interrupt it.
status=0
step -- python3 "$here/demo_verdict.py" "$work" "$first_status" "$second_status" "$offline_status" \
    "$requests_after_first" "$requests_before_offline" "$reports_after_first" || status=$?
if [ "$status" -ne 0 ]; then
    for name in first second offline; do
        show "--- updater output ($name run, the last lines of updater-$name.out) ---"
        tail -n 40 "$work/updater-$name.out" 2>/dev/null || true
    done
    show "--- update log (game/vellmark_update.log) ---"
    tail -n 40 "$game/vellmark_update.log" 2>/dev/null || true
    fail "the updater did not behave as expected"
fi
# From here on no signal interrupts: the verdict stands, and the script ends at once. A
# reader of the output that went away before the last line still ends it as SIGPIPE.
trap '' INT TERM HUP QUIT PIPE
{
    echo "RESULT: update installed - the first run installed build 1.0.0.1 and started the game client, a second run" \
        "found no update, and both posted their milestones (run, update begin, success, game start) to the analytics" \
        "service (in the second run begin and success are the version check and its \"no update needed\"); the offline" \
        "run, with the analytics service out of reach, installed build 1.0.0.1 too and started the game client"
    say "Demo finished"
} 2>/dev/null || { closed_pipe_ends 141; fail "the RESULT line could not be written"; }
