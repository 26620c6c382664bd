#!/usr/bin/env python3
"""A peer of the transfer interface written from the README's frame layout: big-endian
integers and EBCDIC (code page 037) texts, as a client of the agent's stubs or as a server
the client stubs call.

    xfr_peer.py client PORT CA CERT KEY   one get_chunks_v3 and one set_trace, results printed
    xfr_peer.py client-get PORT CA CERT KEY   the get_chunks_v3 alone
    xfr_peer.py server CA CERT KEY        prints "ready PORT", answers get_chunks and list_trace
    xfr_peer.py agent BROKER_PORT NODE COUNT CA CERT KEY
                                          registers NODE at the broker (renewed every half
                                          second), prints "ready PORT" and answers every
                                          get_chunks_v3 with a chunk count of COUNT, no chunks;
                                          for a path ending in "/cut" a reply frame of 24
                                          chunks cut off after 8 KiB, the connection closed;
                                          a path ending in ".gapped" is a file of this host
                                          served round by round as the agent serves a fetch,
                                          little-endian ASCII, with the alignment gap after
                                          the file record not zero ("served the end of PATH"
                                          printed for each round that reaches its end)
"""
import os
import socket
import ssl
import struct
import sys
import threading
import time
import zlib

MAGIC = b"YRP1"
HELLO, CALL, REPLY, FAULT = 1, 2, 3, 4
XFR_UUID = struct.pack(">IHHB7s", 0xC00947AE, 0, 0, 0x22, bytes([4, 0, 0, 0, 0xC0, 0xA8, 0]))
BIG_EBCDIC = bytes([0x10, 0, 0, 0])  # integers big-endian (0), characters EBCDIC (1)
HEADER = ">4sBBH16sII4sII"  # 44 bytes, network order


def frame(ftype, body=b"", op=0, version=0, call_id=0, drep=BIG_EBCDIC, status=0, option=0):
    return struct.pack(HEADER, MAGIC, ftype, option, op, XFR_UUID, version, call_id, drep, len(body), status) + body


def read_exact(s, n):
    out = b""
    while len(out) < n:
        got = s.recv(n - len(out))
        if not got:
            raise EOFError
        out += got
    return out


def read_frame(s):
    head = read_exact(s, 44)
    magic, ftype, option, op, uuid, version, call_id, drep, length, status = struct.unpack(HEADER, head)
    assert magic == MAGIC
    return ftype, op, version, call_id, drep, status, read_exact(s, length)


class Body:
    """Big-endian integers at their alignment, texts in code page 037."""

    def __init__(self):
        self.b = bytearray()

    def align(self, n):
        while len(self.b) % n:
            self.b.append(0)
        return self

    def u8(self, v):
        self.b.append(v)
        return self

    def u16(self, v):
        self.align(2).b += struct.pack(">H", v & 0xFFFF)
        return self

    def u32(self, v):
        self.align(4).b += struct.pack(">I", v & 0xFFFFFFFF)
        return self

    def text(self, s, width):
        self.b += s.encode("cp037").ljust(width, b"\0")
        return self

    def raw(self, data):
        self.b += data
        return self

    def file_rec(self, node, path, chunks, rest, low, high, reserved):
        return self.text(node, 33).text(path, 4096).u32(chunks).u32(rest).u32(low).u32(high).u8(reserved)

    def counted(self, s):
        self.u32(len(s)).u16(len(s) + 1)
        return self.text(s, len(s) + 1)


def local_text(data):
    return data.split(b"\0", 1)[0].decode("latin-1")


def client(port, ca, cert, key, get_only=False):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_verify_locations(ca)
    ctx.load_cert_chain(cert, key)
    with socket.create_connection(("127.0.0.1", port)) as raw, ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
        s.sendall(frame(HELLO, struct.pack(">HH", 0, 0)))
        ftype, _, _, _, _, status, _ = read_frame(s)
        print("hello", ftype, status)

        b = Body().file_rec("pynode", "/py/path", 3, 4, 5, 6, 0xC1)
        b.u32(0x0A0B0C0D).u8(0xC1).u32(7).u16(-1).u16(1).u16(2).u16(1)
        b.align(4).u32(5).u32(3).raw(bytes([0xC1]) * 4096)
        b.align(4).counted("pyuser").align(4).counted("runner").align(4).counted("pw").u32(0x11)
        s.sendall(frame(CALL, bytes(b.b), op=4, version=3, call_id=1, option=2))
        ftype, op, _, call_id, drep, status, body = read_frame(s)
        # The reply is in the agent's representation: little-endian, ASCII.
        assert drep[0] == 0x01, drep
        path = local_text(body[33:33 + 4096])
        checksum, = struct.unpack_from("<I", body, 4152)
        state = body[4156]
        pos, = struct.unpack_from("<I", body, 4160)
        last, = struct.unpack_from("<h", body, 4164)
        st, = struct.unpack_from("<I", body, 4168)
        max_count, count = struct.unpack_from("<HH", body, 4172)
        index, used = struct.unpack_from("<II", body, 4176)
        print("get", ftype, call_id, path, hex(checksum), hex(state), pos, last, hex(st), max_count, count, index,
              used)
        if get_only:
            return

        b = Body().u32(0x10000).text("pyadmin", 64).text("py.example", 128).text("KBB_RAS1", 32)
        b.text("ERROR (UNIT:xfr ALL)", 1024).text("because", 64).text("msn", 33).text("hub", 33)
        assert len(b.b) == 1382
        s.sendall(frame(CALL, bytes(b.b), op=7, version=3, call_id=2, option=2))
        ftype, _, _, _, _, _, body = read_frame(s)
        st, result = struct.unpack_from("<Ii", body, 0)
        print("set", ftype, len(body), hex(st), result)


def server(ca, cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_verify_locations(ca)
    ctx.load_cert_chain(cert, key)
    ctx.verify_mode = ssl.CERT_REQUIRED
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print("ready", listener.getsockname()[1], flush=True)
    while True:
        raw, _ = listener.accept()
        try:
            with ctx.wrap_socket(raw, server_side=True) as s:
                read_frame(s)
                s.sendall(frame(HELLO))
                while True:
                    ftype, op, version, call_id, drep, status, body = read_frame(s)
                    if op == 0:
                        b = Body().file_rec("srvnode", "/srv/path", 1, 2, 3, 4, 0xC1)
                        b.u32(0x01020304).u8(0xC1).u32(9).u16(0).u32(0xF11E0002).u16(1).u16(1)
                        b.align(4).u32(7).u32(4096).raw(bytes([0xC1]) * 4096)
                    else:
                        b = Body().u32(0).u32(-2).text("current value", 1024)
                    s.sendall(frame(REPLY, bytes(b.b), op=op, version=version, call_id=call_id))
        except (EOFError, ssl.SSLError, OSError):
            pass


LB_UUID = struct.pack(">IHHB7s", 0x6B8F0F12, 0, 0, 0x0D, bytes([0, 0, 0x87, 0x84, 0, 0, 0]))


def lb_text(s):
    data = s.encode("ascii")
    return struct.pack(">H", len(data)) + data


def lb_register(broker_port, ca, cert, key, node, port):
    """One registration at the broker: network order, the entry's texts counted."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_verify_locations(ca)
    ctx.load_cert_chain(cert, key)
    body = bytes(32) + XFR_UUID + struct.pack(">I", 3) + lb_text("tls:#127.0.0.1[%d]" % port) + lb_text(node)
    body += lb_text("") + lb_text("PRODUCT=PY;VERSION=06.30.00")
    hdr = ">4sBBH16sII4sII"
    with socket.create_connection(("127.0.0.1", broker_port)) as raw, \
            ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
        s.sendall(frame(HELLO, struct.pack(">HH", 0, 0)))
        read_frame(s)
        s.sendall(struct.pack(hdr, MAGIC, CALL, 2, 0, LB_UUID, 1, 1, BIG_EBCDIC, len(body), 0) + body)
        ftype, _, _, _, _, status, reply = read_frame(s)
        return ftype == REPLY and status == 0 and struct.unpack(">I", reply[:4])[0] == 0


LITTLE_ASCII = bytes([0x01, 0, 0, 0])


def gapped_round(body, path):
    """The reply body of one get round of the file at path (the request little-endian ASCII):
    the chunks from the request's position, the running CRC-32 continued over all but the
    last, state 2 at the file's end; the gap after the file record holds 0xAA bytes."""
    checksum, = struct.unpack_from("<I", body, 4152)
    state = body[4156]
    pos, = struct.unpack_from("<I", body, 4160)
    max_index, = struct.unpack_from("<h", body, 4166)
    with open(path, "rb") as f:
        size_chunks, size_rest = divmod(os.fstat(f.fileno()).st_size, 4096)
        f.seek(pos * 4096)
        data = f.read((max_index + 1) * 4096)  # the round's chunks only
    record = bytearray(body[:4149])
    if state == 0:
        struct.pack_into("<IIII", record, 4132, size_chunks, size_rest, 0, 0)
    chunks, eof = [], False
    while len(chunks) <= max_index and not eof:
        piece = data[len(chunks) * 4096:(len(chunks) + 1) * 4096]
        chunks.append((pos + len(chunks), piece))
        eof = len(piece) < 4096
    for _, piece in chunks[:-1]:
        checksum = zlib.crc32(piece, checksum)
    pos += len(chunks)
    required = size_chunks + (1 if size_rest else 0)
    state = 2 if eof or pos >= required else 1
    if state == 2:
        print("served the end of", path, flush=True)
    out = bytearray(record) + b"\xAA\xAA\xAA"
    out += struct.pack("<IB3xIhxxIHH", checksum, state, pos, len(chunks) - 1, 0, max_index + 1, len(chunks))
    for index, piece in chunks:
        out += struct.pack("<II", index, len(piece)) + piece.ljust(4096, b"\0")
    return bytes(out)


def agent(broker_port, node, count, ca, cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_verify_locations(ca)
    ctx.load_cert_chain(cert, key)
    ctx.verify_mode = ssl.CERT_REQUIRED
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    port = listener.getsockname()[1]
    if not lb_register(broker_port, ca, cert, key, node, port):
        print("registration refused", flush=True)
        return

    def renew():
        while True:
            time.sleep(0.5)
            try:
                lb_register(broker_port, ca, cert, key, node, port)
            except (OSError, EOFError, ssl.SSLError):
                pass

    threading.Thread(target=renew, daemon=True).start()
    print("ready", port, flush=True)

    def serve(raw):
        try:
            with ctx.wrap_socket(raw, server_side=True) as s:
                read_frame(s)
                s.sendall(frame(HELLO))
                while True:
                    ftype, op, version, call_id, drep, status, body = read_frame(s)
                    path = local_text(body[33:33 + 4096])
                    if path.endswith(".gapped"):
                        s.sendall(frame(REPLY, gapped_round(body, path), op=op, version=version,
                                        call_id=call_id, drep=LITTLE_ASCII))
                        continue
                    if path.endswith("/cut"):
                        b = Body().file_rec(node, "/py/cut", 24, 0, 0, 0, 0).u32(0).u8(1).u32(0).u16(23).u32(0)
                        b.u16(24).u16(24)
                        for i in range(24):
                            b.align(4).u32(i).u32(4096).raw(bytes(4096))
                        whole = frame(REPLY, bytes(b.b), op=op, version=version, call_id=call_id)
                        s.sendall(whole[:44 + 8192])
                        return
                    # A get reply whose chunk count lies beyond any buffer the client has.
                    b = Body().file_rec(node, "/py/path", 0, 0, 0, 0, 0).u32(0).u8(1).u32(0).u16(count - 1).u32(0)
                    b.u16(count).u16(count)
                    s.sendall(frame(REPLY, bytes(b.b), op=op, version=version, call_id=call_id))
        except (EOFError, ssl.SSLError, OSError):
            pass

    while True:
        raw, _ = listener.accept()
        threading.Thread(target=serve, args=(raw,), daemon=True).start()


if __name__ == "__main__":
    if sys.argv[1] in ("client", "client-get"):
        client(int(sys.argv[2]), *sys.argv[3:6], get_only=sys.argv[1] == "client-get")
    elif sys.argv[1] == "agent":
        agent(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), *sys.argv[5:8])
    else:
        server(*sys.argv[2:5])
