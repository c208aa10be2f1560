#!/usr/bin/env python3
"""The demo: builds the release updater, publishes a small demo build of the game on a local
HTTPS version service and download host (127.0.0.1 only), and runs the updater against it
three times in throw-away game folders, with a stand-in analytics service (127.0.0.1 too)
that receives the updater's milestones. tools/demo.sh hands over to this program.

  demo.py [--packages-installed] [--help]   the demo (tools/demo.sh has run the package step)
  demo.py --step [--limit S] [--console FILE] [--times FILE] [--keep-terminal] -- COMMAND...
                                     one step of the demo alone, as the demo runs it

Settings (docs/demo.md has the table): DEMO_JOBS, DEMO_BUILD_DIR, DEMO_WORK_DIR,
DEMO_KEEP, DEMO_SKIP_DEPS, DEMO_BIG_FILE; any other DEMO_* name is refused as a misspelt one.

Signals are values here: a handler notes each one that comes (whatever the parent left
ignored or blocked), and the program acts on the first at its next look, in one place.
The demo is two processes of this program, each the subreaper of what it starts: the
first, which its parent started, only keeps the second, which runs every step. Every child
is told to end with its parent (PR_SET_PDEATHSIG), so whichever of the two is killed,
SIGKILL too, the other ends and reaps every process of the demo. Every end is one line, the
last: a RESULT line (exit 0), "DEMO FAILED: <reason>" (1), or "DEMO INTERRUPTED by
<signal>" (128 + n; 141 when a write into the output met a closed pipe), after the work
folder's line. Python 3 standard library only.
"""

import codecs, ctypes, difflib, errno, fcntl, glob, hashlib, itertools, json, os, re, select, shlex, shutil, signal
import stat, sys, tempfile, termios, time, traceback, urllib.parse, zipfile


# Descriptors 0 to 2 that the parent left closed lead to /dev/null (each the lowest free
# one) before the program makes any of its own: else its first pipe would take one.
for fd in (0, 1, 2):
    try:
        os.fstat(fd)
    except OSError:
        os.set_inheritable(os.open(os.devnull, os.O_RDWR), True)
TOOLS = os.path.dirname(os.path.realpath(__file__))
TOP = os.path.dirname(TOOLS)
SETTINGS = ["DEMO_JOBS", "DEMO_BUILD_DIR", "DEMO_WORK_DIR", "DEMO_KEEP", "DEMO_SKIP_DEPS", "DEMO_BIG_FILE"]
BUILD_MARK, WORK_MARK, OLD_MARK = "made-by-demo-build.txt", "made-by-demo-work.txt", "made-by-demo.txt"
BUILD_MARK_TEXT = "This build folder was made by tools/demo.sh, which sets every option of its build.\n"
KEPT_TEXT = "The demo that made it ended and kept it.\n"
TERM_GRACE = 3.0    # seconds a step's processes get to end after SIGTERM
LINGER = 10.0       # what a command that exited left running (the game client) gets before it is ended
END_WRITE = 3.0     # how long a write of the end may wait for the output before the end goes on without it
# The most written at a time: a pipe that poll reports writable takes that much at once.
PIECE = 4096
# Signals a fault raises: blocked, so that a true fault still ends the process (the kernel
# unblocks them for it), and taken as values at each look when sent from outside.
FAULTS = {signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGABRT, signal.SIGTRAP}
# Signals whose default is not to end the process (Ctrl-Z and fg are handled on their own).
UNHANDLED = {signal.SIGKILL, signal.SIGSTOP, signal.SIGCHLD, signal.SIGCONT, signal.SIGTSTP, signal.SIGTTIN,
             signal.SIGTTOU, signal.SIGURG, signal.SIGWINCH} | FAULTS
# What the demo's second process gets when the first has ended, which only SIGKILL does.
PARENT_GONE = signal.SIGRTMIN
LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG, PR_SET_CHILD_SUBREAPER = 1, 36
# Terminal control: CSI sequences, OSC sequences (ended by BEL or ST), other escapes.
ESCAPES = re.compile(r"\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)?|\x1b[@-Z\\-_]")
CONTROLS = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")

# ---- Signals, ends, and the output -----------------------------------------------------


class End(Exception):
    """How the demo ends: its exit status and its last line."""

    def __init__(self, status, line, signal_number=None):
        super().__init__(line)
        self.status, self.line, self.signal = status, line, signal_number


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal %d" % number


def said(status):
    """An exit status (-n for signal n) in words."""
    return "ended by %s" % signal_name(-status) if status < 0 else "exited with code %d" % status


def interrupted(number):
    return End(128 + number, "DEMO INTERRUPTED by %s: every process it started has ended (exit status %d)."
               % (signal_name(number), 128 + number), number)


received = []       # the first signal that came
steps = ["the checks before the demo starts"]   # the headings said so far
ending = []         # set once the end is under way: signals no longer interrupt
stops = {"stop": False, "go on": False, "paused": 0.0}   # Ctrl-Z and fg
keeper = {}         # in the demo's second process: "pid", the first's, and "news", a pipe to it
WAKE_READ, WAKE_WRITE = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)


def on_signal(number, _frame):
    if not received:
        received.append(number)


def on_stop(number, _frame):
    stops["stop"], stops["go on"] = number == signal.SIGTSTP, number == signal.SIGCONT


def handle(numbers, handler):
    for number in numbers:
        try:
            signal.signal(number, handler)
        except (OSError, ValueError):
            pass


def take_signals():
    """Every signal that ends a process by default is handled (a fault's blocked)."""
    signal.set_wakeup_fd(WAKE_WRITE, warn_on_full_buffer=False)
    handle(signal.valid_signals() - UNHANDLED, on_signal)
    # A handler, not the default (which ignores it), so that a child's end wakes a wait.
    handle([signal.SIGCHLD], lambda _number, _frame: None)
    handle([signal.SIGTSTP, signal.SIGCONT], on_stop)
    signal.pthread_sigmask(signal.SIG_SETMASK, FAULTS)


def check():
    """Ends the demo on the first signal that came (not once the end is under way)."""
    if received and not ending:
        raise interrupted(signal.SIGKILL if received[0] == PARENT_GONE and os.getppid() != keeper.get("pid") else
                          received[0])


def fail(reason):
    check()  # a signal that came first is the true reason
    raise End(1, "DEMO FAILED: " + reason)


def clock():
    """Seconds for a step's limits: the time held by Ctrl-Z is left out."""
    return time.monotonic() - stops["paused"]


def wait(reads, writes, seconds):
    """poll() on the descriptors and the signals' wake-up pipe; the ready ones."""
    poll = select.poll()
    for fds, mask in ((reads, select.POLLIN), (writes, select.POLLOUT), ([WAKE_READ], select.POLLIN)):
        for fd in fds:
            poll.register(fd, mask)
    try:
        events = dict(poll.poll(seconds * 1000))
    except InterruptedError:
        events = {}
    try:
        os.read(WAKE_READ, 65536)  # all a pipe holds
    except BlockingIOError:
        pass
    for sent in iter(lambda: signal.sigtimedwait(FAULTS, 0), None):
        on_signal(sent.si_signo, None)
    reap()
    if stops["stop"]:
        hold_still()
    return [fd for fd in reads if events.get(fd)], [fd for fd in writes if events.get(fd)]


def pause(seconds):
    wait([], [], seconds)
    check()


def piped(status):
    """Whether a descriptor's status is a pipe's or a socket's: one whose reader can go away."""
    return stat.S_ISFIFO(status.st_mode) or stat.S_ISSOCK(status.st_mode)


def output_gone():
    """Whether the output is a pipe or socket whose reader went away."""
    try:
        poll = select.poll()
        poll.register(1, select.POLLOUT)
        return piped(os.fstat(1)) and bool(dict(poll.poll(0)).get(1, 0) & (select.POLLERR | select.POLLHUP))
    except OSError:
        return False


def write_out(fd, data):
    """Writes bytes into fd: a closed pipe at the output (1) ends the demo as SIGPIPE
    (also with SIGPIPE ignored), any other failure there as a failure; the error output
    takes what it can. Once the end is under way it waits END_WRITE seconds at most."""
    deadline = time.monotonic() + (END_WRITE if ending else float("inf"))
    while data and time.monotonic() < deadline:
        check()
        try:
            if wait([], [fd], min(0.5, max(deadline - time.monotonic(), 0)))[1]:
                data = data[os.write(fd, data[:PIECE]):]
        except OSError as error:
            if fd != 1 or error.errno == errno.EBADF:
                return
            if error.errno == errno.EPIPE:
                raise interrupted(signal.SIGPIPE)
            raise End(1, "DEMO FAILED: cannot write into the output: %s" % error.strerror)


def show(text, fd=1):
    write_out(fd, (text + "\n").encode("utf-8", "surrogateescape"))


def say(text):
    steps.append(text.split(" (")[0])
    show("\n==> " + text)


def quoted(path):
    """A path as bash reads it back, on one line whatever it holds."""
    if not re.search(r"[\x00-\x1f\x7f]", path):
        return shlex.quote(path)
    return "$'%s'" % "".join("\\x%02x" % ord(c) if ord(c) < 32 or ord(c) == 127 else "\\" + c if c in "'\\" else c
                             for c in path)

# ---- Processes ---------------------------------------------------------------------------


demos = []          # the Demo of this process, whose work folder a last resort names
exited = {}         # pid: exit status of the children reaped (-n for signal n)
services = {}       # the services' pids: (name, file of its errors); they run until the end


def tell(**news):
    """Tells the demo's first process what it needs to end the demo itself."""
    if "news" in keeper:
        os.write(keeper["news"], (json.dumps(news) + "\n").encode())


def reap():
    try:
        for pid, status in iter(lambda: os.waitpid(-1, os.WNOHANG), (0, 0)):
            exited[pid] = os.waitstatus_to_exitcode(status)
    except ChildProcessError:
        pass


def descendants(roots=None):
    """The live processes below the roots (default: this process), roots included."""
    table, children = {}, {}
    for name in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % name, "rb") as source:
                text = source.read().decode("ascii", "replace")
        except (OSError, ValueError):
            continue
        # The program's name is in parentheses and may hold anything: fields follow the last one.
        fields = text[text.rfind(")") + 2:].split()
        if name.isdigit() and len(fields) >= 2:
            table[int(name)] = fields[0]
            children.setdefault(int(fields[1]), []).append(int(name))
    found, queue = [], list(roots) if roots is not None else [os.getpid()]
    while queue:
        found.append(queue.pop())
        queue += children.get(found[-1], [])
    return [pid for pid in found if table.get(pid, "Z") not in "ZX" and pid != os.getpid()]


def step_processes():
    """Every descendant outside the services: the current step and what it left behind."""
    return sorted(set(descendants()) - set(descendants([pid for pid in services if pid not in exited])))


def send(pids, *numbers):
    for pid in pids:
        for number in numbers:
            try:
                os.kill(pid, number)
            except OSError:
                pass


def end_all(which=descendants, gentle=False):
    """SIGTERM to the processes which() names, SIGKILL to those left after the grace; reaps
    them. gentle (the package step): SIGINT, as from a Ctrl-C, and a wait however long."""
    if gentle:
        send(which(), signal.SIGINT, signal.SIGCONT)
        while which():
            wait([], [], 0.1)
    send(which(), signal.SIGTERM, signal.SIGCONT)
    deadline = time.monotonic() + TERM_GRACE
    while which() and time.monotonic() < deadline:
        wait([], [], 0.05)
    # A process that starts another between a look and the kill leaves an orphan that
    # comes to this process: look again until none is left.
    for _ in range(500):
        if not (left := which()):
            break
        send(left, signal.SIGKILL)
        wait([], [], 0.02)
    reap()


def hold_still():
    """Ctrl-Z: the steps, in sessions of their own, are stopped here, and go on at fg."""
    stops["stop"], since = False, time.monotonic()
    send(descendants(), signal.SIGSTOP)
    while not stops["go on"] and not received:
        wait([], [], 0.5)
    send(descendants(), signal.SIGCONT)
    stops["paused"] += time.monotonic() - since


def become(death=None, subreaper=False):
    """Asks for death when the parent ends, and (subreaper) to adopt every orphan below."""
    for option, value in ((PR_SET_PDEATHSIG, death), (PR_SET_CHILD_SUBREAPER, subreaper and 1)):
        if value and LIBC.prctl(option, value, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()), "prctl")


def fork():
    """fork() with every signal blocked: one that comes meanwhile waits for the child's own handlers."""
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
    pid = os.fork()
    if pid:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    return pid


def spawn(command, new_session=True, files=None, pty=None, environment=None, death=signal.SIGKILL):
    """Starts a command with every signal at its default and none blocked, which gets death
    when this process ends; its pid. files maps its descriptors to files it writes or to
    descriptors of this process; pty, a terminal's end, becomes its controlling terminal."""
    parent = os.getpid()
    pid = fork()
    if pid == 0:
        try:
            signal.set_wakeup_fd(-1)
            handle(signal.valid_signals() - {signal.SIGKILL, signal.SIGSTOP}, signal.SIG_DFL)
            if death:
                become(death)
                if os.getppid() != parent:
                    os._exit(128 + death)
            signal.pthread_sigmask(signal.SIG_SETMASK, [])
            if new_session:
                os.setsid()
            for target, path in (files or {}).items():
                os.dup2(path if isinstance(path, int) else os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666),
                        target)
            if pty is not None:
                fcntl.ioctl(pty, termios.TIOCSCTTY, 0)
            os.execvpe(command[0], command, os.environ if environment is None else environment)
        except BaseException as error:  # noqa: B036 (nothing may return into the parent's code)
            os.write(2, ("demo: cannot run %s: %s\n" % (command[0], error)).encode(errors="replace"))
        os._exit(127)
    return pid


def relayed_outputs():
    """The output (1), with the error output (2) when it is the same pipe, when that output
    is a pipe or a socket: a step's text goes to them through this process, which alone
    then meets a reader that went away."""
    try:
        out, errors = os.fstat(1), os.fstat(2)
    except OSError:
        return []
    return [] if not piped(out) else [1, 2] if (errors.st_dev, errors.st_ino) == (out.st_dev, out.st_ino) else [1]


class Console:
    """A pseudo-terminal for a step: its text goes into a file as plain lines."""

    def __init__(self, path):
        self.master, self.slave = os.openpty()
        os.set_blocking(self.master, False)
        self.out = open(path, "w", encoding="utf-8")
        self.decoder = codecs.getincrementaldecoder("utf-8")("replace")
        self.pending = ""

    def drain(self):
        """Takes what the terminal holds; False once nothing can come any more."""
        while self.master is not None:
            try:
                data = os.read(self.master, 65536)
            except BlockingIOError:
                return True
            except OSError as error:
                if error.errno != errno.EIO:
                    raise
                data = b""
            if not data:  # every holder of the terminal's other end has closed it
                os.close(self.master)
                self.master = None
            self.lines(data)
        return False

    def lines(self, data):
        """Writes the lines that data completes; every line once the terminal is closed."""
        lines = (self.pending + self.decoder.decode(data, final=self.master is None)).split("\n")
        self.pending = "" if self.master is None else lines.pop()
        for line in lines:
            line = ESCAPES.sub("", line).rstrip("\r")
            # A carriage return starts the line over: the console redraws its input line
            # that way, and what shows is what follows the last one.
            line = CONTROLS.sub("", line[line.rfind("\r") + 1:])
            if line.strip():
                self.out.write(line + "\n")
        self.out.flush()

    def close(self):
        if self.drain():
            os.close(self.master)
            self.master = None
            self.lines(b"")
        self.out.close()


def run(command, limit=0, console=None, times=None, new_session=True, files=None, environment=None, gentle=False):
    """Runs one step until it and all it started have ended; its exit status (-n when
    signal n ended it, 124 past the limit). The command runs in a session of its own, so
    that a Ctrl-C at the terminal reaches this process alone; gentle (the package step)
    leaves it the terminal, where sudo may ask for a password and a Ctrl-C reaches apt and
    dpkg, and an end waits for it however long it takes, after SIGINT to its processes.
    console names a file that takes its terminal's text; times, a list, takes the times
    just before it starts and when it exited. Once it exits, what it left running gets
    LINGER seconds to end."""
    check()
    terminal = Console(console) if console else None
    targets = [] if terminal or (files and 1 in files) else relayed_outputs()
    relay, relay_write = os.pipe() if targets else (None, None)
    streams = dict.fromkeys((0, 1, 2), terminal.slave) if terminal else {**dict.fromkeys(targets, relay_write),
                                                                          **(files or {})}
    times = [] if times is None else times
    times.append(time.time())
    tell(gentle=gentle)
    pid = spawn(command, new_session and not gentle, streams, terminal and terminal.slave, environment,
                None if gentle else signal.SIGKILL)
    for end in {fd for fd in streams.values() if isinstance(fd, int)}:
        os.close(end)
    if relay is not None:
        os.set_blocking(relay, False)
    started, ended_at, status, held, stopping, over = clock(), None, None, b"", None, None
    try:
        # Until the step is over, and then until what is left in the relay went on (what a
        # process outside the step still writes after TERM_GRACE is dropped).
        while over is None or held or relay is not None and time.monotonic() < over:
            try:
                check()
                if status is None and pid in exited:
                    status, ended_at = exited.pop(pid), clock()
                    times.append(time.time())
                if over is None and limit and clock() - started > limit:
                    show("demo: the step ran past its limit of %g s; it and all it started were ended" % limit, 2)
                    end_all(step_processes)
                    status, over = 124, time.monotonic() + TERM_GRACE
                elif over is None and status is not None and (
                        clock() - ended_at > LINGER or not step_processes() and (not terminal or not terminal.drain())
                        and relay is None and not held):
                    end_all(step_processes, gentle)
                    over = time.monotonic() + TERM_GRACE
                else:
                    # What the command wrote into the relay goes on into the output a piece at a time.
                    if relay is not None and not held:
                        try:
                            held = os.read(relay, 65536)
                            if not held:
                                os.close(relay)
                                relay = None
                        except BlockingIOError:
                            pass
                    reads = [fd for fd in (terminal and terminal.master, None if held else relay) if fd is not None]
                    ready, writable = wait(reads, [1] if held else [], 0.1 if status is not None else 0.5)
                    if terminal and terminal.master in ready:
                        terminal.drain()
                    if writable:
                        try:
                            held = held[os.write(1, held[:PIECE]):]
                        except BrokenPipeError:
                            held = b""
                            raise interrupted(signal.SIGPIPE)
                    elif stopping:
                        held = b""  # the output does not take it: the step must not wait for it
            except End as end:
                if not gentle or not step_processes():
                    raise
                if not stopping:
                    stopping = end
                    ending.append(end)
                    show("\n==> Waiting for the package step to end: its processes got SIGINT, as from a Ctrl-C; apt "
                         "and dpkg are never killed, which could leave the package database half-configured", 2)
                    send(step_processes(), signal.SIGINT, signal.SIGCONT)
        if stopping:
            raise stopping
        # A command that met a closed pipe while the reader of the output is gone.
        if status == -signal.SIGPIPE and output_gone():
            raise interrupted(signal.SIGPIPE)
        return status
    finally:
        if gentle:
            tell(gentle=False)
        if over is None:  # else its processes have been ended
            end_all(step_processes, gentle)
        if terminal:
            terminal.close()
        if relay is not None:
            os.close(relay)


def must(what, command, hint="the messages above say why", **options):
    status = run(command, **options)
    if status != 0:
        fail("%s failed (%s)" % (what, "its command was ended by %s" % signal_name(-status) if status < 0 else hint))


def start_service(name, command, out, errors):
    check()
    pid = spawn(command, files={1: out, 2: errors})
    services[pid] = (name, errors)
    return pid


def service_ended(pid, when):
    """How a service that has ended ended, when, and its last error line; None while it runs."""
    if pid not in exited:
        return None
    name, errors = services[pid]
    last = (read_text(errors).strip().splitlines() or ["none"])[-1]
    return "the %s %s %s (its last error line: %s)" % (name, said(exited[pid]), when, last[-300:])


def wait_for_port(path, pid):
    """The port that a service wrote as a whole line into path."""
    for _ in range(300):
        line = re.match(r"([0-9]+)\n", read_text(path))
        if line:
            return line.group(1)
        if pid in exited:
            fail(service_ended(pid, "at its start"))
        pause(0.1)
    fail("the %s did not start within 30 s: %s" % (services[pid][0], read_text(services[pid][1]).strip()))

# ---- The settings and the folders --------------------------------------------------------


def whole_number(name, default, low, high, what):
    """A whole number in decimal digits (leading zeros mean nothing) from low to high."""
    value = os.environ.get(name) or default
    digits = value.lstrip("0") or "0"
    if not re.fullmatch(r"[0-9]+", value) or len(digits) > 10 or not low <= int(digits) <= high:
        fail("%s must be %s, a whole number from %d to %d in decimal digits, not '%s'" % (name, what, low, high, value))
    return int(digits)


def switch(name, what):
    value = os.environ.get(name, "")
    if value not in ("", "0", "1"):
        fail("%s must be 1 (%s) or 0, not '%s'" % (name, what, value))
    return value == "1"


class Folders:
    def __init__(self):
        self.home = os.path.realpath(os.environ.get("HOME") or "/")
        self.temporary = os.path.realpath(os.environ.get("TMPDIR") or "/tmp")
        self.default_build = os.path.join(TOP, "build", "demo")

    def system_folder(self, path):
        """Whether path (resolved) is a folder no command of the demo's may offer to remove:
        the root or a folder right below it, the home folder, the clone or one above them, a
        folder for temporary files or one of the system."""
        return (not re.fullmatch(r"/.+/.+", path, re.S) or path in ("/var/tmp", self.temporary) or
                any((where + "/").startswith(path + "/") for where in (self.home, TOP)) or
                any((path + "/").startswith(system + "/") for system in (
                    "/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32", "/opt", "/proc", "/run",
                    "/sbin", "/srv", "/sys", "/usr", "/var/cache", "/var/lib", "/var/log", "/var/mail", "/var/spool")))

    def new_folder(self, base, fallback):
        """A folder that does not exist to name instead of base: base-2, -3 ... beside it,
        or, for a folder of the system, fallback (fallback-2 ...)."""
        if self.system_folder(base):
            base = fallback
            if not os.path.lexists(base):
                return base
        n = next(n for n in itertools.count(2) if not os.path.lexists("%s-%d" % (base, n)))
        return "%s-%d" % (base, n)

    def usable(self, variable, given, kind, fallback, why_not):
        """The folder where the name given leads (links and ".." resolved), if the demo may
        write into it: a new one, an empty one, or a build folder a demo made."""
        if given.startswith("~"):
            example = ", for example %s=%s" % (variable, quoted(self.home + given[1:])) \
                if given.startswith("~/") and len(given) > 2 else ""
            fail("%s=%s starts with a literal ~, which the shell turns into the home folder only unquoted: the demo "
                 "would make a folder named ~ in %s. Write the folder out%s." % (variable, given, quoted(os.getcwd()),
                                                                                 example))
        path = given or self.default_build
        folder = os.path.realpath(path)
        label = ("%s=%s" % (variable, folder) if given else
                 "The demo's build folder %s (%s is unset)" % (folder, variable))
        if given and os.path.normpath(os.path.abspath(given)) != folder:
            label += " (where %s leads)" % given
        # The first link on the way that leads nowhere: the name itself or a folder above it.
        while path not in ("/", ".", ""):
            path = path.rstrip("/") or "/"
            try:
                os.stat(path)
                break
            except OSError as error:
                if error.errno == errno.ELOOP and os.path.islink(path):
                    fail("%s leads through %s, a loop of links that leads nowhere. Name a folder that exists or a "
                         "new one in a folder that does." % (label, path))
                if os.path.islink(path):
                    fail("%s leads through %s, a link to %s, which does not exist: the demo makes no folder at the "
                         "end of a broken link (a disk not mounted?). Name a folder that exists or a new one in a "
                         "folder that does." % (label, path, os.path.realpath(path)))
            path = os.path.dirname(path)
        if not os.path.lexists(folder):
            return folder
        way_out = "Name a new or empty folder, for example %s=%s" % (variable, quoted(self.new_folder(folder, fallback)))
        if not os.path.isdir(folder):
            fail("%s is not a folder. %s %s." % (label, why_not, way_out))
        if not os.access(folder, os.R_OK | os.W_OK | os.X_OK):
            fail("%s cannot be read and written by this user. %s %s." % (label, why_not, way_out))
        marks = {name for name in (BUILD_MARK, WORK_MARK, OLD_MARK) if os.path.isfile(os.path.join(folder, name))}
        if kind == "build" and BUILD_MARK in marks or not os.listdir(folder):
            return folder
        if kind == "build" and folder == self.default_build and OLD_MARK in marks and re.search(
                r"(?m)^This build folder was made by tools/demo.sh", read_text(os.path.join(folder, OLD_MARK))):
            return folder
        if marks & {BUILD_MARK, WORK_MARK}:
            what = "build folder" if BUILD_MARK in marks else "work folder"
            removal = "." if self.system_folder(folder) else \
                ", or remove this one first if nothing in it is yours: rm -r " + quoted(folder)
            fail("%s holds an earlier demo's %s. %s %s%s" % (label, what, why_not, way_out, removal))
        if OLD_MARK in marks:
            fail("%s holds %s, the mark of an earlier demo, which also marked folders that were not its own. %s %s, "
                 "or remove that folder yourself once you know that nothing in it is yours." % (
                     label, OLD_MARK, why_not, way_out))
        fail("%s is not empty. %s %s." % (label, why_not, way_out))


def inside(folder, other):
    return (folder + "/").startswith(other + "/")


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.lexists(path):
        os.unlink(path)


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as source:
            return source.read()
    except OSError:
        return ""

# ---- What happened: the times and the verdict --------------------------------------------


def json_lines(path):
    return [json.loads(line) for line in read_text(path).splitlines() if line.strip()]


def show_times(runs, manifest, requests):
    """A line for each run that started: when the version, manifest and first file
    requests arrived, when the game client wrote its line and when the updater exited."""
    def at(label, value, start):
        return "%s %s" % (label, "-" if value is None else "%.3f s" % (value - start))

    def first(batch, test):
        return min((r["time"] for r in batch if test(r)), default=None)

    for name, run_info in runs.items():
        if not run_info["times"]:
            continue
        start, ended = (run_info["times"] + [None])[:2]
        batch, game = requests[name], run_info["game"]
        files = [r for r in batch if r["path"].startswith("/archives/")]
        show("%s run: %s; %s; %s; %s; %s" % (
            name, at("version request", first(batch, lambda r: r["path"] == "/windows/versions"), start),
            at("manifest request", first(files, lambda r: r["path"].endswith(manifest)), start),
            at("first file request", first(files, lambda r: not r["path"].endswith(manifest)), start),
            at("game client wrote its line", game, start), at("updater exit", ended, start)))
        if name == "offline" and game is not None and ended is not None:
            show("  the exit came %.3f s after the game client's line: the analytics library's exit wait (up to 10 s "
                 "when it cannot reach its service), with the launcher window already gone" % (ended - game))


def events(batch):
    """The event paths the analytics service received, in order."""
    return [eid for report in batch if report["path"] == "/d.gif"
            for eid in urllib.parse.parse_qs(urllib.parse.urlsplit(report["target"]).query).get("eid", [])]


def version_requests(batch):
    return [r["target"] for r in batch if r["path"] == "/windows/versions"]


def fetched(batch, manifest):
    """The manifest's download (True or False) and the digests of the files downloaded."""
    digests = {os.path.basename(r["path"]).split(".")[0] for r in batch if r["path"].startswith("/archives/")}
    return manifest in digests, digests - {manifest}


def installed_version(game):
    found = re.search(r'version="([^"]*)"\s*/>', read_text(os.path.join(game, "vellmark.version")))
    return found.group(1) if found else "?"


def check_files(game, downloaded, problems):
    """Checks every file of the saved manifest in the game folder; shows the count."""
    path, short = os.path.join(game, "vellmark.manifest"), os.path.basename(game)
    if not os.path.exists(path):
        return problems.append("%s holds no vellmark.manifest" % short)
    total = good = came = 0
    for match in re.finditer(r"<file ([^>]*)/>", read_text(path)):
        attributes = dict(re.findall(r'(\w+)="([^"]*)"', match.group(1)))
        name = attributes["path"]
        total += 1
        came += attributes["hash"] in downloaded
        try:
            # file_digest reads a piece at a time: the large file may be bigger than the memory.
            if attributes.get("archive"):
                archive = os.path.join(game, attributes["mod"], attributes["archive"] + "0.q5z")
                with zipfile.ZipFile(archive) as bundle, bundle.open(name) as source:
                    digest = hashlib.file_digest(source, "sha1").hexdigest()
            else:
                with open(os.path.join(game, name), "rb") as source:
                    digest = hashlib.file_digest(source, "sha1").hexdigest()
        except (OSError, KeyError, zipfile.BadZipFile) as error:
            problems.append("%s/%s cannot be read: %s" % (short, name, error))
            continue
        good += digest == attributes["hash"]
        if digest != attributes["hash"]:
            problems.append("%s/%s does not have the manifest's content" % (short, name))
    show("%s/: %d of the manifest's %d files have its content (%d downloaded, %d already in place)" %
         (short, good, total, came, total - came))


def verdict(work, runs, manifest, requests, reports):
    """Shows what each run did; the ways the updater did not behave as expected."""
    game, offline_game = os.path.join(work, "game"), os.path.join(work, "game-offline")
    for name, run_info in runs.items():
        batch = requests[name]
        branches = [urllib.parse.parse_qs(urllib.parse.urlsplit(t).query).get("branch", ["?"])[0]
                    for t in version_requests(batch)]
        manifest_came, files = fetched(batch, manifest)
        got = ("downloaded the manifest and %d file(s)" % len(files) if manifest_came else
               "downloaded %d file(s) and no manifest" % len(files) if files else "downloaded nothing")
        show("%s run: %s; %s; %s" % (name, said(run_info["status"]), "asked for the version of branch %s" %
                                            ", ".join(branches) if branches else "did not ask for the version", got))
    installed = {folder: installed_version(folder) for folder in (game, offline_game)}
    show("installed build: %s in game/, %s in game-offline/" % (installed[game], installed[offline_game]))
    # The updater posts update_begin as its version check starts and update_success once the
    # game is up to date: after the update it installed, or at once when none was needed.
    first_events, second_events = events(reports["first"]), events(reports["second"])
    show("analytics, first run:  %s" % (", ".join(first_events) or "no events"))
    no_update = ("updater/update_success" in second_events and version_requests(requests["second"]) and
                 not fetched(requests["second"], manifest)[1])
    show("analytics, second run%s: %s" % (" (no update needed)" if no_update else "",
                                          ", ".join(second_events) or "no events"))
    if first_events or second_events:
        show("  (update_begin: the version check started; update_success: the game is up to date, "
             "with or without an update)")
    problems = []
    for name, batch in (("first", first_events), ("second", second_events)):
        for milestone in ("updater/run", "updater/update_begin", "updater/start_game"):
            if milestone not in batch:
                problems.append("the %s run did not post %s to the analytics service" % (name, milestone))
        if not any(e.startswith(("updater/update_success", "updater/update_self_success", "updater/update_fail"))
                   for e in batch):
            problems.append("the %s run posted neither success nor failure of its update" % name)
    problems += ["the %s run of the updater %s, not with code 0" % (name, said(run_info["status"]))
                 for name, run_info in runs.items() if run_info["status"] != 0]
    for name in ("first", "offline"):
        if version_requests(requests[name])[:1] != ["/windows/versions?branch=cn_prod_Pelto"]:
            problems.append("the %s run did not ask the version service for the channel's branch" % name)
        if not fetched(requests[name], manifest)[1]:
            problems.append("the %s run downloaded no file" % name)
    problems += ["%s/ does not hold build 1.0.0.1" % os.path.basename(folder)
                 for folder, version in installed.items() if version != "1.0.0.1"]
    if not version_requests(requests["second"]) or fetched(requests["second"], manifest) != (False, set()):
        problems.append("the second run should ask for the version and download nothing")
    for name, path in (("first", os.path.join(work, "game_started-first.log")),
                       ("second", os.path.join(game, "game_started.log")),
                       ("offline", os.path.join(offline_game, "game_started.log"))):
        if not os.path.exists(path):
            problems.append("the %s run did not start the game client" % name)
        else:
            show("%s run started the game client: %s" % (name, read_text(path).strip()))
    for name, folder in (("first", game), ("offline", offline_game)):
        check_files(folder, fetched(requests[name], manifest)[1], problems)
    return problems

# ---- The demo ----------------------------------------------------------------------------


X_CHECK = '''
import ctypes, sys
try:
    x11 = ctypes.CDLL("libX11.so.6")
except OSError:
    sys.exit(2)
x11.XOpenDisplay.restype = ctypes.c_void_p
sys.exit(0 if x11.XOpenDisplay(None) else 1)
'''


class Demo:
    work = lock = mark = None   # work: the work folder once made
    keep = gentle = False

    def demo(self, packages_installed):
        for name in sorted(os.environ):
            if name.upper().startswith("DEMO_") and name not in SETTINGS:
                fail("%s is not a setting of the demo; did you mean %s? (the settings: %s)" % (
                    name, difflib.get_close_matches(name.upper(), SETTINGS, 1, 0)[0], " ".join(SETTINGS)))
        jobs = whole_number("DEMO_JOBS", str(len(os.sched_getaffinity(0))), 1, 9999, "the number of compile jobs")
        big_file = whole_number("DEMO_BIG_FILE", "0", 0, 4294967295, "the large file's size in bytes")
        keep = switch("DEMO_KEEP", "keep the work folder")
        skip_deps = switch("DEMO_SKIP_DEPS", "skip the package step")
        # Folders are named by where they lead (links and ".." resolved), here and at the end.
        folders = Folders()
        given_build, given_work = os.environ.get("DEMO_BUILD_DIR", ""), os.environ.get("DEMO_WORK_DIR", "")
        build = folders.usable("DEMO_BUILD_DIR", given_build, "build", folders.default_build,
                               "The demo builds only in a new or empty folder or a build folder it made, so that its "
                               "release program never takes the options of another build and another build never "
                               "takes its.")
        if given_work:
            work = folders.usable("DEMO_WORK_DIR", given_work, "work", os.path.join(folders.home, "vellmark-demo"),
                                  "The demo writes only into a new or empty folder, so that it never overwrites a "
                                  "file it did not make.")
            if inside(work, build) or inside(build, work):
                fail("DEMO_WORK_DIR=%s and DEMO_BUILD_DIR=%s are the same folder or one holds the other: the demo "
                     "would take copies of a program in its work folder for the one it built. Name two folders "
                     "apart." % (work, build))
        elif inside(folders.temporary, build):
            fail("The folder for temporary files %s (TMPDIR), where the work folder goes, is inside DEMO_BUILD_DIR=%s: "
                 "the demo would take copies of a program in its work folder for the one it built. Name a build "
                 "folder or a DEMO_WORK_DIR apart from it." % (folders.temporary, build))

        # ---- The work folder, named at every end once made. The demo locks its mark while it
        # runs: a later demo tells by that a folder that a demo killed outright left behind.
        temporary = os.environ.get("TMPDIR") or "/tmp"
        for left in left_work_folders(temporary):
            show("An earlier demo ended before it could remove its work folder %s: if nothing in it is yours, "
                 "rm -r %s" % (left, quoted(left)))
        try:
            if given_work:
                os.makedirs(work, exist_ok=True)
                self.work, self.keep = work, True
            else:
                self.work, self.keep = os.path.realpath(tempfile.mkdtemp(prefix="updater-demo-", dir=temporary)), keep
            tell(work=self.work, keep=self.keep)
            self.mark = open(os.path.join(self.work, WORK_MARK), "w")
            fcntl.flock(self.mark, fcntl.LOCK_EX)
            self.mark.write("This folder was made by tools/demo.sh on %s: its work folder.\n" %
                            time.strftime("%Y-%m-%d %H:%M:%S"))
            self.mark.flush()
        except OSError as error:
            fail("cannot make the work folder %s: %s" % (work if given_work else temporary, error.strerror))
        work = self.work

        def in_work(*names):
            return os.path.join(work, *names)

        # ---- Packages and the build.
        if not skip_deps and not packages_installed:
            say("Packages: the [demo] list of tools/packages.txt (tools/install-deps.sh demo; installing needs root or "
                "sudo)")
            must("the package step", [os.path.join(TOOLS, "install-deps.sh"), "demo"], gentle=True,
                 hint="the messages above say why; with the packages installed, DEMO_SKIP_DEPS=1 skips it")
        say("Building the release updater in %s (%d compile jobs; DEMO_JOBS sets them)" % (build, jobs))
        build_start = time.monotonic()
        try:
            os.makedirs(build, exist_ok=True)
            if not os.path.isfile(os.path.join(build, BUILD_MARK)):
                with open(os.path.join(build, BUILD_MARK), "w") as out:
                    out.write(BUILD_MARK_TEXT)
                remove(os.path.join(build, OLD_MARK))
            self.lock = open(os.path.join(build, "demo.lock"), "a")
        except OSError as error:
            fail("cannot make the build folder %s: %s" % (build, error.strerror))
        # One demo at a time builds in a folder: a second one waits here for the first to end.
        try:
            fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            show("Another demo is building in %s: this one waits until it has ended (Ctrl-C stops waiting)" % build)
            while True:
                pause(0.5)
                try:
                    fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    pass
        # Only the demo's own configure of this folder and clone stays: any other cache (by hand,
        # copied, moved, another clone's) differs from the kept digest and goes with what CMake
        # derived from it, so that the configure starts afresh.
        cache, digest_file = os.path.join(build, "CMakeCache.txt"), os.path.join(build, "demo-cache.sha256")

        def cache_digest():
            try:
                with open(cache, "rb") as source:
                    return hashlib.sha256(os.fsencode(TOP + "\n" + build + "\n") + source.read()).hexdigest() + "\n"
            except OSError:
                return None
        if os.path.lexists(cache) and cache_digest() != read_text(digest_file):
            show("%s is not the one the demo left in this folder: configuring afresh" % cache)
            remove(cache)
            remove(os.path.join(build, "CMakeFiles"))
        # Every option is given (no tests, benchmarks, sanitizers, fuzzing, crash points or debug
        # dumps) and the flags that shape the program: no CFLAGS, CXXFLAGS or LDFLAGS of the
        # environment reaches a fresh cache.
        must("configuring the build in %s" % build, [
            "cmake", "-S", TOP, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DVM_BUILD_TESTS=OFF",
            "-DVM_BUILD_BENCH=OFF", "-DVM_SANITIZE=OFF", "-DVM_FUZZ=OFF", "-DVM_FAULT_POINTS=OFF",
            "-DVM_SRP_DEBUG_DUMPS=OFF", "-DCMAKE_C_FLAGS=", "-DCMAKE_CXX_FLAGS=", "-DCMAKE_EXE_LINKER_FLAGS=",
            "-DCMAKE_SHARED_LINKER_FLAGS=", "-DCMAKE_MODULE_LINKER_FLAGS="], files={1: os.devnull})
        if digest := cache_digest():
            with open(digest_file, "w") as out:
                out.write(digest)
        else:
            remove(digest_file)
        must("the build", ["cmake", "--build", build, "-j%d" % jobs, "--target", "updater"])
        show("build: %d s" % (time.monotonic() - build_start))
        # The programs are taken where the build makes them (it copies the library there).
        updater, library = (os.path.join(build, "launcher", name) for name in ("updater", "libqxdata_report_telvo.so"))
        if not os.path.isfile(updater) or not os.access(updater, os.X_OK):
            fail("the build made no updater program at %s" % updater)
        if not os.path.isfile(library):
            fail("the build made no analytics library at %s" % library)

        # ---- The game folder, the release and the services.
        game = in_work("game")
        for folder in (os.path.join(game, "bin"), in_work("home"), in_work("config")):
            os.makedirs(folder, exist_ok=True)
        say("Preparing the game folder %s" % game)
        # The updater's root is its program folder's parent; the library is found beside it ($ORIGIN).
        shutil.copy(updater, os.path.join(game, "bin", "updater"))
        shutil.copy(library, os.path.join(game, "bin"))
        # The demo's programs are copied: another demo may build in that folder now.
        self.lock.close()
        python = sys.executable
        must("writing the channel file", [python, os.path.join(TOOLS, "make_channels.py"), "cn_prod_Pelto",
                                          os.path.join(game, "bin", "channels.ini")])
        say("Making the test certificate authority (written as ca-bundle.crt into the game folder)")
        servers = os.path.join(TOP, "tests", "servers")
        must("making the test certificate authority", ["sh", os.path.join(servers, "make_test_ca.sh"), in_work("ca"),
                                                       "Updater Demo"],
             hint="tests/servers/make_test_ca.sh needs the openssl command", files={1: os.devnull})
        shutil.copy(in_work("ca", "ca.crt"), os.path.join(game, "ca-bundle.crt"))
        say("Building the demo release (tools/make_demo_release.py) and the launcher window's files")
        # The release carries the updater's own files too (the same build here, so no self-update).
        must("making the demo release", [
            python, os.path.join(TOOLS, "make_demo_release.py"), "--release", in_work("release"), "--game",
            game, "--installed", "1.0.0.0", "--version", "1.0.0.1", "--big-file", str(big_file), "--updater-file",
            "bin/updater=%s/bin/updater" % game, "--updater-file",
            "bin/libqxdata_report_telvo.so=%s/bin/libqxdata_report_telvo.so" % game],
            hint="the messages above say why" + ("; with DEMO_BIG_FILE=%d the large file's gzip form must fit in "
                                                 "4294967295 bytes too" % big_file if big_file else ""))
        must("writing the launcher window's files", [python, os.path.join(TOOLS, "make_launcher_files.py"), game])
        display = os.environ.get("DISPLAY")
        if not display:
            show("no DISPLAY: the updater runs without its window (docs/demo.md says how to watch it)")
        elif run([python, "-c", X_CHECK], limit=15) == 0:
            show("DISPLAY is %s: the updater shows its launcher window there" % display)
        else:
            show("DISPLAY is %s, but no X server answers there: the updater runs without its window" % display)

        say("Starting the version service and download host on 127.0.0.1")
        pid = start_service("version service", [python, os.path.join(servers, "version_service.py"), "--script",
                            in_work("release", "version_service.json"), "--log", in_work("requests.jsonl"), "--cert",
                            in_work("ca", "server.crt"), "--key", in_work("ca", "server.key"), "--port-file",
                            in_work("port")], in_work("service.out"), in_work("service.err"))
        port = wait_for_port(in_work("port"), pid)
        show("service at https://127.0.0.1:%s" % port)
        say("Starting the stand-in analytics service on 127.0.0.1")
        pid = start_service("stand-in analytics service", [python, os.path.join(servers, "analytics_service.py"),
                            "--log", in_work("analytics.jsonl"), "--port-file", in_work("analytics_port")],
                            in_work("analytics.out"), in_work("analytics.err"))
        analytics = "127.0.0.1:" + wait_for_port(in_work("analytics_port"), pid)
        show("analytics service at http://%s" % analytics)
        # Each run of the updater gets two minutes and the large file's time at 10 MB/s (fetched,
        # inflated, written): enough for any machine that works, while a run that hangs ends.
        run_limit = 120 + big_file // 10000000
        show("time limit of each updater run: %d s" % run_limit)

        # ---- The runs.
        runs = {}
        lines = {"requests.jsonl": [], "analytics.jsonl": []}   # each log's length after each run

        def run_updater(name, folder, hosts, wrapper=()):
            """A run of the updater with a terminal of its own, its text console open on it
            (CreateSystemConsole): what it shows there goes into updater-<run>.out."""
            environment = dict(os.environ, HOME=in_work("home"), XDG_CONFIG_HOME=in_work("config"),
                               UPDATER_MESSAGEBOX_ANSWER="ok", QXDATA_REPORT_LOG_FOLDER=in_work("reportsdk/"),
                               **{"QXDATA_REPORT_%s_HOST" % kind: hosts for kind in ("REPORT", "STRATEGY", "DEVICE")
                                  if hosts})
            runs[name] = {"times": []}
            status = run(list(wrapper) + [
                os.path.join(folder, "bin", "updater"), "-noconfigwrite", "-autoexec",
                "CreateSystemConsole; Set launcher_versionServiceAddress 127.0.0.1:%s; "
                "Set launcher_versionServiceSecure 1" % port], limit=run_limit, environment=environment,
                console=in_work("updater-%s.out" % name), times=runs[name]["times"])
            if status == 124:
                show("the updater ran past its limit of %d s and was ended" % run_limit)
            show("updater: %s" % said(status))
            runs[name]["status"] = status
            for ended in [service_ended(pid, "during the %s run of the updater" % name) for pid in services]:
                if ended:
                    fail(ended)
            # The game client's time is when it wrote its line (the file's modification time).
            try:
                runs[name]["game"] = os.stat(os.path.join(folder, "game_started.log")).st_mtime
            except OSError:
                runs[name]["game"] = None
            for log in lines:
                lines[log].append(len(read_text(in_work(log)).splitlines()))

        # The folder as it was before the update, for the offline run below.
        steps.append("Copying the game folder for the offline run")
        shutil.copytree(game, in_work("game-before"), symlinks=True)
        say("First run: the game folder holds build 1.0.0.0, the service offers 1.0.0.1")
        run_updater("first", game, analytics)
        if os.path.exists(os.path.join(game, "game_started.log")):
            os.rename(os.path.join(game, "game_started.log"), in_work("game_started-first.log"))
        say("Second run: the game is up to date")
        run_updater("second", game, analytics)
        # A player offline or behind a firewall: the library's own hosts and fallbacks (none answers
        # here) and, as root where a mount namespace can be made, a name server that never answers.
        say("Offline run: the same update with the analytics hosts unreachable")
        os.rename(in_work("game-before"), in_work("game-offline"))
        wrapper, dns = [], None
        note = "this machine's own name server: %s, so the wait at the end can be shorter than 10 s"
        if os.getuid() != 0:
            note %= ("a name server that never answers needs root (a private mount namespace for /etc/resolv.conf, "
                     "and port 53)")
        elif not shutil.which("unshare") or run(["unshare", "-m", "true"], files={1: os.devnull, 2: os.devnull}):
            note %= "no private mount namespace could be made here (unshare -m)"
        else:
            dns_folder = in_work("dns")
            os.makedirs(dns_folder, exist_ok=True)
            # A name server on a loopback address that takes every question and answers none.
            dns = start_service("name server", [python, os.path.join(servers, "silent_name_server.py"),
                                                os.path.join(dns_folder, "address")], os.devnull,
                                os.path.join(dns_folder, "errors"))
            for _ in range(100):
                address = re.match(r"(\S*)\n|", read_text(os.path.join(dns_folder, "address"))).group(1)
                if address or dns in exited:
                    break
                pause(0.1)
            if address:
                # The hosts file knows localhost only: this machine's own name goes to the name
                # server too, as on many a player's machine.
                with open(os.path.join(dns_folder, "resolv.conf"), "w") as out:
                    out.write("nameserver %s\n" % address)
                with open(os.path.join(dns_folder, "hosts"), "w") as out:
                    out.write("127.0.0.1 localhost\n::1 localhost\n")
                wrapper = ["unshare", "-m", "sh", "-c", 'mount --bind "$1" /etc/resolv.conf && '
                           'mount --bind "$2" /etc/hosts && shift 2 && exec "$@"', "sh",
                           os.path.join(dns_folder, "resolv.conf"), os.path.join(dns_folder, "hosts")]
                note = "a name server at %s that never answers, asked for this machine's own name too" % address
            else:
                note %= "the one that never answers could not start (%s)" % read_text(services[dns][1]).strip()
        show("analytics hosts: the library's own names and fallback addresses; name lookups: %s" % note)
        run_updater("offline", in_work("game-offline"), None, wrapper)
        if dns is not None:
            end_all(lambda: descendants([dns]))
            del services[dns]

        # ---- What happened, judged from the services' logs and the game folders.
        requests, reports = json_lines(in_work("requests.jsonl")), json_lines(in_work("analytics.jsonl"))
        with open(in_work("release", "version_service.json")) as source:
            manifest = json.load(source)["versions"]["default"]["manifest"]["manifestHash"]
        split, offline_from = lines["requests.jsonl"][:2]
        by_run = {"first": requests[:split], "second": requests[split:offline_from], "offline": requests[offline_from:]}
        # Plain figures from the updater's start, with no goals to judge them by.
        say("Times from the updater's start")
        show("(requests as the service saw them arrive; the updater starts the game client shortly before it ends, so "
             "the\nclient's line and the updater's exit can come in either order)")
        show_times(runs, manifest, by_run)
        problems = verdict(work, runs, manifest, by_run, {"first": reports[:lines["analytics.jsonl"][0]],
                                                          "second": reports[lines["analytics.jsonl"][0]:]})
        if problems:
            show("\n".join("PROBLEM: " + problem for problem in problems))
            for name in runs:
                show("--- updater output (%s run, the last lines of updater-%s.out) ---" % (name, name))
                write_out(1, "".join(read_text(in_work("updater-%s.out" % name)).splitlines(True)[-40:]).encode())
            show("--- update log (game/vellmark_update.log) ---")
            write_out(1, "".join(read_text(os.path.join(game, "vellmark_update.log")).splitlines(True)[-40:]).encode())
            fail("the updater did not behave as expected")
        say("Demo finished")
        return End(0, "RESULT: update installed - the first run installed build 1.0.0.1 and started the game client, a "
                   "second run found no update, and both posted their milestones (run, update begin, success, game "
                   "start) to the analytics service (in the second run begin and success are the version check and its "
                   "\"no update needed\"); the offline run, with the analytics service out of reach, installed build "
                   "1.0.0.1 too and started the game client")

    def work_lines(self):
        """What the end says of the work folder: removed (once gone), what is left, or kept."""
        if self.work is None:
            return []
        if not self.keep:
            errors = []
            shutil.rmtree(self.work, onerror=lambda _function, path, error: errors.append((path, error[1])))
            if not os.path.lexists(self.work):
                return ["The work folder %s was removed; DEMO_KEEP=1 keeps it." % self.work]
            # A folder left not empty by what stayed in it says nothing more.
            causes = [(path, error) for path, error in errors if getattr(error, "errno", 0) != errno.ENOTEMPTY]
            return ["The work folder %s could not be wholly removed; left in it:" % self.work] + [
                "  %s: %s" % (os.path.relpath(path, self.work), getattr(error, "strerror", None) or error)
                for path, error in (causes or errors)[:10]] + ["  (and more)"] * (len(causes or errors) > 10)
        with open(os.path.join(self.work, WORK_MARK), "a") as out:
            out.write(KEPT_TEXT)
        lines = ["The work folder %s is kept; in it:" % self.work]
        for needs, shown, holds in (
                ("game", "game/", "the updated game folder; the updater's update log is game/vellmark_update.log"),
                ("game-before", "game-before/", "the game folder as it was before the update, for the offline run"),
                ("game-offline", "game-offline/", "the offline run's game folder, with its own vellmark_update.log"),
                ("requests.jsonl", "requests.jsonl", "the requests the version service and download host received"),
                ("analytics.jsonl", "analytics.jsonl", "the requests the stand-in analytics service received"),
                ("updater-first.out", "updater-<run>.out", "the updater's output of each run (first, second, offline)")):
            if os.path.exists(os.path.join(self.work, needs)):
                lines.append("  %-18s %s" % (shown, holds))
        if not os.path.exists(os.path.join(self.work, "game")):
            lines.append("  (nothing of the runs yet: the demo ended before its first run)")
        return lines

    def finish(self, end, trace=None):
        """The one end: every process the demo started ended first, then the traceback of a
        fault of this program, the work folder removed or named, and the end's line last;
        exits with the end's status. No error in here keeps the line back."""
        try:
            ending.append(end)
            end_all(gentle=self.gentle)
            if self.lock:
                self.lock.close()
            if trace:
                show(trace, 2)
            if end.signal:
                show("\n==> Interrupted by %s: every process the demo started was ended" % signal_name(end.signal), 2)
            text = "\n".join([""] + self.work_lines() + [end.line])
            try:
                show(text, 1 if end.status == 0 else 2)
            except End as gone:
                # The reader of the output went away before the RESULT line.
                if gone.signal:
                    show("\n==> Interrupted by SIGPIPE: the reader of the output went away", 2)
                show(text.replace(end.line, gone.line), 2)
                end = gone
        except BaseException as error:  # noqa: B036 (a fault of the end itself: its line still comes)
            last_resort(error, end)
        os._exit(end.status)


def left_work_folders(base):
    """The work folders of this user in base that earlier demos left: no demo holds the
    lock on their marks, which do not say that the folder was kept."""
    found = []
    for path in sorted(glob.glob(os.path.join(glob.escape(base), "updater-demo-*"))):
        try:
            with open(os.open(os.path.join(path, WORK_MARK), os.O_RDONLY | os.O_NOFOLLOW), "rb") as mark:
                fcntl.flock(mark, fcntl.LOCK_SH | fcntl.LOCK_NB)
                if os.fstat(mark.fileno()).st_uid == os.getuid() and KEPT_TEXT.encode() not in mark.read():
                    found.append(path)
        except OSError:
            continue
    return found


def last_resort(error, end=None):
    """The end once an error came in the end itself, or escaped it: every process ended as
    far as that goes, the traceback, the work folder named if it is still there, and the
    end's line (the end's own, when it had one)."""
    fallback, trace = fault(error)
    end = end or fallback
    try:
        ending.append(end)
        end_all()
    finally:
        try:
            write_out(2, "\n".join([trace or str(error)] + ["The work folder %s is left as it was." % demo.work
                                                          for demo in demos if demo.work and os.path.lexists(demo.work)]
                                   + [end.line, ""]).encode(errors="replace"))
        finally:
            os._exit(end.status)


def fault(error):
    """The end for an error that is none of the demo's own ends, and the traceback to show:
    the system's answer to a file step of the demo names the step, the path and the
    system's words in one line; any other error is a fault of this program."""
    if isinstance(error, shutil.Error) and error.args and isinstance(error.args[0], list) and error.args[0]:
        error = OSError(None, re.sub(r"^\[Errno [0-9]+\] |: '.*'$", "", str(error.args[0][0][2])),
                        error.args[0][0][1])
    if isinstance(error, OSError):
        paths = " -> ".join(path for path in (error.filename, error.filename2) if path is not None)
        return End(1, "DEMO FAILED: the step \"%s\" failed: %s%s" % (
            steps[-1], paths + ": " if paths else "", error.strerror or error)), None
    return End(1, ("DEMO FAILED: an error in tools/demo.py: %s: %s" % (type(error).__name__, error))[:500]), \
        traceback.format_exc().rstrip()


def step_main(arguments):
    """One step as the demo runs it: exits with its status, 128 + n when signal n came to
    this process or ended the command, and 141 when the reader of the output went away."""
    import argparse
    parser = argparse.ArgumentParser(prog="demo.py --step", description=step_main.__doc__.split(":")[0])
    parser.add_argument("--limit", type=float, default=0, help="seconds before the step is ended (0: none)")
    parser.add_argument("--console", help="file that takes the command's terminal text as plain lines")
    parser.add_argument("--times", help="file that takes the start and exit times")
    parser.add_argument("--keep-terminal", action="store_true", help="run the command in this session")
    parser.add_argument("command", nargs="+")
    options = parser.parse_args(arguments)
    times = []
    try:
        status = run(options.command, options.limit, options.console, times, not options.keep_terminal)
        status = status if status >= 0 else 128 - status
    except End as end:
        status = end.status
    ending.append(status)
    end_all()
    if options.times:
        with open(options.times, "w") as out:
            out.write("".join("%.9f\n" % moment for moment in times))
    os._exit(status)


def keep(packages_installed):
    """The demo's first process: starts the second, which runs the demo, passes every
    signal that comes here on to it, and exits with its status; when the second was
    killed, it ends the demo itself with what that one told it (its work folder, and
    whether the package step runs)."""
    news, keeper["news"] = os.pipe()
    keeper["pid"], demo, trace = os.getpid(), Demo(), None
    demos.append(demo)
    second = fork()
    if second == 0:
        os.close(news)
        become(PARENT_GONE, subreaper=True)
        signal.pthread_sigmask(signal.SIG_SETMASK, FAULTS)
        if os.getppid() != keeper["pid"]:
            on_signal(PARENT_GONE, None)
        try:
            demo.finish(demo.demo(packages_installed))
        except End as end:
            demo.finish(end)
        except BaseException as error:  # noqa: B036 (every end is one of the three)
            demo.finish(*fault(error))
    os.close(keeper.pop("news"))
    keeper.clear()
    signal.signal(signal.SIGTSTP, signal.SIG_DFL)  # Ctrl-Z, sent to both, stops this one as the shell expects
    try:
        while second not in exited:
            if received:
                send([second], received.pop())
            wait([], [], 0.5)
    except BaseException:  # noqa: B036 (a fault here must not leave the demo without its end)
        trace = traceback.format_exc()
        if second not in exited:
            exited[second] = os.waitstatus_to_exitcode(os.waitpid(second, 0)[1])
    try:
        os.set_blocking(news, False)
        for line in os.read(news, 1 << 20).splitlines():
            vars(demo).update(json.loads(line))
    except (OSError, ValueError):
        pass
    if exited[second] >= 0:  # the second process ended the demo with its line
        try:
            end_all(gentle=demo.gentle)
        finally:
            os._exit(exited[second])
    demo.finish(interrupted(-exited[second]), trace)


def main():
    take_signals()
    # No byte-code cache beside the clone's Python scripts it runs: the demo writes only into its folders.
    os.environ["PYTHONDONTWRITEBYTECODE"] = "1"
    arguments = sys.argv[1:]
    installed = arguments[:1] == ["--packages-installed"]
    if arguments[installed:] in (["--help"], ["-h"]):
        # The comment that opens tools/demo.sh says what the command does.
        text = re.match(r"#!.*\n((?:#.*\n)*)", read_text(os.path.join(TOOLS, "demo.sh"))).group(1)
        write_out(1, re.sub(r"(?m)^# ?", "", text).encode())
        os._exit(0)
    if arguments[installed:] and arguments[0] != "--step":
        show("DEMO FAILED: tools/demo.sh takes no arguments but --help, not %s" % " ".join(
            quoted(argument) for argument in arguments[installed:]), 2)
        os._exit(1)
    become(subreaper=True)
    if arguments[:1] == ["--step"]:
        step_main(arguments[1:])
    keep(installed)


if __name__ == "__main__":
    try:
        main()
    except BaseException as error:  # noqa: B036 (an error that escaped the end: its line still comes)
        last_resort(error, next((end for end in ending if isinstance(end, End)), None))
