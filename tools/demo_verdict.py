"""What the demo's runs of the updater did, judged from the services' logs and the game
folders: the times of each run and the verdict. A part of the demo's program
(tools/demo.py), which passes in show, its writer of a line of the output.
Python 3 standard library only.
"""

import hashlib, json, os, re, signal, urllib.parse, zipfile


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal %d" % number


def said(status):
    """An exit status (-n for signal n) in words."""
    return "ended by %s" % signal_name(-status) if status < 0 else "exited with code %d" % status


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as source:
            return source.read()
    except OSError:
        return ""


def json_lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as source:
        return [json.loads(line) for line in source if line.strip()]


def show_times(work, runs, manifest, requests, show):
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


def check_files(game, downloaded, problems, show):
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
        digest = hashlib.sha1()
        try:
            # A piece at a time: the large file may be bigger than the memory.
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
            problems.append("%s/%s cannot be read: %s" % (short, name, error))
            continue
        if digest.hexdigest() != attributes["hash"]:
            problems.append("%s/%s does not have the manifest's content" % (short, name))
            continue
        good += 1
    show("%s/: %d of the manifest's %d files have its content (%d downloaded, %d already in place)" %
         (short, good, total, came, total - came))


def verdict(work, runs, manifest, requests, reports, show):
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
    installed, installed_offline = installed_version(game), installed_version(offline_game)
    show("installed build: %s in game/, %s in game-offline/" % (installed, installed_offline))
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
    for name, run_info in runs.items():
        if run_info["status"] != 0:
            problems.append("the %s run of the updater %s, not with code 0" % (name, said(run_info["status"])))
    for name in ("first", "offline"):
        if version_requests(requests[name])[:1] != ["/windows/versions?branch=cn_prod_Pelto"]:
            problems.append("the %s run did not ask the version service for the channel's branch" % name)
        if not fetched(requests[name], manifest)[1]:
            problems.append("the %s run downloaded no file" % name)
    for folder, version in (("game", installed), ("game-offline", installed_offline)):
        if version != "1.0.0.1":
            problems.append("%s/ does not hold build 1.0.0.1" % folder)
    if not version_requests(requests["second"]) or fetched(requests["second"], manifest) != (False, set()):
        problems.append("the second run should ask for the version and download nothing")
    for name, path in (("first", os.path.join(work, "game_started-first.log")),
                       ("second", os.path.join(game, "game_started.log")),
                       ("offline", os.path.join(offline_game, "game_started.log"))):
        if not os.path.exists(path):
            problems.append("the %s run did not start the game client" % name)
        else:
            show("%s run started the game client: %s" % (name, read_text(path).strip()))
    check_files(game, fetched(requests["first"], manifest)[1], problems, show)
    check_files(offline_game, fetched(requests["offline"], manifest)[1], problems, show)
    return problems
