#!/usr/bin/env python3
"""Stand-in download host with faults, for the downloader's tests.

Binds 127.0.0.1 on a free port and prints "PORT <n>" on its first output
line. Every request is recorded before it is answered, as one JSON line in
the log file (request line, method, target, path, headers, body as hex), the
format of http_stand_in.py. With --cert and --key it speaks TLS only. The
script file:

  {
    "archives": "/path/to/folder",   # GET /archives/<rest> serves <folder>/<rest>,
                                     # honouring "Range: bytes=<from>-"
    "routes": {"/path": {"status": 200, "body": "text"}},  # other paths
    "faults": {
      "ab/abcd/<digits>": {          # a path below "/archives/"
        "delay": 1,                  # the first request waits "delay_seconds" (default
                                     #   2.0), then is answered as if unfaulted
        "fail": 2,                   # the next 2 requests get "status" (default 503)
        "status": 503,
        "stall": 1,                  # the next request sends half the file, then
        "stall_seconds": 5.0,        #   goes quiet this long and closes
        "corrupt": 1,                # the next request gets one byte flipped
        "oversize": 1,               # the next request gets 1000 bytes too many
        "pace": 1,                   # the next request is answered as if unfaulted,
        "pace_bytes": 1048576,       #   its body "pace_bytes" at a time with a pause of
        "pace_seconds": 1.0,         #   "pace_seconds" (default 1.0) after each piece
                                     #   but the last
        "ignore_range": false        # answer every request with the whole file
      }
    }
  }

A count of -1 means every request from then on. Faults apply in the order
above, each to the requests after the previous one's. Paths that leave the
folder, or name no file, get 404; unknown paths without a route get 404.
Standard library only; never binds any address but 127.0.0.1.
"""

import http.server
import os
import re
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_stand_in  # noqa: E402  (the shared recorder, server and start-up)

ARCHIVE_PREFIX = "/archives/"
RANGE_PATTERN = re.compile(r"^bytes=(\d+)-$")
FAULT_ORDER = ("delay", "fail", "stall", "corrupt", "oversize", "pace")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "DownloadStandIn/1"

    def log_message(self, format, *args):  # noqa: A002 - quiet by design
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        split = urllib.parse.urlsplit(self.path)
        self.server.recorder.record({
            "request_line": self.requestline,
            "method": self.command,
            "target": self.path,
            "path": split.path,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body_hex": body.hex(),
        })
        script = self.server.script
        if split.path.startswith(ARCHIVE_PREFIX) and script.get("archives"):
            self.answer_archive(urllib.parse.unquote(split.path[len(ARCHIVE_PREFIX):]), script)
            return
        route = script.get("routes", {}).get(split.path, {"status": 404, "body": "no route"})
        self.send_bytes(int(route.get("status", 200)), route.get("body", "ok").encode("utf-8"))

    def send_bytes(self, status, data, extra=(), stall=0.0, pace=None):
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if stall > 0:
            self.wfile.write(data[: max(1, len(data) // 2)])
            self.wfile.flush()
            time.sleep(stall)
            self.close_connection = True
            return
        if pace is not None:
            size, pause = pace
            for start in range(0, len(data), size):
                if start > 0:
                    time.sleep(pause)
                self.wfile.write(data[start:start + size])
                self.wfile.flush()
            return
        self.wfile.write(data)
        self.wfile.flush()

    def answer_archive(self, relative, script):
        root = os.path.realpath(script["archives"])
        candidate = os.path.realpath(os.path.join(root, relative))
        if not candidate.startswith(root + os.sep) or not os.path.isfile(candidate):
            self.send_bytes(404, b"no such file")
            return
        with open(candidate, "rb") as source:
            data = source.read()
        fault = script.get("faults", {}).get(relative, {})
        kind = next_fault(relative, fault)
        pace = None
        if kind == "pace":
            pace = (max(1, int(fault.get("pace_bytes", 1048576))), float(fault.get("pace_seconds", 1.0)))
            kind = None
        if kind == "delay":
            time.sleep(float(fault.get("delay_seconds", 2.0)))
            kind = None
        if kind == "fail":
            self.send_bytes(int(fault.get("status", 503)), b"unavailable")
            return
        if kind == "corrupt":
            data = bytes([data[0] ^ 0xFF]) + data[1:]
        elif kind == "oversize":
            data = data + b"\0" * 1000
        match = RANGE_PATTERN.match(self.headers.get("Range", "").strip())
        if match and kind is None and not fault.get("ignore_range"):
            start = int(match.group(1))
            if start >= len(data):
                self.send_bytes(416, b"", [("Content-Range", "bytes */%d" % len(data))])
                return
            self.send_bytes(206, data[start:], [
                ("Content-Type", "application/octet-stream"),
                ("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data))),
            ], pace=pace)
            return
        stall = float(fault.get("stall_seconds", 5.0)) if kind == "stall" else 0.0
        self.send_bytes(200, data, [("Content-Type", "application/octet-stream"), ("Accept-Ranges", "bytes")], stall,
                        pace)

    do_GET = answer
    do_HEAD = answer
    do_POST = answer


# How many requests each file has had; one server per process.
_fault_lock = threading.Lock()
_fault_counts = {}


def next_fault(relative, fault):
    """The fault kind for this request of the file, or None."""
    with _fault_lock:
        index = _fault_counts.get(relative, 0)
        _fault_counts[relative] = index + 1
    first = 0
    for kind in FAULT_ORDER:
        count = int(fault.get(kind, 0))
        if count < 0 or index < first + count:
            return kind
        first += count
    return None


if __name__ == "__main__":
    sys.exit(http_stand_in.main(Handler, __doc__.splitlines()[0]))
