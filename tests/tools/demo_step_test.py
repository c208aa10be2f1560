#!/usr/bin/env python3
"""Tests of the demo's runner of one step (tools/demo.py --step): the step's terminal text
as plain lines, its output passed on into a pipe, its exit status, its time limit and its
end on a signal or once the reader of its output went away, each with every process the
step started, also one in a session of its own.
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
STEP = [sys.executable, os.path.join(HERE, "..", "..", "tools", "demo.py"), "--step"]
# Waits catch hangs only.
LIMIT = 60


def alive(pid):
    """Whether the process runs (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as source:
            return source.read().rsplit(")", 1)[1].split()[0] not in "ZX"
    except OSError:
        return False


class DemoStep(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory(prefix="demo-step-")
        self.folder = self.temp.name
        self.pids = os.path.join(self.folder, "pids")
        self.seen = []

    def tearDown(self):
        for pid in self.seen + self.read_pids():
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        self.temp.cleanup()

    def read_pids(self):
        if not os.path.exists(self.pids):
            return []
        with open(self.pids) as source:
            return [int(word) for word in source.read().split()]

    def start(self, *arguments):
        # Files, not pipes: a process left behind would hold a pipe open.
        with open(os.path.join(self.folder, "errors"), "w") as errors:
            return subprocess.Popen(STEP + list(arguments), cwd=self.folder,
                                    stdout=subprocess.DEVNULL, stderr=errors)

    def finish(self, step):
        """Waits for the step; its error output."""
        try:
            step.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            step.kill()
            step.wait()
            self.fail("the step did not end")
        with open(os.path.join(self.folder, "errors")) as source:
            return source.read()

    # A script whose child starts a process in a session of its own and exits (as the
    # updater starts the game client and ends), which orphans that process; the script
    # notes both pids and waits. With "ignore" both ignore SIGTERM.
    def waiting_script(self, ignore=False):
        return ("%s sh -c 'setsid sleep 600 & echo $! >>%s'; echo $$ >>%s; exec sleep 600" %
                ("trap '' TERM;" if ignore else "", self.pids, self.pids))

    def wait_for_pids(self, step):
        deadline = time.monotonic() + LIMIT
        while len(self.read_pids()) < 2 and time.monotonic() < deadline and step.poll() is None:
            time.sleep(0.05)
        pids = self.read_pids()
        self.seen += pids
        self.assertEqual(len(pids), 2, "the step did not start")
        return pids

    def test_console_text_becomes_plain_lines(self):
        out = os.path.join(self.folder, "console.out")
        times = os.path.join(self.folder, "times")
        # A title (OSC), colours (CSI), an input line drawn and erased behind a carriage
        # return as the updater's console does, UTF-8 split over two writes, the error
        # output, and a line from a process in a session of its own written after the
        # command exited.
        script = (r"printf '\033]0;Vellmark Updater\007\033[31mred\033[0m line\r\n';"
                  r"printf '\r>\033[K\r\033[1C\r\033[Klog line one\r\n';"
                  r"printf 'caf\303'; sleep 0.2; printf '\251 au lait\n';"
                  r"printf 'to the error output\n' >&2;"
                  r"setsid sh -c 'sleep 0.5; echo from the game client' &"
                  r"sleep 0.1; exit 3")
        step = self.start("--console", out, "--times", times, "--", "sh", "-c", script)
        self.finish(step)
        self.assertEqual(step.returncode, 3)
        with open(out, encoding="utf-8") as source:
            self.assertEqual(source.read().splitlines(), [
                "red line", "log line one", "caf\u00e9 au lait", "to the error output", "from the game client"])
        with open(times) as source:
            started, ended = (float(line) for line in source.read().split())
        self.assertLessEqual(started, ended)

    def test_exit_status_of_the_command(self):
        cases = [("exit 0", 0), ("exit 7", 7), ("kill -TERM $$", 128 + signal.SIGTERM), ("kill -KILL $$", 128 + 9)]
        for script, status in cases:
            with self.subTest(script=script):
                step = self.start("--", "sh", "-c", script)
                self.finish(step)
                self.assertEqual(step.returncode, status)

    def test_limit_ends_the_step_and_all_it_started(self):
        step = self.start("--limit", "1", "--", "sh", "-c", self.waiting_script())
        pids = self.wait_for_pids(step)
        errors = self.finish(step)
        self.assertEqual(step.returncode, 124)
        self.assertIn("limit of 1 s", errors)
        self.assertEqual([pid for pid in pids if alive(pid)], [])

    def test_a_signal_ends_the_step_and_all_it_started(self):
        cases = [(signal.SIGINT, False), (signal.SIGTERM, False), (signal.SIGHUP, False), (signal.SIGTERM, True),
                 (signal.SIGUSR1, False), (signal.SIGQUIT, True)]
        for number, ignore in cases:
            with self.subTest(signal=number.name, ignores_term=ignore):
                if os.path.exists(self.pids):
                    os.unlink(self.pids)
                step = self.start("--", "sh", "-c", self.waiting_script(ignore))
                pids = self.wait_for_pids(step)
                step.send_signal(number)
                self.finish(step)
                self.assertEqual(step.returncode, 128 + number)
                self.assertEqual([pid for pid in pids if alive(pid)], [])

    def test_a_command_killed_by_a_signal_leaves_nothing_running_and_is_named(self):
        # The command dies (SIGKILL, or a signal it does not handle) while a process it
        # started in a session of its own runs on: that one is ended once its time is up.
        for number in (signal.SIGKILL, signal.SIGUSR1):
            with self.subTest(signal=number.name):
                if os.path.exists(self.pids):
                    os.unlink(self.pids)
                step = self.start("--", "sh", "-c", self.waiting_script())
                pids = self.wait_for_pids(step)
                os.kill(pids[1], number)
                self.finish(step)
                self.assertEqual(step.returncode, 128 + number)
                self.assertEqual([pid for pid in pids if alive(pid)], [])

    def test_output_into_a_pipe_is_passed_on_and_a_reader_gone_is_met_by_the_runner_alone(self):
        # Python reports a failed write with a traceback; each script notes its pid first.
        writes_on = "\n".join([
            "import os, sys",
            "with open(%r, 'a') as out:" % self.pids,
            "    out.write(str(os.getpid()) + '\\n')",
            "while True:",
            "    print('line', file=getattr(sys, sys.argv[1]), flush=True)"])
        cases = [
            # the command, its error output into the same pipe, lines read before the reader goes (None: all)
            ("seq 1 100000; setsid sh -c 'sleep 0.3; echo late' & exit 3", False, None),
            ("%s -c \"$0\" stdout" % sys.executable, False, 1),
            ("%s -c \"$0\" stderr" % sys.executable, True, 1),
        ]
        for script, joined, lines in cases:
            with self.subTest(script=script, joined=joined):
                if os.path.exists(self.pids):
                    os.unlink(self.pids)
                with open(os.path.join(self.folder, "errors"), "w+") as errors:
                    step = subprocess.Popen(STEP + ["--", "sh", "-c", script, writes_on],
                                            cwd=self.folder, stdout=subprocess.PIPE,
                                            stderr=subprocess.STDOUT if joined else errors)
                    try:
                        if lines is None:
                            output = step.stdout.read()
                        else:
                            output = b"".join(step.stdout.readline() for _ in range(lines))
                        step.stdout.close()
                        step.wait(timeout=LIMIT)
                    finally:
                        if step.poll() is None:
                            step.kill()
                            step.wait()
                    errors.seek(0)
                    error_text = errors.read()
                self.seen += self.read_pids()
                self.assertEqual([pid for pid in self.read_pids() if alive(pid)], [])
                if lines is None:
                    self.assertEqual(step.returncode, 3)
                    expected = "".join("%d\n" % n for n in range(1, 100001)) + "late\n"
                    self.assertEqual(output.decode(), expected)
                else:
                    self.assertEqual(step.returncode, 128 + signal.SIGPIPE, error_text)
                    self.assertEqual(output, b"line\n")
                    self.assertEqual(error_text, "", "a program of the step met the closed pipe")


if __name__ == "__main__":
    unittest.main(verbosity=2)
