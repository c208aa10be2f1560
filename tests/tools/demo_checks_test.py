#!/usr/bin/env python3
"""Checks of tools/demo.sh that need no build: its variables, its folders, its end.

  demo_checks_test.py [--demo PATH] [unittest arguments]

The demo runs with DEMO_SKIP_DEPS=1 and with stand-ins for cmake, apt-get, sudo and
dpkg-query first on its PATH: each writes its command line into a log, so a test sees
whether the demo went on to install or build anything. The stand-in cmake configures
(exit 0) and fails the build, or, for the interrupt tests, starts a process in a session
of its own (as the updater starts the game client) and waits.
Python 3 standard library only.
"""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(HERE, "..", "..", "tools", "demo.sh")
# Waits on the demo catch hangs only.
LIMIT = 120

STAND_IN = r"""#!/bin/sh
printf '%s %s\n' "$(basename "$0")" "$*" >>"$STAND_IN_LOG"
[ "$(basename "$0")" = cmake ] || exit 1
case $1 in --build) ;; *) exit 0 ;; esac
if [ "$STAND_IN_BUILD" = wait ]; then
    setsid sleep 600 &
    echo $! >>"$STAND_IN_PIDS"
    echo $$ >>"$STAND_IN_PIDS"
    exec sleep 600
fi
exit 1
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


def alive(pid):
    """Whether the process runs (a zombie has ended) and is still the stand-in's sleep."""
    try:
        with open("/proc/%d/stat" % pid) as source:
            state = source.read().rsplit(")", 1)[1].split()[0]
        with open("/proc/%d/cmdline" % pid, "rb") as source:
            command = source.read()
    except OSError:
        return False
    return state not in "ZX" and b"sleep" in command


class DemoChecks(unittest.TestCase):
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
        by_hand = os.path.join(self.top, "by-hand")
        hidden = os.path.join(self.top, "hidden")
        plain_file = os.path.join(self.top, "plain-file")
        files = {
            user: ["hosts", "port", "resolv.conf", "requests.jsonl", "ca/ca.key", "game-offline/notes.txt"],
            earlier: ["made-by-demo.txt", "requests.jsonl", "port", "game/vellmark.version"],
            by_hand: ["CMakeCache.txt", "build.ninja"],
            hidden: [".notes"],
        }
        for folder, names in files.items():
            for name in names:
                path = os.path.join(folder, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as out:
                    out.write("the user's own %s\n" % name)
        with open(plain_file, "w") as out:
            out.write("a file\n")
        cases = [
            ("DEMO_WORK_DIR", user, ["not empty", "Name a new or empty folder"]),
            ("DEMO_WORK_DIR", hidden, ["not empty"]),
            ("DEMO_WORK_DIR", earlier, ["earlier demo", "rm -r"]),
            ("DEMO_WORK_DIR", plain_file, ["not a folder"]),
            ("DEMO_BUILD_DIR", by_hand, ["not empty", "options"]),
            ("DEMO_BUILD_DIR", plain_file, ["not a folder"]),
        ]
        for variable, folder, words in cases:
            with self.subTest(variable=variable, folder=os.path.basename(folder)):
                before = {path: snapshot(path) for path in files}
                result = self.run_demo(**{variable: folder})
                self.assert_refused(result, "%s=%s" % (variable, folder), *words)
                self.assertEqual({path: snapshot(path) for path in files}, before)
                with open(plain_file) as source:
                    self.assertEqual(source.read(), "a file\n")
                if variable != "DEMO_BUILD_DIR":
                    self.assertFalse(os.path.exists(self.build), "the demo made its build folder")

    def test_good_values_reach_the_build_with_the_demo_s_own_options(self):
        own_build = os.path.join(self.top, "own-build")
        os.makedirs(os.path.join(own_build, "launcher"))
        with open(os.path.join(own_build, "made-by-demo.txt"), "w") as out:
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
                self.assertTrue(os.path.isfile(os.path.join(build_folder, "made-by-demo.txt")))
                self.assertEqual(os.listdir(self.tmp), [], "the default work folder was not removed")
                if kept:
                    self.assertIn("The work folder %s is kept" % kept, result.stderr)
                    self.assertEqual(os.listdir(kept), ["made-by-demo.txt"])
                else:
                    self.assertIn("was removed", result.stderr)

    def test_an_interrupt_ends_the_demo_and_all_it_started(self):
        cases = [
            # how the signal is sent, the exit status, the signal's name
            ("Ctrl-C: SIGINT to the foreground process group", 130, "SIGINT"),
            ("SIGTERM to the demo alone", 143, "SIGTERM"),
        ]
        for how, status, name in cases:
            with self.subTest(how=how):
                if os.path.exists(self.pids):
                    os.unlink(self.pids)
                # Files, not pipes: a process left behind would hold a pipe open.
                with open(os.path.join(self.top, "out"), "w+") as out, open(os.path.join(self.top, "err"), "w+") as err:
                    pids = []
                    demo = subprocess.Popen(["bash", DEMO], env=self.environment(STAND_IN_BUILD="wait"), cwd=self.top,
                                            stdout=out, stderr=err, start_new_session=True)
                    try:
                        deadline = time.monotonic() + LIMIT
                        while len(pids) < 2 and time.monotonic() < deadline and demo.poll() is None:
                            time.sleep(0.05)
                            if os.path.exists(self.pids):
                                with open(self.pids) as source:
                                    pids = [int(line) for line in source.read().split()]
                        self.assertEqual(len(pids), 2, "the stand-in build did not start")
                        self.assertTrue(all(alive(pid) for pid in pids))
                        if name == "SIGINT":
                            os.killpg(demo.pid, signal.SIGINT)
                        else:
                            demo.send_signal(signal.SIGTERM)
                        try:
                            demo.wait(timeout=LIMIT)
                        except subprocess.TimeoutExpired:
                            self.fail("the demo did not end after %s" % name)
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

if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--demo":
        DEMO = os.path.abspath(sys.argv[2])
        del sys.argv[1:3]
    unittest.main(verbosity=2)
