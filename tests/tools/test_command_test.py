#!/usr/bin/env python3
"""How the test command (.ci/run, which hands over to tools/test.sh) ends on a signal or
a closed output, started as a runner starts it: no build, no suite, no package.

  test_command_test.py [unittest arguments]

Each test copies .ci/run and tools/test.sh with the package step's files into a clone of
its own, and runs it with stand-ins first on its PATH for the programs it runs: cmake,
ninja, ctest, dpkg-query, apt-get, dpkg and sudo (see STAND_IN). The command's own code
runs as it is: its steps, its background builds and its end. Each stand-in notes the
processes it starts, by their part, in a file: the test waits for them, sends its
signal or closes the command's output, and then looks for any process that still
carries the test's mark in its environment.
Python 3 standard library only.
"""

import contextlib
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import demo_checks_test  # noqa: E402

TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
# The files of a clone that the command runs before its builds.
CLONE_FILES = (".ci/run", "tools/test.sh", "tools/install-deps.sh", "tools/packages.txt")
# Waits on the command catch hangs only.
LIMIT = 60
# How long the stand-in dpkg goes on unpacking once it has heard a signal: longer than
# the command gives any other process between its SIGTERM and its SIGKILL (5 s).
DPKG_FINISH = 10

# STAND_IN_STAGE says where the command is stopped: "build" (cmake --build runs ninja,
# which runs a compiler, until stopped), "tests" (the build is done; ninja builds the
# thread tests in the background, and ctest runs its tests and writes a line every
# 0.2 s), "packages" (every package is missing; apt-get install runs dpkg, which
# unpacks until it hears a signal and then for STAND_IN_FINISH seconds more, whatever it
# hears meanwhile) or "passes" (every build and every ctest passes at once, and ctest
# leaves its tests running).
STAND_IN = r"""#!/bin/sh
name=${0##*/}
note() { echo "$*" >>"$STAND_IN_LOG"; }
# A process that runs, by its part: the test waits for them.
started() { echo "$1 $2" >>"$STAND_IN_PIDS"; }
note "$name $*"
case $name in
    sudo) exec "$@" ;;
    dpkg-query)
        [ "$STAND_IN_STAGE" = packages ] && exit 1
        echo 'install ok installed'
        exit 0
        ;;
    apt-get)
        [ "$1" = install ] || exit 0
        for signal in INT TERM HUP QUIT; do trap "note apt-get got SIG$signal" $signal; done
        echo 'Unpacking stand-in (1.0) ...'
        dpkg --unpack stand-in_1.0_amd64.deb
        note apt-get ended
        exit 100
        ;;
    dpkg)
        heard=""
        for signal in INT TERM HUP QUIT; do trap "note dpkg got SIG$signal; heard=1" $signal; done
        started dpkg $$
        while [ -z "$heard" ]; do sleep 0.1; done
        trap '' INT TERM HUP QUIT
        sleep "$STAND_IN_FINISH"
        note dpkg finished its unpack
        exit 1
        ;;
    cmake)
        if [ "$1" != --build ]; then
            while [ $# -gt 1 ]; do
                [ "$1" = -B ] && mkdir -p "$2"
                shift
            done
            exit 0
        fi
        echo '[1/2] Building CXX object launcher/CMakeFiles/updater.dir/main.cpp.o'
        [ "$STAND_IN_STAGE" = build ] || exit 0
        ninja -C "$2"
        exit
        ;;
    ninja)
        # ninja -C FOLDER [-jN TARGET]
        [ "$STAND_IN_STAGE" = passes ] && exit 0
        target=${4:-build}
        sleep 600 &
        started "compiler $target" $!
        started "ninja $target" $$
        wait
        exit
        ;;
    ctest)
        echo "Test project $2"
        # A quiet test that ignores SIGPIPE, as the network tests do, and a process that
        # a test started in a session of its own and left to pid 1 when it ended.
        (trap '' PIPE; exec sleep 600) &
        started "quiet test" $!
        sh -c 'setsid sleep 600 & echo "session child $!" >>"$STAND_IN_PIDS"'
        [ "$STAND_IN_STAGE" = passes ] && exit 0
        while sleep 0.2; do echo '    Start 1: stand_in_test'; done
        exit
        ;;
esac
exit 1
"""

# The parts that run when the command is stopped at each stage.
PARTS = {
    "build": ["ninja build", "compiler build"],
    "tests": ["ninja vm_thread_tests", "compiler vm_thread_tests", "quiet test", "session child"],
    "packages": ["dpkg"],
}


def default_signals():
    """In the command's process: every signal at its default and none blocked, whatever
    the test's parent left ignored or blocked."""
    for number in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


def ignored_and_blocked():
    """In the command's process: SIGINT and SIGQUIT ignored, as in a background job that
    a script starts, and SIGTERM and SIGHUP blocked, as a parent may leave them."""
    for number in (signal.SIGINT, signal.SIGQUIT):
        signal.signal(number, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_SETMASK, [signal.SIGTERM, signal.SIGHUP])


def running(pid):
    stat = demo_checks_test.process_stat(pid)
    return stat is not None and stat[1][0] not in "ZX"


class CommandFixture(unittest.TestCase):
    """A clone of the command's files with stand-ins first on its PATH, in a temporary
    folder of its own."""

    def setUp(self):
        self.temp = tempfile.TemporaryDirectory(prefix="test-command-")
        self.top = self.temp.name
        self.clone = os.path.join(self.top, "clone")
        for name in CLONE_FILES:
            os.makedirs(os.path.dirname(os.path.join(self.clone, name)), exist_ok=True)
            shutil.copy2(os.path.join(TOP, name), os.path.join(self.clone, name))
        # One script, under each program's name (a link: it reads its name from $0).
        self.bin = os.path.join(self.top, "bin")
        os.mkdir(self.bin)
        script = os.path.join(self.top, "stand-in")
        with open(script, "w") as out:
            out.write(STAND_IN)
        os.chmod(script, 0o755)
        for name in ("cmake", "ninja", "ctest", "dpkg-query", "apt-get", "dpkg", "sudo"):
            os.symlink(script, os.path.join(self.bin, name))
        self.log = os.path.join(self.top, "stand-in.log")
        self.pids = os.path.join(self.top, "stand-in.pids")
        self.tmp = os.path.join(self.top, "tmp")
        os.mkdir(self.tmp)

    def tearDown(self):
        self.temp.cleanup()

    @contextlib.contextmanager
    def started(self, stage, stdout, signals=default_signals):
        """The command as a runner starts it, in a session of its own (so that the test
        can send a signal to its process group as Ctrl-C does), with its output going to
        stdout and its error output into a file, and with the signals as the function
        leaves them: the process and that file. On the way out it ends the command and
        what it left, if a check failed before they ended."""
        for path in (self.log, self.pids):
            if os.path.exists(path):
                os.unlink(path)
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("BUILD_DIR", "TSAN_BUILD_DIR", "FUZZ_BUILD_DIR")}
        environment.update(PATH=self.bin + os.pathsep + os.environ["PATH"], TMPDIR=self.tmp, CI="true",
                           STAND_IN_LOG=self.log, STAND_IN_PIDS=self.pids, STAND_IN_STAGE=stage,
                           STAND_IN_FINISH=str(DPKG_FINISH))
        errors = open(os.path.join(self.top, "errors"), "w+")
        command = subprocess.Popen(["bash", os.path.join(self.clone, ".ci", "run")], env=environment, cwd=self.top,
                                   stdin=subprocess.DEVNULL, stdout=stdout, stderr=errors, start_new_session=True,
                                   preexec_fn=signals)
        try:
            with errors:
                yield command, errors
        finally:
            self.end(command)

    def wait_for_parts(self, command, stage):
        """The pids of the stage's parts (PARTS), once each runs."""
        parts = {}
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline and command.poll() is None:
            if os.path.exists(self.pids):
                with open(self.pids) as source:
                    parts = dict(line.rsplit(" ", 1) for line in source.read().splitlines())
            if all(part in parts and running(parts[part]) for part in PARTS[stage]):
                return parts
            time.sleep(0.05)
        self.fail("the stand-ins of %s did not all start: %s\n%s" % (stage, parts, self.stand_in_log()))

    def stand_in_log(self):
        if not os.path.exists(self.log):
            return ""
        with open(self.log) as source:
            return source.read()

    def started_processes(self):
        """The live processes that carry the test's mark: all that the command started."""
        return demo_checks_test.DemoFixture.started_processes(self)

    def finish(self, command, errors):
        """Waits for the command; its exit status, its error output, and the processes it
        started that were still running once it had ended."""
        try:
            command.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            pass
        left = self.started_processes() if command.returncode is not None else None
        errors.seek(0)
        text = errors.read()
        if command.returncode is None:
            self.fail("the command did not end:\n" + text)
        return command.returncode, text, left

    def end(self, command):
        """After a failed check: ends the command and what it left."""
        if command.poll() is None:
            os.killpg(command.pid, signal.SIGKILL)
            command.wait()
        for pid in self.started_processes():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)

    def assert_ended_by(self, status, errors, left, name):
        number = getattr(signal, name)
        self.assertEqual(status, 128 + number, errors)
        lines = errors.strip().splitlines()
        self.assertEqual(lines[-1], "tools/test.sh: ended by %s; every process it started has been stopped "
                                    "(exit status %d)" % (name, 128 + number), errors)
        self.assertEqual(left, [], "processes the command started were still running after its last line")


class CommandSignals(CommandFixture):
    def test_a_signal_to_the_process_the_runner_started_stops_everything(self):
        cases = [(stage, name, signals) for stage in ("build", "tests") for name in ("SIGINT", "SIGTERM")
                 for signals in (default_signals, ignored_and_blocked)]
        for stage, name, signals in cases:
            with self.subTest(stage=stage, signal=name, runner=signals.__name__), \
                    open(os.devnull, "w") as output, self.started(stage, output, signals) as (command, errors):
                self.wait_for_parts(command, stage)
                command.send_signal(getattr(signal, name))
                status, text, left = self.finish(command, errors)
                self.assert_ended_by(status, text, left, name)
                self.assertNotIn("waiting for the package manager", text)

    def test_the_package_manager_is_waited_for_and_never_killed(self):
        cases = [
            # how the signal is sent
            ("Ctrl-C: SIGINT to the process group", "SIGINT", True),
            ("SIGTERM to the process the runner started", "SIGTERM", False),
        ]
        for how, name, to_group in cases:
            with self.subTest(how=how), open(os.devnull, "w") as output, \
                    self.started("packages", output) as (command, errors):
                dpkg = int(self.wait_for_parts(command, "packages")["dpkg"])
                sent = time.monotonic()
                if to_group:
                    os.killpg(command.pid, getattr(signal, name))
                else:
                    command.send_signal(getattr(signal, name))
                status, text, left = self.finish(command, errors)
                took = time.monotonic() - sent
                self.assert_ended_by(status, text, left, name)
                log = self.stand_in_log().splitlines()
                # Neither was killed: each heard the signal and went on to its own end,
                # and the command ended after them.
                self.assertIn("dpkg finished its unpack", log)
                self.assertIn("apt-get ended", log)
                self.assertIn("dpkg got %s" % name, log)
                self.assertIn("apt-get got %s" % name, log)
                self.assertGreaterEqual(took, DPKG_FINISH)
                waiting = [line for line in text.splitlines() if "waiting for the package manager to end" in line]
                self.assertEqual(len(waiting), 1, text)
                self.assertIn("dpkg (pid %d)" % dpkg, waiting[0])
                self.assertIn("apt-get (pid ", waiting[0])
                self.assertIn("got %s" % name, waiting[0])


    def test_what_the_tests_leave_running_is_stopped_before_the_last_line(self):
        with open(os.devnull, "w") as output, self.started("passes", output) as (command, errors):
            status, text, left = self.finish(command, errors)
        self.assertEqual(status, 0, text)
        self.assertEqual(text.strip().splitlines()[-1], "tools/test.sh: all tests passed")
        # Every ctest ran (the main suite, the thread tests and the fuzz targets), and
        # each left its tests.
        self.assertEqual(len([line for line in self.stand_in_log().splitlines() if line.startswith("ctest ")]), 3)
        self.assertEqual(left, [], "processes the tests started were still running after the last line")
        self.assertEqual(os.listdir(self.tmp), [], "the command left a folder in TMPDIR")


class CommandReaderGone(CommandFixture):
    def test_a_reader_that_goes_away_during_the_tests_leaves_nothing_running(self):
        # As "tools/test.sh | head -n 2": ctest dies of SIGPIPE at its next line, while a
        # quiet test that ignores SIGPIPE runs, and a process that a test left to pid 1.
        with self.started("tests", subprocess.PIPE) as (command, errors):
            seen = b""
            deadline = time.monotonic() + LIMIT
            while b"Test project" not in seen:
                ready, _, _ = select.select([command.stdout], [], [], max(deadline - time.monotonic(), 0))
                piece = os.read(command.stdout.fileno(), 65536) if ready else b""
                if not piece:
                    self.fail("the command did not reach its tests: %s" % seen.decode())
                seen += piece
            parts = self.wait_for_parts(command, "tests")
            command.stdout.close()
            status, text, left = self.finish(command, errors)
        self.assert_ended_by(status, text, left, "SIGPIPE")
        for part in PARTS["tests"]:
            self.assertFalse(running(parts[part]), part)

if __name__ == "__main__":
    unittest.main(verbosity=2)
