#!/usr/bin/env python3
"""Stand-in for the crash reporter "dump_report.exe".

The crash tests put a copy of this script, under the reporter's name, where the updater
looks for the reporter. Started by a crashing process as

    dump_report.exe pid=0x<8 hex digits> context=0x<16 hex digits>

it reads the context block and what it points to out of the crashed process's memory,
checks them against the block's layout (written out here on its own, not taken from the
program's headers), works out the crash signature again by walking the crashed thread's
frame pointers itself, and writes what it found as "key=value" lines to the file named by
$CRASH_REPORTER_OUT ("error=..." lines for each check that failed).

$CRASH_REPORTER_MODE:
    exit    (default) write the findings and end; the crashed process waits for that end
    signal  write the findings, signal the event on descriptor 3 and stay alive until the
            crashed process has gone (up to 60 s), then write "<out>.after"
"""

import os
import re
import struct
import sys
import time
import zlib

BLOCK_SIZE = 2432
TEXT = 260
# (name, offset, size) of every field; "zero" fields must read 0.
TEXT_FIELDS = [("product", 4), ("version", 264), ("display_name", 784), ("module_path", 1340), ("log_path", 2136)]
ZERO_FIELDS = [(524, 260), (1044, 260), (1324, 16), (1616, 520), (2396, 36)]
EVENT_DESCRIPTOR = 3
# glibc's x86-64 ucontext_t: the general registers start at byte 40, 8 bytes each.
GREGS = 40
REG_RBP, REG_RSP, REG_RIP = 10, 15, 16
WORD = 8


class Findings:
    def __init__(self):
        self.lines = []

    def put(self, key, value):
        self.lines.append(f"{key}={value}")

    def error(self, text):
        self.lines.append(f"error={text}")

    def write(self, path):
        temporary = path + ".tmp"
        with open(temporary, "w") as out:
            out.write("\n".join(self.lines) + "\n")
        os.rename(temporary, path)


def open_descriptors():
    found = []
    for fd in range(256):
        try:
            os.fstat(fd)
            found.append(fd)
        except OSError:
            pass
    return found


def read_text(block, offset, findings, name):
    field = block[offset:offset + TEXT]
    end = field.find(b"\0")
    if end < 0:
        findings.error(f"{name} has no NUL in its 260 bytes")
        return field.decode("latin-1")
    if any(field[end:]):
        findings.error(f"{name} has bytes after its NUL")
    return field[:end].decode("latin-1")


def read_maps(pid):
    """(start, end, readable, path) of every mapping of the process."""
    mappings = []
    with open(f"/proc/{pid}/maps") as maps:
        for line in maps:
            fields = line.rstrip("\n").split(None, 5)
            start, end = (int(part, 16) for part in fields[0].split("-"))
            path = fields[5] if len(fields) > 5 else ""
            mappings.append((start, end, fields[1][0] == "r", path))
    return mappings


def modules_of(mappings):
    """File-backed mappings grouped into modules: consecutive entries of one path."""
    modules = []
    for start, end, _, path in mappings:
        if not path.startswith("/"):
            continue
        if modules and modules[-1][2] == path:
            modules[-1][1] = max(modules[-1][1], end)
            continue
        modules.append([start, end, path])
    return modules


def module_holding(modules, address):
    for start, end, path in modules:
        if start < address < end:
            return path
    return None


def expected_signature(memory, code, rip, rsp, rbp, mappings):
    """The crash signature worked out from the crashed thread's stack: the signature and
    the number of return addresses found."""
    signature = [code, rip & 0xFFFF]
    modules = modules_of(mappings)
    stack = next(((s, e) for s, e, readable, _ in mappings if s <= rsp < e and readable), None)
    frame = rbp
    while stack and len(signature) < 7:
        if frame % WORD or frame < stack[0] or frame > stack[1] - 2 * WORD:
            break
        memory.seek(frame)
        following, return_address = struct.unpack("<QQ", memory.read(16))
        if module_holding(modules, return_address) is None:
            break
        signature.append(return_address & 0xFFFF)
        if following % WORD or following <= frame or return_address == 0:
            break
        frame = following
    frames = len(signature) - 2
    return signature + [0] * (7 - len(signature)), frames


def inspect(findings):
    # Before anything else opens a file: what the reporter inherited.
    descriptors = open_descriptors()
    findings.put("descriptors", ",".join(str(fd) for fd in descriptors))
    for fd in descriptors:
        findings.put(f"descriptor{fd}", os.readlink(f"/proc/self/fd/{fd}"))

    findings.put("argc", len(sys.argv))
    for index, argument in enumerate(sys.argv):
        findings.put(f"argv{index}", argument)
    if len(sys.argv) != 3:
        findings.error("the reporter wants exactly two arguments")
        return None
    pid_match = re.fullmatch(r"pid=0x([0-9a-f]{8})", sys.argv[1])
    context_match = re.fullmatch(r"context=0x([0-9a-f]{16})", sys.argv[2])
    if not pid_match or not context_match:
        findings.error("arguments are not pid=0x%08x context=0x%016x")
        return None
    pid = int(pid_match.group(1), 16)
    context = int(context_match.group(1), 16)
    findings.put("pid", pid)

    memory = open(f"/proc/{pid}/mem", "rb", buffering=0)
    memory.seek(context)
    block = memory.read(BLOCK_SIZE)
    if len(block) != BLOCK_SIZE:
        findings.error("the context block could not be read whole")
        return None

    for name, offset in TEXT_FIELDS:
        findings.put(name, read_text(block, offset, findings, name))
    for offset, size in ZERO_FIELDS:
        if any(block[offset:offset + size]):
            findings.error(f"the unused bytes at {offset} are not zero")
    (crc,) = struct.unpack_from("<I", block, 0)
    block_pid, thread_id, text_address, text_size = struct.unpack_from("<IIQI", block, 1304)
    filled, pointers_address, event = struct.unpack_from("<IQi", block, 1600)
    findings.put("block_pid", block_pid)
    findings.put("thread_id", thread_id)
    findings.put("thread_found", int(os.path.isdir(f"/proc/{pid}/task/{thread_id}")))
    findings.put("filled", filled)
    findings.put("event_descriptor", event)
    if block_pid != pid:
        findings.error("the block's process id is not the argument's")

    if text_address and text_size >= 2:
        memory.seek(text_address)
        text = memory.read(text_size)
        if text[-2:] != b"\0\0" or b"\0" in text[:-2]:
            findings.error("the key/value text is not its length + 2 bytes ending in two NULs")
        findings.put("values", text[:-2].decode("latin-1"))
        findings.put("values_size", text_size)
    else:
        findings.error("no key/value text")

    memory.seek(pointers_address)
    exception_address, context_address = struct.unpack("<QQ", memory.read(16))
    memory.seek(exception_address)
    code, signal, signal_code, count, fault, ip, p0, p1, p2 = struct.unpack("<IiiIQQ3Q", memory.read(56))
    findings.put("code", f"{code:08x}")
    findings.put("signal", signal)
    findings.put("signal_code", signal_code)
    findings.put("fault_address", f"{fault:x}")
    findings.put("parameter_count", count)
    findings.put("parameters", f"{p0:x},{p1:x},{p2}")
    memory.seek(context_address + GREGS)
    registers = struct.unpack("<23Q", memory.read(23 * 8))
    rip, rsp, rbp = registers[REG_RIP], registers[REG_RSP], registers[REG_RBP]
    if rip != ip:
        findings.error("the exception's instruction is not the context's")

    mappings = read_maps(pid)
    faulting = module_holding(modules_of(mappings), rip)
    findings.put("faulting_module", faulting or "")
    signature, frames = expected_signature(memory, code, rip, rsp, rbp, mappings)
    findings.put("frames", frames)
    findings.put("signature", ",".join(f"{item:x}" for item in signature))
    if zlib.crc32(struct.pack("<7I", *signature)) != crc:
        findings.error("the block's CRC is not that of the signature worked out from the stack")
    return pid


def is_running(pid):
    """True while the process exists and has not ended (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            state = stat.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


def main():
    out = os.environ.get("CRASH_REPORTER_OUT")
    if not out:
        return 2
    findings = Findings()
    try:
        pid = inspect(findings)
    except Exception as failure:  # every failure is a finding of the test
        findings.error(f"{type(failure).__name__}: {failure}")
        pid = None
    findings.write(out)
    if os.environ.get("CRASH_REPORTER_MODE") == "signal" and pid is not None:
        os.write(EVENT_DESCRIPTOR, struct.pack("<Q", 1))
        deadline = time.monotonic() + 60
        while is_running(pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        after = Findings()
        after.put("crashed_process_gone", int(not is_running(pid)))
        after.write(out + ".after")
    return 0


if __name__ == "__main__":
    sys.exit(main())
