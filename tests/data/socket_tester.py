#!/usr/bin/env python3
"""A test client of the socket server: it registers the tester's groups from the port file,
writes every line the agent sends it to LOG, and answers Tester_Rows as the file MODE says
(rows, rc=N, or silent). At start it pushes socketData for the pure-event group Tester_Events
(every half second) and once a socketData with a parse error for Tester_Push. A take
action answers rc 0 with the output line "tester: COMMAND".

  socket_tester.py PORT_FILE MODE LOG [SEND]

The lines of the file SEND, when given, go to the agent once after registration.
"""
import os
import re
import select
import socket
import sys
import time
from xml.sax.saxutils import quoteattr, unescape

ROWS = '<in><a v="alpha"/><a v="1"/></in><in><a v="beta"/><a v="2"/></in>'


def main():
    port_file, mode_file, log_file = sys.argv[1:4]
    values = dict(l.split("=", 1) for l in open(port_file).read().splitlines() if "=" in l)
    sock = socket.create_connection(("127.0.0.1", int(values["CP_PORT"])), timeout=10)
    groups = ["Tester_Rows", "Tester_Push", "Tester_Events", "Tester_Req"]
    sock.sendall(('<cpciRegister ver="6" threaded="true" secret="%s">%s</cpciRegister>\n'
                  % (values["CP_SECRET"], "".join('<attrGroup name="%s" ver="1"/>' % g for g in groups))).encode())
    # Rows, then an element left open: a parse error after the group name.
    sock.sendall(b'<socketData><attrGroup name="Tester_Push"/><in><a v="p"/><a v="1"/></in><in><a v="q"></socketData>\n')
    if len(sys.argv) > 4:
        sock.sendall(open(sys.argv[4], "rb").read())
    log = open(log_file, "a", buffering=1)
    buffer = b""
    next_push = 0.0
    while True:
        now = time.monotonic()
        if now >= next_push:
            sock.sendall(b'<socketData><attrGroup name="Tester_Events"/><in><a v="pushed"/><a v="9"/></in></socketData>\n')
            next_push = now + 0.5
        ready, _, _ = select.select([sock], [], [], 0.1)
        if not ready:
            continue
        chunk = sock.recv(65536)
        if not chunk:
            return 0
        buffer += chunk
        while b"\n" in buffer:
            raw, buffer = buffer.split(b"\n", 1)
            line = re.sub(r"^<\?xml[^>]*\?>", "", raw.decode("utf-8", "replace"))
            log.write(line + "\n")
            if line.startswith("<shutdown"):
                return 0
            if line.startswith("<taskRequest"):
                rid = re.search(r'\bid="([^"]*)"', line).group(1)
                command = unescape(re.search(r'\bcommand="([^"]*)"', line).group(1), {"&quot;": '"', "&apos;": "'"})
                sock.sendall(('<taskResponse id="%s" rc="0"><output value=%s/></taskResponse>\n'
                              % (rid, quoteattr("tester: " + command))).encode())
                continue
            if not line.startswith("<dataRequest"):
                continue
            rid = re.search(r'\bid="([^"]*)"', line).group(1)
            group = re.search(r'<attrGroup name="([^"]*)"', line).group(1)
            mode = open(mode_file).read().strip() if group == "Tester_Rows" else "rows"
            if mode == "silent":
                continue
            body = ROWS if mode == "rows" else '<error rc="%s"/>' % mode[3:]
            sock.sendall(('<dataResponse id="%s"><attrGroup name="%s"/>%s</dataResponse>\n' % (rid, group, body)).encode())


if __name__ == "__main__":
    sys.exit(main())
