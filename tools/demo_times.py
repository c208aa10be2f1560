#!/usr/bin/env python3
"""The times of tools/demo.sh's updater runs, from each run's start.

  demo_times.py WORK REQUESTS_AFTER_FIRST REQUESTS_BEFORE_OFFLINE

WORK is the demo's work folder: requests.jsonl (the requests the version service and
download host received), release/version_service.json, times-<run> (a run's start and
exit, as demo_step.py --times writes them) and time-game-<run> (when the game client
wrote its line). The two counts split the request log into the runs' requests. Prints a
line for each run that started: when the version, manifest and first file requests
arrived, when the game client wrote its line and when the updater exited.
Python 3 standard library only.
"""

import json, os, signal, sys
# A reader of the output that went away ends this step quietly (the demo names the cause).
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
work, split, offline_from = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
requests = []
# No log when the service never had a request; the verdict says so.
if os.path.exists(work + "/requests.jsonl"):
    with open(work + "/requests.jsonl") as source:
        requests = [json.loads(line) for line in source if line.strip()]
with open(work + "/release/version_service.json") as source:
    manifest = json.load(source)["versions"]["default"]["manifest"]["manifestHash"]


def read_times(name):
    """The start and exit times of a run (None where missing)."""
    try:
        with open("%s/times-%s" % (work, name)) as source:
            times = [float(line) for line in source.read().split()]
    except (OSError, ValueError):
        times = []
    return (times + [None, None])[:2]


def read_time(path):
    try:
        with open(path) as source:
            return float(source.read().strip())
    except (OSError, ValueError):
        return None


def first_arrival(batch, test):
    times = [r["time"] for r in batch if test(r)]
    return min(times) if times else None


def show(label, value, start):
    return "%s %s" % (label, "-" if value is None else "%.3f s" % (value - start))


for name, batch in (("first", requests[:split]), ("second", requests[split:offline_from]),
                    ("offline", requests[offline_from:])):
    start, ended = read_times(name)
    if start is None:
        continue
    game = read_time("%s/time-game-%s" % (work, name))
    files = [r for r in batch if r["path"].startswith("/archives/")]
    print("%s run: %s; %s; %s; %s; %s" % (
        name, show("version request", first_arrival(batch, lambda r: r["path"] == "/windows/versions"), start),
        show("manifest request", first_arrival(files, lambda r: r["path"].endswith(manifest)), start),
        show("first file request", first_arrival(files, lambda r: not r["path"].endswith(manifest)), start),
        show("game client wrote its line", game, start), show("updater exit", ended, start)))
    if name == "offline" and game is not None and ended is not None:
        print("  the exit came %.3f s after the game client's line: the analytics library's exit wait (up to 10 s "
              "when it cannot reach its service), with the launcher window already gone" % (ended - game))
