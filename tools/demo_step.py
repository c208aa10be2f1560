#!/usr/bin/env python3
"""Runs one step of tools/demo.sh and ends it, with every process it started, on demand.

  demo_step.py [--limit SECONDS] [--console FILE] [--times FILE] [--keep-terminal] -- COMMAND [ARGUMENT...]

This process is the child subreaper of what it starts: a program that starts another
one in a session of its own and exits (the updater does so with the game client) hands
it to this process rather than to init, so every process of the step stays this
process's descendant until it ends. When this process gets SIGINT, SIGTERM or SIGHUP,
or the step runs past its limit, it ends them all: SIGTERM first, SIGKILL to whatever
is left a few seconds later.

The command runs in a session of its own, so that only this process (and the demo)
hear a Ctrl-C at the terminal, and this process ends the step in order.
--keep-terminal leaves it in the demo's session instead, with the terminal (the package
step: sudo may ask for a password there).
--console FILE gives the command a pseudo-terminal as its controlling terminal and its
standard streams; what it writes there (the updater's text console and its error
output) goes into FILE as plain text, a line as soon as it is complete.
--limit SECONDS ends the step after that long (exit status 124, as timeout(1) has).
--times FILE writes two lines into FILE: the time just before the command starts and the
time it exited, in seconds since the epoch.

Without --console, when this process's output is a pipe or a socket (tools/demo.sh | less),
the command writes into a pipe of this process's, which passes the text on (the command's
error output too when it goes to the same pipe). A reader that went away is then met by
this process alone: it ends the step and exits with 141, and the command's programs never
see the closed pipe, so none of them reports a failed write or a failure of its own.

Once the command exits, what it left running gets 10 s to end before it is ended.
Exits with the command's status (128 + n when signal n ended it), 124 past the limit,
128 + n when signal n came to this process, and 141 when the reader of its output went away.
Python 3 standard library only.
"""

import argparse
import codecs
import ctypes
import errno
import fcntl
import os
import re
import select
import signal
import stat
import sys
import termios
import time

PR_SET_CHILD_SUBREAPER = 36
# How long the processes of a step get to end after SIGTERM, and what a command that
# exited leaves running gets before it is ended.
TERM_GRACE = 3.0
LINGER = 10.0
# Terminal control: CSI sequences, OSC sequences (ended by BEL or ST), other escapes.
ESCAPES = re.compile(r"\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)?|\x1b[@-Z\\-_]")
CONTROLS = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")
# The exit status when the reader of this process's output went away (128 + SIGPIPE).
READER_GONE = 128 + signal.SIGPIPE
# The most written into the output at a time: a pipe that poll reports writable takes
# that much without blocking.
PIECE = 4096

received = []


def on_signal(number, _frame):
    if not received:
        received.append(number)


def read_processes():
    """{pid: (parent pid, state)} of every process /proc shows."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as source:
                text = source.read().decode("ascii", "replace")
        except OSError:
            continue
        # The program's name is in parentheses and may hold anything: fields follow the last one.
        fields = text[text.rfind(")") + 2:].split()
        if len(fields) >= 2:
            table[int(name)] = (int(fields[1]), fields[0])
    return table


def live_descendants():
    table = read_processes()
    children = {}
    for pid, (parent, _state) in table.items():
        children.setdefault(parent, []).append(pid)
    found = []
    queue = [os.getpid()]
    while queue:
        for child in children.get(queue.pop(), []):
            queue.append(child)
            if table[child][1] not in "ZX":
                found.append(child)
    return found


def relayed_outputs():
    """The output (1), with the error output (2) when it is the same pipe, when that
    output is a pipe or a socket: the ones this process passes the command's text on to."""
    try:
        out = os.fstat(1)
    except OSError:
        return []
    if not (stat.S_ISFIFO(out.st_mode) or stat.S_ISSOCK(out.st_mode)):
        return []
    try:
        errors = os.fstat(2)
    except OSError:
        return [1]
    return [1, 2] if (errors.st_dev, errors.st_ino) == (out.st_dev, out.st_ino) else [1]


class Step:
    def __init__(self, args):
        self.args = args
        self.pid = None
        self.status = None
        self.master = None
        self.out = None
        self.decoder = codecs.getincrementaldecoder("utf-8")("replace")
        self.pending = ""
        # The read end of the pipe the command writes into, and what it holds for the output.
        self.relay = None
        self.relayed = b""

    # ---- The command ----------------------------------------------------------------

    def start(self):
        slave = None
        relay_write = None
        relay_targets = []
        if self.args.console:
            self.master, slave = os.openpty()
            self.out = open(self.args.console, "w", encoding="utf-8")
        else:
            relay_targets = relayed_outputs()
            if relay_targets:
                self.relay, relay_write = os.pipe()
        if self.args.times:
            with open(self.args.times, "w", encoding="ascii") as times:
                times.write("%.9f\n" % time.time())
        pid = os.fork()
        if pid == 0:
            try:
                for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGPIPE,
                               signal.SIGCHLD):
                    signal.signal(number, signal.SIG_DFL)
                signal.pthread_sigmask(signal.SIG_SETMASK, [])
                if not self.args.keep_terminal:
                    os.setsid()
                if slave is not None:
                    os.close(self.master)
                    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
                    for target in (0, 1, 2):
                        os.dup2(slave, target)
                    if slave > 2:
                        os.close(slave)
                if relay_write is not None:
                    os.close(self.relay)
                    for target in relay_targets:
                        os.dup2(relay_write, target)
                    if relay_write > 2:
                        os.close(relay_write)
                os.execvp(self.args.command[0], self.args.command)
            except BaseException as error:  # noqa: B036 (nothing may return into the parent's code)
                os.write(2, ("demo_step: cannot run %s: %s\n" % (self.args.command[0], error)).encode())
            os._exit(127)
        self.pid = pid
        if slave is not None:
            os.close(slave)
            os.set_blocking(self.master, False)
        if relay_write is not None:
            os.close(relay_write)
            os.set_blocking(self.relay, False)

    def reap(self):
        """Collects every child that ended (the command, and orphans handed to this process)."""
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            if pid == self.pid and self.status is None:
                self.status = 128 + os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
                if self.args.times:
                    with open(self.args.times, "a", encoding="ascii") as times:
                        times.write("%.9f\n" % time.time())

    def end_all(self):
        """Ends every descendant: SIGTERM, then SIGKILL to those still there after the grace."""
        for pid in live_descendants():
            for number in (signal.SIGTERM, signal.SIGCONT):
                try:
                    os.kill(pid, number)
                except OSError:
                    pass
        deadline = time.monotonic() + TERM_GRACE
        while time.monotonic() < deadline:
            self.reap()
            self.drain()
            if not live_descendants():
                break
            time.sleep(0.05)
        # A process that starts another between a look and the kill leaves an orphan that
        # comes to this process: look again until none is left.
        for _ in range(500):
            self.reap()
            left = live_descendants()
            if not left:
                break
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.02)
        self.reap()

    # ---- The console ----------------------------------------------------------------

    def drain(self):
        """Takes what the pseudo-terminal holds; False once nothing can come any more."""
        if self.master is None:
            return False
        while True:
            try:
                data = os.read(self.master, 65536)
            except BlockingIOError:
                return True
            except OSError as error:
                if error.errno != errno.EIO:
                    raise
                data = b""
            if not data:
                # Every holder of the terminal's other end has closed it.
                self.write_text(self.decoder.decode(b"", final=True), final=True)
                os.close(self.master)
                self.master = None
                return False
            self.write_text(self.decoder.decode(data))

    def write_text(self, text, final=False):
        self.pending += text
        lines = self.pending.split("\n")
        self.pending = "" if final else lines.pop()
        for line in lines:
            line = ESCAPES.sub("", line).rstrip("\r")
            # A carriage return starts the line over: the console redraws its input line
            # that way, and what shows is what follows the last one.
            line = CONTROLS.sub("", line[line.rfind("\r") + 1:])
            if line.strip():
                self.out.write(line + "\n")
        self.out.flush()

    def close(self):
        if self.master is not None:
            self.drain()
            if self.master is not None:
                os.close(self.master)
                self.master = None
            self.write_text("", final=True)
        if self.out is not None:
            self.out.close()

    # ---- The output passed on ------------------------------------------------------

    def relay_read(self):
        """Takes what the command wrote, while nothing waits to be passed on."""
        if self.relay is None or self.relayed:
            return
        try:
            data = os.read(self.relay, 65536)
        except BlockingIOError:
            return
        if data:
            self.relayed = data
        else:
            os.close(self.relay)
            self.relay = None

    def relay_write(self):
        """Passes a piece on; False when the reader of the output went away."""
        try:
            written = os.write(1, self.relayed[:PIECE])
        except BlockingIOError:
            return True
        except BrokenPipeError:
            return False
        self.relayed = self.relayed[written:]
        return True

    def relay_done(self):
        return self.relay is None and not self.relayed

    def relay_rest(self):
        """Passes on what is left once the step's processes have ended (what a process
        outside the step still writes into the pipe after a while is dropped); False when
        the reader went away."""
        deadline = time.monotonic() + TERM_GRACE
        while not self.relay_done() and not received:
            try:
                if self.relayed:
                    if select.select([], [1], [], 0.5)[1] and not self.relay_write():
                        return False
                elif time.monotonic() > deadline:
                    break
                elif select.select([self.relay], [], [], 0.5)[0]:
                    self.relay_read()
            except InterruptedError:
                pass
        return True

    # ---- The run --------------------------------------------------------------------

    def run(self):
        wake_read, wake_write = os.pipe()
        for end in (wake_read, wake_write):
            os.set_blocking(end, False)
        signal.set_wakeup_fd(wake_write)
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, on_signal)
        # A handler (not the default, which ignores it) so that a child's end wakes the wait.
        signal.signal(signal.SIGCHLD, lambda _number, _frame: None)
        if received:
            return 128 + received[0]
        self.start()
        started = time.monotonic()
        ended_at = None
        while True:
            self.reap()
            if received:
                self.end_all()
                self.close()
                return 128 + received[0]
            now = time.monotonic()
            if self.args.limit and now - started > self.args.limit:
                sys.stderr.write("demo_step: the step ran past its limit of %g s; it and all it started were ended\n"
                                 % self.args.limit)
                self.end_all()
                self.close()
                return READER_GONE if not self.relay_rest() else 124
            if self.status is not None:
                if ended_at is None:
                    ended_at = now
                if not live_descendants() and not self.drain() and self.relay_done():
                    self.close()
                    return self.status
                if now - ended_at > LINGER:
                    self.end_all()
                    self.close()
                    return READER_GONE if not self.relay_rest() else self.status
            self.relay_read()
            waits = [wake_read] + ([self.master] if self.master is not None else [])
            if self.relay is not None and not self.relayed:
                waits.append(self.relay)
            try:
                ready, writable, _ = select.select(waits, [1] if self.relayed else [], [],
                                                   0.1 if self.status is not None else 0.5)
            except InterruptedError:
                ready, writable = [], []
            if wake_read in ready:
                try:
                    while os.read(wake_read, 512):
                        pass
                except BlockingIOError:
                    pass
            if self.master is not None and self.master in ready:
                self.drain()
            if writable and not self.relay_write():
                # The reader went away: the step ends, and nothing of it says more.
                self.end_all()
                self.close()
                return READER_GONE


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--limit", type=float, default=0, help="seconds before the step is ended (0: none)")
    parser.add_argument("--console", help="file that takes the command's terminal output as plain text")
    parser.add_argument("--times", help="file that takes the start and exit times")
    parser.add_argument("--keep-terminal", action="store_true", help="run the command in the demo's session")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("demo_step: cannot become a child subreaper: %s" % os.strerror(ctypes.get_errno()))
    return Step(args).run()


if __name__ == "__main__":
    sys.exit(main())
