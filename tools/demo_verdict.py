#!/usr/bin/env python3
"""The verdict of tools/demo.sh on its three updater runs.

  demo_verdict.py WORK FIRST_STATUS SECOND_STATUS OFFLINE_STATUS REQUESTS_AFTER_FIRST \
      REQUESTS_BEFORE_OFFLINE REPORTS_AFTER_FIRST

WORK is the demo's work folder: the request logs of the version service (requests.jsonl)
and of the analytics service (analytics.jsonl), the release, and the game folders game/
and game-offline/. The statuses are the runs' exit statuses; the counts split the logs
into the runs' requests. Prints what each run did, and a PROBLEM line for each way the
updater did not behave as expected; exits 1 when there is one.
Python 3 standard library only.
"""

import hashlib, json, os, re, signal, sys, urllib.parse, zipfile
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
work = sys.argv[1]
first_status, second_status, offline_status = (int(value) for value in sys.argv[2:5])
split, offline_from, analytics_split = (int(value) for value in sys.argv[5:8])


def json_lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as source:
        return [json.loads(line) for line in source if line.strip()]


requests = json_lines(os.path.join(work, "requests.jsonl"))
reports = json_lines(os.path.join(work, "analytics.jsonl"))
with open(os.path.join(work, "release", "version_service.json")) as source:
    manifest_hash = json.load(source)["versions"]["default"]["manifest"]["manifestHash"]


def events(batch):
    """The event paths the analytics service received, in order."""
    found = []
    for report in batch:
        if report["path"] == "/d.gif":
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(report["target"]).query)
            found += query.get("eid", [])
    return found


def version_requests(batch):
    return [r["target"] for r in batch if r["path"] == "/windows/versions"]


def fetched(batch):
    """The manifest's download (True or False) and the digests of the files downloaded."""
    paths = [r["path"] for r in batch if r["path"].startswith("/archives/")]
    digests = {os.path.basename(path).split(".")[0] for path in paths}
    return manifest_hash in digests, digests - {manifest_hash}


def describe(name, status, batch):
    asked = version_requests(batch)
    branches = [urllib.parse.parse_qs(urllib.parse.urlsplit(target).query).get("branch", ["?"])[0]
                for target in asked]
    manifest, files = fetched(batch)
    if manifest:
        got = "downloaded the manifest and %d file(s)" % len(files)
    elif files:
        got = "downloaded %d file(s) and no manifest" % len(files)
    else:
        got = "downloaded nothing"
    question = ("asked for the version of branch %s" % ", ".join(branches) if branches
                else "did not ask for the version")
    print("%s run: exit %d; %s; %s" % (name, status, question, got))


def installed_version(game):
    try:
        with open(os.path.join(game, "vellmark.version")) as source:
            found = re.search(r'version="([^"]*)"\s*/>', source.read())
    except OSError:
        return "?"
    return found.group(1) if found else "?"


def check_files(game, downloaded, problems):
    """Checks every file of the saved manifest in the game folder; prints the count."""
    path = os.path.join(game, "vellmark.manifest")
    if not os.path.exists(path):
        problems.append("%s holds no vellmark.manifest" % os.path.basename(game))
        return
    with open(path, encoding="utf-8") as source:
        manifest = source.read()
    total = good = came = 0
    for match in re.finditer(r"<file ([^>]*)/>", manifest):
        attributes = dict(re.findall(r'(\w+)="([^"]*)"', match.group(1)))
        name = attributes["path"]
        total += 1
        came += attributes["hash"] in downloaded
        try:
            # Read a piece at a time: the large file may be bigger than the memory.
            digest = hashlib.sha1()
            if attributes.get("archive"):
                archive = os.path.join(game, attributes["mod"], attributes["archive"] + "0.q5z")
                with zipfile.ZipFile(archive) as bundle, bundle.open(name) as source:
                    for piece in iter(lambda: source.read(1 << 20), b""):
                        digest.update(piece)
            else:
                with open(os.path.join(game, name), "rb") as source:
                    for piece in iter(lambda: source.read(1 << 20), b""):
                        digest.update(piece)
        except (OSError, KeyError, zipfile.BadZipFile) as error:
            problems.append("%s/%s cannot be read: %s" % (os.path.basename(game), name, error))
            continue
        if digest.hexdigest() != attributes["hash"]:
            problems.append("%s/%s does not have the manifest's content" % (os.path.basename(game), name))
            continue
        good += 1
    print("%s/: %d of the manifest's %d files have its content (%d downloaded, %d already in place)" %
          (os.path.basename(game), good, total, came, total - came))


first, second, offline = requests[:split], requests[split:offline_from], requests[offline_from:]
first_events, second_events = events(reports[:analytics_split]), events(reports[analytics_split:])
game, offline_game = os.path.join(work, "game"), os.path.join(work, "game-offline")
describe("first", first_status, first)
describe("second", second_status, second)
describe("offline", offline_status, offline)
installed, installed_offline = installed_version(game), installed_version(offline_game)
print("installed build: %s in game/, %s in game-offline/" % (installed, installed_offline))
# The updater posts update_begin as its version check starts and update_success once the
# game is up to date: after the update it installed, or at once when none was needed.
print("analytics, first run:  %s" % (", ".join(first_events) or "no events"))
no_update = "updater/update_success" in second_events and version_requests(second) and not fetched(second)[1]
print("analytics, second run%s: %s" % (" (no update needed)" if no_update else "", ", ".join(second_events) or "no events"))
if first_events or second_events:
    print("  (update_begin: the version check started; update_success: the game is up to date, "
          "with or without an update)")

problems = []
for name, batch in (("first", first_events), ("second", second_events)):
    for milestone in ("updater/run", "updater/update_begin", "updater/start_game"):
        if milestone not in batch:
            problems.append("the %s run did not post %s to the analytics service" % (name, milestone))
    if not any(event.startswith(("updater/update_success", "updater/update_self_success", "updater/update_fail"))
               for event in batch):
        problems.append("the %s run posted neither success nor failure of its update" % name)
for name, status in (("first", first_status), ("second", second_status), ("offline", offline_status)):
    if status != 0:
        problems.append("the %s run of the updater exited with %d, not 0" % (name, status))
for name, batch in (("first", first), ("offline", offline)):
    if version_requests(batch)[:1] != ["/windows/versions?branch=cn_prod_Pelto"]:
        problems.append("the %s run did not ask the version service for the channel's branch" % name)
    if not fetched(batch)[1]:
        problems.append("the %s run downloaded no file" % name)
if installed != "1.0.0.1":
    problems.append("game/ does not hold build 1.0.0.1")
if installed_offline != "1.0.0.1":
    problems.append("game-offline/ does not hold build 1.0.0.1")
if not version_requests(second) or fetched(second) != (False, set()):
    problems.append("the second run should ask for the version and download nothing")
for name, path in (("first", os.path.join(work, "game_started-first.log")),
                   ("second", os.path.join(game, "game_started.log")),
                   ("offline", os.path.join(offline_game, "game_started.log"))):
    if not os.path.exists(path):
        problems.append("the %s run did not start the game client" % name)
    else:
        with open(path) as source:
            print("%s run started the game client: %s" % (name, source.read().strip()))
check_files(game, fetched(first)[1], problems)
check_files(offline_game, fetched(offline)[1], problems)
if problems:
    for problem in problems:
        print("PROBLEM: " + problem)
    sys.exit(1)
