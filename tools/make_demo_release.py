#!/usr/bin/env python3
"""Builds a small demo release of the game for the updater to fetch.

  make_demo_release.py --release DIR --game DIR [--installed 1.0.0.0] [--version 1.0.0.1]
                       [--big-file BYTES] [--download-host URL]

Writes into the release folder, as the download hosts hold a build:
  archives/<2 hex>/<4 hex>/<sha1>       every file as a gzip file, named by the
                                        SHA-1 of its content (".aes" appended
                                        for the encrypted one: IV, then
                                        AES-128-CBC of the gzip file)
  archives/.../<sha1 of manifest XML>   the manifest document, gzip-framed
  manifest.xml                          the same document, for reading
  version_service.json                  the script of tests/servers/version_service.py:
                                        the version reply ("{base}" becomes the
                                        service's own address) and the archives folder
With --big-file the build also holds "data/video.bin" of that many pseudo-random bytes
(a download that dominates the progress; up to just under 4 GiB, as its gzip form must
have at most 4294967295 bytes; written a piece at a time, never held in memory whole); with --download-host the reply names that
host instead of the service itself. It writes into the game folder the version file of the build said to be installed
("vellmark.version"). Prints the reply's numbers on its last line.
Needs Python 3 and the openssl command (for the encrypted file) only.
"""

import argparse
import hashlib
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib

PRODUCT = "vellmark"
BUILD = {"branch": "main", "buildType": "client", "os": "windows", "arch": "x86"}
# The key every encrypted download of the product is made with (the updater holds the same).
DOWNLOAD_KEY_HEX = "5c09de21b6fe93c0d842e95bc130a6d7"
DECLARATION = '<?xml version="1.0" encoding="UTF-8"?>\n'

# path, archive, mod, flags, content. Loose files land in the game folder (the updater's
# root, the parent of its program folder), archived ones in <mod>/<archive>0.q5z.
GAME_SCRIPT = b"""#!/bin/sh
# The demo game client: it only records that the updater started it.
echo "Vellmark demo client started with: $*" >> "$(dirname "$0")/../game_started.log"
"""
DEMO_FILES = [
    ("bin/vellmark.exe", "", "", ("exec", "gamebin"), GAME_SCRIPT),
    ("readme.txt", "", "", (), b"Vellmark demo build.\nEvery file here came from the demo release.\n"),
    ("data/levels/level1.txt", "", "", (), b"level 1\n" * 200),
    ("scripts/hello.lua", "data", "main", (), b'print("hello from the demo archive")\n'),
    ("data/secret.txt", "", "", ("encrypted",), b"This file travelled encrypted.\n"),
]
FLAG_ORDER = ("encrypted", "exec", "decompress", "updater", "updaterbin", "gamebin")


def crc32_hex(data: bytes) -> str:
    return "%08x" % (zlib.crc32(data) & 0xFFFFFFFF)


def attribute(text: str) -> str:
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&apos;"))


def element(name: str, attributes) -> str:
    return "<%s %s />" % (name, " ".join('%s="%s"' % (key, attribute(value)) for key, value in attributes))


# The gzip header the release tools write (and the updater rebuilds when it checks an
# archived file without inflating it): no flags, no time, no extra flags, OS unknown.
GZIP_HEADER = bytes([0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xFF])


def gzip_frame(data: bytes) -> bytes:
    # The same content always gives the same bytes.
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = deflate.compress(data) + deflate.flush()
    return GZIP_HEADER + body + struct.pack("<II", zlib.crc32(data) & 0xFFFFFFFF, len(data) & 0xFFFFFFFF)


def encrypt(data: bytes) -> bytes:
    iv = os.urandom(16)
    result = subprocess.run(
        ["openssl", "enc", "-aes-128-cbc", "-K", DOWNLOAD_KEY_HEX, "-iv", iv.hex()],
        input=data, stdout=subprocess.PIPE, check=True)
    return iv + result.stdout


def archive_path(release: str, digest: str, suffix: str = "") -> str:
    return os.path.join(release, "archives", digest[:2], digest[:4], digest + suffix)


def write_file(path: str, data: bytes) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    handle, temporary = tempfile.mkstemp(prefix=".part-", dir=os.path.dirname(path))
    with os.fdopen(handle, "wb") as out:
        out.write(data)
    os.chmod(temporary, 0o644)
    os.replace(temporary, path)


# The large file is made, hashed and compressed a piece at a time.
BIG_FILE_PATH = "data/video.bin"
BIG_FILE_PIECE = 1 << 20
# A file's size and its gzip form's size are 32-bit numbers in the manifest, the gzip
# trailer and the archives: the updater refuses a manifest entry beyond this.
MAX_FILE_SIZE = 0xFFFFFFFF


def big_file_pieces(size: int):
    """The pseudo-random content of the large file, in pieces (the same for a size each run)."""
    generator = random.Random(size)
    left = size
    while left > 0:
        piece = min(left, BIG_FILE_PIECE)
        yield generator.randbytes(piece)
        left -= piece


def write_big_file(release: str, size: int):
    """Writes the large file's gzip file into the archives; its manifest attributes."""
    archives = os.path.join(release, "archives")
    os.makedirs(archives, exist_ok=True)
    handle, temporary = tempfile.mkstemp(prefix=".part-", dir=archives)
    content_hash = hashlib.sha1()
    content_crc = 0
    framed_crc = 0
    framed_size = 0
    # Random bytes do not compress: the fastest level gives the same size in far less time.
    deflate = zlib.compressobj(1, zlib.DEFLATED, -15)
    try:
        with os.fdopen(handle, "wb") as out:
            def emit(data: bytes) -> None:
                nonlocal framed_crc, framed_size
                if data:
                    out.write(data)
                    framed_crc = zlib.crc32(data, framed_crc)
                    framed_size += len(data)
            emit(GZIP_HEADER)
            for piece in big_file_pieces(size):
                content_hash.update(piece)
                content_crc = zlib.crc32(piece, content_crc)
                emit(deflate.compress(piece))
            emit(deflate.flush())
            emit(struct.pack("<II", content_crc & 0xFFFFFFFF, size & 0xFFFFFFFF))
        if framed_size > MAX_FILE_SIZE:
            # Random bytes are stored, not compressed: the framing grows with the size, so a
            # size in the same proportion, less a margin, fits.
            fits = (MAX_FILE_SIZE * size // framed_size - (1 << 20)) // 1000000 * 1000000
            raise SystemExit("the large file of %d bytes has a gzip form of %d bytes, more than the %d an update's "
                             "file can have: choose a size of at most about %d" %
                             (size, framed_size, MAX_FILE_SIZE, fits))
        digest = content_hash.hexdigest()
        path = archive_path(release, digest)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise
    return [("path", BIG_FILE_PATH), ("uncompressedSize", str(size)), ("size", str(framed_size)),
            ("checksum", "%08x" % (framed_crc & 0xFFFFFFFF)), ("sc", "%08x" % (content_crc & 0xFFFFFFFF)),
            ("hash", digest)]


def build_attributes(version: str):
    return [("product", PRODUCT), ("branch", BUILD["branch"]), ("buildType", BUILD["buildType"]),
            ("os", BUILD["os"]), ("arch", BUILD["arch"]), ("version", version)]


def make_release(release: str, version: str, big_file: int = 0, updater_files=()):
    entries = []
    files = list(DEMO_FILES) + list(updater_files)
    if big_file > 0:
        files.append((BIG_FILE_PATH, "", "", (), None))
    for path, archive, mod, flags, content in sorted(files, key=lambda f: (f[2], f[1], f[0])):
        if content is None:
            attributes = write_big_file(release, big_file) + [("version", version)]
            entries.append("\t" + element("file", attributes) + "\n")
            continue
        digest = hashlib.sha1(content).hexdigest()
        framed = gzip_frame(content)
        suffix = ""
        if "encrypted" in flags:
            framed = encrypt(framed)
            suffix = ".aes"
        write_file(archive_path(release, digest, suffix), framed)
        attributes = [("path", path)]
        if archive:
            attributes += [("archive", archive), ("mod", mod)]
        attributes += [("uncompressedSize", str(len(content))), ("size", str(len(framed))),
                       ("checksum", crc32_hex(framed)), ("sc", crc32_hex(content)), ("hash", digest),
                       ("version", version)]
        attributes += [(flag, "true") for flag in FLAG_ORDER if flag in flags]
        entries.append("\t" + element("file", attributes) + "\n")

    head = "<manifest %s>\n" % " ".join('%s="%s"' % (k, attribute(v)) for k, v in build_attributes(version))
    document = (DECLARATION + head + "".join(entries) + "</manifest>\n").encode("utf-8")
    manifest_hash = hashlib.sha1(document).hexdigest()
    container = gzip_frame(document)
    write_file(archive_path(release, manifest_hash), container)
    write_file(os.path.join(release, "manifest.xml"), document)
    return manifest_hash, crc32_hex(container)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--release", required=True, help="folder of the download host's files")
    parser.add_argument("--game", required=True, help="game folder (the updater's root folder)")
    parser.add_argument("--installed", default="1.0.0.0", help="version written to the game's version file")
    parser.add_argument("--version", default="1.0.0.1", help="version of the release")
    parser.add_argument("--big-file", type=int, default=0, help="size of an extra large file (0: none)")
    parser.add_argument("--download-host", default="{base}", help="download host named by the reply")
    parser.add_argument("--updater-file", action="append", default=[], metavar="PATH=FILE",
                        help="one of the updater's own files (the program, the analytics library beside it): "
                             "PATH in the game folder, flagged \"updater\", with the content of FILE; "
                             "the self-update replaces it when it differs")
    args = parser.parse_args(argv)

    if not 0 <= args.big_file <= MAX_FILE_SIZE:
        parser.error("--big-file must be 0 to %d bytes: an update's files have 32-bit sizes" % MAX_FILE_SIZE)

    parts = args.version.split(".")
    if len(parts) != 4 or not all(part.isdigit() for part in parts):
        parser.error("--version needs four numbers joined by '.'")

    updater_files = []
    for text in args.updater_file:
        path, separator, source = text.partition("=")
        if not separator or not path or not source:
            parser.error("--updater-file needs PATH=FILE")
        with open(source, "rb") as handle:
            content = handle.read()
        flags = ("updater", "exec") if os.access(source, os.X_OK) else ("updater",)
        updater_files.append((path, "", "", flags, content))

    release = os.path.abspath(args.release)
    manifest_hash, container_checksum = make_release(release, args.version, args.big_file, updater_files)

    reply = {
        "manifest": {
            "major": int(parts[0]), "minor": int(parts[1]), "micro": int(parts[2]), "hotfix": int(parts[3]),
            "manifestHash": manifest_hash,
            "containerChecksum": container_checksum,
            "downloadHosts": args.download_host,
        }
    }
    script = {"versions": {"default": reply}, "archives": os.path.join(release, "archives")}
    write_file(os.path.join(release, "version_service.json"), json.dumps(script, indent=2).encode("utf-8"))

    version_file = DECLARATION + element("version", build_attributes(args.installed)) + "\n"
    write_file(os.path.join(os.path.abspath(args.game), PRODUCT + ".version"), version_file.encode("utf-8"))

    print("release %s: its manifest's SHA-1 %s, the CRC-32 of the manifest's gzip file %s" %
          (args.version, manifest_hash, container_checksum))
    return 0


if __name__ == "__main__":
    sys.exit(main())
