#!/usr/bin/env python3
"""Writes the launcher window's data files into a game folder's "updater/" folder.

  make_launcher_files.py GAME_FOLDER

The files, as a release ships them beside the program (the updater reads them from its
root folder, the game folder):
  updater/background_cn.png     the window's background, 466 x 237
  updater/moxel_progressbar.png  the progress bar's picture, 378 x 14
  updater/updater_en.str        the status texts (no "zh" table: the window falls back
                                to "en" and so to the font below)
  updater/game.ttf              a copy of the system's DejaVu Sans, when it is installed
Python 3 standard library only.
"""

import os
import shutil
import struct
import sys
import zlib

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
TEXTS = {
    "checking_files": "Checking files ",
    "installing_files": "Installing ",
    "update_canceled": "Update canceled ",
    "update_error": "Update failed ",
}


def write_png(path, width, height, pixel):
    """An RGB PNG whose pixel (x, y) is pixel(x, y) -> (r, g, b)."""
    rows = []
    for y in range(height):
        rows.append(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(b"".join(rows), 9)))
        out.write(chunk(b"IEND", b""))


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    folder = os.path.join(argv[1], "updater")
    os.makedirs(folder, exist_ok=True)
    # A dusk sky over a dark strip where the bar and the status line sit.
    write_png(os.path.join(folder, "background_cn.png"), 466, 237,
              lambda x, y: (20 + y // 6, 30 + y // 5, 70 + y // 3) if y < 185 else (16, 18, 28))
    write_png(os.path.join(folder, "moxel_progressbar.png"), 378, 14,
              lambda x, y: (40 + x // 4, 200 - abs(7 - y) * 8, 90))
    with open(os.path.join(folder, "updater_en.str"), "w", encoding="utf-8") as out:
        for key, text in TEXTS.items():
            out.write("%s\t%s\n" % (key, text))
    if os.path.exists(FONT):
        shutil.copyfile(FONT, os.path.join(folder, "game.ttf"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
