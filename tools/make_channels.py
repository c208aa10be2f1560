#!/usr/bin/env python3
"""Writes and reads the updater's channel file "channels.ini".

The file is a JSON object whose member "channel" names the distribution channel,
with every byte XORed with one fixed key (the updater's kChannelFileKey).

  make_channels.py CHANNEL OUTFILE          the object {"channel": CHANNEL}
  make_channels.py --text TEXT OUTFILE      any text, scrambled as it is (tests)
  make_channels.py --decode INFILE          prints the unscrambled text

Standard library only.
"""

import argparse
import json
import os
import sys
import tempfile

# Must equal kChannelFileKey in launcher/channel_settings.h.
CHANNEL_FILE_KEY = 0x5A


def scramble(data: bytes) -> bytes:
    return bytes(byte ^ CHANNEL_FILE_KEY for byte in data)


def channel_text(channel: str) -> str:
    return json.dumps({"channel": channel}, ensure_ascii=False)


def write_file(path: str, data: bytes) -> None:
    # Written beside the target and renamed over it, so a reader never sees half a file.
    folder = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(prefix=".channels-", dir=folder)
    try:
        with os.fdopen(handle, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--text", help="scramble this text instead of a channel object")
    parser.add_argument("--decode", metavar="INFILE", help="print the unscrambled content of INFILE")
    parser.add_argument("values", nargs="*", help="CHANNEL OUTFILE, or OUTFILE with --text")
    args = parser.parse_args(argv)

    if args.decode:
        if args.values or args.text is not None:
            parser.error("--decode takes no other arguments")
        with open(args.decode, "rb") as source:
            sys.stdout.buffer.write(scramble(source.read()))
        sys.stdout.buffer.write(b"\n")
        return 0

    if args.text is not None:
        if len(args.values) != 1:
            parser.error("--text needs exactly one OUTFILE")
        text, path = args.text, args.values[0]
    else:
        if len(args.values) != 2:
            parser.error("expected CHANNEL OUTFILE")
        text, path = channel_text(args.values[0]), args.values[1]
    write_file(path, scramble(text.encode("utf-8")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
