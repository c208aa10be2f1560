#!/usr/bin/env python3
"""Stand-in account service for the tests: SRP-6a logins of users and game servers.

Binds 127.0.0.1 on a free port, prints "PORT <n>", records every request as the
HTTP stand-in does (http_stand_in.py) and answers the two login steps:

  POST /<client type><service>/authenticate/email/<user>          A=...
  POST /<client type><service>/authenticate/gameserverid/<id>     slave=1&A=...
      -> {"body": {"srp": {"salt": s, "salt2": db salt, "B": B}}}
  POST /<client type><service>/session/email/<user>                proof=M
  POST /<client type><service>/gameServerSession/serverid/<id>     slave=1&proof=M
      -> {"body": {"srp": {"serverProof": HAMK}, "account_id": id}}
      or 401 {"error": ["User authentication failed"]}

The server side of each exchange is either srp_reference.py (Python's reading
of the formulas) or, when the script names "srp_helper", a program that wraps
the framework's own SRP server and speaks a line protocol on its standard
input and output:

  begin <TAB> session <TAB> user <TAB> password <TAB> A  ->  ok <TAB> s <TAB> B <TAB> db salt
  finish <TAB> session <TAB> M                           ->  ok <TAB> HAMK <TAB> key | fail <TAB> text

The JSON script (--script):

  {"accounts": {"<user or server id>": {"password": "...", "account_id": "...",
                                        "step1": {...}, "step2": {...}}},
   "drop_reused": false,                  # as in http_stand_in.py
   "srp_helper": "/path/to/program",      # optional
   "keys_file": "/path"}                  # each agreed session key is appended
                                          # here as "<user> <key>"

"step1"/"step2" replace that step's answer with an http_stand_in route
("status", "body", "delay", ...). Standard library only.
"""

import json
import secrets
import subprocess
import sys
import threading
import urllib.parse

import http_stand_in
import srp_reference


class Helper:
    """The line protocol to the SRP server program, one exchange at a time."""

    def __init__(self, path):
        self.process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lock = threading.Lock()

    def call(self, *fields):
        with self.lock:
            self.process.stdin.write("\t".join(fields) + "\n")
            self.process.stdin.flush()
            return self.process.stdout.readline().rstrip("\n").split("\t")


class Exchanges:
    """The server side of the logins under way, by user name."""

    def __init__(self, helper_path):
        self.helper = Helper(helper_path) if helper_path else None
        self.lock = threading.Lock()
        self.servers = {}

    def begin(self, user, password, A):
        if self.helper:
            answer = self.helper.call("begin", user, user, password, A)
            if answer[0] != "ok":
                return None
            return answer[1], answer[2], answer[3]
        salt = secrets.token_bytes(256)
        db_salt = secrets.token_hex(16)
        server = srp_reference.Server(user, password, A, salt, db_salt, secrets.randbits(2048))
        with self.lock:
            self.servers[user] = server
        return salt.hex(), srp_reference.to_hex(server.B.to_bytes(256, "big"), 512), db_salt

    def finish(self, user, M):
        """(HAMK, key) or None."""
        if self.helper:
            answer = self.helper.call("finish", user, M)
            return (answer[1], answer[2]) if answer[0] == "ok" else None
        with self.lock:
            server = self.servers.pop(user, None)
        return server.finish(M) if server else None


EXCHANGES_LOCK = threading.Lock()


def shared_exchanges(server):
    """The server's exchanges, made on first use (the script is known only by then)."""
    with EXCHANGES_LOCK:
        if getattr(server, "exchanges", None) is None:
            server.exchanges = Exchanges(server.script.get("srp_helper"))
        return server.exchanges


class AccountHandler(http_stand_in.Handler):
    def answer(self):
        body, path = self.record_request()
        if self.drops_reused():
            return
        form = dict(urllib.parse.parse_qsl(body.decode("latin-1"), keep_blank_values=True))
        self.reply(self.login_step(path, form))

    # The base class bound its own answer to the verbs.
    do_GET = answer
    do_POST = answer

    def login_step(self, path, form):
        for marker, step in (("/authenticate/email/", 1), ("/authenticate/gameserverid/", 1),
                             ("/session/email/", 2), ("/gameServerSession/serverid/", 2)):
            if marker in path:
                name = urllib.parse.unquote_plus(path.split(marker, 1)[1])
                break
        else:
            return {"status": 404, "body": json.dumps({"error": ["Unknown resource"]})}
        script = self.server.script
        account = script.get("accounts", {}).get(name)
        if account is None:
            return {"status": 404, "body": json.dumps({"error": ["Unknown account"]})}
        override = account.get("step%d" % step)
        if override:
            return override
        exchanges = shared_exchanges(self.server)
        if step == 1:
            begun = exchanges.begin(name, account["password"], form.get("A", ""))
            if begun is None:
                return {"status": 500, "body": json.dumps({"error": ["SRP start failed"]})}
            salt, B, db_salt = begun
            return {"body": json.dumps({"body": {"srp": {"salt": salt, "salt2": db_salt, "B": B}}})}
        finished = exchanges.finish(name, form.get("proof", ""))
        if finished is None:
            return {"status": 401, "body": json.dumps({"error": ["User authentication failed"]})}
        hamk, key = finished
        if script.get("keys_file"):
            with open(script["keys_file"], "a", encoding="ascii") as keys:
                keys.write("%s %s\n" % (name, key))
        reply = {"srp": {"serverProof": hamk}}
        if "account_id" in account:
            reply["account_id"] = account["account_id"]
        return {"body": json.dumps({"body": reply})}


def main():
    return http_stand_in.main(AccountHandler, __doc__.splitlines()[0])


if __name__ == "__main__":
    sys.exit(main())
