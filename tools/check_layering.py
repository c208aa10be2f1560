#!/usr/bin/env python3
"""Fails when an include points upward in the layering of the source tree.

The areas, from the bottom:
    foundation <- platform <- system <- console <- lua <- net <- ui <- core <- launcher
An area may include its own headers and those of the areas below it. The analytics
library in datareport/ stands apart: it includes nothing of framework/ or launcher/.
Inside it the rooms have an order of their own, from the bottom:
    (interface) <- files <- text <- threads <- crypto <- transport <- identity <- packfile <- pipeline <- front
where (interface) is the exported header at the top of datareport/, which declares
only, so every room may include it. A room includes its own headers and those of the
rooms below it; a folder of datareport/ that the order does not name is reported too.

    tools/check_layering.py [tree]     checks the tree (default: this checkout)
    tools/check_layering.py --self-test
"""

import os
import re
import sys
import tempfile

LAYERS = ["foundation", "platform", "system", "console", "lua", "net", "ui", "core", "launcher"]
RANK = {name: rank for rank, name in enumerate(LAYERS)}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/([^"]*)"')
# The rooms of datareport/ from the bottom; "" is the folder itself (the exported header).
DATAREPORT_ROOMS = ["", "files", "text", "threads", "crypto", "transport", "identity", "packfile", "pipeline",
                    "front"]
DATAREPORT_RANK = {name: rank for rank, name in enumerate(DATAREPORT_ROOMS)}
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".inl")


def area_of(relative):
    """The area a file belongs to, or None for files outside the layered tree."""
    parts = relative.split("/")
    if parts[0] == "framework" and len(parts) > 2:
        return parts[1] if parts[1] in RANK else None
    if parts[0] in ("launcher", "datareport"):
        return parts[0]
    return None


def datareport_room(path):
    """The room of a path below datareport/ ("room/name.h", or "name.h" for the folder itself)."""
    parts = path.split("/")
    return parts[0] if len(parts) > 1 else ""


def room_label(room):
    return f"datareport/{room}/" if room else "datareport/"


def check(tree):
    """The upward includes in tree, as printable lines."""
    problems = []
    for top in ("framework", "launcher", "datareport"):
        for folder, _, names in os.walk(os.path.join(tree, top)):
            for name in sorted(names):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, tree).replace(os.sep, "/")
                area = area_of(relative)
                if area is None:
                    continue
                with open(path, encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target = match.group(1)
                        if area == "datareport":
                            bad = target in RANK or target == "framework"
                        else:
                            bad = target in RANK and RANK[target] > RANK[area]
                        if bad:
                            problems.append(f"{relative}:{number}: {area} includes {target}/ ({line.strip()})")
                        elif area == "datareport" and target == "datareport":
                            problems.extend(check_room_include(relative, number, line, match.group(2)))
    return problems


def check_room_include(relative, number, line, included):
    """The problems of one datareport/ include between the library's rooms."""
    room = datareport_room(relative[len("datareport/"):])
    target = datareport_room(included)
    where = f"{relative}:{number}:"
    if room not in DATAREPORT_RANK:
        return [f"{where} {room_label(room)} is no room of the order; add it to DATAREPORT_ROOMS ({line.strip()})"]
    if target not in DATAREPORT_RANK:
        return [f"{where} includes {room_label(target)}, no room of the order ({line.strip()})"]
    if DATAREPORT_RANK[target] > DATAREPORT_RANK[room]:
        return [f"{where} {room_label(room)} includes {room_label(target)} ({line.strip()})"]
    return []


def self_test():
    """Runs the check on small trees with known answers."""
    cases = [
        # (files as path -> include line, expected number of problems)
        ({"framework/console/a.cpp": '#include "system/c_system.h"'}, 0),
        ({"framework/console/a.cpp": '#include "console/b.h"'}, 0),
        ({"framework/system/a.cpp": '#include "console/c_console.h"'}, 1),
        ({"framework/foundation/text/a.cpp": '#include "platform/x.h"'}, 1),
        ({"framework/net/a.h": '  #  include "core/c_core.h"'}, 1),
        ({"launcher/update/a.cpp": '#include "core/c_core.h"'}, 0),
        ({"framework/core/a.cpp": '#include "launcher/c_appcore.h"'}, 1),
        ({"datareport/a.cpp": '#include "foundation/text/string_utils.h"'}, 1),
        ({"datareport/a.cpp": '#include "datareport/b.h"'}, 0),
        # The rooms of the analytics library.
        ({"datareport/pipeline/a.cpp": '#include "datareport/transport/b.h"'}, 0),
        ({"datareport/pipeline/a.cpp": '#include "datareport/pipeline/b.h"'}, 0),
        ({"datareport/text/a.cpp": '#include "datareport/qxdata_report_telvo.h"'}, 0),
        ({"datareport/front/a.h": '#include "datareport/files/b.h"'}, 0),
        ({"datareport/text/a.cpp": '#include "datareport/pipeline/b.h"'}, 1),
        ({"datareport/transport/a.h": '#include "datareport/identity/b.h"'}, 1),
        ({"datareport/a.h": '#include "datareport/text/b.h"'}, 1),
        ({"datareport/text/a.cpp": '#include "datareport/attic/b.h"'}, 1),
        ({"datareport/attic/a.cpp": '#include "datareport/text/b.h"'}, 1),
        ({"datareport/front/a.cpp": '#include "foundation/text/string_utils.h"'}, 1),
        ({"launcher/a.cpp": '#include "datareport/pipeline/b.h"'}, 0),
        ({"framework/ui/a.cpp": '#include <core/c_core.h>'}, 0),  # a system header
        ({"framework/lua/a.txt": '#include "core/c_core.h"'}, 0),  # not a source file
    ]
    failures = 0
    for files, expected in cases:
        with tempfile.TemporaryDirectory() as tree:
            for relative, line in files.items():
                path = os.path.join(tree, relative)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as out:
                    out.write("#pragma once\n" + line + "\n")
            found = check(tree)
            if len(found) != expected:
                failures += 1
                print(f"self-test: {files} gave {found}, expected {expected} problem(s)")
    print("self-test: " + ("passed" if failures == 0 else f"{failures} case(s) failed"))
    return 1 if failures else 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test()
    tree = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems = check(tree)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) point upward; order from the bottom: {' <- '.join(LAYERS)}; "
              f"rooms of datareport/: {' <- '.join(room_label(room) for room in DATAREPORT_ROOMS)}")
        return 1
    print("layering: every include points downward")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
