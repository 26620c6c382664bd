#!/usr/bin/python3
"""A UDP echo peer for the transport tests: binds free ports on 127.0.0.1 and ::1, prints
them as one line, and sends every datagram back to its sender until stdin closes."""
import select
import socket
import sys

v4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
v4.bind(("127.0.0.1", 0))
v6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
v6.bind(("::1", 0))
print(v4.getsockname()[1], v6.getsockname()[1], flush=True)
while True:
    ready, _, _ = select.select([v4, v6, sys.stdin], [], [])
    for s in ready:
        if s is sys.stdin:
            if not sys.stdin.buffer.read1(4096):
                sys.exit(0)
            continue
        data, sender = s.recvfrom(65535)
        s.sendto(data, sender)
