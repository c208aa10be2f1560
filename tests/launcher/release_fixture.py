#!/usr/bin/env python3
"""Builds an installed game and the next release of it, for the crash-consistency test.

  release_fixture.py --binary UPDATER --out DIR

Writes into DIR:
  old/            the game folder of build 1.0.0.0: version file, channel file, the
                  program bin/updater (a copy of UPDATER) with the analytics library beside it,
                  the game client bin/vellmark.exe,
                  loose files and the archives data/main0.q5z (a base of over 100 MiB, so
                  that an update rebuilds only its patch archive), data/main1.q5z (its
                  patch: an override of a base path and "deleted/<path>" markers),
                  data/sound0.q5z and data/sound1.q5z (a small pair, so an update
                  compacts it into a new base)
  selfupdated/    the same folder as the updater leaves it after replacing itself: the
                  new bin/updater in place and the old one kept as bin/updater.bak.exe
  release/        build 1.0.0.1 as the download hosts hold it (see
                  tools/make_demo_release.py), with version_service.json, the script
                  of tests/servers/version_service.py, and manifest.xml for reading
  expected.json   the view the game folder must give after the update: for every
                  manifest entry its SHA-1, and the game client's and program's paths

The release changes, adds and removes files inside the archives, brings back a path that
the old patch marks as deleted, adds a new archive (data/music), changes and adds loose
files, holds two encrypted files, one executable tool, a new game client and bin/updater
flagged "updater" (the program with bytes appended: a different file that still runs), and
both random and highly compressible content (zeros, text, a repeated unit) in loose,
archived, stored, decrypted and streamed files.
The big files of old/ and selfupdated/ are shared with the master copies by hard links
(the updater moves files but never writes into an installed one).
Python 3 standard library and the openssl command only.
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tools"))
import make_demo_release as demo  # noqa: E402  (gzip framing, encryption, manifest elements)

OLD_VERSION = "1.0.0.0"
NEW_VERSION = "1.0.0.1"
CHANNEL = "cn_prod_Pelto"
GAME_MARKER = "game_started"
PROGRAM = "bin/updater"
# The analytics library the program loads from its own folder; the same in both builds.
LIBRARY = "bin/libqxdata_report_telvo.so"
GAME_CLIENT = "bin/vellmark.exe"
# The base archive of data/main must reach this size for an update to keep it and
# rebuild only the patch archive (smaller bases are always compacted).
COMPACTION_LIMIT = 104857600
ZIP_TIME = (2020, 1, 1, 0, 0, 0)
GZIP_OVERHEAD = 18
# Extra small files per group: they give the update more steps to be interrupted at.
EXTRA_FILES = 5


def client_script(label: str) -> bytes:
    # Writes the marker into the game folder (the parent of the client's folder); the
    # test waits for it to know that the updater finished and started the game.
    return ("#!/bin/sh\n"
            'here=$(cd "$(dirname "$0")/.." && pwd)\n'
            'echo "%s $*" >> "$here/%s"\n' % (label, GAME_MARKER)).encode("ascii")


_FRAMES = {}


def gzip_frame(content: bytes) -> bytes:
    """The download's gzip form of content, made once per content (the big ones are slow)."""
    key = hashlib.sha1(content).digest()
    if key not in _FRAMES:
        _FRAMES[key] = demo.gzip_frame(content)
    return _FRAMES[key]


def text(name: str, version: str, lines: int = 6) -> bytes:
    return ("".join("%s %s line %d\n" % (name, version, i) for i in range(lines))).encode("ascii")


MIB = 1024 * 1024


def sized(unit: bytes, size: int) -> bytes:
    """unit repeated to exactly size bytes: content that compresses to a few bits a window."""
    return (unit * (size // len(unit) + 1))[:size]


class Entry:
    """One file of a build: loose when archive is empty."""

    def __init__(self, path, content, mod="", archive="", flags=(), crc_record=True):
        self.path = path
        self.content = content
        self.mod = mod
        self.archive = archive
        self.flags = tuple(flags)
        # Without the "sc" attribute the updater cannot judge the entry from the zip
        # directory alone and reads its data.
        self.crc_record = crc_record

    @property
    def key(self):
        return "%s/%s:%s" % (self.mod, self.archive, self.path) if self.archive else self.path

    @property
    def digest(self):
        return hashlib.sha1(self.content).hexdigest()


def new_build(new_updater: bytes, library: bytes, filler: bytes):
    """The entries of release 1.0.0.1."""
    main = dict(mod="data", archive="main")
    sound = dict(mod="data", archive="sound")
    music = dict(mod="data", archive="music")
    entries = [
        Entry("readme.txt", text("readme", "1")),                       # unchanged
        Entry("data/levels/level1.txt", text("level1", "new", 40)),     # changed
        Entry("data/levels/level2.txt", text("level2", "new", 40)),     # added
        Entry("data/secret.txt", text("secret", "new"), flags=("encrypted",)),  # changed, encrypted
        Entry("bin/tool.sh", b"#!/bin/sh\necho tool 1.0.0.1\n", flags=("exec",)),  # added
        Entry(GAME_CLIENT, client_script("client " + NEW_VERSION), flags=("exec", "gamebin")),
        Entry(PROGRAM, new_updater, flags=("exec", "updater")),
        Entry(LIBRARY, library, flags=("updater",)),                       # unchanged, the updater's
        # added, large enough to be streamed: its download reaches the ".part" file block by
        # block; it ends in a long run of zeros, whose last window fills from a few bits
        Entry("data/video/intro.bin", hashlib.shake_128(b"intro 1.0.0.1").digest(17 * MIB) + bytes(MIB + 1)),
        # added, highly compressible, each just past a multiple of the inflater's window:
        # zeros held in memory, text, and zeros decrypted first
        Entry("data/blank/zeros.bin", bytes(MIB + 5), flags=("decompress",)),
        Entry("docs/manual.txt", sized(text("manual", "1", 40), 2 * MIB + 3)),
        Entry("data/blank/secret.bin", bytes(MIB + 100), flags=("encrypted",)),
        # data/main: patch rebuild
        Entry("pad/filler.bin", filler, **main),                          # unchanged, in the base
        Entry("scripts/a.lua", text("a", "1"), **main),                   # unchanged, in the base
        Entry("scripts/b.lua", text("b", "patched"), **main),             # unchanged, overridden by the patch
        Entry("scripts/c.lua", text("c", "1"), **main),                   # unchanged, only in the patch
        Entry("scripts/d.lua", text("d", "new"), **main),                 # added
        Entry("textures/t1.txt", text("t1", "new", 30), **main),          # changed
        Entry("textures/t2.txt", text("t2", "back", 30), **main),         # marked deleted before, back now
        Entry("models/m1.txt", text("m1", "1", 30), **main),              # unchanged
        Entry("textures/tiles.dat", sized(b"tile", 3 * MIB + 100), **main),  # added, compressible
        # added, large enough to be streamed: its data goes into room set aside in the patch
        # archive while it arrives, with the entries above written behind that room
        Entry("textures/atlas.bin", hashlib.shake_128(b"atlas 1.0.0.1").digest(17 * MIB) + bytes(MIB + 7), **main),
        # data/sound: compaction
        Entry("sfx/a.wav", text("a.wav", "1", 50), **sound),              # unchanged, in the base
        Entry("sfx/s.raw", bytes(range(256)) * 8, flags=("decompress",), crc_record=False, **sound),  # stored
        Entry("sfx/b.wav", text("b.wav", "new", 50), **sound),            # changed
        Entry("sfx/e.wav", text("e.wav", "1", 50), **sound),              # unchanged, in the patch
        Entry("sfx/g.wav", text("g.wav", "new", 50), **sound),            # added
        Entry("sfx/silence.raw", bytes(MIB + 1), flags=("decompress",), **sound),  # added, stored
        # data/music: a new archive
        Entry("music/theme.ogg", text("theme", "new", 80), **music),
    ]
    for i in range(EXTRA_FILES):
        entries.append(Entry("data/extra/changed%d.txt" % i, text("changed%d" % i, "new"), flags=()))
        entries.append(Entry("data/extra/added%d.txt" % i, text("added%d" % i, "new")))
        entries.append(Entry("scripts/extra/changed%d.lua" % i, text("xc%d" % i, "new"), **main))
        entries.append(Entry("scripts/extra/added%d.lua" % i, text("xa%d" % i, "new"), **main))
        entries.append(Entry("sfx/extra/kept%d.wav" % i, text("sk%d" % i, "1"), **sound))
        entries.append(Entry("sfx/extra/changed%d.wav" % i, text("sc%d" % i, "new"), **sound))
    return entries


def old_install(old_updater: bytes, library: bytes, filler: bytes):
    """Loose files and archive contents of build 1.0.0.0: (loose entries, archives), where
    archives maps "data/main0.q5z" etc. to the (name, content, stored) triples in order."""
    loose = [
        Entry("readme.txt", text("readme", "1")),
        Entry("data/levels/level1.txt", text("level1", "old", 40)),
        Entry("data/secret.txt", text("secret", "old")),
        Entry(GAME_CLIENT, client_script("client " + OLD_VERSION)),
        Entry(PROGRAM, old_updater),
        Entry(LIBRARY, library),
    ]
    main0 = [
        ("pad/filler.bin", filler, False),
        ("scripts/a.lua", text("a", "1"), False),
        ("scripts/b.lua", text("b", "base"), False),
        ("textures/t1.txt", text("t1", "old", 30), False),
        ("textures/t2.txt", text("t2", "old", 30), False),
        ("textures/t3.txt", text("t3", "old", 30), False),
        ("models/m1.txt", text("m1", "1", 30), False),
        ("models/old.txt", text("old", "1", 30), False),
    ]
    main1 = [
        ("deleted/textures/t2.txt", b"", True),
        ("deleted/textures/t3.txt", b"", True),
        ("scripts/b.lua", text("b", "patched"), False),
        ("scripts/c.lua", text("c", "1"), False),
    ]
    sound0 = [
        ("sfx/a.wav", text("a.wav", "1", 50), False),
        ("sfx/s.raw", bytes(range(256)) * 8, True),
        ("sfx/b.wav", text("b.wav", "old", 50), False),
        ("sfx/c.wav", text("c.wav", "old", 50), False),
        ("sfx/f.wav", text("f.wav", "old", 50), False),
    ]
    sound1 = [
        ("deleted/sfx/f.wav", b"", True),
        ("sfx/e.wav", text("e.wav", "1", 50), False),
    ]
    for i in range(EXTRA_FILES):
        loose.append(Entry("data/extra/changed%d.txt" % i, text("changed%d" % i, "old")))
        main1.append(("scripts/extra/changed%d.lua" % i, text("xc%d" % i, "old"), False))
        main1.append(("scripts/extra/obsolete%d.lua" % i, text("xo%d" % i, "old"), False))
        sound0.append(("sfx/extra/kept%d.wav" % i, text("sk%d" % i, "1"), False))
        sound1.append(("sfx/extra/changed%d.wav" % i, text("sc%d" % i, "old"), False))
    archives = {"data/main0.q5z": main0, "data/main1.q5z": main1,
                "data/sound0.q5z": sound0, "data/sound1.q5z": sound1}
    return loose, archives


def write_zip(path: str, members) -> None:
    """A zip made as the game's archives are: deflate at the level of the download's gzip
    form (so the updater recognises unchanged entries from the directory alone), and the
    stored members as they are."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with zipfile.ZipFile(path, "w") as archive:
        for name, content, stored in members:
            info = zipfile.ZipInfo(name, date_time=ZIP_TIME)
            info.external_attr = 0o644 << 16
            if stored:
                archive.writestr(info, content, compress_type=zipfile.ZIP_STORED)
            else:
                archive.writestr(info, content, compress_type=zipfile.ZIP_DEFLATED, compresslevel=9)
    with zipfile.ZipFile(path) as archive:
        for name, content, stored in members:
            if stored:
                continue
            info = archive.getinfo(name)
            if info.compress_size + GZIP_OVERHEAD != len(gzip_frame(content)):
                raise RuntimeError("%s: %s does not deflate like its gzip form" % (path, name))


def write_bytes(path: str, data: bytes, mode: int = 0o644) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)
    os.chmod(path, mode)


def publish(release: str, entries) -> str:
    """Host files and manifest of the release; answers the manifest's SHA-1 and the CRC
    of its gzip form."""
    lines = []
    for entry in sorted(entries, key=lambda e: (e.mod, e.archive, e.path)):
        framed = gzip_frame(entry.content)
        suffix = ""
        if "encrypted" in entry.flags:
            framed = demo.encrypt(framed)
            suffix = ".aes"
        demo.write_file(demo.archive_path(release, entry.digest, suffix), framed)
        attributes = [("path", entry.path)]
        if entry.archive:
            attributes += [("archive", entry.archive), ("mod", entry.mod)]
        attributes += [("uncompressedSize", str(len(entry.content))), ("size", str(len(framed))),
                       ("checksum", demo.crc32_hex(framed))]
        if entry.crc_record:
            attributes.append(("sc", demo.crc32_hex(entry.content)))
        attributes += [("hash", entry.digest), ("version", NEW_VERSION)]
        attributes += [(flag, "true") for flag in demo.FLAG_ORDER if flag in entry.flags]
        lines.append("\t" + demo.element("file", attributes) + "\n")
    head = "<manifest %s>\n" % " ".join(
        '%s="%s"' % (k, demo.attribute(v)) for k, v in demo.build_attributes(NEW_VERSION))
    document = (demo.DECLARATION + head + "".join(lines) + "</manifest>\n").encode("utf-8")
    manifest_hash = hashlib.sha1(document).hexdigest()
    container = demo.gzip_frame(document)
    demo.write_file(demo.archive_path(release, manifest_hash), container)
    demo.write_file(os.path.join(release, "manifest.xml"), document)

    major, minor, micro, hotfix = (int(part) for part in NEW_VERSION.split("."))
    reply = {"manifest": {"major": major, "minor": minor, "micro": micro, "hotfix": hotfix,
                          "manifestHash": manifest_hash,
                          "containerChecksum": demo.crc32_hex(container),
                          "downloadHosts": "{base}"}}
    script = {"versions": {"default": reply}, "archives": os.path.join(release, "archives")}
    demo.write_file(os.path.join(release, "version_service.json"), json.dumps(script, indent=2).encode("utf-8"))
    return manifest_hash


def version_document(version: str) -> bytes:
    return (demo.DECLARATION + demo.element("version", demo.build_attributes(version)) + "\n").encode("utf-8")


def make_game_folder(game: str, loose, archives, masters) -> None:
    """Writes the old game folder; files listed in masters (path -> master file) become
    hard links to those."""
    os.makedirs(os.path.join(game, "bin"), exist_ok=True)
    for entry in loose:
        target = os.path.join(game, entry.path)
        if entry.path in masters:
            os.makedirs(os.path.dirname(target), exist_ok=True)
            os.link(masters[entry.path], target)
        else:
            executable = entry.path in (GAME_CLIENT, PROGRAM, LIBRARY)
            write_bytes(target, entry.content, 0o755 if executable else 0o644)
    for name, members in archives.items():
        target = os.path.join(game, name)
        if name in masters:
            os.makedirs(os.path.dirname(target), exist_ok=True)
            os.link(masters[name], target)
        else:
            write_zip(target, members)
    subprocess.run([sys.executable, os.path.join(TOP, "tools", "make_channels.py"), CHANNEL,
                    os.path.join(game, "bin", "channels.ini")], check=True, stdout=subprocess.DEVNULL)
    write_bytes(os.path.join(game, "vellmark.version"), version_document(OLD_VERSION))


def build(binary: str, out: str, seed: int = 2022) -> dict:
    """Makes everything under out; answers the paths (see the module text)."""
    out = os.path.abspath(out)
    if os.path.exists(out):
        shutil.rmtree(out)
    masters = os.path.join(out, "masters")
    os.makedirs(masters)

    # Incompressible filler, so that the base archive really takes its size on disk.
    filler = random.Random(seed).randbytes(COMPACTION_LIMIT)
    with open(binary, "rb") as source:
        old_updater = source.read()
    with open(os.path.join(os.path.dirname(os.path.abspath(binary)), os.path.basename(LIBRARY)), "rb") as source:
        library = source.read()
    new_updater = old_updater + b"\0updater build " + NEW_VERSION.encode("ascii") + b"\0"
    old_program = os.path.join(masters, "updater.old")
    new_program = os.path.join(masters, "updater.new")
    write_bytes(old_program, old_updater, 0o755)
    write_bytes(new_program, new_updater, 0o755)

    loose, archives = old_install(old_updater, library, filler)
    main0 = os.path.join(masters, "main0.q5z")
    write_zip(main0, archives["data/main0.q5z"])
    if os.path.getsize(main0) < COMPACTION_LIMIT:
        raise RuntimeError("the base archive of data/main is too small to be kept")

    links = {PROGRAM: old_program, "data/main0.q5z": main0}
    old = os.path.join(out, "old")
    make_game_folder(old, loose, archives, links)

    selfupdated = os.path.join(out, "selfupdated")
    make_game_folder(selfupdated, loose, archives, dict(links, **{PROGRAM: new_program}))
    os.link(old_program, os.path.join(selfupdated, PROGRAM + ".bak.exe"))

    entries = new_build(new_updater, library, filler)
    release = os.path.join(out, "release")
    publish(release, entries)

    expected = {
        "version": NEW_VERSION,
        "program": PROGRAM,
        "game_client": GAME_CLIENT,
        "marker": GAME_MARKER,
        "entries": {entry.key: entry.digest for entry in entries},
        "executable": [entry.path for entry in entries if "exec" in entry.flags],
    }
    expected_path = os.path.join(out, "expected.json")
    demo.write_file(expected_path, json.dumps(expected, indent=1, sort_keys=True).encode("utf-8"))
    return {
        "old": old,
        "selfupdated": selfupdated,
        "release": release,
        "manifest": os.path.join(release, "manifest.xml"),
        "service_script": os.path.join(release, "version_service.json"),
        "expected": expected_path,
        "masters": [old_program, new_program, main0],
        "marker": GAME_MARKER,
    }


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True, help="the updater program to install")
    parser.add_argument("--out", required=True, help="folder to fill (emptied first)")
    args = parser.parse_args(argv)
    made = build(args.binary, args.out)
    print(json.dumps(made, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
