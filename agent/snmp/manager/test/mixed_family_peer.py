#!/usr/bin/env python3
"""Runs in a network namespace whose loopback also holds fd00::7f00:1.  Starts the probe
(argv[1]) towards an SNMPv2c responder of its own on 127.0.0.1, and answers each request
first from fd00::7f00:1 (to the probe's IPv6 port: right id, right community, value
"forged"), then from 127.0.0.1 (value "genuine").  Prints the probe's output."""
import socket
import subprocess
import sys


def tlv(tag, value):
    assert len(value) < 128
    return bytes([tag, len(value)]) + value


def walk(data):
    """The TLVs of a constructed value: (tag, value) pairs (short and long lengths)."""
    out, i = [], 0
    while i < len(data):
        tag, n = data[i], data[i + 1]
        i += 2
        if n & 0x80:
            k = n & 0x7F
            n = int.from_bytes(data[i:i + k], "big")
            i += k
        out.append((tag, data[i:i + n]))
        i += n
    return out


def response(request, value):
    (_, msg), = walk(request)
    version, community, pdu = walk(msg)
    reqid, _, _, binds = walk(pdu[1])
    (_, bind), = walk(binds[1])
    oid = walk(bind)[0]
    body = tlv(2, reqid[1]) + tlv(2, b"\x00") + tlv(2, b"\x00") + tlv(0x30, tlv(0x30, tlv(6, oid[1]) + tlv(4, value)))
    return tlv(0x30, tlv(2, version[1]) + tlv(4, community[1]) + tlv(0xA2, body))


def main():
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    forger = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    forger.bind(("fd00::7f00:1", 0))
    probe = subprocess.Popen([sys.argv[1], "--host", "127.0.0.1", "--port", str(peer.getsockname()[1]), "--version",
                              "2c", "--community", "mixed", "--count", "2", "--interval", "0.1"] + sys.argv[2:],
                             stdout=subprocess.PIPE, text=True)
    ports = probe.stdout.readline()
    print(ports, end="")
    v6port = int(ports.split()[2])
    peer.settimeout(20)
    for _ in range(2):
        request, origin = peer.recvfrom(4096)
        forger.sendto(response(request, b"forged"), ("::1", v6port))
        peer.sendto(response(request, b"genuine"), origin)
    print(probe.stdout.read(), end="")
    sys.exit(probe.wait())


main()
