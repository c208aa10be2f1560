#!/usr/bin/env python3
"""A name server that takes every question and answers none, as one behind a firewall
that drops them: it binds port 53 (UDP) on the first free loopback address from
127.0.0.153 to 127.0.0.199 (binding port 53 needs root) and writes that address as a
line into the file named by its argument.

  silent_name_server.py ADDRESS_FILE

Python 3 standard library only.
"""

import socket
import sys

server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for last in range(153, 200):
    try:
        server.bind(("127.0.0.%d" % last, 53))
        break
    except OSError:
        continue
else:
    sys.exit("no loopback address from 127.0.0.153 to 127.0.0.199 had port 53 free")
with open(sys.argv[1], "w") as out:
    out.write("127.0.0.%d\n" % last)
while True:
    server.recvfrom(4096)
