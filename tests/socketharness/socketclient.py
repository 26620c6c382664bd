"""A data-provider client for the socket harness: registers, answers, pushes and records
every line it gets (standard library only)."""
import socket
import time


class Client:
    def __init__(self, port, secret, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=10)
        self.secret = secret
        self.buffer = b""
        self.lines = []  # every line received, as bytes, in order

    def send(self, text):
        self.sock.sendall(text.encode("utf-8") if isinstance(text, str) else text)

    def register(self, groups, ver="6", threaded="true"):
        attrs = ' ver="%s"' % ver if ver is not None else ""
        if threaded is not None:
            attrs += ' threaded="%s"' % threaded
        self.send('<cpciRegister%s secret="%s">%s</cpciRegister>\n'
                  % (attrs, self.secret, "".join('<attrGroup name="%s" ver="1"/>' % g for g in groups)))
        return self.read_line()

    def read_line(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        self.lines.append(line)
        return line.decode("utf-8", "replace")

    def close(self):
        self.sock.close()
