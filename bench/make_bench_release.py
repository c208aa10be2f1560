#!/usr/bin/env python3
"""Builds the large releases that the whole-update benchmarks time.

  make_bench_release.py --layout download --release DIR --game DIR [--host URL]
  make_bench_release.py --layout repair   --release DIR --game DIR [--host URL]
  make_bench_release.py --layout bigfile  --release DIR --game DIR [--host URL]

  download  1,000 files, 1 GiB of content in all, sizes spread over four orders of
            magnitude; most are loose, one in five lives in the archive main/data.
            Every file is published on the download host; the game folder only gets
            the version file of the build said to be installed (an empty install).
  bigfile   one loose file of 2 GiB and 999 small ones (64 MiB in all), published like
            the download layout: what an update of one huge file needs of memory
  bigarchive   the same with the huge file in the archive main/huge
  bigencrypted the same with the huge file encrypted (published as ".aes")
  repair    2 GiB installed on disk: three archives of about 600 MiB with 1,500 entries
            each plus 200 loose files (224 MiB). The game folder gets the whole build as the updater
            leaves it after an install (archives under <mod>/<archive>0.q5z, loose files
            at their paths, the version file of the same build); the host only needs
            the manifest.

Content comes from a seeded generator (SHAKE-128 of the seed and file number, with some
repeated text between the random blocks so that gzip shrinks it a little, as with real
game data). The same arguments give the same bytes, so the benchmarks build a release
once and reuse it: a finished release records its arguments in "bench_release.json" and
a second run with the same arguments only checks that record.

Also written into the release folder:
  plain/<sha1>.gz       (bigencrypted) the gzip form that each encrypted file decrypts
                        to; not published
  host_files.txt        every published file's path below the release folder (for curl)
  installed_sha1.txt    (repair) "<sha1>  <path below the game folder>" of every installed file
  version_service.json  the script of tests/servers/version_service.py, "downloadHosts"
                        set to --host ("{base}", the service itself, by default); written
                        on every run, as the host's port changes from run to run

--gzip-header python publishes Python's gzip files (as tools/make_demo_release.py makes
them), whose header differs from the one the updater rebuilds for an archived entry: the
quick check then has to inflate archived entries to recognise them.

--scale shrinks every size (and the file counts, to no fewer than a handful) for quick
self-tests and profiling runs.
"""

import argparse
import hashlib
import json
import multiprocessing
import os
import random
import shutil
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import make_demo_release as demo  # noqa: E402  (manifest attributes, paths and file writing)

# Raised whenever a layout's bytes change, so that older cached builds are made again.
GENERATOR_REVISION = {"download": 1, "repair": 2, "bigfile": 1, "bigarchive": 1, "bigencrypted": 2}
MIB = 1 << 20
GIB = 1 << 30

GAME_CLIENT = b"""#!/bin/sh
# Benchmark game client: leaves a mark that it was started, then ends at once.
echo "$*" > "$(dirname "$0")/../client_started"
"""

# One gzip header for every published file, equal to the one the updater puts in front
# of an archived entry's deflate bytes when it rebuilds the download's gzip form: with it
# the quick check recognises unchanged archived entries from their compressed bytes.
GZIP_HEADER = bytes([0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xFF])
DEFLATE_LEVEL = 6

# Zip records (little-endian), all entries deflated, no data descriptors, no zip64.
LOCAL_HEADER = struct.Struct("<IHHHHHIIIHH")
CENTRAL_HEADER = struct.Struct("<IHHHHHHIIIHHHHHII")
END_RECORD = struct.Struct("<IHHHHIIH")
ZIP_VERSION = 20
ZIP_METHOD_DEFLATE = 8
ZIP_TIME, ZIP_DATE = 0, (2024 - 1980) << 9 | 1 << 5 | 1

# Between random blocks: a line of text repeated, so deflate finds something to shrink.
RANDOM_BLOCK = 12288
TEXT_BLOCK = 4096
# What deflate leaves of such content (measured), to size archives by their bytes on disk.
DEFLATED_FRACTION = 0.745


def content(seed: int, number: int, size: int) -> bytes:
    random_size = size - size // 4
    noise = hashlib.shake_128(b"vellmark-bench:%d:%d" % (seed, number)).digest(random_size)
    line = b"vellmark bench file %06d, seed %d; " % (number, seed)
    text = (line * (TEXT_BLOCK // len(line) + 1))[:TEXT_BLOCK]
    parts = []
    for start in range(0, random_size, RANDOM_BLOCK):
        parts.append(noise[start:start + RANDOM_BLOCK])
        parts.append(text)
    return b"".join(parts)[:size]


# Files above this are made and published in slices, never whole in memory.
STREAM_ABOVE = 256 * MIB
STREAM_SLICE = 64 * MIB


def content_slices(seed: int, number: int, size: int):
    """The content of a huge file slice by slice: each slice is content() of its own
    number, so the bytes are as random and as shrinkable as those of the small files."""
    for index, start in enumerate(range(0, size, STREAM_SLICE)):
        yield content(seed, number * 100000 + index, min(STREAM_SLICE, size - start))


def encrypt_file(source: str, target: str) -> None:
    """The initialisation vector, then the AES-128-CBC ciphertext of the file, by openssl."""
    iv = os.urandom(16)
    with open(source, "rb") as plain, open(target, "wb") as out:
        out.write(iv)
        out.flush()
        subprocess.run(["openssl", "enc", "-aes-128-cbc", "-K", demo.DOWNLOAD_KEY_HEX, "-iv", iv.hex()],
                       stdin=plain, stdout=out, check=True)


def crc32_of_file(path: str) -> int:
    crc = 0
    with open(path, "rb") as source:
        for block in iter(lambda: source.read(8 * MIB), b""):
            crc = zlib.crc32(block, crc)
    return crc & 0xFFFFFFFF


def make_streamed_file(seed: int, number: int, size: int, release: str, encrypted: bool = False) -> dict:
    """Publishes one huge file in gzip form (encrypted when asked) without holding it:
    returns its manifest numbers."""
    sha1, crc, framed_crc, framed_size = hashlib.sha1(), 0, 0, 0
    compressor = zlib.compressobj(DEFLATE_LEVEL, zlib.DEFLATED, -15)
    temporary = os.path.join(release, "streamed-%d.tmp" % number)
    os.makedirs(release, exist_ok=True)
    with open(temporary, "wb") as out:
        def emit(block):
            nonlocal framed_crc, framed_size
            out.write(block)
            framed_crc = zlib.crc32(block, framed_crc)
            framed_size += len(block)
        emit(GZIP_HEADER)
        for data in content_slices(seed, number, size):
            sha1.update(data)
            crc = zlib.crc32(data, crc)
            emit(compressor.compress(data))
        emit(compressor.flush())
        emit(struct.pack("<II", crc & 0xFFFFFFFF, size & 0xFFFFFFFF))
    digest = sha1.hexdigest()
    suffix = ".aes" if encrypted else ""
    target = demo.archive_path(release, digest, suffix)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if encrypted:
        encrypt_file(temporary, temporary + ".aes")
        # The gzip form it decrypts to stays beside the release (never served): the
        # download benchmark times the standard inflaters on it.
        plain = plain_gzip_path(release, digest)
        os.makedirs(os.path.dirname(plain), exist_ok=True)
        os.replace(temporary, plain)
        temporary += ".aes"
        framed_size = os.path.getsize(temporary)
        framed_crc = crc32_of_file(temporary)
    os.replace(temporary, target)
    return {"digest": digest, "size": framed_size, "uncompressed": size, "checksum": "%08x" % (framed_crc & 0xFFFFFFFF),
            "sc": "%08x" % (crc & 0xFFFFFFFF), "crc": crc & 0xFFFFFFFF, "deflated": None, "suffix": suffix}


def plain_gzip_path(release: str, digest: str) -> str:
    """Where the gzip form of a huge encrypted file is kept."""
    return os.path.join(release, "plain", digest + ".gz")


def raw_deflate(data: bytes) -> bytes:
    compressor = zlib.compressobj(DEFLATE_LEVEL, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush()


def gzip_form(deflated: bytes, data: bytes) -> bytes:
    return GZIP_HEADER + deflated + struct.pack("<II", zlib.crc32(data) & 0xFFFFFFFF, len(data) & 0xFFFFFFFF)


def spread_sizes(rng: random.Random, count: int, total: int, smallest: int) -> list:
    """count sizes of at least smallest bytes adding up to total, log-normally spread."""
    weights = [rng.lognormvariate(0.0, 1.6) for _ in range(count)]
    room = total - smallest * count
    if room < 0:
        raise ValueError("total too small for %d files" % count)
    scale = room / sum(weights)
    sizes = [smallest + int(weight * scale) for weight in weights]
    sizes[sizes.index(max(sizes))] += total - sum(sizes)
    return sizes


def plan(layout: str, seed: int, scale: float) -> list:
    """(number, path, archive, mod, flags, size) of every file of the build."""
    rng = random.Random(seed)
    files = [(0, "bin/vellmark.exe", "", "", ("exec", "gamebin"), len(GAME_CLIENT))]

    def count(value):
        return max(5, int(value * scale))

    if layout in ("bigfile", "bigarchive", "bigencrypted"):
        huge = int(2 * GIB * scale)
        if layout == "bigfile":
            files.append((1, "content/huge/world.pak", "", "", (), huge))
        elif layout == "bigarchive":
            files.append((1, "content/huge/world.pak", "huge", "main", (), huge))
        else:
            files.append((1, "content/huge/world.pak", "", "", ("encrypted",), huge))
        sizes = spread_sizes(rng, count(999), int(64 * MIB * scale), 256)
        for index, size in enumerate(sizes, start=2):
            files.append((index, "content/%02d/small%04d.bin" % (index % 37, index), "", "", (), size))
        return files

    if layout == "download":
        total = int(GIB * scale)
        sizes = spread_sizes(rng, count(1000) - 1, total - len(GAME_CLIENT), 256)
        for index, size in enumerate(sizes, start=1):
            if index % 5 == 0:
                files.append((index, "maps/part%04d.dat" % index, "data", "main", (), size))
            else:
                files.append((index, "content/%02d/file%04d.bin" % (index % 37, index), "", "", (), size))
        return files

    # Each archive should take about 608 MiB on disk, and its entries are deflated.
    archive_content = int(608 * MIB * scale / DEFLATED_FRACTION)
    number = 1
    for archive, mod in (("data", "main"), ("textures", "main"), ("sounds", "voices")):
        for size in spread_sizes(rng, count(1500), archive_content, 512):
            files.append((number, "%s/entry%05d.bin" % (archive, number), archive, mod, (), size))
            number += 1
    loose_total = int(2 * GIB * scale) - 3 * int(608 * MIB * scale) - len(GAME_CLIENT)
    for size in spread_sizes(rng, count(200), loose_total, 512):
        files.append((number, "loose/%02d/file%05d.bin" % (number % 11, number), "", "", (), size))
        number += 1
    return files


def make_file(job):
    """Builds one file; publishes it when asked. Returns its manifest numbers and, for an
    installed archived entry, its deflate bytes (the archive is written by the parent)."""
    (number, path, archive, _mod, flags, size), seed, release, game, publish, install, header = job
    if size > STREAM_ABOVE and publish and set(flags) <= {"encrypted"}:
        return make_streamed_file(seed, number, size, release, "encrypted" in flags)
    data = GAME_CLIENT if number == 0 else content(seed, number, size)
    digest = hashlib.sha1(data).hexdigest()
    if header == "python":
        # Python's own gzip header (other extra-flags and system bytes than the updater's).
        framed = demo.gzip_frame(data)
        deflated = framed[len(GZIP_HEADER):-8]
    else:
        deflated = raw_deflate(data)
        framed = gzip_form(deflated, data)
    suffix = ""
    if "encrypted" in flags:
        if publish:
            demo.write_file(plain_gzip_path(release, digest), framed)
        framed = demo.encrypt(framed)
        suffix = ".aes"
    if publish:
        demo.write_file(demo.archive_path(release, digest, suffix), framed)
    keep = None
    if install:
        if archive:
            keep = deflated
        else:
            target = os.path.join(game, path)
            demo.write_file(target, data)
            if "exec" in flags:
                os.chmod(target, 0o755)
    return {
        "digest": digest, "size": len(framed), "uncompressed": len(data),
        "checksum": demo.crc32_hex(framed), "sc": demo.crc32_hex(data), "crc": zlib.crc32(data) & 0xFFFFFFFF,
        "deflated": keep, "suffix": suffix,
    }


class ZipBuilder:
    """Writes one archive entry by entry from deflate bytes made elsewhere."""

    def __init__(self, path: str):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.path = path
        self.out = open(path + ".part", "wb")
        self.directory = []
        self.offset = 0

    def add(self, name: str, deflated: bytes, crc: int, size: int) -> None:
        encoded = name.encode("utf-8")
        header = LOCAL_HEADER.pack(0x04034B50, ZIP_VERSION, 0, ZIP_METHOD_DEFLATE, ZIP_TIME, ZIP_DATE, crc,
                                   len(deflated), size, len(encoded), 0)
        self.out.write(header + encoded)
        self.out.write(deflated)
        self.directory.append(CENTRAL_HEADER.pack(0x02014B50, ZIP_VERSION, ZIP_VERSION, 0, ZIP_METHOD_DEFLATE,
                                                  ZIP_TIME, ZIP_DATE, crc, len(deflated), size, len(encoded),
                                                  0, 0, 0, 0, 0, self.offset) + encoded)
        self.offset += len(header) + len(encoded) + len(deflated)
        if self.offset >= 1 << 32:
            raise ValueError("%s: past 4 GiB, which needs zip64" % self.path)

    def finish(self) -> None:
        directory = b"".join(self.directory)
        self.out.write(directory)
        self.out.write(END_RECORD.pack(0x06054B50, 0, 0, len(self.directory), len(self.directory),
                                       len(directory), self.offset, 0))
        self.out.close()
        os.replace(self.path + ".part", self.path)


def sha1_of_file(path: str) -> str:
    digest = hashlib.sha1()
    with open(path, "rb") as source:
        for block in iter(lambda: source.read(8 * MIB), b""):
            digest.update(block)
    return digest.hexdigest()


def build(args, stamp: dict) -> None:
    release = os.path.abspath(args.release)
    game = os.path.abspath(args.game)
    install = args.layout == "repair"
    publish = args.layout in ("download", "bigfile", "bigarchive", "bigencrypted")
    files = plan(args.layout, args.seed, args.scale)
    # The manifest lists files by mod, archive and path; archives are written in that order too.
    files.sort(key=lambda f: (f[3], f[2], f[1]))
    for folder in (release, game):
        if os.path.isdir(folder):
            shutil.rmtree(folder)
        os.makedirs(folder)

    jobs = [(entry, args.seed, release, game, publish, install, args.gzip_header) for entry in files]
    lines, host_files, installed = [], [], []
    zips = {}
    with multiprocessing.Pool(args.jobs) as pool:
        for entry, made in zip(files, pool.imap(make_file, jobs, chunksize=4)):
            number, path, archive, mod, flags, size = entry
            if publish:
                host_files.append(os.path.relpath(demo.archive_path(release, made["digest"], made["suffix"]),
                                                  release))
            if install and archive:
                key = (mod, archive)
                if key not in zips:
                    zips[key] = ZipBuilder(os.path.join(game, mod, archive + "0.q5z"))
                zips[key].add(path, made["deflated"], made["crc"], made["uncompressed"])
            elif install:
                installed.append((made["digest"], path))
            attributes = [("path", path)]
            if archive:
                attributes += [("archive", archive), ("mod", mod)]
            attributes += [("uncompressedSize", str(made["uncompressed"])), ("size", str(made["size"])),
                           ("checksum", made["checksum"]), ("sc", made["sc"]), ("hash", made["digest"]),
                           ("version", args.version)]
            attributes += [(flag, "true") for flag in demo.FLAG_ORDER if flag in flags]
            lines.append("\t" + demo.element("file", attributes) + "\n")
    for (mod, archive), builder in zips.items():
        builder.finish()
        installed.append((sha1_of_file(builder.path), os.path.join(mod, archive + "0.q5z")))

    head = "<manifest %s>\n" % " ".join(
        '%s="%s"' % (key, demo.attribute(value)) for key, value in demo.build_attributes(args.version))
    document = (demo.DECLARATION + head + "".join(lines) + "</manifest>\n").encode("utf-8")
    manifest_hash = hashlib.sha1(document).hexdigest()
    container = gzip_form(raw_deflate(document), document)
    demo.write_file(demo.archive_path(release, manifest_hash), container)
    demo.write_file(os.path.join(release, "manifest.xml"), document)

    demo.write_file(os.path.join(release, "host_files.txt"), "".join(p + "\n" for p in host_files).encode())
    if install:
        demo.write_file(os.path.join(release, "installed_sha1.txt"),
                        "".join("%s  %s\n" % item for item in sorted(installed, key=lambda i: i[1])).encode())

    installed_version = args.version if install else args.installed
    version_file = demo.DECLARATION + demo.element("version", demo.build_attributes(installed_version)) + "\n"
    demo.write_file(os.path.join(game, demo.PRODUCT + ".version"), version_file.encode("utf-8"))

    stamp["manifest"] = manifest_hash
    stamp["container"] = demo.crc32_hex(container)
    stamp["files"] = len(files)
    stamp["content_bytes"] = sum(f[5] for f in files)
    demo.write_file(os.path.join(release, "bench_release.json"), json.dumps(stamp, indent=2).encode("utf-8"))


def write_service_script(release: str, version: str, stamp: dict, host: str) -> None:
    """The version reply names the host given on this run (its port changes from run to run)."""
    parts = [int(part) for part in version.split(".")]
    reply = {"manifest": {"major": parts[0], "minor": parts[1], "micro": parts[2], "hotfix": parts[3],
                          "manifestHash": stamp["manifest"], "containerChecksum": stamp["container"],
                          "downloadHosts": host}}
    script = {"versions": {"default": reply}, "archives": os.path.join(release, "archives")}
    demo.write_file(os.path.join(release, "version_service.json"), json.dumps(script, indent=2).encode("utf-8"))


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layout", required=True, choices=("download", "repair", "bigfile", "bigarchive", "bigencrypted"))
    parser.add_argument("--release", required=True, help="folder of the download host's files")
    parser.add_argument("--game", required=True, help="game folder (emptied and rebuilt)")
    parser.add_argument("--host", default="{base}", help="the version reply's downloadHosts")
    parser.add_argument("--seed", type=int, default=23)
    parser.add_argument("--scale", type=float, default=1.0, help="fraction of the full sizes")
    parser.add_argument("--installed", default="1.0.0.0", help="installed version (download layout)")
    parser.add_argument("--version", default="1.0.0.1", help="version of the release")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--gzip-header", choices=("updater", "python"), default="updater",
                        help="gzip header of the published files: the one the updater rebuilds for "
                             "archived entries (default), or Python's as tools/make_demo_release.py writes")
    args = parser.parse_args(argv)
    parts = args.version.split(".")
    if len(parts) != 4 or not all(part.isdigit() for part in parts):
        parser.error("--version needs four numbers joined by '.'")
    if not 0 < args.scale <= 1:
        parser.error("--scale must lie in (0, 1]")

    stamp = {"revision": GENERATOR_REVISION[args.layout], "layout": args.layout, "seed": args.seed, "scale": args.scale,
             "installed": args.installed, "version": args.version, "game": os.path.abspath(args.game),
             "gzip_header": args.gzip_header}
    release = os.path.abspath(args.release)
    stamp_path = os.path.join(release, "bench_release.json")
    if os.path.exists(stamp_path):
        with open(stamp_path) as source:
            old = json.load(source)
        if {key: old.get(key) for key in stamp} == stamp:
            write_service_script(release, args.version, old, args.host)
            print("release %s (%s): reused, %d files, %d bytes of content"
                  % (args.version, args.layout, old["files"], old["content_bytes"]))
            return 0
    build(args, stamp)
    write_service_script(release, args.version, stamp, args.host)
    print("release %s (%s): built, %d files, %d bytes of content, manifest %s"
          % (args.version, args.layout, stamp["files"], stamp["content_bytes"], stamp["manifest"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
