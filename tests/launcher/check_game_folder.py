#!/usr/bin/env python3
"""Checks a game folder against a build's manifest, reading the archives on its own.

  check_game_folder.py GAME MANIFEST [--expected FILE] [--program bin/updater]
                       [--cache DIR]

The view of an archive pair <mod>/<archive> is built from G/<mod>/<archive>N.q5z in
number order: each archive's entries replace those of the same path from lower
numbers, and an entry named "deleted/<path>" removes <path>. Then:
  - every archive reads as the game reads it: each entry's local header has the name
    and extra field its directory record states (the game finds the data from the
    directory's lengths alone), and every byte belongs to an entry, the directory or
    the end record;
  - every archived manifest entry is in the view and its content has the entry's SHA-1;
  - every loose manifest entry is a file with the entry's SHA-1;
  - no path of a view is missing from the manifest (an obsolete file left behind);
  - G/vellmark.version names the manifest's version;
  - the program file (default bin/updater) exists and is executable, and so is every
    entry flagged "exec";
  - no file or folder name below G ends in ".tmp" or ".bak", and no update resume
    record (G/updater_resume_data) is left.
With --expected (release_fixture.py's expected.json) the manifest itself is first
compared with the view the release was made to give. --cache DIR remembers the
digests of big archives by inode, size and modification time, so that an archive that
the update never touched is not read again in every run of a test.
Exit 0 when everything holds, 1 with one line per problem otherwise.
Python 3 standard library only.
"""

import argparse
import hashlib
import json
import os
import re
import struct
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
import zipfile

DELETED_PREFIX = "deleted/"
ARCHIVE_PATTERN = r"^%s(\d+)\.q5z$"
PRODUCT = "vellmark"
RESUME_FOLDER = "updater_resume_data"
LEFTOVER_SUFFIXES = (".tmp", ".bak")
CACHE_MIN_SIZE = 16 * 1024 * 1024
CHUNK = 1 << 20


def sha1_of_stream(stream) -> str:
    digest = hashlib.sha1()
    for chunk in iter(lambda: stream.read(CHUNK), b""):
        digest.update(chunk)
    return digest.hexdigest()


class Manifest:
    def __init__(self, path):
        root = ElementTree.parse(path).getroot()
        if root.tag != "manifest":
            raise ValueError("%s is not a manifest" % path)
        self.version = root.get("version", "")
        self.entries = []
        for element in root.iter("file"):
            self.entries.append({
                "path": element.get("path", ""),
                "mod": element.get("mod", ""),
                "archive": element.get("archive", ""),
                "hash": element.get("hash", "").lower(),
                "exec": element.get("exec", "") == "true",
            })

    @staticmethod
    def key(entry) -> str:
        if entry["archive"]:
            return "%s/%s:%s" % (entry["mod"], entry["archive"], entry["path"])
        return entry["path"]


class ArchiveView:
    """The files that one archive pair presents, as the game reads them."""

    def __init__(self, game, mod, archive, cache_dir, problems):
        self.problems = problems
        self.cache_dir = cache_dir
        self.files = {}  # path -> (archive file, member name position)
        folder = os.path.join(game, mod)
        numbered = []
        if os.path.isdir(folder):
            pattern = re.compile(ARCHIVE_PATTERN % re.escape(archive))
            for name in os.listdir(folder):
                match = pattern.match(name)
                if match:
                    numbered.append((int(match.group(1)), os.path.join(folder, name)))
        self.archives = [path for _, path in sorted(numbered)]
        self.digests = {}
        for path in self.archives:
            self._apply(path)

    def _apply(self, path):
        try:
            self.problems.extend("%s: %s" % (path, problem) for problem in layout_problems(path))
            digests = self._archive_digests(path)
        except (OSError, zipfile.BadZipFile, ValueError, EOFError) as error:
            self.problems.append("%s: unreadable archive (%s)" % (path, error))
            return
        for name, digest in digests:
            if name.startswith(DELETED_PREFIX):
                self.files.pop(name[len(DELETED_PREFIX):], None)
            else:
                self.files[name] = path
                self.digests[name] = digest

    def _archive_digests(self, path):
        """(member name, SHA-1 of its content) in the archive's order; reading a member
        also checks its CRC-32."""
        status = os.stat(path)
        cache_file = None
        if self.cache_dir and status.st_size >= CACHE_MIN_SIZE:
            cache_file = os.path.join(self.cache_dir, "%d-%d-%d-%d.json" % (
                status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns))
            if os.path.exists(cache_file):
                with open(cache_file) as source:
                    return [tuple(pair) for pair in json.load(source)]
        result = []
        with zipfile.ZipFile(path) as reader:
            for info in reader.infolist():
                if info.is_dir():
                    continue
                with reader.open(info) as member:
                    result.append((info.filename, sha1_of_stream(member)))
        if cache_file:
            # Several checks may read the same archive at once, threads of one process among
            # them (a hard link shares its inode): each writes a file of its own, then puts it
            # in place whole.
            os.makedirs(self.cache_dir, exist_ok=True)
            handle, partial = tempfile.mkstemp(dir=self.cache_dir, prefix=os.path.basename(cache_file) + ".",
                                               suffix=".part")
            try:
                with os.fdopen(handle, "w") as out:
                    json.dump(result, out)
                os.replace(partial, cache_file)
            except BaseException:
                if os.path.exists(partial):
                    os.remove(partial)
                raise
        return result


def layout_problems(path):
    """What keeps the game from reading the archive as Python's reader does: the game
    takes an entry's data at local header offset + 30 + the name's and extra field's
    lengths as the directory states them, never the local header's own. Each entry's
    local header must have the directory's name and extra field, and every byte must
    belong to an entry, the directory or the end record."""
    with open(path, "rb") as source:
        size = os.fstat(source.fileno()).st_size
        tail_at = max(0, size - 22 - 65535)
        source.seek(tail_at)
        tail = source.read()
        end = None
        for p in range(len(tail) - 22, -1, -1):
            if tail[p:p + 4] == b"PK\x05\x06":
                directory_size, directory_offset = struct.unpack_from("<II", tail, p + 12)
                if (directory_offset + directory_size) & 0xFFFFFFFF == tail_at + p:
                    end = tail_at + p
                    break
        if end is None:
            return ["no end record whose directory ends at it"]
        source.seek(directory_offset)
        directory = source.read(directory_size)
        problems = []
        spans = [(directory_offset, end), (end, size)]
        pos = 0
        while pos + 46 <= len(directory):
            if directory[pos:pos + 4] != b"PK\x01\x02":
                problems.append("directory record at %d has no signature" % (directory_offset + pos))
                break
            compressed, = struct.unpack_from("<I", directory, pos + 20)
            name_length, extra_length, comment_length = struct.unpack_from("<HHH", directory, pos + 28)
            local, = struct.unpack_from("<I", directory, pos + 42)
            stated = directory[pos + 46:pos + 46 + name_length + extra_length]
            source.seek(local)
            header = source.read(30 + name_length + extra_length)
            if header[26:30] != struct.pack("<HH", name_length, extra_length) or header[30:] != stated:
                problems.append("%s: its local header's name or extra field differs from the directory's"
                                % stated[:name_length].decode("utf-8", "replace"))
            spans.append((local, local + 30 + name_length + extra_length + compressed))
            pos += 46 + name_length + extra_length + comment_length
    covered = 0
    for begin, finish in sorted(spans):
        if begin > covered:
            problems.append("bytes %d to %d belong to no entry" % (covered, begin))
        covered = max(covered, finish)
    return problems


def file_sha1(path: str) -> str:
    with open(path, "rb") as source:
        return sha1_of_stream(source)


def read_version(path: str):
    try:
        root = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError) as error:
        return None, str(error)
    if root.tag != "version":
        return None, "root element <%s>" % root.tag
    return root.get("version"), None


def check(game: str, manifest: Manifest, program: str, cache_dir=None, expected=None):
    problems = []
    game = os.path.abspath(game)

    if expected is not None:
        listed = {Manifest.key(entry): entry["hash"] for entry in manifest.entries}
        if listed != expected.get("entries") or manifest.version != expected.get("version"):
            problems.append("the manifest does not describe the expected build")

    pairs = {}
    for entry in manifest.entries:
        if entry["archive"]:
            pairs.setdefault((entry["mod"], entry["archive"]), []).append(entry)
    for (mod, archive), entries in sorted(pairs.items()):
        view = ArchiveView(game, mod, archive, cache_dir, problems)
        if not view.archives:
            problems.append("%s/%s: no archive file" % (mod, archive))
            continue
        listed = set()
        for entry in entries:
            listed.add(entry["path"])
            key = Manifest.key(entry)
            if entry["path"] not in view.files:
                problems.append("%s: missing from the archives" % key)
            elif view.digests[entry["path"]] != entry["hash"]:
                problems.append("%s: content of %s has SHA-1 %s, the manifest says %s" % (
                    key, os.path.relpath(view.files[entry["path"]], game), view.digests[entry["path"]],
                    entry["hash"]))
        for path in sorted(set(view.files) - listed):
            problems.append("%s/%s:%s: obsolete file still in %s" % (
                mod, archive, path, os.path.relpath(view.files[path], game)))

    for entry in manifest.entries:
        if entry["archive"]:
            continue
        path = os.path.join(game, entry["path"])
        if not os.path.isfile(path):
            problems.append("%s: missing" % entry["path"])
            continue
        digest = file_sha1(path)
        if digest != entry["hash"]:
            problems.append("%s: SHA-1 %s, the manifest says %s" % (entry["path"], digest, entry["hash"]))
        if entry["exec"] and not os.access(path, os.X_OK):
            problems.append("%s: flagged exec but not executable" % entry["path"])

    version, error = read_version(os.path.join(game, PRODUCT + ".version"))
    if error is not None:
        problems.append("%s.version: unreadable (%s)" % (PRODUCT, error))
    elif version != manifest.version:
        problems.append("%s.version: version %s, the manifest is %s" % (PRODUCT, version, manifest.version))

    program_path = os.path.join(game, program)
    if not os.path.isfile(program_path):
        problems.append("%s: the program file is missing" % program)
    elif not os.access(program_path, os.X_OK):
        problems.append("%s: the program file is not executable" % program)

    for folder, folders, files in os.walk(game):
        for name in folders + files:
            if name.endswith(LEFTOVER_SUFFIXES):
                problems.append("%s: left behind" % os.path.relpath(os.path.join(folder, name), game))
    if os.path.exists(os.path.join(game, RESUME_FOLDER)):
        problems.append("%s: resume record left behind" % RESUME_FOLDER)
    return problems


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("game", help="the game folder")
    parser.add_argument("manifest", help="the build's manifest XML")
    parser.add_argument("--expected", help="expected.json of release_fixture.py")
    parser.add_argument("--program", default="bin/updater", help="the program file, relative to the game folder")
    parser.add_argument("--cache", help="folder for remembered digests of big archives")
    args = parser.parse_args(argv)

    try:
        manifest = Manifest(args.manifest)
    except (OSError, ValueError, ElementTree.ParseError) as error:
        print("FAIL: cannot read the manifest %s: %s" % (args.manifest, error))
        return 1
    expected = None
    if args.expected:
        with open(args.expected) as source:
            expected = json.load(source)
    problems = check(args.game, manifest, args.program, args.cache, expected)
    if problems:
        print("FAIL: %s does not match build %s:" % (args.game, manifest.version))
        for problem in problems:
            print("  " + problem)
        return 1
    print("OK: %s matches build %s (%d entries)" % (args.game, manifest.version, len(manifest.entries)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
