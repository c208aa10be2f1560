#!/usr/bin/env python3
"""Stand-in version service and download host for the updater's tests and demo.

Same command line, start-up line ("PORT <n>") and request log as
http_stand_in.py, whose handler answers everything this one does not. The
script file adds two sections to the stand-in's "routes" and "default":

  {
    "versions": {                      # GET /windows/versions?branch=<channel>
      "default": REPLY,                # for branches without an entry
      "branches": {"cn_prod_vantu": REPLY, ...}
    },
    "archives": "/path/to/folder"      # GET /archives/<rest> serves <folder>/<rest>
  }

A REPLY is one of
  {"manifest": {"major": 1, ..., "downloadHosts": "{base}"}}
      the service's answer {"body": {"manifest": {...}}} (the online services
      wrap every answer in "body"); leave members out to test missing ones
  {"reply_body": <any JSON value>}     {"body": <that value>} (no "manifest")
  {"json": <any JSON value>}           that value as the whole reply document
  any stand-in route                   {"status": 503, "body": "not json", ...}
                                       (status, headers, body, delay, stall, ...)
and may carry "status" and "headers" next to "manifest", "reply_body" or
"json". Every "{base}" inside a text of a REPLY becomes this server's own
address ("https://127.0.0.1:<port>", or "http://..." without TLS).

Files under "/archives/" honour "Range: bytes=<from>-" (resumed downloads)
and are sent from disk a piece at a time, so a file of any size starts at once
and is never held in memory whole.
A path that leaves the folder, or names no file, gets 404. Standard library
only; binds 127.0.0.1 alone.
"""

import json
import os
import re
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_stand_in  # noqa: E402  (the shared handler, recorder and server)

VERSION_PATH = "/windows/versions"
ARCHIVE_PREFIX = "/archives/"
RANGE_PATTERN = re.compile(r"^bytes=(\d+)-$")
# Files are read and sent this many bytes at a time.
FILE_PIECE = 1 << 20


def substitute(value, base):
    """The value with "{base}" replaced inside every text."""
    if isinstance(value, str):
        return value.replace("{base}", base)
    if isinstance(value, list):
        return [substitute(item, base) for item in value]
    if isinstance(value, dict):
        return {key: substitute(item, base) for key, item in value.items()}
    return value


class VersionHandler(http_stand_in.Handler):
    server_version = "VersionStandIn/1"

    def answer(self):
        split = urllib.parse.urlsplit(self.path)
        script = self.server.script
        if split.path == VERSION_PATH and "versions" in script:
            self.record_request()
            self.answer_version(split.query, script["versions"])
        elif split.path.startswith(ARCHIVE_PREFIX) and script.get("archives"):
            self.record_request()
            self.answer_archive(split.path[len(ARCHIVE_PREFIX):], script["archives"])
        else:
            super().answer()

    def record_request(self):
        body = self.read_body()
        self.server.recorder.record({
            "request_line": self.requestline,
            "method": self.command,
            "target": self.path,
            "path": urllib.parse.urlsplit(self.path).path,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body_hex": body.hex(),
        })

    def answer_version(self, query, versions):
        branch = urllib.parse.parse_qs(query, keep_blank_values=True).get("branch", [""])[0]
        reply = versions.get("branches", {}).get(branch, versions.get("default"))
        if reply is None:
            reply = {"status": 404, "body": "unknown branch"}
        reply = substitute(reply, self.server.base_url)
        document = None
        if "manifest" in reply:
            document = {"body": {"manifest": reply["manifest"]}}
        elif "reply_body" in reply:
            document = {"body": reply["reply_body"]}
        elif "json" in reply:
            document = reply["json"]
        if document is not None:
            route = {
                "status": reply.get("status", 200),
                "headers": [["Content-Type", "application/json"]] + reply.get("headers", []),
                "body": json.dumps(document),
            }
        else:
            route = reply
        self.reply(route)

    def answer_archive(self, relative, folder):
        root = os.path.realpath(folder)
        candidate = os.path.realpath(os.path.join(root, urllib.parse.unquote(relative)))
        if not candidate.startswith(root + os.sep) or not os.path.isfile(candidate):
            self.reply({"status": 404, "body": "no such file"})
            return
        size = os.path.getsize(candidate)
        start = 0
        status = 200
        match = RANGE_PATTERN.match(self.headers.get("Range", "").strip())
        if match:
            start = int(match.group(1))
            if start >= size:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
        self.send_header("Content-Length", str(size - start))
        self.end_headers()
        if self.command != "HEAD":
            self.send_file_piecewise(candidate, start, size - start)
        self.wfile.flush()

    def send_file_piecewise(self, path, start, length):
        """Sends length bytes of the file from start, a piece at a time: a file of
        several GiB is never held in memory, and its first bytes leave at once."""
        with open(path, "rb") as source:
            source.seek(start)
            while length > 0:
                piece = source.read(min(length, FILE_PIECE))
                if not piece:
                    # The file shrank under us: the promised length cannot be kept.
                    self.close_connection = True
                    return
                self.wfile.write(piece)
                length -= len(piece)

    do_GET = answer
    do_POST = answer
    do_HEAD = answer


if __name__ == "__main__":
    sys.exit(http_stand_in.main(VersionHandler, __doc__.splitlines()[0]))
