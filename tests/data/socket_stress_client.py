#!/usr/bin/env python3
"""A busy client of the socket server for the stress test: until SECONDS have passed it pushes
rows and events for every subnode named, asks for the rows of the subnodes' groups (reverse
data requests), sends a configuration update now and then, answers take actions, and drops
its connection and registers again every second.

  socket_stress_client.py PORT_FILE SECONDS SUBNODE...
"""
import socket
import sys
import time
from xml.sax.saxutils import quoteattr


def session(values, subnodes, until):
    s = socket.create_connection(("127.0.0.1", int(values["CP_PORT"])), timeout=10)
    s.sendall(('<cpciRegister ver="6" threaded="true" secret="%s"><attrGroup name="DB_Pushed" ver="1"/>'
               '<attrGroup name="DB_Events" ver="1"/></cpciRegister>\n' % values["CP_SECRET"]).encode())
    s.setblocking(False)
    end = min(until, time.monotonic() + 1.0)
    n = 0
    buffer = b""
    while time.monotonic() < end:
        n += 1
        out = ""
        for sub in subnodes:
            sn = quoteattr(sub)
            out += '<socketData subnode=%s><attrGroup name="DB_Pushed"/><in><a v="%s"/><a v="%d"/></in></socketData>\n' % (sn, sub, n)
            out += '<pureEvent subnode=%s><attrGroup name="DB_Events"/><in><a v="%s"/><a v="%d"/></in></pureEvent>\n' % (sn, sub, n)
            out += '<dataRequest id="%d" subnode=%s><attrGroup name="DB_Pushed"/></dataRequest>\n' % (n, sn)
        if n % 20 == 0:
            out += '<configUpdate><environment key="CPS_STRESS" value="%d"/></configUpdate>\n' % n
        try:
            s.sendall(out.encode())
        except BlockingIOError:
            pass
        try:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            buffer += chunk
        except BlockingIOError:
            pass
        while b"\n" in buffer:
            line, buffer = buffer.split(b"\n", 1)
            text = line.decode("utf-8", "replace")
            if "<taskRequest" in text:
                rid = text.split(' id="', 1)[1].split('"', 1)[0]
                s.setblocking(True)
                s.sendall(('<taskResponse id="%s" rc="0"><output value="done"/></taskResponse>\n' % rid).encode())
                s.setblocking(False)
            if text.startswith("<shutdown"):
                return False
        time.sleep(0.01)
    s.close()
    return True


def main():
    port_file, seconds = sys.argv[1], float(sys.argv[2])
    values = dict(l.split("=", 1) for l in open(port_file).read().splitlines() if "=" in l)
    until = time.monotonic() + seconds
    while time.monotonic() < until and session(values, sys.argv[3:], until):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
