#!/usr/bin/env python3
"""Scripted HTTP/HTTPS stand-in server for the tests.

Binds 127.0.0.1 on a free port and prints "PORT <n>" on its first output line.
Every request is recorded, before it is answered, as one JSON line in the log
file: request line, method, target, path, headers (in arrival order) and the
body as hex. Answers come from a JSON script file:

  {
    "routes": {
      "/path": {
        "status": 200,               # default 200
        "headers": [["Name", "v"]],  # extra reply headers, in order
        "body": "text",              # reply body (UTF-8)
        "body_size": 1000,           # or: that many bytes of "x"
        "gzip": false,               # send the body gzip-encoded
        "delay": 0.0,                # seconds to wait before answering
        "stall": 0.0,                # send the head and part of the body, then go quiet this long
        "close_early": false,        # promise more body than is sent, then close
        "drop": false                # close the connection without any answer
      }
    },
    "default": { ... },              # answer for paths without a route
    "drop_reused": false             # a request that comes on a connection kept alive
                                     # from an earlier one is recorded, then the
                                     # connection is closed without an answer
  }

Each recorded request also carries "on_connection": 1 for the first request of
its connection, 2 for the next one on the same kept-alive connection, and so on.
Routes match the path without its query. Without a script every request gets
200 and the body "ok". With --cert and --key the server speaks TLS only.
Standard library only; never binds any address but 127.0.0.1.
"""

import argparse
import gzip
import http.server
import json
import socket
import ssl
import sys
import threading
import time
import urllib.parse

LOOPBACK = "127.0.0.1"


class Recorder:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def record(self, entry):
        if not self.path:
            return
        # Arrival time (seconds since the epoch): benchmarks time a client's start-up by it.
        line = json.dumps(dict(entry, time=time.time()), ensure_ascii=True)
        with self.lock:
            with open(self.path, "a", encoding="ascii") as log:
                log.write(line + "\n")
                log.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "StandIn/1"

    def log_message(self, format, *args):  # noqa: A002 - quiet by design
        pass

    def setup(self):
        super().setup()
        self.on_connection = 0

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = bytearray()
            while True:
                size_line = self.rfile.readline()
                size = int(size_line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(body)
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def record_request(self):
        """Reads the body and records the request; gives the body and the path."""
        body = self.read_body()
        self.on_connection += 1
        target = self.path
        path = urllib.parse.urlsplit(target).path
        self.server.recorder.record({
            "request_line": self.requestline,
            "method": self.command,
            "target": target,
            "path": path,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body_hex": body.hex(),
            "on_connection": self.on_connection,
        })
        return body, path

    def drops_reused(self):
        """True when the script drops requests on kept-alive connections and this is one:
        the connection is then to be closed without an answer, as a service does whose
        front drops a connection it kept alive after it passed the request on."""
        if self.server.script.get("drop_reused") and self.on_connection > 1:
            self.close_connection = True
            return True
        return False

    def answer(self):
        _, path = self.record_request()
        if self.drops_reused():
            return
        script = self.server.script
        route = script.get("routes", {}).get(path, script.get("default", {}))
        self.reply(route)

    def reply(self, route):
        if route.get("drop"):
            self.close_connection = True
            return
        delay = float(route.get("delay", 0))
        if delay > 0:
            time.sleep(delay)
        if "body_size" in route:
            payload = b"x" * int(route["body_size"])
        else:
            payload = route.get("body", "ok").encode("utf-8")
        extra = [tuple(header) for header in route.get("headers", [])]
        if route.get("gzip"):
            payload = gzip.compress(payload)
            extra.append(("Content-Encoding", "gzip"))
        stall = float(route.get("stall", 0))
        close_early = bool(route.get("close_early"))
        promised = len(payload)
        if stall > 0 or close_early:
            promised = max(len(payload), 16) * 2

        self.send_response(int(route.get("status", 200)))
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(promised))
        self.end_headers()
        if stall > 0 or close_early:
            self.wfile.write(payload[: max(1, len(payload) // 2)])
            self.wfile.flush()
            if stall > 0:
                time.sleep(stall)
            self.close_connection = True
            return
        if self.command != "HEAD":
            self.wfile.write(payload)
        self.wfile.flush()

    do_GET = answer
    do_POST = answer
    do_PUT = answer
    do_DELETE = answer
    do_PATCH = answer
    do_HEAD = answer
    do_OPTIONS = answer


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # The updater opens up to 48 transfers at once; the default backlog of 5 drops connections.
    request_queue_size = 128
    allow_reuse_address = True
    address_family = socket.AF_INET


def common_arguments(description):
    """The command line every stand-in takes, parsed, and the JSON script it names."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--script", help="JSON file of routes")
    parser.add_argument("--log", help="file that receives one JSON line per request")
    parser.add_argument("--cert", help="PEM certificate chain for TLS")
    parser.add_argument("--key", help="PEM private key for TLS")
    parser.add_argument("--port-file", help="also write the port number to this file")
    args = parser.parse_args()

    script = {}
    if args.script:
        with open(args.script, encoding="utf-8") as source:
            script = json.load(source)
    return args, script


def announce_port(port, port_file):
    """Tells the starter the port: on the first output line, and in the port file."""
    if port_file:
        with open(port_file, "w", encoding="ascii") as out:
            out.write("%d\n" % port)
    print("PORT %d" % port, flush=True)


def main(handler=None, description=None):
    """Runs a stand-in with the given handler class (this module's Handler by
    default) until it is killed. The server's base_url tells handlers their own
    address."""
    args, script = common_arguments(description or __doc__.splitlines()[0])

    server = Server((LOOPBACK, 0), handler or Handler)
    server.script = script
    server.recorder = Recorder(args.log)
    port = server.server_address[1]
    scheme = "http"
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    server.base_url = "%s://%s:%d" % (scheme, LOOPBACK, port)

    announce_port(port, args.port_file)
    try:
        server.serve_forever(poll_interval=0.05)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
