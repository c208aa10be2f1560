#!/usr/bin/env python3
"""SMTP stand-in mail sink for the tests.

Binds 127.0.0.1 on a free port and prints "PORT <n>" on its first output line.
Speaks enough SMTP for one client to hand over mail (EHLO/HELO, STARTTLS, MAIL,
RCPT, DATA, RSET, NOOP, VRFY, QUIT) and records, as one JSON line per event in
the log file:

  {"event": "mail", "tls": bool, "helo": "...", "mail_from": "<...>",
   "rcpt_to": ["<...>", ...], "data_hex": "..."}   # one accepted mail
  {"event": "command", "tls": bool, "line": "..."}  # every command line, in order

data_hex holds the DATA bytes exactly as they arrived, up to (not including) the
terminating "." line, so tests can check line ends and dot-stuffing. With --cert
and --key the sink offers STARTTLS (it never speaks TLS from the start). A JSON
script (--script) may hold:

  {"starttls": true,            # offer STARTTLS when a certificate is given (default)
   "reject_rcpt": ["<a@b>"],    # answer these RCPT TO addresses with 550
   "auth": false,               # offer AUTH PLAIN and take any credentials
   "silent": false}             # accept connections and never answer

Standard library only; never binds any address but 127.0.0.1.
"""

import argparse
import json
import socket
import socketserver
import ssl
import sys
import time

from http_stand_in import LOOPBACK, Recorder


class Session(socketserver.StreamRequestHandler):
    def setup(self):
        super().setup()
        self.tls = False
        self.helo = ""
        self.reset()

    def reset(self):
        self.mail_from = None
        self.rcpt_to = []

    def reply(self, text):
        self.wfile.write((text + "\r\n").encode("ascii"))
        self.wfile.flush()

    def offers_tls(self):
        return self.server.context is not None and self.server.script.get("starttls", True) and not self.tls

    def handle(self):
        if self.server.script.get("silent"):
            time.sleep(60)
            return
        self.reply("220 localhost stand-in sink")
        while True:
            line = self.rfile.readline()
            if not line:
                return
            text = line.decode("latin-1").rstrip("\r\n")
            self.server.recorder.record({"event": "command", "tls": self.tls, "line": text})
            verb, _, argument = text.partition(" ")
            verb = verb.upper()
            if verb == "EHLO":
                self.helo = argument
                extensions = ["250-localhost", "250-8BITMIME"]
                if self.offers_tls():
                    extensions.append("250-STARTTLS")
                if self.server.script.get("auth"):
                    extensions.append("250-AUTH PLAIN")
                extensions.append("250 SIZE 10485760")
                for extension in extensions:
                    self.reply(extension)
            elif verb == "HELO":
                self.helo = argument
                self.reply("250 localhost")
            elif verb == "STARTTLS":
                if not self.offers_tls():
                    self.reply("502 not offered")
                    continue
                self.reply("220 ready to start TLS")
                try:
                    self.connection = self.server.context.wrap_socket(self.connection, server_side=True)
                except (ssl.SSLError, OSError):
                    return
                self.rfile = self.connection.makefile("rb")
                self.wfile = self.connection.makefile("wb")
                self.tls = True
                self.helo = ""
                self.reset()
            elif verb == "MAIL":
                self.reset()
                # The address alone; parameters such as SIZE= follow it after a blank.
                self.mail_from = argument.partition(":")[2].strip().partition(" ")[0]
                self.reply("250 sender ok")
            elif verb == "RCPT":
                address = argument.partition(":")[2].strip().partition(" ")[0]
                if address in self.server.script.get("reject_rcpt", []):
                    self.reply("550 no such user")
                    continue
                self.rcpt_to.append(address)
                self.reply("250 recipient ok")
            elif verb == "DATA":
                if self.mail_from is None or not self.rcpt_to:
                    self.reply("503 need MAIL and RCPT first")
                    continue
                self.reply("354 end data with <CR><LF>.<CR><LF>")
                data = bytearray()
                while True:
                    chunk = self.rfile.readline()
                    if not chunk:
                        return
                    if chunk in (b".\r\n", b".\n"):
                        break
                    data += chunk
                self.server.recorder.record({
                    "event": "mail",
                    "tls": self.tls,
                    "helo": self.helo,
                    "mail_from": self.mail_from,
                    "rcpt_to": self.rcpt_to,
                    "data_hex": bytes(data).hex(),
                })
                self.reset()
                self.reply("250 queued")
            elif verb == "AUTH" and self.server.script.get("auth"):
                if argument.upper() == "PLAIN":
                    self.reply("334 ")
                    self.rfile.readline()
                self.reply("235 authenticated")
            elif verb == "VRFY":
                self.reply("252 cannot verify")
            elif verb == "RSET":
                self.reset()
                self.reply("250 ok")
            elif verb == "NOOP":
                self.reply("250 ok")
            elif verb == "QUIT":
                self.reply("221 bye")
                return
            else:
                self.reply("500 unknown command")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    address_family = socket.AF_INET


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--script", help="JSON file of options")
    parser.add_argument("--log", help="file that receives one JSON line per event")
    parser.add_argument("--cert", help="PEM certificate chain offered through STARTTLS")
    parser.add_argument("--key", help="PEM private key")
    args = parser.parse_args()

    script = {}
    if args.script:
        with open(args.script, encoding="utf-8") as source:
            script = json.load(source)

    server = Server((LOOPBACK, 0), Session)
    server.script = script
    server.recorder = Recorder(args.log)
    server.context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.context = context
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.05)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
