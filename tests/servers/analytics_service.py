#!/usr/bin/env python3
"""Stand-in analytics service for the tests of the reporting library.

Binds 127.0.0.1 on a free port and prints "PORT <n>" on its first output line. It
speaks HTTP/1.1 on plain sockets, so that a reply can be anything a real service or a
broken network might send: well-formed replies, chunked ones, replies without a length,
garbage, early closes and silence. With --cert and --key it speaks TLS only.

Every request is recorded, before it is answered, as one JSON line in the log file:
request line, method, target, path, headers (in arrival order), the body as hex, the
number of the connection it came on (1, 2, ... in accepting order), the server name
the client sent in its TLS handshake ("" when none) and the verdict on its report
signature: "ok" when its query's "key" is the MD5 hex digest of its "rid" (the act), its
"time" and the signing key, "bad" when it is something else, "none" when the request
carries no "key".

Answers come from a JSON script file:

  {
    "routes": {
      "/d.gif": REPLY,              # the path without its query
      "/zhsdkinfo.php": [REPLY, ...] # a list: handed out in turn, the last one repeats
    },
    "query_routes": [["text", REPLY]], # before "routes": the first whose text appears in
                                    #   the request target answers
    "default": REPLY,               # for paths without a route (default: 200 "ok")
    "strategy_key": "...",          # the key texts shared with the library (defaults:
    "device_key_suffix": "...",     #   the library's built-in ones)
    "signing_key": "..."
  }

A REPLY is an object:

  "status": 200, "reason": "OK"     # the status line
  "headers": [["Name", "value"]]    # extra headers, in order
  "body": "text" | "body_hex": "..." | "body_size": n   (n bytes of "x")
  "length": "auto" | "none" | n     # Content-Length: the body's, absent, or this number
  "chunks": ["ab", "cde"]           # send the body chunked in these pieces instead
  "keep_alive": true                # answer "Connection: Keep-Alive" and read the next
                                    #   request on the same connection
  "hang_up": true                   # close after the reply all the same
  "raw": "text" | "raw_hex": "..."  # send exactly these bytes instead of a built reply
  "close_after": n                  # send only the first n bytes of the reply, then close
  "silence": s                      # after what was sent, say nothing for s seconds,
                                    #   then close (without anything sent: no reply at all)
  "delay": s                        # wait s seconds before answering
  "write_size": n                   # send in pieces of n bytes, 20 ms apart
  "strategy_plain": "text"          # the body is the enciphered strategy reply of this text
  "device_config": {"plain": "{...}", "time": 1700000000, "code": 1}
                                    # the body is the device-configuration reply (JSON whose
                                    #   "data" is base64 of the DES-ECB cipher text)

The ciphers are run with the openssl command; Python's standard library has none.
Standard library only; never binds any address but 127.0.0.1.
"""

import base64
import hashlib
import json
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

from http_stand_in import LOOPBACK, Recorder, announce_port, common_arguments

# The library's built-in key texts (settings with these defaults on its side).
DEFAULT_STRATEGY_KEY = "Rk7qZ"
DEFAULT_DEVICE_KEY_SUFFIX = "m4Tq9wXe2"
DEFAULT_SIGNING_KEY = "vR4t8Qm2Lx7Zp"
MAX_HEAD = 64 * 1024


def openssl_encrypt(arguments, data):
    """Runs `openssl enc -e` with arguments over data and returns the cipher text."""
    done = subprocess.run(["openssl", "enc", "-e"] + arguments, input=data,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    return done.stdout


def encipher_strategy(plain, key_text):
    """The strategy reply of plain: 8 digits of its length, then the AES-128-CBC cipher
    text in lower-case hex; the key is the MD5 digest of key_text and is the IV too."""
    data = plain.encode("utf-8")
    key = hashlib.md5(key_text.encode("utf-8")).hexdigest()
    padded = data + b"\0" * ((16 - len(data) % 16) % 16)
    cipher = openssl_encrypt(["-aes-128-cbc", "-nopad", "-K", key, "-iv", key], padded) if padded else b""
    return "%08d" % len(data) + cipher.hex()


def encipher_device_config(config, key_suffix):
    """The device-configuration reply: {"code", "data", "time"} with "data" the base64 of
    the DES-ECB cipher text (PKCS #5 padding) of config["plain"], keyed by the first 8
    characters of the MD5 hex digest of the time and the key suffix."""
    stamp = int(config.get("time", int(time.time())))
    key_text = hashlib.md5(("%d" % stamp + key_suffix).encode("utf-8")).hexdigest()
    key_hex = key_text[:8].encode("ascii").hex()
    cipher = openssl_encrypt(["-des-ecb", "-K", key_hex, "-provider", "legacy", "-provider", "default"],
                             config.get("plain", "").encode("utf-8"))
    return json.dumps({"code": config.get("code", 1), "data": base64.b64encode(cipher).decode("ascii"),
                       "time": stamp})


class Service:
    def __init__(self, script, log_path, tls_context):
        self.script = script
        self.recorder = Recorder(log_path)
        self.tls_context = tls_context
        self.lock = threading.Lock()
        self.connections = 0
        self.turns = {}
        self.strategy_key = script.get("strategy_key", DEFAULT_STRATEGY_KEY)
        self.device_key_suffix = script.get("device_key_suffix", DEFAULT_DEVICE_KEY_SUFFIX)
        self.signing_key = script.get("signing_key", DEFAULT_SIGNING_KEY)
        self.local = threading.local()
        if tls_context is not None:
            tls_context.sni_callback = self.note_server_name

    def note_server_name(self, ssl_socket, server_name, context):  # noqa: ARG002 - ssl's signature
        self.local.server_name = server_name or ""
        return None

    def next_connection(self):
        with self.lock:
            self.connections += 1
            return self.connections

    def reply_for(self, path, target):
        for text, reply in self.script.get("query_routes", []):
            if text in target:
                return reply
        route = self.script.get("routes", {}).get(path)
        if route is None:
            return self.script.get("default", {})
        if isinstance(route, list):
            if not route:
                return {}
            with self.lock:
                turn = self.turns.get(path, 0)
                self.turns[path] = turn + 1
            return route[min(turn, len(route) - 1)]
        return route

    def build(self, reply):
        """The bytes of a reply, and whether the connection stays open after it."""
        if "raw" in reply:
            return reply["raw"].encode("latin-1"), False
        if "raw_hex" in reply:
            return bytes.fromhex(reply["raw_hex"]), False
        if "strategy_plain" in reply:
            body = encipher_strategy(reply["strategy_plain"], self.strategy_key).encode("ascii")
        elif "device_config" in reply:
            body = encipher_device_config(reply["device_config"], self.device_key_suffix).encode("utf-8")
        elif "body_hex" in reply:
            body = bytes.fromhex(reply["body_hex"])
        elif "body_size" in reply:
            body = b"x" * int(reply["body_size"])
        else:
            body = reply.get("body", "ok").encode("utf-8")
        keep = bool(reply.get("keep_alive"))
        head = "HTTP/1.1 %d %s\r\n" % (int(reply.get("status", 200)), reply.get("reason", "OK"))
        for name, value in reply.get("headers", []):
            head += "%s: %s\r\n" % (name, value)
        if keep:
            head += "Connection: Keep-Alive\r\n"
        chunks = reply.get("chunks")
        if chunks is not None:
            head += "Transfer-Encoding: chunked\r\n\r\n"
            payload = b""
            for chunk in chunks:
                data = chunk.encode("utf-8")
                payload += b"%x\r\n" % len(data) + data + b"\r\n"
            payload += b"0\r\n\r\n"
            return head.encode("latin-1") + payload, keep and not reply.get("hang_up")
        length = reply.get("length", "auto")
        if length == "auto":
            head += "Content-Length: %d\r\n" % len(body)
        elif length != "none":
            head += "Content-Length: %s\r\n" % length
        return (head + "\r\n").encode("latin-1") + body, keep and not reply.get("hang_up")

    def send(self, connection, data, write_size):
        if write_size <= 0:
            connection.sendall(data)
            return
        for start in range(0, len(data), write_size):
            connection.sendall(data[start:start + write_size])
            time.sleep(0.02)

    def serve(self, raw):
        number = self.next_connection()
        connection = raw
        reader = None
        self.local.server_name = ""
        try:
            if self.tls_context is not None:
                raw.settimeout(30)
                connection = self.tls_context.wrap_socket(raw, server_side=True)
                connection.settimeout(None)
            reader = connection.makefile("rb")
            while True:
                request = self.read_request(reader)
                if request is None:
                    return
                request["connection"] = number
                request["server_name"] = self.local.server_name
                request["signature"] = self.check_signature(request["target"])
                self.recorder.record(request)
                reply = self.reply_for(request["path"], request["target"])
                delay = float(reply.get("delay", 0))
                if delay > 0:
                    time.sleep(delay)
                data, keep = self.build(reply)
                cut = reply.get("close_after")
                if cut is not None:
                    data = data[:int(cut)]
                    keep = False
                silence = float(reply.get("silence", 0))
                if silence > 0 and "raw" not in reply and "raw_hex" not in reply and cut is None:
                    data = b""
                if data:
                    self.send(connection, data, int(reply.get("write_size", 0)))
                if silence > 0:
                    time.sleep(silence)
                    return
                if not keep:
                    return
        except (OSError, ssl.SSLError, ValueError):
            return
        finally:
            # The socket closes only when its file object is closed too.
            for closable in (reader, connection):
                try:
                    if closable is not None:
                        closable.close()
                except OSError:
                    pass

    def check_signature(self, target):
        """"ok", "bad" or "none" for the report signature of a request target."""
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query, keep_blank_values=True)
        if "key" not in query:
            return "none"
        act = query.get("rid", [""])[0]
        stamp = query.get("time", [""])[0]
        expected = hashlib.md5((act + stamp + self.signing_key).encode("utf-8")).hexdigest()
        return "ok" if query["key"][0] == expected else "bad"

    def read_request(self, reader):
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            line = reader.readline(MAX_HEAD)
            if not line:
                return None
            head += line
            if len(head) > MAX_HEAD:
                return None
        lines = head.decode("latin-1").split("\r\n")
        request_line = lines[0]
        parts = request_line.split(" ")
        method = parts[0] if parts else ""
        target = parts[1] if len(parts) > 1 else ""
        headers = []
        for line in lines[1:]:
            if not line:
                continue
            name, _, value = line.partition(":")
            headers.append([name.strip(), value.strip()])
        length = 0
        for name, value in headers:
            if name.lower() == "content-length" and value.isdigit():
                length = int(value)
        body = reader.read(length) if length > 0 else b""
        return {
            "request_line": request_line,
            "method": method,
            "target": target,
            "path": urllib.parse.urlsplit(target).path,
            "headers": headers,
            "body_hex": body.hex(),
        }


def main():
    args, script = common_arguments(__doc__.splitlines()[0])
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    service = Service(script, args.log, context)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((LOOPBACK, 0))
    listener.listen(128)
    announce_port(listener.getsockname()[1], args.port_file)
    try:
        while True:
            connection, _ = listener.accept()
            threading.Thread(target=service.serve, args=(connection,), daemon=True).start()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
