#!/usr/bin/env python3
"""Checks of tools/demo.sh that need no build: its variables, its folders, its end.

  demo_checks_test.py [--demo PATH] [unittest arguments]

The demo runs with DEMO_SKIP_DEPS=1 and with stand-ins for cmake, apt-get, sudo and
dpkg-query first on its PATH: each writes its command line into a log, so a test sees
whether the demo went on to install or build anything. The stand-in cmake configures
(exit 0: it notes the cache it found and leaves one of its own) and fails the build, or
(STAND_IN_BUILD) starts a process in a session of its own (as the updater starts the
game client) and waits, writes build lines until its output is closed (and then says
that the build tool failed), or makes a stand-in updater program that exits 0, so that
the demo goes on to its runs; that updater runs the shell text STAND_IN_UPDATER first, and
STAND_IN_PAD bytes of zeros follow its text. The stand-in apt-get fails, or
(STAND_IN_APT=talk) writes lines until its output is closed, or (STAND_IN_APT=slow) works
for 10 s, as dpkg in the middle of an unpack: a signal it takes makes it finish within 4 s,
and it notes the signal and its own end in the log.
Python 3 standard library only.
"""

import fcntl
import os
import random
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(HERE, "..", "..", "tools", "demo.sh")
# Waits on the demo catch hangs only.
LIMIT = 120

STAND_IN = r"""#!/bin/sh
name=$(basename "$0")
printf '%s %s\n' "$name" "$*" >>"$STAND_IN_LOG"
case $name in
    sudo) exec "$@" ;;
    apt-get)
        [ "$STAND_IN_APT" = talk ] && yes 'Get:1 http://127.0.0.1 stand-in InRelease'
        if [ "$STAND_IN_APT" = slow ]; then
            left=100 status=0
            trap 'echo "apt-get got INT" >>"$STAND_IN_LOG"; left=40 status=130' INT
            trap 'echo "apt-get got TERM" >>"$STAND_IN_LOG"; left=40 status=143' TERM
            echo $$ >>"$STAND_IN_PIDS"
            while [ $left -gt 0 ]; do
                sleep 0.1
                left=$((left - 1))
            done
            echo "apt-get ended" >>"$STAND_IN_LOG"
            exit $status
        fi
        exit 100
        ;;
    cmake) ;;
    *) exit 1 ;;
esac
if [ "$1" != --build ]; then
    while [ $# -gt 1 ]; do
        [ "$1" = -B ] && build=$2
        shift
    done
    if [ -f "$build/CMakeCache.txt" ]; then
        cp "$build/CMakeCache.txt" "$STAND_IN_LOG.cache"
    else
        echo none >"$STAND_IN_LOG.cache"
    fi
    echo 'CMAKE_BUILD_TYPE:STRING=RelWithDebInfo' >"$build/CMakeCache.txt"
    exit 0
fi
case $STAND_IN_BUILD in
    wait)
        setsid sleep 600 &
        echo $! >>"$STAND_IN_PIDS"
        echo $$ >>"$STAND_IN_PIDS"
        exec sleep 600
        ;;
    talk)
        # As ninja under cmake --build: a line for each step, and a failed build once
        # the output is closed.
        yes '[1/255] Building CXX object updater/CMakeFiles/updater.dir/main.cpp.o'
        echo 'stand-in cmake: the build tool failed' >&2
        exit 1
        ;;
    program)
        # The programs where the build makes them (the library beside the updater),
        # and, as kept work folders and older builds in the build folder would hold,
        # other programs of those names.
        others=""
        for other in a b c d e f g h i j k l m n o p q r s t u v w x; do others="$others $2/kept-$other/game/bin"; done
        mkdir -p "$2/launcher" $others
        printf '#!/bin/sh\n[ -z "$STAND_IN_UPDATER" ] || eval "$STAND_IN_UPDATER"\nexit 0\n' >"$2/launcher/updater"
        [ -z "$STAND_IN_PAD" ] || head -c "$STAND_IN_PAD" /dev/zero >>"$2/launcher/updater"
        echo 'the library the build made' >"$2/launcher/libqxdata_report_telvo.so"
        for other in $others; do
            printf '#!/bin/sh\nexit 3\n' >"$other/updater"
            echo 'an older library' >"$other/libqxdata_report_telvo.so"
        done
        chmod +x "$2/launcher/updater" "$2"/kept-*/game/bin/updater
        exit 0
        ;;
esac
exit 1
"""

# Imported by every Python program of the demo at its start (sitecustomize, through
# PYTHONPATH), in tools/demo.py alone:
# - it sends a signal (STAND_IN_SIGNAL, default SIGTERM) to the demo at the first line
#   whose "function :: text" matches the glob STAND_IN_SIGNAL_AT, once: at once, or
#   STAND_IN_DELAY seconds later from a process of its own (to the demo's process group
#   with STAND_IN_TO_GROUP); with STAND_IN_RAISE it raises an error there instead, as a
#   fault of the program would. It notes the line in STAND_IN_SIGNALLED.
# - with STAND_IN_HOLD_AFTER (a text, or "lines:N") it holds the demo's first write into
#   its output after the one that completed that text (or the N-th line) until the file
#   STAND_IN_RELEASE exists: a reader that goes away meanwhile has surely gone before
#   the demo writes again, however fast its writes follow one another.
SIGNAL_AT = r"""import fnmatch, linecache, os, signal, subprocess, sys, time
pattern = os.environ.get("STAND_IN_SIGNAL_AT")
hold_after = os.environ.get("STAND_IN_HOLD_AFTER")
written = b""
passed = False


def hold(frame, text):
    # The bytes that the line about to run writes into the output: write_out's data, or
    # what the relay of a step's output holds.
    global hold_after, written, passed
    if "os.write(" not in text:
        return
    names = frame.f_locals
    if "data" in names and names.get("fd") == 1:
        chunk = names["data"]
    elif "held" in names and "os.write(1" in text:
        chunk = names["held"]
    else:
        return
    if passed:
        hold_after = None
        deadline = time.monotonic() + 120
        while not os.path.exists(os.environ["STAND_IN_RELEASE"]) and time.monotonic() < deadline:
            time.sleep(0.01)
        return
    written += bytes(chunk)
    if hold_after.startswith("lines:"):
        passed = written.count(b"\n") >= int(hold_after[6:])
    else:
        passed = hold_after.encode() in written


def lines(frame, event, _arg):
    global pattern
    if event != "line":
        return lines if pattern or hold_after else None
    text = linecache.getline(frame.f_code.co_filename, frame.f_lineno).strip()
    if hold_after:
        hold(frame, text)
    if pattern and fnmatch.fnmatchcase("%s :: %s" % (frame.f_code.co_name, text), pattern):
        pattern = None
        with open(os.environ["STAND_IN_SIGNALLED"], "w") as out:
            out.write(text + "\n")
        if os.environ.get("STAND_IN_RAISE"):
            raise RuntimeError("injected")
        number = int(getattr(signal, os.environ.get("STAND_IN_SIGNAL", "SIGTERM")))
        if os.environ.get("STAND_IN_DELAY"):
            # To the demo, or (STAND_IN_TO_GROUP) to its process group, as Ctrl-C sends it.
            target = -os.getpgrp() if os.environ.get("STAND_IN_TO_GROUP") else os.getpid()
            subprocess.Popen(["sh", "-c", "sleep %s; kill -%d -- %d" % (os.environ["STAND_IN_DELAY"], number,
                                                                      target)])
        else:
            os.kill(os.getpid(), number)
    return lines if pattern or hold_after else None


def calls(frame, _event, _arg):
    return lines if (pattern or hold_after) and frame.f_code.co_filename.endswith(
        os.sep + "demo.py") else None


if (pattern or hold_after) and sys.argv[0].endswith(os.sep + "demo.py"):
    sys.settrace(calls)
"""


def snapshot(folder):
    """Every entry below a folder with its kind, content and modification time."""
    entries = {}
    for root, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(root, name)
            status = os.lstat(path)
            content = None
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as source:
                    content = source.read()
            entries[os.path.relpath(path, folder)] = (status.st_mode, status.st_mtime_ns, content)
    return entries


PF_KTHREAD = 0x00200000


def process_stat(pid):
    """The process's program name and the fields of its stat after the name (state first,
    flags seventh); None when it is gone. The name may hold anything: it ends at the last
    parenthesis."""
    try:
        with open("/proc/%s/stat" % pid) as source:
            text = source.read()
    except OSError:
        return None
    return text[text.find("(") + 1:text.rfind(")")], text[text.rfind(")") + 1:].split()


def alive(pid):
    """Whether the process runs (a zombie has ended) and is still the stand-in's sleep.
    Judged by the program's name in its stat, which an exec sets once: its command line
    reads empty for a moment while an exec runs, and the setsid that becomes the sleep
    carries "sleep" in its own."""
    stat = process_stat(pid)
    return stat is not None and stat[0] == "sleep" and stat[1][0] not in "ZX"


class DemoFixture(unittest.TestCase):
    """A demo with stand-ins first on its PATH, in a temporary folder of its own."""

    def setUp(self):
        self.temp = tempfile.TemporaryDirectory(prefix="demo-checks-")
        self.top = self.temp.name
        self.bin = os.path.join(self.top, "bin")
        os.mkdir(self.bin)
        for name in ("cmake", "apt-get", "sudo", "dpkg-query"):
            path = os.path.join(self.bin, name)
            with open(path, "w") as out:
                out.write(STAND_IN)
            os.chmod(path, 0o755)
        self.log = os.path.join(self.top, "stand-in.log")
        self.pids = os.path.join(self.top, "stand-in.pids")
        # The demo's default work folder goes into TMPDIR: it must stay empty or be emptied.
        self.tmp = os.path.join(self.top, "tmp")
        os.mkdir(self.tmp)
        self.build = os.path.join(self.top, "build")

    def tearDown(self):
        self.temp.cleanup()

    def environment(self, **variables):
        environment = {key: value for key, value in os.environ.items()
                       if not key.startswith("DEMO_") and key != "DISPLAY"}
        environment.update(PATH=self.bin + os.pathsep + os.environ["PATH"], TMPDIR=self.tmp, DEMO_SKIP_DEPS="1",
                           DEMO_BUILD_DIR=self.build, STAND_IN_LOG=self.log, STAND_IN_PIDS=self.pids)
        environment.update(variables)
        return {key: value for key, value in environment.items() if value is not None}

    def write_hooks(self, hooks):
        """Puts the hook of the demo's lines (SIGNAL_AT) into a folder for PYTHONPATH."""
        os.makedirs(hooks, exist_ok=True)
        with open(os.path.join(hooks, "sitecustomize.py"), "w") as out:
            out.write(SIGNAL_AT)

    def run_demo(self, **variables):
        return subprocess.run(["bash", DEMO], env=self.environment(**variables), cwd=self.top, capture_output=True,
                              text=True, timeout=LIMIT)

    def stand_in_calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as source:
            return source.read().splitlines()

    def assert_refused(self, result, variable, *words):
        self.assertEqual(result.returncode, 1, result.stderr)
        failures = [line for line in result.stderr.splitlines() if line.startswith("DEMO FAILED: ")]
        self.assertEqual(len(failures), 1, result.stderr)
        self.assertIn(variable, failures[0])
        for word in words:
            self.assertIn(word, failures[0])
        self.assertEqual(result.stdout, "", "the demo went on: " + result.stdout)
        self.assertEqual(self.stand_in_calls(), [], "the demo went on to install or build")
        self.assertEqual(os.listdir(self.tmp), [], "the demo made a work folder")

    def copy_of_the_demo(self, folder):
        """The demo as the script of a clone in the folder, with nothing else of a clone
        (enough for the checks before anything is made); the script's path."""
        os.makedirs(os.path.join(folder, "tools"))
        for name in os.listdir(os.path.dirname(DEMO)):
            if name.startswith("demo"):
                shutil.copy(os.path.join(os.path.dirname(DEMO), name), os.path.join(folder, "tools", name))
        return os.path.join(folder, "tools", "demo.sh")

    def write_files(self, folder, names):
        """Files of a person's own in a folder (made as needed), each naming itself."""
        for name in names:
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as out:
                out.write("the user's own %s\n" % name)

    def end_demo(self, demo):
        """Ends the demo if it still runs (after a failed check) and every process it
        started that was left running; those processes."""
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()
        left = self.started_processes()
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        return left

    def wait_for_end(self, demo, when):
        try:
            demo.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            self.fail("the demo did not end " + when)

    def wait_for_stand_in_build(self, demo):
        """The pids the stand-in build (STAND_IN_BUILD=wait) wrote, once both run: the
        process it started in a session of its own, and its own."""
        pids = []
        deadline = time.monotonic() + LIMIT
        # Both pids are written before the stand-in becomes its sleep (exec).
        while (len(pids) < 2 or not all(alive(pid) for pid in pids)) and \
                time.monotonic() < deadline and demo.poll() is None:
            time.sleep(0.05)
            if os.path.exists(self.pids):
                with open(self.pids) as source:
                    pids = [int(line) for line in source.read().split()]
        self.assertEqual(len(pids), 2, "the stand-in build did not start")
        self.assertTrue(all(alive(pid) for pid in pids))
        return pids

    def started_processes(self):
        """The live processes that carry this test's stand-in log in their environment:
        all that the demo started, whatever they run."""
        mark = ("STAND_IN_LOG=%s" % self.log).encode()
        found = []
        names = [name for name in os.listdir("/proc") if name.isdigit() and int(name) != os.getpid()]
        # A process in the middle of an exec shows no environment for a moment: look again.
        for _ in range(20):
            unread = []
            for name in names:
                try:
                    with open("/proc/%s/environ" % name, "rb") as source:
                        environment = source.read()
                except OSError:
                    continue
                stat = process_stat(name)
                if stat is None or stat[1][0] in "ZX" or int(stat[1][6]) & PF_KTHREAD:  # ended, or a kernel thread
                    continue
                if mark in environment.split(b"\0"):
                    found.append(int(name))
                elif not environment:
                    unread.append(name)
            if not unread:
                break
            names = unread
            time.sleep(0.01)
        return found

    def run_until_signal(self, pattern, **variables):
        """Runs the demo, with the stand-in build's programs, until a signal comes at the
        first line of tools/demo.py that matches the pattern (see SIGNAL_AT); the demo's
        exit status, output, error output, and the processes it started that were left
        running. Fails when no line matched."""
        # The package step runs with the stand-in package tools.
        variables.setdefault("DEMO_SKIP_DEPS", "0" if "package step" in pattern else "1")
        hooks = os.path.join(self.top, "hooks")
        self.write_hooks(hooks)
        signalled = os.path.join(self.top, "signalled")
        if os.path.exists(signalled):
            os.unlink(signalled)
        with open(os.path.join(self.top, "out"), "w+") as out, open(os.path.join(self.top, "err"), "w+") as err:
            demo = subprocess.Popen(["bash", DEMO], cwd=self.top, stdout=out, stderr=err, start_new_session=True,
                                    env=self.environment(**dict(dict(
                                        STAND_IN_BUILD="program", PYTHONPATH=hooks, STAND_IN_SIGNAL_AT=pattern,
                                        STAND_IN_SIGNALLED=signalled), **variables)))
            try:
                demo.wait(timeout=LIMIT)
            finally:
                left = self.end_demo(demo)
            out.seek(0)
            err.seek(0)
            output, errors = out.read(), err.read()
        self.assertTrue(os.path.exists(signalled), "no line of the demo matched %r: %s" % (pattern, errors))
        return demo.returncode, output, errors, left

    def assert_interrupted(self, status, output, errors, left, name="SIGTERM"):
        number = getattr(signal, name)
        self.assertEqual(status, 128 + number, output + errors)
        self.assertIn("==> Interrupted by %s" % name, errors)
        self.assertIn("The work folder", errors)
        self.assertIn("DEMO INTERRUPTED by %s" % name, errors.strip().splitlines()[-1])
        self.assertEqual(len(re.findall("^(RESULT|DEMO FAILED|DEMO INTERRUPTED)", output + "\n" + errors, re.M)), 1,
                         output + errors)
        self.assertEqual(left, [], "processes the demo started were still running after it ended")
        self.assertEqual(os.listdir(self.tmp), [], "the work folder was not removed")


class DemoChecks(DemoFixture):
    def test_bad_values_are_refused_before_anything_else(self):
        cases = [
            ("DEMO_JOBS", "00"), ("DEMO_JOBS", "0"), ("DEMO_JOBS", "-2"), ("DEMO_JOBS", "2x"), ("DEMO_JOBS", " 2"),
            ("DEMO_JOBS", "99999999999999999999"),
            ("DEMO_BIG_FILE", "5000000000"), ("DEMO_BIG_FILE", "4294967296"), ("DEMO_BIG_FILE", "1e6"),
            ("DEMO_BIG_FILE", "-1"), ("DEMO_BIG_FILE", "0x10"), ("DEMO_BIG_FILE", "99999999999999999999"),
            ("DEMO_KEEP", "yes"), ("DEMO_KEEP", "2"), ("DEMO_SKIP_DEPS", "true"),
        ]
        for variable, value in cases:
            with self.subTest(variable=variable, value=value):
                result = self.run_demo(**{variable: value})
                self.assert_refused(result, variable, "'%s'" % value)
                self.assertFalse(os.path.exists(self.build), "the demo made its build folder")

    def test_folders_holding_files_are_refused_and_left_as_they_were(self):
        user = os.path.join(self.top, "user")
        earlier = os.path.join(self.top, "earlier")
        earlier_build = os.path.join(self.top, "earlier-build")
        old_mark = os.path.join(self.top, "old-mark")
        by_hand = os.path.join(self.top, "by-hand")
        hidden = os.path.join(self.top, "hidden")
        plain_file = os.path.join(self.top, "plain-file")
        files = {
            user: ["hosts", "port", "resolv.conf", "requests.jsonl", "ca/ca.key", "game-offline/notes.txt"],
            earlier: ["made-by-demo-work.txt", "requests.jsonl", "port", "game/vellmark.version"],
            earlier_build: ["made-by-demo-build.txt", "CMakeCache.txt"],
            # The one mark of earlier demos, which they also wrote into folders they did not make.
            old_mark: ["made-by-demo.txt", "notes.txt"],
            by_hand: ["CMakeCache.txt", "build.ninja"],
            hidden: [".notes"],
        }
        for folder, names in files.items():
            self.write_files(folder, names)
        with open(plain_file, "w") as out:
            out.write("a file\n")
        cases = [
            ("DEMO_WORK_DIR", user, ["not empty", "Name a new or empty folder"]),
            ("DEMO_WORK_DIR", hidden, ["not empty"]),
            ("DEMO_WORK_DIR", earlier, ["earlier demo's work folder", "rm -r"]),
            ("DEMO_WORK_DIR", earlier_build, ["earlier demo's build folder", "rm -r"]),
            ("DEMO_WORK_DIR", old_mark, ["made-by-demo.txt"]),
            ("DEMO_BUILD_DIR", earlier, ["earlier demo's work folder", "rm -r"]),
            ("DEMO_BUILD_DIR", old_mark, ["made-by-demo.txt"]),
            ("DEMO_WORK_DIR", plain_file, ["not a folder"]),
            ("DEMO_BUILD_DIR", by_hand, ["not empty", "options"]),
            ("DEMO_BUILD_DIR", plain_file, ["not a folder"]),
        ]
        for variable, folder, words in cases:
            with self.subTest(variable=variable, folder=os.path.basename(folder)):
                if os.path.exists(self.log):
                    os.unlink(self.log)
                before = {path: snapshot(path) for path in files}
                result = self.run_demo(**{variable: folder})
                self.assert_refused(result, "%s=%s" % (variable, folder), *words)
                if folder == old_mark:
                    self.assertNotIn("rm -r", result.stderr)
                self.assertEqual({path: snapshot(path) for path in files}, before)
                with open(plain_file) as source:
                    self.assertEqual(source.read(), "a file\n")
                if variable != "DEMO_BUILD_DIR":
                    self.assertFalse(os.path.exists(self.build), "the demo made its build folder")

    def test_good_values_reach_the_build_with_the_demo_s_own_options(self):
        own_build = os.path.join(self.top, "own-build")
        os.makedirs(os.path.join(own_build, "launcher"))
        with open(os.path.join(own_build, "made-by-demo-build.txt"), "w") as out:
            out.write("an earlier demo's build\n")
        empty = os.path.join(self.top, "empty")
        os.mkdir(empty)
        cases = [
            # variables, the compile jobs the build gets, the work folder kept (None: removed)
            ({"DEMO_JOBS": "007", "DEMO_BIG_FILE": "08"}, "-j7", None),
            ({"DEMO_JOBS": "1", "DEMO_BIG_FILE": "4294967295", "DEMO_KEEP": "0"}, "-j1", None),
            ({"DEMO_JOBS": "3", "DEMO_BUILD_DIR": own_build}, "-j3", None),
            ({"DEMO_JOBS": "2", "DEMO_WORK_DIR": "relative/work"}, "-j2", os.path.join(self.top, "relative/work")),
            ({"DEMO_JOBS": "2", "DEMO_WORK_DIR": empty}, "-j2", empty),
        ]
        for variables, jobs, kept in cases:
            with self.subTest(**variables):
                if os.path.exists(self.log):
                    os.unlink(self.log)
                result = self.run_demo(**variables)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("DEMO FAILED: the build failed", result.stderr)
                calls = self.stand_in_calls()
                self.assertEqual(len(calls), 2, calls)
                configure, build = calls
                build_folder = variables.get("DEMO_BUILD_DIR", self.build)
                for option in ("-DVM_BUILD_TESTS=OFF", "-DVM_FAULT_POINTS=OFF", "-DVM_SRP_DEBUG_DUMPS=OFF",
                               "-DVM_SANITIZE=OFF", "-DVM_FUZZ=OFF", "-DVM_BUILD_BENCH=OFF", "-B " + build_folder):
                    self.assertIn(option, configure)
                self.assertTrue(build.startswith("cmake --build %s " % build_folder), build)
                self.assertIn(jobs, build.split())
                self.assertTrue(os.path.isfile(os.path.join(build_folder, "made-by-demo-build.txt")))
                self.assertEqual(os.listdir(self.tmp), [], "the default work folder was not removed")
                if kept:
                    self.assertIn("The work folder %s is kept" % kept, result.stderr)
                    self.assertEqual(os.listdir(kept), ["made-by-demo-work.txt"])
                else:
                    self.assertIn("was removed", result.stderr)

    def test_an_interrupt_ends_the_demo_and_all_it_started(self):
        cases = [
            # how the signal is sent, the exit status, the signal's name
            ("Ctrl-C: SIGINT to the foreground process group", 130, "SIGINT"),
            ("SIGTERM to the demo alone", 143, "SIGTERM"),
            ("Ctrl-\\: SIGQUIT to the foreground process group", 131, "SIGQUIT"),
            ("SIGHUP to the demo alone", 129, "SIGHUP"),
            ("SIGUSR1, whose default ends a program, to the demo alone", 138, "SIGUSR1"),
        ]
        # Whatever the parent left ignored or blocked, as a service manager or a shell's
        # background job may, the demo hears every signal.
        def ignore_and_block():
            for number in (signal.SIGINT, signal.SIGQUIT, signal.SIGPIPE):
                signal.signal(number, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1])

        for (how, status, name), parent in [(case, parent) for case in cases for parent in (None, ignore_and_block)]:
            with self.subTest(how=how, ignored_and_blocked_at_start=parent is not None):
                if os.path.exists(self.pids):
                    os.unlink(self.pids)
                # Files, not pipes: a process left behind would hold a pipe open.
                with open(os.path.join(self.top, "out"), "w+") as out, open(os.path.join(self.top, "err"), "w+") as err:
                    pids = []
                    demo = subprocess.Popen(["bash", DEMO], env=self.environment(STAND_IN_BUILD="wait"), cwd=self.top,
                                            stdout=out, stderr=err, start_new_session=True, preexec_fn=parent)
                    try:
                        pids = self.wait_for_stand_in_build(demo)
                        if name in ("SIGINT", "SIGQUIT"):
                            os.killpg(demo.pid, getattr(signal, name))
                        else:
                            demo.send_signal(getattr(signal, name))
                        self.wait_for_end(demo, "after %s" % name)
                        left = [pid for pid in pids if alive(pid)]
                    finally:
                        if demo.poll() is None:
                            os.killpg(demo.pid, signal.SIGKILL)
                            demo.wait()
                        for pid in pids:
                            if alive(pid):
                                os.kill(pid, signal.SIGKILL)
                    out.seek(0)
                    err.seek(0)
                    output, errors = out.read(), err.read()
                self.assertEqual(demo.returncode, status, errors)
                self.assertIn("DEMO INTERRUPTED by %s" % name, errors.splitlines()[-1])
                self.assertNotIn("RESULT", output + errors)
                self.assertNotIn("DEMO FAILED", errors)
                self.assertEqual(left, [], "processes the demo started were still running after it ended")
                self.assertEqual(os.listdir(self.tmp), [], "the work folder was not removed")

    def test_links_to_a_person_s_folders_are_refused_and_left_as_they_were(self):
        person = os.path.join(self.top, "person")
        files = os.path.join(person, "files")
        build = os.path.join(person, "build")
        self.write_files(files, ["ca/ca.key", "port", "requests.jsonl", "game-before/notes.txt"])
        self.write_files(build, ["CMakeCache.txt", "build.ninja"])
        links = os.path.join(self.top, "links")
        os.mkdir(links)
        os.symlink(files, os.path.join(links, "scratch"))
        os.symlink(build, os.path.join(links, "build"))
        os.symlink(os.path.join(links, "scratch"), os.path.join(links, "scratch-again"))
        os.mkdir(os.path.join(self.top, "empty"))
        cases = [
            # variable, the name given, where it leads
            ("DEMO_WORK_DIR", os.path.join(links, "scratch"), files),
            ("DEMO_WORK_DIR", os.path.join(links, "scratch-again"), files),
            ("DEMO_WORK_DIR", os.path.join(self.top, "empty", "..", "links", "scratch"), files),
            ("DEMO_WORK_DIR", "links/scratch/", files),
            ("DEMO_BUILD_DIR", os.path.join(links, "build"), build),
            ("DEMO_BUILD_DIR", os.path.join(links, "scratch"), files),
        ]
        for variable, given, target in cases:
            with self.subTest(variable=variable, given=given):
                before = snapshot(self.top)
                result = self.run_demo(**{variable: given})
                self.assert_refused(result, "%s=%s" % (variable, target), "not empty")
                self.assertEqual(snapshot(self.top), before)
                self.assertNotIn("rm -r", result.stderr)

    def test_misspelt_settings_are_refused_with_the_setting_they_resemble(self):
        cases = [
            ("DEMO_WORKDIR", "work", "DEMO_WORK_DIR"), ("DEMO_JOB", "4", "DEMO_JOBS"),
            ("DEMO_BUILDDIR", "build", "DEMO_BUILD_DIR"), ("DEMO_SKIPDEPS", "1", "DEMO_SKIP_DEPS"),
            ("demo_keep", "1", "DEMO_KEEP"), ("DEMO_BIGFILE", "10", "DEMO_BIG_FILE"), ("DEMO_KEPP", "1", "DEMO_KEEP"),
        ]
        for name, value, setting in cases:
            with self.subTest(name=name):
                result = self.run_demo(**{name: value})
                self.assert_refused(result, name, "did you mean %s?" % setting)
                self.assertFalse(os.path.exists(self.build), "the demo made its build folder")
                self.assertFalse(os.path.exists(os.path.join(self.top, value)), "the demo made a folder")

    def test_the_way_out_names_a_new_folder_and_removes_only_the_demo_s_own(self):
        home = os.path.join(self.top, "home")
        # A home folder that even carries a work folder's mark is never offered for removal.
        self.write_files(home, ["made-by-demo-work.txt", "notes.txt"])
        quote = os.path.join(self.top, "it's a \"demo\" $HOME")
        self.write_files(quote, ["made-by-demo-work.txt", "requests.jsonl"])
        self.write_files(quote + "-2", ["notes.txt"])
        cases = [
            # the folder given, whether removal is offered, where the new folder goes
            ("/", False, home),
            (home, False, home),
            (home + "/", False, home),
            (quote, True, self.top),
        ]
        for folder, removal, beside in cases:
            with self.subTest(folder=folder):
                before = snapshot(self.top)
                result = self.run_demo(DEMO_WORK_DIR=folder, HOME=home)
                self.assert_refused(result, "DEMO_WORK_DIR=")
                self.assertEqual(snapshot(self.top), before)
                line = [line for line in result.stderr.splitlines() if line.startswith("DEMO FAILED: ")][0]
                # What the line names, read back as bash reads it when pasted.
                suggested = self.pasted(line.split("for example DEMO_WORK_DIR=", 1)[1]).split("\n")[0].rstrip(",.")
                self.assertFalse(os.path.lexists(suggested), suggested)
                self.assertEqual(os.path.dirname(suggested), beside)
                if removal:
                    command = line.split("rm -r ", 1)[1]
                    self.assertEqual(self.pasted(command), os.path.realpath(folder))
                else:
                    self.assertNotIn("rm -r", line)

    def pasted(self, words):
        """The words of a text pasted into bash, one a line."""
        result = subprocess.run(["bash", "-c", "printf '%s\\n' " + words], capture_output=True, text=True,
                                timeout=LIMIT)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout[:-1]

    def test_a_by_hand_configure_in_the_demo_s_build_folder_does_not_reach_its_build(self):
        os.makedirs(os.path.join(self.build, "CMakeFiles", "3.25.1"))
        for mark in ("made-by-demo-build.txt", "made-by-demo.txt"):
            with open(os.path.join(self.build, mark), "w") as out:
                out.write("This build folder was made by tools/demo.sh, which sets every option of its build.\n")
        seen = self.log + ".cache"

        def run(expect_seen):
            result = self.run_demo(CXXFLAGS="-DFROM_THE_ENVIRONMENT", LDFLAGS="-fsanitize=thread")
            self.assertIn("DEMO FAILED: the build failed", result.stderr)
            configure = [call for call in self.stand_in_calls() if not call.startswith("cmake --build")][-1]
            for flag in ("CMAKE_C_FLAGS", "CMAKE_CXX_FLAGS", "CMAKE_EXE_LINKER_FLAGS", "CMAKE_SHARED_LINKER_FLAGS",
                         "CMAKE_MODULE_LINKER_FLAGS"):
                self.assertIn("-D%s=" % flag, configure.split())
            with open(seen) as source:
                self.assertEqual(source.read(), expect_seen)

        for flag in ("CMAKE_CXX_FLAGS:STRING=-fsanitize=address", "CMAKE_CXX_COMPILER:FILEPATH=/usr/bin/clang++"):
            with self.subTest(by_hand=flag):
                with open(os.path.join(self.build, "CMakeCache.txt"), "w") as out:
                    out.write(flag + "\n")
                # The by-hand cache is set aside; the cache the demo's configure left is kept.
                run("none\n")
                self.assertFalse(os.path.exists(os.path.join(self.build, "CMakeFiles")))
                run("CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\n")

    def test_a_second_demo_on_the_same_build_folder_waits_for_the_first(self):
        os.mkdir(self.build)
        with open(os.path.join(self.build, "made-by-demo-build.txt"), "w") as out:
            out.write("an earlier demo's build\n")
        with open(os.path.join(self.build, "demo.lock"), "w") as lock, \
                open(os.path.join(self.top, "out"), "w+") as out:
            fcntl.flock(lock, fcntl.LOCK_EX)
            demo = subprocess.Popen(["bash", DEMO], env=self.environment(), cwd=self.top, stdout=out,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
            try:
                deadline = time.monotonic() + LIMIT
                while "Another demo is building" not in out.read() and time.monotonic() < deadline:
                    out.seek(0)
                    time.sleep(0.05)
                self.assertIsNone(demo.poll(), "the demo did not wait")
                time.sleep(1)
                self.assertEqual(self.stand_in_calls(), [], "the demo built while another one held its folder")
                fcntl.flock(lock, fcntl.LOCK_UN)
                demo.wait(timeout=LIMIT)
            finally:
                if demo.poll() is None:
                    os.killpg(demo.pid, signal.SIGKILL)
                    demo.wait()
        self.assertEqual(demo.returncode, 1)
        self.assertEqual(len(self.stand_in_calls()), 2, self.stand_in_calls())

    def test_a_signal_while_a_service_starts_or_its_port_is_awaited_is_named_on_stderr(self):
        cases = [
            # the moment, as "function :: line of tools/demo.py"
            ("the version service starts", "demo :: *start_service(*version_service.py*"),
            ("the analytics service's port is awaited", "demo :: *wait_for_port(*analytics_port*"),
            ("a port is read", "wait_for_port :: line = re.match(*"),
        ]
        if os.getuid() == 0 and subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0:
            cases += [
                ("the name server starts", "demo :: *start_service(*silent_name_server.py*"),
                ("the name server's address is awaited", "demo :: address = re.match(*"),
            ]
        for moment, pattern in cases:
            with self.subTest(moment=moment):
                status, output, errors, left = self.run_until_signal(pattern)
                self.assert_interrupted(status, output, errors, left)
                self.assertIn("on 127.0.0.1", output, "the signal came before the services")

    # Every step of the demo, and the moments between them, as "function :: line".
    MOMENTS = [
        "demo :: jobs = whole_number(*", "demo :: build = folders.usable(*", "usable :: *os.stat(path)*",
        "demo :: *tempfile.mkdtemp(*", "demo :: *WORK_MARK), \"w\")*", "demo :: must(\"the package step\"*",
        "demo :: os.makedirs(build, *", "demo :: fcntl.flock(self.lock, *", "demo :: *cache_digest() != read_text*",
        "cache_digest :: *", "demo :: must(\"configuring the build*", "demo :: must(\"the build\"*",
        "demo :: shutil.copy(updater, *", "demo :: must(\"writing the channel file\"*",
        "demo :: must(\"making the test certificate authority\"*", "demo :: must(\"making the demo release\"*",
        "demo :: must(\"writing the launcher window's files\"*", "demo :: *start_service(*version_service.py*",
        "demo :: *start_service(*analytics_service.py*", "demo :: shutil.copytree(game, *",
        "run_updater :: status = run(*", "run_updater :: *game_started.log\")).st_mtime",
        "demo :: *Offline run*", "demo :: show_times(*", "demo :: problems = verdict(*", "check_files :: *",
        "run :: pid = spawn(*", "run :: status, ended_at = exited.pop(pid)*",
    ]

    def test_a_signal_at_every_step_ends_the_demo_with_its_line_and_all_it_started(self):
        # Held: the signal comes as the line starts, and is acted on at the demo's next look.
        for moment in self.MOMENTS:
            with self.subTest(moment=moment):
                status, output, errors, left = self.run_until_signal(moment)
                self.assert_interrupted(status, output, errors, left)

    def test_random_signals_at_random_moments_end_the_demo_with_one_true_line(self):
        # A random signal a random while after a random step: it ends the demo as that
        # signal, or, when it comes once the demo's end is under way, the demo ends as it
        # would have.
        seed = int(os.environ.get("VM_DEMO_SEED", "0") or 0) or random.randrange(1 << 30)
        chance = random.Random(seed)
        names = ["SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGALRM", "SIGPIPE"]
        for moment in chance.sample(self.MOMENTS, 12):
            name, delay, group = chance.choice(names), "%.3f" % chance.uniform(0, 0.5), chance.choice(["", "1"])
            with self.subTest(moment=moment, signal=name, delay=delay, to_group=group, seed=seed):
                status, output, errors, left = self.run_until_signal(moment, STAND_IN_SIGNAL=name,
                                                                     STAND_IN_DELAY=delay, STAND_IN_TO_GROUP=group)
                if status == 1:
                    # The failure the demo meets without the signal: the stand-in package
                    # tools fail, and so does the stand-in updater's verdict.
                    self.assertIn("DEMO FAILED: the package step failed" if "package step" in moment else
                                  "DEMO FAILED: the updater did not behave as expected", errors.splitlines()[-1])
                    self.assertNotIn("DEMO INTERRUPTED", errors)
                    self.assertEqual(left, [])
                    self.assertEqual(os.listdir(self.tmp), [])
                else:
                    self.assert_interrupted(status, output, errors, left, name)

    def test_it_copies_the_programs_its_build_made_where_the_build_makes_them(self):
        # The stand-in build leaves other programs of those names in the build folder too.
        # The demo ends at its next step, with its work folder kept.
        work = os.path.join(self.top, "work")
        status, output, errors, _ = self.run_until_signal("demo :: must(\"writing the channel file\"*",
                                                          DEMO_WORK_DIR=work)
        self.assertEqual(status, 143, output + errors)
        for name in ("updater", "libqxdata_report_telvo.so"):
            with open(os.path.join(self.build, "launcher", name), "rb") as made, \
                    open(os.path.join(work, "game", "bin", name), "rb") as copied:
                self.assertEqual(copied.read(), made.read(), name)

    def test_a_work_folder_and_a_build_folder_that_hold_one_another_are_refused(self):
        os.mkdir(self.build)
        os.symlink(self.build, os.path.join(self.top, "to-build"))
        shared = os.path.join(self.top, "shared")
        cases = [
            # the variables, the words of the refusal
            ({"DEMO_WORK_DIR": os.path.join(self.build, "demo", "run1")}, ["DEMO_WORK_DIR=", "one holds the other"]),
            ({"DEMO_WORK_DIR": "to-build/run1"}, ["DEMO_WORK_DIR=", "one holds the other"]),
            ({"DEMO_WORK_DIR": shared, "DEMO_BUILD_DIR": shared}, ["DEMO_WORK_DIR=", "same folder"]),
            ({"DEMO_WORK_DIR": shared, "DEMO_BUILD_DIR": os.path.join(shared, "build")},
             ["DEMO_BUILD_DIR=", "one holds the other"]),
            ({"TMPDIR": os.path.join(self.build, "tmp")}, ["TMPDIR", "DEMO_BUILD_DIR="]),
        ]
        for variables, words in cases:
            with self.subTest(**variables):
                before = snapshot(self.top)
                result = self.run_demo(**variables)
                self.assert_refused(result, *words)
                self.assertEqual(snapshot(self.top), before)

    def test_folders_are_judged_where_their_names_lead(self):
        person = os.path.join(self.top, "person")
        self.write_files(person, ["CMakeCache.txt", "build.ninja"])
        # An earlier demo wrote its one mark into this folder through a link.
        with open(os.path.join(person, "made-by-demo.txt"), "w") as out:
            out.write("This build folder was made by tools/demo.sh, which sets every option of its build.\n")
        clone = os.path.join(self.top, "clone")
        linked_build_demo = self.copy_of_the_demo(clone)
        os.mkdir(os.path.join(clone, "build"))
        os.symlink(person, os.path.join(clone, "build", "demo"))
        # A folder marked as a demo's that holds a clone reached through a link.
        holder = os.path.join(self.top, "holder")
        self.write_files(holder, ["made-by-demo-work.txt"])
        through_link = os.path.join(self.top, "link", "tools", "demo.sh")
        self.copy_of_the_demo(os.path.join(holder, "clone"))
        os.symlink(os.path.join(holder, "clone"), os.path.join(self.top, "link"))
        nowhere = os.path.join(self.top, "unmounted", "disk")
        os.symlink(nowhere, os.path.join(self.top, "dangling"))
        os.symlink(os.path.join(self.top, "dangling"), os.path.join(self.top, "dangling-again"))
        os.symlink(os.path.join(self.top, "loop-b"), os.path.join(self.top, "loop-a"))
        os.symlink(os.path.join(self.top, "loop-a"), os.path.join(self.top, "loop-b"))
        home = os.path.join(self.top, "home")
        cases = [
            # the script, the variables, the words of the refusal, words it must not hold
            (DEMO, {"DEMO_WORK_DIR": "loop-a/run"}, ["DEMO_WORK_DIR=", "loop-a", "a loop of links"],
             ["does not exist"]),
            (DEMO, {"DEMO_BUILD_DIR": os.path.join(self.top, "loop-b")}, ["DEMO_BUILD_DIR=", "a loop of links"],
             ["does not exist"]),
            (DEMO, {"DEMO_WORK_DIR": "dangling"}, ["DEMO_WORK_DIR=", nowhere, "does not exist"], []),
            (DEMO, {"DEMO_WORK_DIR": "dangling-again/run/"}, ["DEMO_WORK_DIR=", nowhere, "does not exist"], []),
            (DEMO, {"DEMO_BUILD_DIR": os.path.join(self.top, "dangling")}, ["DEMO_BUILD_DIR=", nowhere], []),
            (linked_build_demo, {"DEMO_BUILD_DIR": None}, [person, "made-by-demo.txt"], ["rm -r"]),
            (through_link, {"DEMO_WORK_DIR": holder}, ["DEMO_WORK_DIR=" + holder, "earlier demo's"], ["rm -r"]),
            (DEMO, {"DEMO_WORK_DIR": "~/demo-run"}, ["DEMO_WORK_DIR=~/demo-run", "literal ~",
                                                      "DEMO_WORK_DIR=" + home + "/demo-run"], []),
            (DEMO, {"DEMO_BUILD_DIR": "~"}, ["DEMO_BUILD_DIR=~", "literal ~"], []),
        ]
        for script, variables, words, absent in cases:
            with self.subTest(script=os.path.relpath(script, self.top), **variables):
                before = snapshot(self.top)
                result = subprocess.run(["bash", script], env=self.environment(HOME=home, **variables), cwd=self.top,
                                        capture_output=True, text=True, timeout=LIMIT)
                self.assert_refused(result, *words)
                for word in absent:
                    self.assertNotIn(word, result.stderr)
                self.assertEqual(snapshot(self.top), before)

    def test_a_copied_build_folder_is_judged_by_its_own_cache(self):
        seen = self.log + ".cache"
        self.assertIn("DEMO FAILED: the build failed", self.run_demo().stderr)
        copy = os.path.join(self.top, "copy")
        shutil.copytree(self.build, copy, symlinks=True)
        with open(os.path.join(copy, "CMakeCache.txt"), "w") as out:
            out.write("CMAKE_CXX_FLAGS:STRING=-fsanitize=address\n")
        # A copy and a moved folder as the demo left them: their caches name another folder.
        plain_copy, moved = os.path.join(self.top, "plain-copy"), os.path.join(self.top, "moved")
        shutil.copytree(self.build, plain_copy, symlinks=True)
        shutil.copytree(self.build, os.path.join(self.top, "to-move"), symlinks=True)
        os.rename(os.path.join(self.top, "to-move"), moved)
        cases = [
            # the build folder, the cache the configure found
            (copy, "none\n"),
            (self.build, "CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\n"),
            (plain_copy, "none\n"),
            (moved, "none\n"),
            (moved, "CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\n"),
        ]
        for build, found in cases:
            with self.subTest(build=os.path.basename(build), found=found):
                result = self.run_demo(DEMO_BUILD_DIR=build)
                self.assertIn("DEMO FAILED: the build failed", result.stderr)
                self.assertEqual("configuring afresh" in result.stdout, found == "none\n", result.stdout)
                with open(seen) as source:
                    self.assertEqual(source.read(), found)

    def test_a_build_folder_of_another_clone_s_demo_is_configured_afresh(self):
        # CMake refuses a cache made for another source folder: the demo of another clone
        # on the same build folder starts its configure afresh.
        seen = self.log + ".cache"
        clones = {name: self.copy_of_the_demo(os.path.join(self.top, name)) for name in ("clone-a", "clone-b")}
        cache = "CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\n"
        for clone, found, afresh in (("clone-a", "none\n", False), ("clone-a", cache, False),
                                     ("clone-b", "none\n", True), ("clone-b", cache, False),
                                     ("clone-a", "none\n", True)):
            with self.subTest(clone=clone, found=found):
                result = subprocess.run(["bash", clones[clone]], env=self.environment(), cwd=self.top,
                                        capture_output=True, text=True, timeout=LIMIT)
                self.assertIn("DEMO FAILED: the build failed", result.stderr)
                self.assertEqual("configuring afresh" in result.stdout, afresh, result.stdout)
                with open(seen) as source:
                    self.assertEqual(source.read(), found)

    def test_help_says_what_it_does_and_other_arguments_are_refused(self):
        # With python3, and without it (when the script itself must answer before its
        # package step).
        bare = os.path.join(self.top, "bare")
        os.mkdir(bare)
        for tool in ("dirname", "readlink", "sed"):
            os.symlink(shutil.which(tool), os.path.join(bare, tool))
        cases = [
            # the arguments, the exit status
            (["--help"], 0), (["-h"], 0), (["--frobnicate"], 1), (["--help", "--frobnicate"], 1), (["build"], 1),
        ]
        for (arguments, status), path in [(case, path) for case in cases for path in (None, bare)]:
            with self.subTest(arguments=arguments, python3=path is None):
                environment = self.environment(**({"PATH": path} if path else {}))
                result = subprocess.run([shutil.which("bash"), DEMO] + arguments, env=environment, cwd=self.top,
                                        capture_output=True, text=True, timeout=LIMIT)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                if status == 0:
                    self.assertTrue(result.stdout.startswith("usage: tools/demo.sh [--help]\n"), result.stdout)
                    for words in ("Builds the release updater", "DEMO_WORK_DIR", "DEMO INTERRUPTED", "Ctrl-Z"):
                        self.assertIn(words, result.stdout)
                    self.assertEqual(result.stderr, "")
                else:
                    self.assertEqual(result.stderr, "DEMO FAILED: tools/demo.sh takes no arguments but --help, not "
                                     "%s\n" % " ".join(arguments))
                    self.assertEqual(result.stdout, "")
                self.assertEqual(self.stand_in_calls(), [], "the demo went on to install or build")
                self.assertEqual(os.listdir(self.tmp), [], "the demo made a work folder")
                self.assertFalse(os.path.exists(self.build), "the demo made its build folder")

    def test_a_link_to_the_command_from_another_folder_finds_the_clone(self):
        clone = os.path.join(self.top, "clone")
        script = self.copy_of_the_demo(clone)
        elsewhere = os.path.join(self.top, "elsewhere", "bin")
        os.makedirs(elsewhere)
        os.symlink(script, os.path.join(elsewhere, "demo.sh"))
        os.symlink(os.path.join(elsewhere, "demo.sh"), os.path.join(elsewhere, "demo"))
        for name in ("demo.sh", "demo"):
            with self.subTest(link=name):
                result = subprocess.run(["bash", os.path.join(elsewhere, name)], env=self.environment(
                    DEMO_BUILD_DIR=None), cwd=self.top, capture_output=True, text=True, timeout=LIMIT)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("DEMO FAILED: the build failed", result.stderr)
                self.assertTrue(os.path.isfile(os.path.join(clone, "build", "demo", "made-by-demo-build.txt")))
                self.assertFalse(os.path.exists(os.path.join(self.top, "elsewhere", "build")))
                self.assertIn("-S %s " % clone, self.stand_in_calls()[-2])

    def test_a_step_s_program_killed_by_a_signal_ends_the_demo_naming_it(self):
        # The stand-in cmake --build is killed (SIGKILL, or a signal it does not handle)
        # while what it started in a session of its own runs on.
        for name in ("SIGKILL", "SIGUSR1"):
            with self.subTest(signal=name):
                for path in (self.pids, self.log):
                    if os.path.exists(path):
                        os.unlink(path)
                with open(os.path.join(self.top, "err"), "w+") as err:
                    demo = subprocess.Popen(["bash", DEMO], env=self.environment(STAND_IN_BUILD="wait"), cwd=self.top,
                                            stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
                    try:
                        pids = self.wait_for_stand_in_build(demo)
                        os.kill(pids[1], getattr(signal, name))
                        demo.wait(timeout=LIMIT)
                    finally:
                        left = self.end_demo(demo)
                    err.seek(0)
                    errors = err.read()
                self.assertEqual(demo.returncode, 1, errors)
                failures = [line for line in errors.splitlines() if line.startswith("DEMO FAILED: ")]
                self.assertEqual(len(failures), 1, errors)
                self.assertIn("the build failed", failures[0])
                self.assertIn(name, failures[0])
                self.assertEqual(left, [], "processes the demo started were still running after it ended")
                self.assertEqual(os.listdir(self.tmp), [], "the work folder was not removed")


class DemoReaderGone(DemoFixture):
    """A reader of the demo's output that goes away, whoever writes next."""

    def run_until(self, marker, lines=None, ignore_sigpipe=False, **variables):
        """Runs the demo with a reader of its output that goes away after the first line
        holding the marker, or after that many lines (as head -n N does); the demo's exit
        status, its error output, and the processes it started that were left running.
        With ignore_sigpipe the demo starts with SIGPIPE ignored, as a service manager
        may start it."""
        # The demo's next write into its output waits until the reader has gone.
        hooks = os.path.join(self.top, "hooks")
        self.write_hooks(hooks)
        release = os.path.join(self.top, "reader-gone")
        if os.path.exists(release):
            os.unlink(release)
        variables = dict(dict(PYTHONPATH=hooks, STAND_IN_RELEASE=release,
                              STAND_IN_HOLD_AFTER=marker if lines is None else "lines:%d" % lines), **variables)
        with open(os.path.join(self.top, "err"), "w+") as err:
            demo = subprocess.Popen(["bash", DEMO], env=self.environment(**variables), cwd=self.top,
                                    stdout=subprocess.PIPE, stderr=err, start_new_session=True,
                                    restore_signals=not ignore_sigpipe)
            try:
                seen = b""
                deadline = time.monotonic() + LIMIT
                while (marker.encode() not in seen) if lines is None else (seen.count(b"\n") < lines):
                    left = deadline - time.monotonic()
                    ready, _, _ = select.select([demo.stdout], [], [], max(left, 0))
                    piece = os.read(demo.stdout.fileno(), 65536) if ready else b""
                    if not piece:
                        err.seek(0)
                        self.fail("the demo did not write %r: %s\n%s" % (marker, seen.decode(), err.read()))
                    seen += piece
                # The reader goes away: whatever the demo writes next meets a closed pipe.
                demo.stdout.close()
                with open(release, "w"):
                    pass
                self.wait_for_end(demo, "once its reader went away")
            finally:
                left = self.end_demo(demo)
            err.seek(0)
            return demo.returncode, err.read(), left

    def test_a_reader_that_goes_away_ends_the_demo_as_sigpipe_whoever_writes_next(self):
        cases = [
            # who writes next, the line after which the reader goes away, the stand-ins' parts
            ("apt-get in the package step", "Get:1", {"DEMO_SKIP_DEPS": "0", "STAND_IN_APT": "talk"}),
            ("ninja in the build (cmake --build exits 1)", "[1/255]", {"STAND_IN_BUILD": "talk"}),
            ("the demo's own line", "==> Building", {"STAND_IN_BUILD": "program"}),
            ("the release tool", "==> Building the demo release", {"STAND_IN_BUILD": "program"}),
            ("the step that shows the times", "can come in either order)", {"STAND_IN_BUILD": "program"}),
            ("the verdict", "offline run: version request", {"STAND_IN_BUILD": "program"}),
        ]
        for writer, marker, variables in cases:
            with self.subTest(writer=writer):
                status, errors, left = self.run_until(marker, **variables)
                self.assertEqual(status, 141, errors)
                self.assertIn("DEMO INTERRUPTED by SIGPIPE", errors.strip().splitlines()[-1])
                self.assertNotIn("DEMO FAILED", errors)
                for text in ("Traceback", "write error", "the build tool failed", "RESULT"):
                    self.assertNotIn(text, errors)
                self.assertEqual(left, [], "processes the demo started were still running after it ended")
                self.assertEqual(os.listdir(self.tmp), [], "the work folder was not removed")

    def test_a_reader_that_goes_away_after_n_lines_with_sigpipe_ignored_at_start(self):
        # As "tools/demo.sh | head -n N" started by a parent that ignores SIGPIPE: the demo's
        # own write into the closed pipe ends it as SIGPIPE, at whichever line it is.
        for lines in (1, 2, 3, 5, 8, 13, 21, 34):
            with self.subTest(lines=lines):
                status, errors, left = self.run_until(None, lines=lines, ignore_sigpipe=True,
                                                      STAND_IN_BUILD="program")
                self.assertEqual(status, 141, errors)
                self.assertIn("DEMO INTERRUPTED by SIGPIPE", errors.strip().splitlines()[-1])
                self.assertNotIn("DEMO FAILED", errors)
                self.assertEqual(left, [], "processes the demo started were still running after it ended")
                self.assertEqual(os.listdir(self.tmp), [], "the work folder was not removed")

    def test_a_failure_after_the_reader_went_away_is_named_as_a_failure(self):
        # After the line read last the demo writes nothing more into the closed pipe: the
        # stand-in configure is quiet, and the stand-in build fails without a word.
        status, errors, left = self.run_until("==> Building")
        self.assertEqual(status, 1, errors)
        self.assertIn("DEMO FAILED: the build failed", errors)
        self.assertNotIn("SIGPIPE", errors)
        self.assertEqual(left, [])
        self.assertEqual(os.listdir(self.tmp), [], "the work folder was not removed")


class DemoEnds(DemoFixture):
    """Whatever ends the demo, however it was started: nothing it started outlives it, and
    neither its output nor its descriptors can hold it."""

    # A stand-in updater that waits, with a process of its own in a session of its own (as
    # the game client).
    UPDATER_WAITS = 'setsid sleep 600 & echo $! >>"$STAND_IN_PIDS"; echo $$ >>"$STAND_IN_PIDS"; exec sleep 600'

    def start(self, out, err, **variables):
        return subprocess.Popen(["bash", DEMO], env=self.environment(**variables), cwd=self.top, stdout=out,
                                stderr=err, start_new_session=True)

    def left_after_the_end(self):
        """The processes the demo started that still run once they had a while to end (a
        process of the demo may end the demo after another was killed); ends them."""
        deadline = time.monotonic() + LIMIT
        while self.started_processes() and time.monotonic() < deadline:
            time.sleep(0.1)
        left = self.started_processes()
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        return left

    def demo_programs(self, demo):
        """The pids of the processes of this test's demo that run tools/demo.py, its first first."""
        found = []
        for pid in self.started_processes():
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as source:
                    if source.read().split(b"\0")[1:2] == [os.path.abspath(os.path.join(os.path.dirname(DEMO),
                                                                                           "demo.py")).encode()]:
                        found.append(pid)
            except OSError:
                pass
        return sorted(found, key=lambda pid: pid != demo.pid)

    def read(self, name):
        with open(os.path.join(self.top, name), errors="replace") as source:
            return source.read()

    def assert_one_end(self, output, errors, last):
        """One end line, the last of the error output, which starts with last."""
        ends = re.findall("^(?:RESULT|DEMO FAILED|DEMO INTERRUPTED).*", output + "\n" + errors, re.M)
        self.assertEqual(len(ends), 1, output + errors)
        self.assertTrue(errors.strip().splitlines()[-1].startswith(last), errors)

    def test_whatever_ends_the_demo_during_a_run_nothing_it_started_outlives_it(self):
        # During the first run of the updater, which waits with its own process in a
        # session of its own, as the two services do.
        cases = [
            # the signal, which process of the demo's program gets it (the first: the one its parent started)
            ("SIGKILL", "first"), ("SIGABRT", "first"), ("SIGSEGV", "first"), ("SIGBUS", "first"),
            ("SIGTRAP", "first"), ("SIGFPE", "first"), ("SIGILL", "first"), ("SIGKILL", "another"),
            ("SIGSEGV", "another"), ("SIGTERM", "another"),
        ]
        for name, which in cases:
            with self.subTest(signal=name, process=which):
                for path in (self.pids, self.log):
                    if os.path.exists(path):
                        os.unlink(path)
                for name_left in os.listdir(self.tmp):  # what a case that failed left
                    shutil.rmtree(os.path.join(self.tmp, name_left))
                number = getattr(signal, name)
                with open(os.path.join(self.top, "out"), "w") as out, open(os.path.join(self.top, "err"), "w") as err:
                    demo = self.start(out, err, STAND_IN_BUILD="program", STAND_IN_UPDATER=self.UPDATER_WAITS)
                    try:
                        self.wait_for_stand_in_build(demo)
                        programs = self.demo_programs(demo)
                        if which == "another" and len(programs) < 2:
                            self.skipTest("the demo's program runs in one process")
                        os.kill(programs[0 if which == "first" else 1], number)
                        demo.wait(timeout=LIMIT)
                    finally:
                        left = self.left_after_the_end()
                        self.end_demo(demo)
                output, errors = self.read("out"), self.read("err")
                self.assertEqual(demo.returncode, -number if (which, name) == ("first", "SIGKILL") else 128 + number,
                                 errors)
                self.assert_one_end(output, errors, "DEMO INTERRUPTED by %s" % name)
                self.assertEqual(left, [], "processes the demo started were still running after it ended")
                self.assertEqual(os.listdir(self.tmp), [], "the work folder was not removed")

    def test_the_next_demo_names_a_work_folder_that_an_earlier_one_left(self):
        # Every process of the demo's own program is killed at once (SIGKILL to its process
        # group): nothing of it can remove the work folder. Its children were told to end
        # with it: the stand-in build (what that started in a session of its own has no
        # such word, and is ended here).
        with open(os.path.join(self.top, "out"), "w") as out:
            demo = self.start(out, subprocess.DEVNULL, STAND_IN_BUILD="wait")
            try:
                build = self.wait_for_stand_in_build(demo)[1]
                os.killpg(demo.pid, signal.SIGKILL)
                demo.wait(timeout=LIMIT)
                deadline = time.monotonic() + LIMIT
                while alive(build) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertFalse(alive(build), "the demo's child outlived it")
            finally:
                self.end_demo(demo)
        left = [os.path.join(self.tmp, name) for name in os.listdir(self.tmp)]
        self.assertEqual(len(left), 1, left)
        # A folder kept on purpose (DEMO_KEEP=1) is not named.
        kept = self.run_demo(DEMO_KEEP="1")
        kept_folder = (set(os.path.join(self.tmp, name) for name in os.listdir(self.tmp)) - set(left)).pop()
        self.assertIn("is kept", kept.stderr)
        result = self.run_demo()
        self.assertEqual(result.returncode, 1, result.stderr)
        for output in (kept.stdout, result.stdout):
            named = [line for line in output.splitlines() if left[0] in line]
            self.assertEqual(len(named), 1, output)
            self.assertIn("rm -r " + left[0], named[0])
            self.assertNotIn(kept_folder, output)
        self.assertTrue(os.path.isdir(left[0]), "the demo removed a folder that was not its own")

    def test_a_reader_that_stops_reading_does_not_hold_the_end(self):
        # The demo's output and error output go into one pipe of one page, which the build's
        # lines fill once its reader stops reading (as a pager does).
        cases = [("SIGTERM to the demo", signal.SIGTERM, False), ("Ctrl-C", signal.SIGINT, True)]
        for how, number, group in cases:
            with self.subTest(how=how):
                reader, writer = os.pipe()
                fcntl.fcntl(writer, 1031, 4096)  # F_SETPIPE_SZ
                demo = self.start(writer, writer, STAND_IN_BUILD="talk")
                os.close(writer)
                try:
                    seen, deadline = b"", time.monotonic() + LIMIT
                    while b"[1/255]" not in seen:
                        self.assertLess(time.monotonic(), deadline, "the build's lines did not come: %r" % seen)
                        if select.select([reader], [], [], 1)[0]:
                            piece = os.read(reader, 4096)
                            self.assertTrue(piece, "the demo ended early: %r" % seen)
                            seen += piece
                    # The reader stops reading; once the pipe is full, the signal.
                    while int.from_bytes(fcntl.ioctl(reader, termios.FIONREAD, b"\0" * 4), sys.byteorder) < 4000 \
                            and time.monotonic() < deadline:
                        time.sleep(0.05)
                    if group:
                        os.killpg(demo.pid, number)
                    else:
                        demo.send_signal(number)
                    self.wait_for_end(demo, "while its reader did not read")
                finally:
                    left = self.end_demo(demo)
                    os.close(reader)
                self.assertEqual(demo.returncode, 128 + number)
                self.assertEqual(left, [], "processes the demo started were still running after it ended")
                self.assertEqual(os.listdir(self.tmp), [], "the work folder was not removed")

    def run_started_by(self, start, **options):
        """Runs the demo, whose stand-in build fails, with start run in its first process
        before the exec; its exit status, output, error output and what it left running."""
        with open(os.path.join(self.top, "out"), "w") as out, open(os.path.join(self.top, "err"), "w") as err:
            demo = subprocess.Popen(["bash", DEMO], env=self.environment(), cwd=self.top, stdout=out, stderr=err,
                                    start_new_session=True, preexec_fn=start, **options)
            try:
                demo.wait(timeout=LIMIT)
            finally:
                left = self.end_demo(demo)
        return demo.returncode, self.read("out"), self.read("err"), left

    def test_closed_standard_descriptors_neither_hold_nor_stop_it(self):
        # As a detached start (tools/demo.sh >&-) leaves them.
        for closed in ((0,), (1,), (2,), (1, 2), (0, 1, 2)):
            with self.subTest(closed=closed):
                if os.path.exists(self.log):
                    os.unlink(self.log)
                status, output, errors, left = self.run_started_by(lambda: [os.close(fd) for fd in closed])
                self.assertEqual(status, 1, errors)
                self.assertEqual(len(self.stand_in_calls()), 2, "the demo did not configure and build")
                self.assertEqual(output == "", 1 in closed, output)
                if 2 not in closed:
                    self.assert_one_end(output, errors, "DEMO FAILED: the build failed")
                    self.assertNotIn("Traceback", errors)
                self.assertEqual(left, [])
                self.assertEqual(os.listdir(self.tmp), [], "the work folder was not removed")

    def test_descriptors_left_open_above_1023_break_no_wait(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 1200:
            self.skipTest("a process may hold only %d descriptors here" % hard)

        def inherit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 1200), hard))
            null = os.open(os.devnull, os.O_RDONLY)
            os.set_inheritable(null, True)
            for fd in range(3, 1103):
                if fd != null:
                    os.dup2(null, fd)

        status, output, errors, left = self.run_started_by(inherit, close_fds=False)
        self.assertEqual(status, 1, errors)
        self.assert_one_end(output, errors, "DEMO FAILED: the build failed")
        self.assertNotIn("Traceback", errors)
        self.assertEqual(left, [])
        self.assertEqual(os.listdir(self.tmp), [], "the work folder was not removed")

    def test_an_error_of_the_program_at_any_point_still_ends_with_one_line(self):
        # A fault of the program itself, wherever it comes, even in the end: its traceback
        # and one last line, and nothing it started left running.
        moments = ["demo :: build = folders.usable(*", "demo :: *tempfile.mkdtemp(*", "run :: pid = spawn(*",
                   "demo :: *start_service(*analytics_service.py*", "run_updater :: status = run(*", "wait :: *",
                   "reap :: *", "write_out :: *", "show :: *", "end_all :: *", "finish :: *", "work_lines :: *",
                   "descendants :: *", "main :: *"]
        for moment in moments:
            with self.subTest(moment=moment):
                status, output, errors, left = self.run_until_signal(moment, STAND_IN_RAISE="1")
                self.assertEqual(status, 1, output + errors)
                self.assert_one_end(output, errors, "DEMO FAILED: ")
                self.assertIn("RuntimeError: injected", errors)
                self.assertEqual(left, [], "processes the demo started were still running after it ended")
                folders = [os.path.join(self.tmp, name) for name in os.listdir(self.tmp)]
                for folder in folders:
                    shutil.rmtree(folder)
                for folder in folders:
                    self.assertIn(folder, errors, "a work folder left and not named")


    def need_mounts(self):
        if os.getuid() != 0 or subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            self.skipTest("needs root and a mount namespace of its own (unshare -m)")

    def run_in_mount_namespace(self, setup, **variables):
        """Runs the demo in a mount namespace of its own after the shell text setup."""
        return subprocess.run(["unshare", "-m", "sh", "-c", setup + ' && exec bash "$0"', DEMO],
                              env=self.environment(**variables), cwd=self.top, capture_output=True, text=True,
                              timeout=LIMIT)

    def test_a_full_disk_is_named_in_one_line_with_the_step_and_the_path(self):
        # The folder for temporary files, where the work folder goes, is small: the stand-in
        # updater does not fit, or the game folder (about 800 KB with it) fits but not twice.
        self.need_mounts()
        cases = [
            # the folder's size, the stand-in updater's, the step, the path that met the full disk (a pattern)
            ("900k", 2000000, "Preparing the game folder ", "game/bin/updater"),
            ("2m", 600000, "Copying the game folder for the offline run", "game-before/.*"),
        ]
        for room, size, step, path in cases:
            with self.subTest(room=room, size=size):
                result = self.run_in_mount_namespace('mount -t tmpfs -o size=%s demo-full "$TMPDIR"' % room,
                                                     STAND_IN_BUILD="program", STAND_IN_PAD=str(size))
                self.assertEqual(result.returncode, 1, result.stderr)
                last = result.stderr.strip().splitlines()[-1]
                self.assertTrue(last.startswith("DEMO FAILED: the step \"%s" % step), last)
                self.assertRegex(last, "/updater-demo-[^/ ]*/%s: No space left on device$" % path)
                self.assertLess(len(last), 300)
                self.assertNotIn("Traceback", result.stderr)
                self.assertIn("was removed", result.stderr)

    def test_a_work_folder_that_cannot_be_wholly_removed_is_named_with_what_is_left(self):
        self.need_mounts()
        probe = os.path.join(self.top, "probe")
        with open(probe, "w"):
            pass
        immutable = subprocess.run(["chattr", "+i", probe], capture_output=True).returncode == 0
        subprocess.run(["chattr", "-i", probe], capture_output=True)
        # The stand-in updater leaves in its game folder what cannot be removed.
        cases = [
            # what is left, how the updater makes it, the entry named, the system's words
            ("a mount", 'mkdir -p "$d/mnt" && mount -t tmpfs demo-mount "$d/mnt"', "mnt", "Device or resource busy"),
        ] + [("an immutable file", '[ -e "$d/stuck" ] || { echo x >"$d/stuck" && chattr +i "$d/stuck"; }', "stuck",
              "Operation not permitted")] * immutable
        for what, make, entry, words in cases:
            with self.subTest(left=what):
                result = self.run_in_mount_namespace("true", STAND_IN_BUILD="program",
                                                     STAND_IN_UPDATER='d=$(dirname "$0")/..; ' + make)
                left = [os.path.join(self.tmp, name) for name in os.listdir(self.tmp)]
                for folder in left:
                    subprocess.run(["chattr", "-R", "-i", folder], capture_output=True)
                    shutil.rmtree(folder)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(len(left), 1, left)
                self.assertIn("The work folder %s could not be wholly removed; left in it:\n" % left[0], result.stderr)
                self.assertIn("  game/%s: %s\n" % (entry, words), result.stderr)
                self.assertNotIn("was removed", result.stderr)
                self.assertEqual(result.stderr.strip().splitlines()[-1],
                                 "DEMO FAILED: the updater did not behave as expected")

    def test_a_signal_that_ended_the_updater_or_a_service_is_named(self):
        # The stand-in updater is killed, or kills the stand-in analytics service (a child
        # of the demo, as the updater is).
        kill_service = ('for pid in $(cat /proc/$PPID/task/*/children); do '
                        'grep -q analytics_service /proc/$pid/cmdline && kill -KILL $pid; done; exit 0')
        cases = [
            # what dies, how, words of the output, the last line
            ("the updater", "kill -KILL $$", ["updater: ended by SIGKILL", "first run: ended by SIGKILL",
                                              "PROBLEM: the first run of the updater ended by SIGKILL, not with code 0"],
             "DEMO FAILED: the updater did not behave as expected"),
            ("the analytics service", kill_service, ["updater: exited with code 0"],
             "DEMO FAILED: the stand-in analytics service ended by SIGKILL during the first run of the updater"),
        ]
        for what, script, words, last in cases:
            with self.subTest(killed=what):
                result = self.run_demo(STAND_IN_BUILD="program", STAND_IN_UPDATER=script)
                self.assertEqual(result.returncode, 1, result.stderr)
                for word in words:
                    self.assertIn(word, result.stdout + result.stderr)
                # No exit status 137 (128 + SIGKILL) in place of the signal's name; ports and
                # digests may hold those digits.
                self.assertNotRegex(result.stdout + result.stderr, r"\b(exit|exited|code|status):? (with )?137\b")
                self.assertTrue(result.stderr.strip().splitlines()[-1].startswith(last), result.stderr)
                self.assertEqual(os.listdir(self.tmp), [], "the work folder was not removed")

    def test_ctrl_z_stops_the_step_with_the_demo_and_fg_resumes_both(self):
        # As a shell with job control runs it: a process group of its own in the shell's
        # session; Ctrl-Z sends SIGTSTP to that group, fg SIGCONT.
        def states(pids):
            return [(process_stat(pid) or ("", "X"))[1][0] for pid in pids]

        def wait_for(pids, wanted):
            deadline = time.monotonic() + LIMIT
            while any(state not in wanted for state in states(pids)) and time.monotonic() < deadline:
                time.sleep(0.05)
            return states(pids)

        with open(os.path.join(self.top, "err"), "w") as err:
            demo = subprocess.Popen(["bash", DEMO], env=self.environment(STAND_IN_BUILD="wait"), cwd=self.top,
                                    stdout=subprocess.DEVNULL, stderr=err, process_group=0)
            try:
                pids = self.wait_for_stand_in_build(demo) + [demo.pid]
                os.killpg(demo.pid, signal.SIGTSTP)
                self.assertEqual(wait_for(pids, "T"), ["T"] * 3, "Ctrl-Z did not stop the demo and its step")
                os.killpg(demo.pid, signal.SIGCONT)
                self.assertEqual(wait_for(pids, "SR"), ["S"] * 3, "fg did not resume the demo and its step")
                demo.send_signal(signal.SIGTERM)
                demo.wait(timeout=LIMIT)
            finally:
                left = self.end_demo(demo)
        self.assertEqual(demo.returncode, 143, self.read("err"))
        self.assertEqual(left, [])

    def test_a_signal_between_fork_and_exec_waits_for_the_child_s_own_defaults(self):
        # SIGTERM comes to the new child of the configure step before it has set its
        # signals to their defaults: it is not taken for the parent's, and ends the child.
        status, output, errors, left = self.run_until_signal("spawn :: signal.set_wakeup_fd(-1)")
        self.assertEqual(status, 1, output + errors)
        self.assertTrue(errors.strip().splitlines()[-1].startswith("DEMO FAILED: configuring the build in "), errors)
        self.assertIn("(its command was ended by SIGTERM)", errors)
        self.assertEqual(self.stand_in_calls(), [], "the command ran")
        self.assertEqual(left, [])

    def test_an_end_during_the_package_step_waits_for_apt_and_dpkg(self):
        # The stand-in apt-get works on for 4 s after a signal: never killed, it notes its end.
        cases = [("Ctrl-C", signal.SIGINT, True), ("SIGTERM to the demo", signal.SIGTERM, False)]
        for how, number, group in cases:
            with self.subTest(how=how):
                for path in (self.pids, self.log):
                    if os.path.exists(path):
                        os.unlink(path)
                with open(os.path.join(self.top, "err"), "w") as err:
                    demo = self.start(subprocess.DEVNULL, err, DEMO_SKIP_DEPS="0", STAND_IN_APT="slow")
                    try:
                        deadline = time.monotonic() + LIMIT
                        while not os.path.exists(self.pids) and time.monotonic() < deadline:
                            time.sleep(0.05)
                        self.assertTrue(os.path.exists(self.pids), "the package step did not start")
                        if group:
                            os.killpg(demo.pid, number)
                        else:
                            demo.send_signal(number)
                        demo.wait(timeout=LIMIT)
                    finally:
                        left = self.end_demo(demo)
                errors = self.read("err")
                self.assertEqual(demo.returncode, 128 + number, errors)
                calls = self.stand_in_calls()
                self.assertIn("apt-get got INT", calls)
                self.assertNotIn("apt-get got TERM", calls)
                self.assertIn("apt-get ended", calls, "apt-get was killed")
                self.assertIn("==> Waiting for the package step to end", errors)
                self.assert_one_end("", errors, "DEMO INTERRUPTED by %s" % number.name)
                self.assertEqual(left, [])
                self.assertEqual(os.listdir(self.tmp), [], "the work folder was not removed")

if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--demo":
        DEMO = os.path.abspath(sys.argv[2])
        del sys.argv[1:3]
    unittest.main(verbosity=2)
