#!/usr/bin/env python3
"""Peers of the socket server for the tests of hostile and broken clients.

  socket_peers.py flood PORT_FILE COUNT
      opens COUNT connections that never send anything, prints "ready", then every half
      second "established N closed K lost L" when those numbers change (K: connections the
      agent has closed; L: connections this side counts as established that the kernel
      never handed to the agent, see held_ports); runs until killed.
  socket_peers.py register PORT_FILE
      registers with the secret and prints the agent's connection reply.
  socket_peers.py push PORT_FILE GROUP ROWS
      registers GROUP, pushes ROWS rows into it in one socketData, prints "pushed" and
      stays registered until killed.
  socket_peers.py stall PORT_FILE GROUP
      registers with a receive buffer of 4096 bytes, asks for GROUP's rows, prints
      "receiving" once the answer has begun to arrive and never reads it.
  socket_peers.py hog PORT_FILE REGISTER ASK ROWS REQUESTS [reregister]
      with a receive buffer of 4096 bytes registers the groups REGISTER names (comma-
      separated, "-" for none), pushes ROWS rows of 32-character names into ASK when ROWS is
      above 0, sends REQUESTS dataRequests for ASK, and never reads: once the answers have
      begun to arrive (and, with "reregister", after one more cpciRegister) it prints
      "stalled", then "closed" if the agent closes the connection; runs until killed.
  socket_peers.py reqstall PORT_FILE GROUP PUSHED ROWS REQUESTS
      with a receive buffer of 4096 bytes registers GROUP and PUSHED, pushes ROWS rows into
      PUSHED and prints "ready"; at the first dataRequest for GROUP it sends REQUESTS
      dataRequests for PUSHED, waits until their answers have begun to arrive, answers the
      request for GROUP with one row, prints "stalled" and never reads again; runs until
      killed.
  socket_peers.py split PORT_FILE GROUP
      registers GROUP with the registration sent in three pieces (up to the secret's
      value, the secret, the rest), then a configUpdate whose password property's value is
      split the same way; prints the connection reply; stays until killed.
"""
import fcntl
import resource
import select
import socket
import struct
import sys
import termios
import time


def settings(port_file):
    return dict(l.split("=", 1) for l in open(port_file).read().splitlines() if "=" in l)


def connect(values, rcvbuf=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", int(values["CP_PORT"])))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def register(values, sock, groups=()):
    sock.sendall(('<cpciRegister ver="6" threaded="true" secret="%s">%s</cpciRegister>\n'
                  % (values["CP_SECRET"], "".join('<attrGroup name="%s" ver="1"/>' % g for g in groups))).encode())


def reply(sock):
    buffer = b""
    while b"\n" not in buffer:
        chunk = sock.recv(4096)
        if not chunk:
            return ""
        buffer += chunk
    return buffer.split(b"\n", 1)[0].decode()


def has_ended(sock):
    """True when the peer closed or reset the connection (a non-blocking look)."""
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def held_ports(port):
    """The peer ports of every connection the kernel holds for the listener on PORT (in
    its accept queue, in the agent's hands, or closing), read from /proc/net/tcp{,6}.

    A connection whose final ACK arrived while the accept queue was full (the agent starved
    of processor time) is one the kernel may drop: a SYN cookie's ACK that finds the queue
    full, or a half-open one whose SYN-ACK retries run out. This side counts it as
    established and never hears otherwise; the agent never has it to close."""
    ports = set()
    # A listener on an IPv6 socket holds IPv4 connections as mapped addresses in tcp6.
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            table = open(name)
        except OSError:
            continue
        with table:
            next(table)
            for line in table:
                fields = line.split()
                local, remote = fields[1], fields[2]
                if int(local.split(":")[1], 16) == port:
                    ports.add(int(remote.split(":")[1], 16))
    return ports


def flood(values, count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))
    port = int(values["CP_PORT"])
    socks = []
    # In rounds of 64, each given up to a second to connect, so that the listen queue
    # (128) never overflows into connections half-open on the agent's side.
    while len(socks) < count:
        batch = []
        for _ in range(min(64, count - len(socks))):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            sock.connect_ex(("127.0.0.1", port))
            batch.append(sock)
        waiting = select.poll()
        for sock in batch:
            waiting.register(sock, select.POLLOUT)
        left = len(batch)
        end = time.monotonic() + 1
        while left > 0 and time.monotonic() < end:
            for fd, _ in waiting.poll(100):
                waiting.unregister(fd)
                left -= 1
        socks += batch
    print("ready", flush=True)
    poller = select.poll()
    byfd = {}
    for sock in socks:
        poller.register(sock, select.POLLIN | select.POLLOUT)
        byfd[sock.fileno()] = sock
    established = closed = lost = 0
    connected = set()
    shown = None
    ready = time.monotonic()
    while True:
        for fd, events in poller.poll(0):
            sock = byfd.get(fd)
            if sock is None:
                continue
            if fd not in connected:
                if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    poller.unregister(fd)
                    byfd[fd] = None
                    continue
                connected.add(fd)
                established += 1
                poller.modify(fd, select.POLLIN)
                if not events & select.POLLIN:
                    continue
            if has_ended(sock):
                poller.unregister(fd)
                byfd[fd] = None
                closed += 1
        # Connections still open a while after the flood: the ones the kernel no longer
        # holds on the agent's side were lost before the agent could see them.
        if established > closed + lost and time.monotonic() - ready > 3:
            held = held_ports(port)
            for fd in connected:
                sock = byfd.get(fd)
                if sock is None or sock.getsockname()[1] in held:
                    continue
                poller.unregister(fd)
                byfd[fd] = None
                # Closed by the agent since the poll above (its FIN or reset came first).
                if has_ended(sock):
                    closed += 1
                else:
                    lost += 1
        if (established, closed, lost) != shown:
            shown = (established, closed, lost)
            print("established %d closed %d lost %d" % shown, flush=True)
        time.sleep(0.5)


def main():
    mode, port_file = sys.argv[1:3]
    values = settings(port_file)
    if mode == "flood":
        flood(values, int(sys.argv[3]))
    elif mode == "register":
        sock = connect(values)
        register(values, sock)
        print(reply(sock), flush=True)
    elif mode == "push":
        group, rows = sys.argv[3], int(sys.argv[4])
        sock = connect(values)
        register(values, sock, [group])
        reply(sock)
        body = "".join('<in><a v="row%06d"/><a v="%d"/></in>' % (i, i) for i in range(rows))
        sock.sendall(('<socketData><attrGroup name="%s"/>%s</socketData>\n' % (group, body)).encode())
        print("pushed", flush=True)
        while sock.recv(65536):
            pass
    elif mode == "stall":
        group = sys.argv[3]
        sock = connect(values, rcvbuf=4096)
        register(values, sock)
        reply(sock)
        sock.sendall(('<dataRequest id="7"><attrGroup name="%s"/></dataRequest>\n' % group).encode())
        while True:
            waiting = struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]
            if waiting > 0:
                break
            time.sleep(0.02)
        print("receiving", flush=True)
        # Never read: the agent's write to this connection runs into its deadline.
        time.sleep(3600)
    elif mode == "hog":
        registered, ask, rows, requests = sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
        groups = [] if registered == "-" else registered.split(",")
        sock = connect(values, rcvbuf=4096)
        register(values, sock, groups)
        reply(sock)
        if rows > 0:
            body = "".join('<in><a v="%032d"/><a v="%d"/></in>' % (i, i) for i in range(rows))
            sock.sendall(('<socketData><attrGroup name="%s"/>%s</socketData>\n' % (ask, body)).encode())
        request = '<dataRequest id="7"><attrGroup name="%s"/></dataRequest>\n' % ask
        try:
            sock.sendall((request * requests).encode())
            while struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0] == 0:
                # A connection the agent reset before any answer arrived holds nothing to read.
                try:
                    if sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                        raise ConnectionResetError("closed by the agent")
                except BlockingIOError:
                    pass
                time.sleep(0.02)
            # The agent's writes toward this connection fill what the kernel holds for it.
            time.sleep(0.5)
            if len(sys.argv) > 7 and sys.argv[7] == "reregister":
                register(values, sock, groups)
                time.sleep(0.2)
        except OSError:
            # The agent closed the connection while the requests were still going out: what
            # waited toward it passed the bound before the answers reached this end.
            print("stalled", flush=True)
            print("closed", flush=True)
            time.sleep(3600)
        print("stalled", flush=True)
        poller = select.poll()
        poller.register(sock, select.POLLRDHUP)
        while not poller.poll(1000):
            pass
        print("closed", flush=True)
        time.sleep(3600)
    elif mode == "reqstall":
        group, pushed, rows, requests = sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
        sock = connect(values, rcvbuf=4096)
        register(values, sock, [group, pushed])
        reply(sock)
        body = "".join('<in><a v="%032d"/><a v="%d"/></in>' % (i, i) for i in range(rows))
        sock.sendall(('<socketData><attrGroup name="%s"/>%s</socketData>\n' % (pushed, body)).encode())
        print("ready", flush=True)
        sock.settimeout(None)
        buffer, asked = b"", None
        while asked is None:
            chunk = sock.recv(65536)
            if not chunk:
                return 1
            buffer += chunk
            for line in buffer.split(b"\n")[:-1]:
                if line.startswith(b"<dataRequest") and ('name="%s"' % group).encode() in line:
                    asked = line.split(b'id="', 1)[1].split(b'"', 1)[0].decode()
            buffer = buffer.split(b"\n")[-1]
        request = '<dataRequest id="7"><attrGroup name="%s"/></dataRequest>\n' % pushed
        sock.sendall((request * requests).encode())
        while struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0] == 0:
            time.sleep(0.02)
        # The agent's writes toward this connection fill what the kernel holds for it.
        time.sleep(0.5)
        sock.sendall(('<dataResponse id="%s"><attrGroup name="%s"/><in><a v="alpha"/><a v="1"/></in></dataResponse>\n'
                      % (asked, group)).encode())
        print("stalled", flush=True)
        time.sleep(3600)
    elif mode == "split":
        group = sys.argv[3]
        sock = connect(values)
        secret = values["CP_SECRET"]
        pieces = ['<cpciRegister ver="6" threaded="true" secret="', secret,
                  '"><attrGroup name="%s" ver="1"/></cpciRegister>\n' % group]
        for piece in pieces:
            sock.sendall(piece.encode())
            time.sleep(0.3)
        print(reply(sock), flush=True)
        password = "Pa55-" + secret[::-1]
        pieces = ['<configUpdate><property name="SPLIT_PASSWORD" password="true" value="', password[:9],
                  password[9:], '"/></configUpdate>\n']
        for piece in pieces:
            sock.sendall(piece.encode())
            time.sleep(0.3)
        print("sent", flush=True)
        while sock.recv(65536):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
