#!/usr/bin/env python3
"""Kills the updater at many points of an update and checks that the next runs repair it.

  crash_consistency.py --binary UPDATER --servers tests/servers [--workers N]
                       [--point-kills 110] [--random-kills 12] [--seed 22] [--work DIR]
                       [--share I/N --fixture DIR]

1. release_fixture.py makes an installed build 1.0.0.0 and the release 1.0.0.1, whose
   update replaces the updater itself first (so one run is two processes: the first
   replaces bin/updater and starts the new program, which does the game files).
2. A clean run learns the crash points and how often each is passed
   (UPDATER_FAILPOINT_LOG); a clean run from the folder as the self-update leaves it
   tells which passes belong to the second process.
3. Each kill starts from a fresh copy of the installed build: the run is killed at one
   pass of one point (UPDATER_FAILPOINT=name:n), or from outside with SIGKILL at a
   random instant (seeded). The program file must have survived; then the updater is
   run again without a crash point until the game client starts (at most 3 runs), and
   check_game_folder.py compares the folder with the manifest. A last run must find
   nothing to update: no download request reaches the service.
Kills run in parallel, each worker with its own game folders and version service: by
default 3, or half the processors this process may use when that is more (at most 6).
Prints "kills survived: N of M" and every failure with its point; exits 1 on any
failure or when fewer than --min-kills kills (default 100) were made at crash points.

With --share I/N the run makes only every N-th of the planned kills, starting at the
I-th (from 0), and needs its share of --min-kills; the N shares together make the same
kills as one whole run. The shares then take the fixture and the clean runs' plan from
--fixture, a folder this script makes and marks as its own: the first share to find it
missing or made for another updater build makes it, under the folder's lock, and the
others wait for it and use it under a shared lock. Each share's work folder is made
inside it (the game folders link the fixture's large files, so they must be on its file
system), and removed on success; a later share removes those of shares that failed or
were killed.
Python 3 standard library only.
"""

import argparse
import collections
import fcntl
import hashlib
import json
import os
import queue
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_game_folder  # noqa: E402
import release_fixture  # noqa: E402
import run_and_reap  # noqa: E402

RUN_LIMIT_SECONDS = 120
RERUNS = 3
LISTEN_QUEUE = 512
UPDATE_LOG = "vellmark_update.log"
RUNNER = os.path.join(HERE, "run_and_reap.py")


def log(text):
    print(text, flush=True)


class Service:
    """One version service (plain HTTP) with its own request log."""

    def __init__(self, servers, script, folder):
        os.makedirs(folder, exist_ok=True)
        self.log_path = os.path.join(folder, "requests.jsonl")
        port_file = os.path.join(folder, "port")
        if os.path.exists(port_file):
            os.remove(port_file)
        self.errors = open(os.path.join(folder, "service.err"), "wb")
        # The service runs with a long queue of waiting connections: the updater opens
        # many at once, and each one refused costs it seconds of reconnecting.
        program = os.path.join(servers, "version_service.py")
        bootstrap = ("import runpy, socketserver, sys; socketserver.TCPServer.request_queue_size = %d; "
                     "sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')"
                     % LISTEN_QUEUE)
        self.process = subprocess.Popen(
            [sys.executable, "-c", bootstrap, program, "--script", script,
             "--log", self.log_path, "--port-file", port_file],
            stdout=subprocess.DEVNULL, stderr=self.errors)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if os.path.exists(port_file) and open(port_file).read().strip():
                self.port = int(open(port_file).read().strip())
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("the version service did not start (see %s)" % self.errors.name)

    def requests(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as source:
            return [json.loads(line) for line in source if line.strip()]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.errors.close()


def processes_of(game):
    """Live processes of a run in the game folder: those whose command line names a file
    of the game folder (the updater, the restarted updater, the game client), and those
    that work in the run's folder, the game folder's parent, where every run starts and
    which every process it starts inherits. The working folder also finds a program in
    the middle of its start, whose command line reads empty until the kernel has set up
    the new program; zombies have neither."""
    needle = (game.rstrip("/") + "/").encode()
    run_folder = os.path.dirname(game.rstrip("/"))
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as source:
                command = source.read()
            working = os.readlink("/proc/%s/cwd" % name)
        except OSError:
            continue
        if needle in command or working == run_folder:
            found.append((int(name), command.replace(b"\0", b" ").decode(errors="replace")))
    return found


def kill_all(game):
    """SIGKILLs every process of the game folder; answers the command lines killed."""
    killed = []
    for pid, command in processes_of(game):
        try:
            os.kill(pid, signal.SIGKILL)
            killed.append(command)
        except ProcessLookupError:
            pass
    return killed


def copy_game_folder(source, target):
    """Copies the folder; files that are hard links to the fixture's masters (the big
    archive and the programs) become links too."""
    for folder, folders, files in os.walk(source):
        relative = os.path.relpath(folder, source)
        destination = os.path.normpath(os.path.join(target, relative))
        os.makedirs(destination, exist_ok=True)
        for name in files:
            origin = os.path.join(folder, name)
            if os.stat(origin).st_nlink > 1:
                os.link(origin, os.path.join(destination, name))
            else:
                shutil.copy2(origin, os.path.join(destination, name))


class Iteration:
    """One game folder and the updater runs in it."""

    def __init__(self, folder, start, service, limit):
        self.folder = folder
        self.game = os.path.join(folder, "game")
        self.service = service
        self.limit = limit
        self.runs = 0
        if os.path.exists(folder):
            shutil.rmtree(folder)
        os.makedirs(os.path.join(folder, "home"))
        copy_game_folder(start, self.game)
        self.marker = os.path.join(self.game, release_fixture.GAME_MARKER)
        self.points_log = os.path.join(folder, "points.log")

    def environment(self, extra):
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("DISPLAY", "UPDATER_FAILPOINT", "UPDATER_FAILPOINT_LOG")}
        home = os.path.join(self.folder, "home")
        environment.update({"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
                            "UPDATER_MESSAGEBOX_ANSWER": "ok"})
        # Leak reports at exit would only cost time here: this test judges the game
        # folder, not exit codes, and the other tests look for leaks.
        sanitizer = environment.get("ASAN_OPTIONS", "")
        environment["ASAN_OPTIONS"] = (sanitizer + ":" if sanitizer else "") + "detect_leaks=0"
        environment.update(extra)
        return environment

    def start(self, extra=None):
        self.runs += 1
        output = open(os.path.join(self.folder, "run%d.out" % self.runs), "wb")
        command = [os.path.join(self.game, "bin", "updater"), "-noconfigwrite", "-autoexec",
                   "Set launcher_versionServiceAddress 127.0.0.1:%d; Set launcher_versionServiceSecure 0"
                   % self.service.port]
        # The updater runs under run_and_reap.py, which ends only once every process of
        # the run has ended, however they start each other: a look through /proc cannot
        # tell, as a process read late in it may have started the game client (not yet
        # listed) and exited meanwhile.
        environment = self.environment(extra or {})
        environment[run_and_reap.VARIABLE] = json.dumps({"command": command, "folder": self.folder})
        process = subprocess.Popen([sys.executable, RUNNER], cwd="/", env=environment,
                                   stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
        output.close()
        return process

    def wait(self, process, limit=None):
        """Waits for the run and every process it started (the runner ends last); answers
        the first process's exit status and whether the run had to be killed for taking
        too long."""
        deadline = time.monotonic() + (limit or self.limit)
        status = None
        while time.monotonic() < deadline:
            if status is None:
                status = process.poll()
            if status is not None and not processes_of(self.game):
                return status, False
            time.sleep(0.02)
        kill_all(self.game)
        process.kill()
        process.wait()
        while processes_of(self.game):
            time.sleep(0.02)
        return process.returncode, True

    def run(self, extra=None):
        return self.wait(self.start(extra))

    def drop_marker(self):
        if os.path.exists(self.marker):
            os.remove(self.marker)

    def update_log_tail(self, lines=6):
        path = os.path.join(self.game, UPDATE_LOG)
        if not os.path.exists(path):
            return "(no update log)"
        with open(path, encoding="utf-8", errors="replace") as source:
            return " | ".join(source.read().splitlines()[-lines:])

    def listing(self):
        names = []
        for folder, _, files in os.walk(self.game):
            for name in files:
                names.append(os.path.relpath(os.path.join(folder, name), self.game))
        return " ".join(sorted(names))


class Plan:
    """The crash points of a clean update and the kills to make."""

    def __init__(self, full, single, chain_works=True):
        self.full = full if chain_works else full + single
        self.single = single
        self.chain_works = chain_works
        full = self.full
        # The second process of a self-update does what a run from the self-updated
        # folder does, so its passes are the tail of the whole run's log.
        self.boundary_known = len(full) >= len(single) and full[len(full) - len(single):] == single
        if self.boundary_known:
            self.first = collections.Counter(full[:len(full) - len(single)])
        else:
            self.first = collections.Counter(full) - collections.Counter(single)
        self.second = collections.Counter(single)

    def kill_points(self):
        """(start folder kind, name, pass, passes of the name in the log up to the kill).
        A pass of the second process that the first process also reaches is taken from
        the self-updated folder (the first process would die at it before); the others
        from the installed build, through the self-update, unless the restart into the
        new program is broken."""
        points = []
        for name in sorted(set(self.first) | set(self.second)):
            first = self.first[name]
            for n in range(1, first + 1):
                points.append(("old", name, n, n))
            for n in range(1, self.second[name] + 1):
                if n > first and self.chain_works:
                    points.append(("old", name, n, first + n))
                else:
                    points.append(("selfupdated", name, n, n))
        return points

    @staticmethod
    def spread(points, limit):
        """At most limit points, spread over every name and its passes (first and last
        pass of each name kept)."""
        if len(points) <= limit:
            return points
        by_name = collections.OrderedDict()
        for point in points:
            by_name.setdefault(point[1], []).append(point)
        chosen = []
        for name, group in by_name.items():
            share = max(2, round(limit * len(group) / len(points)))
            if share >= len(group):
                chosen.extend(group)
                continue
            step = (len(group) - 1) / (share - 1)
            chosen.extend(group[round(i * step)] for i in range(share))
        return chosen


def share_of(text):
    """"I/N" (0 <= I < N) as (I, N)."""
    try:
        index, count = (int(part) for part in text.split("/"))
    except ValueError:
        raise argparse.ArgumentTypeError("a share is I/N, such as 0/4: %r" % text)
    if not 0 <= index < count:
        raise argparse.ArgumentTypeError("a share's index is from 0 to N-1: %r" % text)
    return index, count


class SharedFixture:
    """The fixture and the clean runs' plan, made once for the shares of a run.

    The folder holds a mark naming the updater build (and this script's version) it was
    made for. Shares hold a shared lock on it while they run; making it needs the lock
    alone, so it is never remade under a running share."""

    MARK = "made-by-crash-consistency.json"

    def __init__(self, folder, binary):
        self.folder = os.path.abspath(folder)
        self.key = self.key_of(binary)
        self.lock = None
        self.work_lock = None

    @staticmethod
    def key_of(binary):
        """What the fixture depends on: the updater and the library it copies, by file
        identity and time, and the scripts that make and judge it, by content."""
        files = [os.path.realpath(binary),
                 os.path.join(os.path.dirname(os.path.realpath(binary)), os.path.basename(release_fixture.LIBRARY))]
        key = {}
        for path in files:
            info = os.stat(path)
            key[path] = [info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns]
        digest = hashlib.sha256()
        for script in (__file__, release_fixture.__file__, check_game_folder.__file__):
            with open(script, "rb") as source:
                digest.update(source.read())
        key["scripts"] = digest.hexdigest()
        return key

    def read_mark(self):
        try:
            with open(os.path.join(self.folder, self.MARK)) as source:
                return json.load(source)
        except (OSError, ValueError):
            return None

    def acquire(self, make):
        """Answers (fixture, learned), made by make(folder) where the folder holds none
        for this build; the shared lock is held until release()."""
        os.makedirs(self.folder, exist_ok=True)
        self.lock = open(os.path.join(self.folder, "lock"), "a")
        waited = random.Random(os.getpid())
        while True:
            fcntl.flock(self.lock, fcntl.LOCK_SH)
            mark = self.read_mark()
            if mark and mark.get("key") == self.key:
                return mark["fixture"], mark["learned"]
            fcntl.flock(self.lock, fcntl.LOCK_UN)
            try:
                fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                # Another share makes it, or still runs on one for an earlier build.
                time.sleep(waited.uniform(0.1, 0.5))
                continue
            mark = self.read_mark()
            if not (mark and mark.get("key") == self.key):
                self.clear(mark is not None)
                # Marked as this script's from the start, so that a share that dies while
                # making it leaves a folder the next one may clear.
                self.write_mark({"key": None})
                fixture, learned = make(self.folder)
                self.write_mark({"key": self.key, "fixture": fixture, "learned": learned})
            # From the lock alone to a shared one: the others may read it now.
            fcntl.flock(self.lock, fcntl.LOCK_SH)

    def write_mark(self, mark):
        temporary = os.path.join(self.folder, self.MARK + ".new")
        with open(temporary, "w") as target:
            json.dump(mark, target)
        os.replace(temporary, os.path.join(self.folder, self.MARK))

    def clear(self, marked):
        """Empties the folder for a new fixture (under the lock alone): only a folder
        holding this script's mark, or nothing but its lock file."""
        names = [name for name in os.listdir(self.folder) if name not in ("lock", "shares")]
        if names and not marked:
            raise RuntimeError("%s holds files this script did not make (%s); name another folder"
                               % (self.folder, ", ".join(sorted(names)[:3])))
        for name in names:
            path = os.path.join(self.folder, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)

    def work_folder(self, share):
        """A new work folder for this share, held by its lock until release(). The work
        folders of shares that ended without removing theirs (a failure, a kill) are
        removed first: their locks are free. Looking and making are one step under the
        folder's "shares" lock, so no folder is seen between its making and its lock."""
        with open(os.path.join(self.folder, "shares"), "a") as guard:
            fcntl.flock(guard, fcntl.LOCK_EX)
            for name in os.listdir(self.folder):
                path = os.path.join(self.folder, name)
                if not name.startswith("share-") or os.path.islink(path) or not os.path.isdir(path):
                    continue
                try:
                    with open(os.path.join(path, "lock"), "a") as other:
                        fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
                        shutil.rmtree(path)
                except BlockingIOError:
                    continue
            work = tempfile.mkdtemp(prefix="share-%d-" % share, dir=self.folder)
            self.work_lock = open(os.path.join(work, "lock"), "a")
            fcntl.flock(self.work_lock, fcntl.LOCK_EX)
        return work

    def release(self):
        for held in (self.work_lock, self.lock):
            if held:
                held.close()
        self.work_lock = self.lock = None


class Driver:
    def __init__(self, args):
        self.args = args
        # A share's work folder is made inside the common fixture's (see main).
        self.work = None if args.fixture else args.work or tempfile.mkdtemp(prefix="crash-consistency-")
        if self.work:
            os.makedirs(self.work, exist_ok=True)
            self.cache = os.path.join(self.work, "digest-cache")
        self.failures = []
        self.kills = 0
        self.point_kills = 0
        self.survived = 0
        self.not_reached = []
        self.lock = threading.Lock()
        self.services = []
        self.chain_works = True
        self.shared = None
        self.min_kills = args.min_kills

    def check(self, iteration):
        problems = check_game_folder.check(iteration.game, self.manifest, release_fixture.PROGRAM, self.cache)
        return problems

    def complete(self, iteration, label):
        """Reruns until the game starts, checks the folder, and checks that one more run
        finds nothing to update. Answers the problems (empty when all is well)."""
        if not os.path.isfile(os.path.join(iteration.game, release_fixture.PROGRAM)):
            return ["the program file bin/updater is gone; files: " + iteration.listing()]
        iteration.drop_marker()
        for attempt in range(1, RERUNS + 1):
            status, timed_out = iteration.run()
            if timed_out:
                return ["rerun %d did not end within %d s; log: %s" % (
                    attempt, iteration.limit, iteration.update_log_tail())]
            if os.path.exists(iteration.marker):
                break
        else:
            return ["the game client did not start after %d reruns (last exit status %s); log: %s; files: %s"
                    % (RERUNS, status, iteration.update_log_tail(), iteration.listing())]
        problems = self.check(iteration)
        if problems:
            return problems + ["files: " + iteration.listing()]
        iteration.drop_marker()
        before = len(iteration.service.requests())
        status, timed_out = iteration.run()
        downloads = [r["path"] for r in iteration.service.requests()[before:]
                     if r["path"].startswith("/archives/")]
        if timed_out or not os.path.exists(iteration.marker):
            return ["the run after the update did not start the game (exit status %s); log: %s" % (
                status, iteration.update_log_tail())]
        if downloads:
            return ["the run after the update downloaded again: %s" % " ".join(downloads[:5])]
        return []

    def record(self, label, problems, folder):
        with self.lock:
            self.kills += 1
            if problems:
                self.failures.append((label, problems, folder))
                log("FAILED after kill at %s:\n    %s" % (label, "\n    ".join(problems)))
            else:
                self.survived += 1

    def point_kill(self, task, service, folder):
        start, name, n, expected_passes = task
        label = "%s:%d (from %s)" % (name, n, start)
        iteration = Iteration(folder, self.fixture[start], service, self.limit)
        status, timed_out = iteration.run({"UPDATER_FAILPOINT": "%s:%d" % (name, n),
                                           "UPDATER_FAILPOINT_LOG": iteration.points_log})
        passed = []
        if os.path.exists(iteration.points_log):
            with open(iteration.points_log) as source:
                passed = source.read().split()
        killed = (not timed_out and passed and passed[-1] == name and passed.count(name) == expected_passes
                  and not os.path.exists(iteration.marker))
        if timed_out:
            self.record(label, ["the run with the crash point did not end within %d s" % self.limit], folder)
            return
        if not killed:
            with self.lock:
                self.not_reached.append(label)
            shutil.rmtree(folder, ignore_errors=True)
            return
        with self.lock:
            self.point_kills += 1
        problems = self.complete(iteration, label)
        self.record(label, problems, folder)
        if not problems and not self.args.keep:
            shutil.rmtree(folder, ignore_errors=True)

    def random_kill(self, task, service, folder):
        _, delay = task
        label = "random instant %.2f s" % delay
        iteration = Iteration(folder, self.fixture["old"], service, self.limit)
        process = iteration.start()
        time.sleep(delay)
        killed = [command for command in kill_all(iteration.game) if "/bin/updater" in command]
        iteration.wait(process)
        if not killed:
            with self.lock:
                self.not_reached.append(label)
            shutil.rmtree(folder, ignore_errors=True)
            return
        label += " (%s)" % ("restarted updater" if any("-resume" in c for c in killed) else "first updater")
        problems = self.complete(iteration, label)
        self.record(label, problems, folder)
        if not problems and not self.args.keep:
            shutil.rmtree(folder, ignore_errors=True)

    def worker(self, index, tasks):
        service = self.services[index]
        while True:
            try:
                number, task = tasks.get_nowait()
            except queue.Empty:
                return
            folder = os.path.join(self.work, "runs", "k%03d" % number)
            try:
                if task[0] == "random":
                    self.random_kill(task, service, folder)
                else:
                    self.point_kill(task, service, folder)
            except Exception as error:  # a broken iteration is a failure, not the end of the test
                self.record(str(task), ["driver error: %r" % (error,)], folder)

    def learn(self, work, service):
        """Clean runs: the update as a whole must work, and they give the crash points.
        Answers the points logs and durations per start folder, and the problems of a
        clean update from the installed build that fails (its log then holds the first
        process's passes only)."""
        logs = {}
        durations = {}
        failures = []
        for start in ("selfupdated", "old"):
            folder = os.path.join(work, "clean-" + start)
            iteration = Iteration(folder, self.fixture[start], service, RUN_LIMIT_SECONDS)
            began = time.monotonic()
            status, timed_out = iteration.run({"UPDATER_FAILPOINT_LOG": iteration.points_log})
            durations[start] = time.monotonic() - began
            logs[start] = []
            if os.path.exists(iteration.points_log):
                with open(iteration.points_log) as source:
                    logs[start] = source.read().split()
            problems = []
            if timed_out or not os.path.exists(iteration.marker):
                problems = ["the update did not finish (exit status %s, %s); log: %s" % (
                    status, "timed out" if timed_out else "the game was not started",
                    iteration.update_log_tail(8))]
            else:
                problems = self.check(iteration)
                if not problems:
                    iteration.drop_marker()
                    before = len(service.requests())
                    iteration.run()
                    downloads = [r["path"] for r in service.requests()[before:]
                                 if r["path"].startswith("/archives/")]
                    if downloads or not os.path.exists(iteration.marker):
                        problems = ["the next run %s" % ("downloaded %s" % " ".join(downloads[:3]) if downloads
                                                         else "did not start the game")]
            if problems and start == "selfupdated":
                raise RuntimeError("the clean update from the self-updated folder failed:\n    %s"
                                   % "\n    ".join(problems))
            if problems:
                failures.append(("clean update from the installed build", problems, folder))
            else:
                shutil.rmtree(folder, ignore_errors=True)
        return {"logs": logs, "durations": durations, "failures": failures}

    def make_fixture(self, folder):
        """The fixture and the clean runs' findings, made in folder."""
        began = time.monotonic()
        fixture = release_fixture.build(self.args.binary, os.path.join(folder, "fixture"))
        self.manifest = self.checked_manifest(fixture)
        log("fixture made in %.1f s" % (time.monotonic() - began))
        service = Service(self.args.servers, fixture["service_script"], os.path.join(folder, "learn-service"))
        try:
            self.fixture = fixture
            self.cache = os.path.join(folder, "digest-cache")
            learned = self.learn(os.path.join(folder, "learn"), service)
        finally:
            service.stop()
        return fixture, learned

    @staticmethod
    def checked_manifest(fixture):
        """The release's manifest, which must describe the build the fixture expects."""
        manifest = check_game_folder.Manifest(fixture["manifest"])
        with open(fixture["expected"]) as source:
            expected = json.load(source)
        listed = {check_game_folder.Manifest.key(e): e["hash"] for e in manifest.entries}
        if listed != expected["entries"]:
            raise RuntimeError("the release's manifest does not describe the expected build")
        return manifest

    def main(self):
        args = self.args
        began = time.monotonic()
        if args.fixture:
            self.shared = SharedFixture(args.fixture, args.binary)
            self.fixture, learned = self.shared.acquire(self.make_fixture)
            self.work = self.shared.work_folder(args.share[0])
            self.cache = os.path.join(self.work, "digest-cache")
            self.manifest = check_game_folder.Manifest(self.fixture["manifest"])
        else:
            self.fixture, learned = self.make_fixture(self.work)
        log("work folder: %s" % self.work)
        masters = {path: os.stat(path) for path in self.fixture["masters"]}
        for label, problems, folder in learned["failures"]:
            self.failures.append((label, problems, folder))
            log("FAILED: %s:\n    %s" % (label, "\n    ".join(problems)))
        self.chain_works = not learned["failures"]
        for index in range(args.workers):
            self.services.append(Service(args.servers, self.fixture["service_script"],
                                         os.path.join(self.work, "service%d" % index)))

        logs, durations = learned["logs"], learned["durations"]
        plan = Plan(logs["old"], logs["selfupdated"], self.chain_works)
        whole_run = durations["old"] if self.chain_works else durations["old"] + durations["selfupdated"]
        # Generous, as the parallel runs share the processors.
        self.limit = max(60.0, 4 * whole_run * args.workers)
        log("clean update: %.1f s, %d crash point passes (%d in the first process%s); from the self-updated "
            "folder: %.1f s" % (durations["old"], len(plan.full), sum(plan.first.values()),
                                "" if plan.boundary_known else ", estimated", durations["selfupdated"]))
        for name in sorted(set(plan.first) | set(plan.second)):
            log("  %-24s first process %3d, second process %3d" % (name, plan.first[name], plan.second[name]))

        points = Plan.spread(plan.kill_points(), args.point_kills)
        randomness = random.Random(args.seed)
        planned = list(points)
        planned += [("random", randomness.uniform(0.05, whole_run)) for _ in range(args.random_kills)]
        share, shares = args.share
        tasks = queue.Queue()
        mine = 0
        for number, task in enumerate(planned, 1):
            if (number - 1) % shares == share:
                tasks.put((number, task))
                mine += task[0] != "random"
        # A share needs its part of the kills at crash points, rounded up: together the
        # shares need at least as many as one whole run.
        self.min_kills = -(-args.min_kills * mine // len(points)) if points else args.min_kills
        log("kills planned: %d at crash points, %d at random instants (seed %d), %d workers" % (
            len(points), args.random_kills, args.seed, args.workers))
        if shares > 1:
            log("this share (%d of %d): %d at crash points, %d at random instants" % (
                share, shares, mine, tasks.qsize() - mine))

        threads = [threading.Thread(target=self.worker, args=(index, tasks)) for index in range(args.workers)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for service in self.services:
            service.stop()

        for path, before in masters.items():
            after = os.stat(path)
            if (after.st_size, after.st_mtime_ns) != (before.st_size, before.st_mtime_ns):
                self.failures.append(("fixture", ["%s was written through a hard link" % path], path))

        if self.not_reached:
            log("not killed (point not reached or run ended first): %s" % ", ".join(self.not_reached))
        log("kills at crash points: %d; total time %.0f s" % (self.point_kills, time.monotonic() - began))
        log("kills survived: %d of %d" % (self.survived, self.kills))
        for label, problems, folder in self.failures:
            log("FAILURE at %s (folder %s):\n    %s" % (label, folder, "\n    ".join(problems)))
        ok = not self.failures and self.point_kills >= self.min_kills
        if self.point_kills < self.min_kills:
            log("FAIL: only %d kills at crash points, at least %d wanted" % (self.point_kills, self.min_kills))
        if ok and not args.keep:
            shutil.rmtree(self.work, ignore_errors=True)
        return 0 if ok else 1


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True, help="the updater program (a test build with crash points)")
    parser.add_argument("--servers", required=True, help="folder of the stand-in services")
    parser.add_argument("--workers", type=int, help="parallel kills (default: 3, or half the processors "
                        "when that is more, at most 6; a share takes its part of them, rounded up, at least 2)")
    parser.add_argument("--point-kills", type=int, default=110, help="kills at crash points, at most")
    parser.add_argument("--min-kills", type=int, default=100, help="kills at crash points, at least")
    parser.add_argument("--random-kills", type=int, default=12)
    parser.add_argument("--seed", type=int, default=22)
    parser.add_argument("--work", help="work folder (default: a new temporary one, removed on success)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder and every game folder")
    parser.add_argument("--share", type=share_of, default=(0, 1), metavar="I/N",
                        help="make only the I-th of N shares of the kills (needs --fixture)")
    parser.add_argument("--fixture", help="the shares' common fixture folder (made here when missing)")
    args = parser.parse_args(argv)
    if args.share[1] > 1 and not args.fixture:
        parser.error("--share needs --fixture")
    if args.fixture and args.work:
        parser.error("--work and --fixture exclude each other")
    if args.workers is None:
        whole = max(3, min(6, len(os.sched_getaffinity(0)) // 2))
        # At least two, so that the waits of one kill (the version service, the checks)
        # leave the processors to another, as in a whole run.
        args.workers = whole if args.share[1] == 1 else max(2, -(-whole // args.share[1]))
    driver = Driver(args)
    try:
        return driver.main()
    except RuntimeError as error:
        log("FAIL: %s" % error)
        return 1
    finally:
        for service in driver.services:
            if service.process.poll() is None:
                service.stop()
        if driver.shared:
            driver.shared.release()


if __name__ == "__main__":
    sys.exit(main())
