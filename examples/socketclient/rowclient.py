#!/usr/bin/env python3
"""A data-provider client for cdpagent (standard library only).

It connects to the agent's socket server, registers its groups and serves them with the rows
of a small file: one row per line, values separated by tabs, blank lines and lines starting
with "#" left out (the file is read again for every answer).

  rowclient.py --rows FILE [--polled G]... [--pushed G]... [--event G]... [--period S]
               [--port-file PATH] [--subnode KEY]

  --polled G   the agent asks for G's rows; the client answers with the file's rows
  --pushed G   the client sends G's rows every period unasked (socketData)
  --event G    the client sends the file's first row as a pureEvent of G every period
  --port-file  where to find the port and secret when the agent did not start the client:
               the file must belong to this user or root and be closed to group and others

The port and secret come from CP_PORT and CP_SECRET when the agent started the client. A take
action answers rc 0 with the output line "ran: COMMAND". "<shutdown/>" ends the client.
"""
import argparse
import os
import re
import select
import socket
import stat
import sys
import time
from xml.sax.saxutils import quoteattr


def read_port_file(path):
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    try:
        st = os.fstat(fd)
        if st.st_uid not in (os.geteuid(), 0):
            raise SystemExit("port file %s belongs to another user: refused" % path)
        if st.st_mode & (stat.S_IRWXG | stat.S_IRWXO):
            raise SystemExit("port file %s is open to group or others: refused" % path)
        text = os.read(fd, 4096).decode("ascii", "replace")
    finally:
        os.close(fd)
    values = dict(line.split("=", 1) for line in text.splitlines() if "=" in line)
    return int(values["CP_PORT"]), values.get("CP_SECRET", "")


def read_rows(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                rows.append(line.split("\t"))
    return rows


def rows_xml(rows):
    return "".join("<in>%s</in>" % "".join("<a v=%s/>" % quoteattr(v) for v in row) for row in rows)


def attr(line, name):
    m = re.search(r'\b%s="([^"]*)"' % name, line)
    if not m:
        return None
    text = m.group(1)
    for ref, ch in (("&lt;", "<"), ("&gt;", ">"), ("&quot;", '"'), ("&apos;", "'"), ("&amp;", "&")):
        text = text.replace(ref, ch)
    return text


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rows", required=True)
    p.add_argument("--polled", action="append", default=[])
    p.add_argument("--pushed", action="append", default=[])
    p.add_argument("--event", action="append", default=[])
    p.add_argument("--period", type=float, default=2.0)
    p.add_argument("--port-file")
    p.add_argument("--subnode")
    a = p.parse_args()

    if os.environ.get("CP_SECRET") and os.environ.get("CP_PORT"):
        port, secret = int(os.environ["CP_PORT"]), os.environ["CP_SECRET"]
    elif a.port_file:
        port, secret = read_port_file(a.port_file)
    else:
        raise SystemExit("no CP_PORT and CP_SECRET, and no --port-file")

    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    groups = a.polled + a.pushed + a.event
    sock.sendall(('<cpciRegister ver="6" threaded="true" secret="%s">%s</cpciRegister>\n'
                  % (secret, "".join('<attrGroup name="%s" ver="1"/>' % g for g in groups))).encode())
    subnode = ' subnode=%s' % quoteattr(a.subnode) if a.subnode else ""
    buffer = b""
    next_push = time.monotonic()
    while True:
        now = time.monotonic()
        if now >= next_push and (a.pushed or a.event):
            rows = read_rows(a.rows)
            out = ""
            for g in a.pushed:
                out += '<socketData%s><attrGroup name="%s"/>%s</socketData>\n' % (subnode, g, rows_xml(rows))
            for g in a.event:
                out += '<pureEvent%s><attrGroup name="%s"/>%s</pureEvent>\n' % (subnode, g, rows_xml(rows[:1]))
            sock.sendall(out.encode())
            next_push = now + a.period
        wait = max(0.05, next_push - now) if (a.pushed or a.event) else 1.0
        ready, _, _ = select.select([sock], [], [], wait)
        if not ready:
            continue
        chunk = sock.recv(65536)
        if not chunk:
            return 0
        buffer += chunk
        while b"\n" in buffer:
            raw, buffer = buffer.split(b"\n", 1)
            line = re.sub(r"^<\?xml[^>]*\?>", "", raw.decode("utf-8", "replace"))
            if line.startswith("<shutdown"):
                return 0
            if line.startswith("<dataRequest"):
                group = attr(line, "name")
                rid = attr(line, "id")
                sn = attr(line, "subnode")
                body = rows_xml(read_rows(a.rows)) if group in groups else ""
                err = "" if group in groups else '<error rc="2"/>'
                sn_attr = " subnode=%s" % quoteattr(sn) if sn else ""
                sock.sendall(('<dataResponse id="%s"%s><attrGroup name=%s/>%s%s</dataResponse>\n'
                              % (rid, sn_attr, quoteattr(group or ""), err, body)).encode())
            elif line.startswith("<taskRequest"):
                rid = attr(line, "id")
                command = attr(line, "command") or ""
                sock.sendall(('<taskResponse id="%s" rc="0"><output value=%s/></taskResponse>\n'
                              % (rid, quoteattr("ran: " + command))).encode())


if __name__ == "__main__":
    sys.exit(main())
