"""Drives the socket harness with Python clients over loopback:
    python3 socket_harness_check.py HARNESS"""
import os
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from socketclient import Client  # noqa: E402


class Harness:
    def __init__(self, program, env=None):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=dict(os.environ, **(env or {})), text=True, bufsize=1)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.port = int(self.wait(r"port (\d+)").group(1))
        self.secret = self.wait(r"secret (\S+)").group(1)

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait(self, pattern, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i, line in enumerate(self.lines):
                    m = re.fullmatch(pattern, line)
                    if m:
                        del self.lines[i]
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no line %r in %r" % (pattern, self.lines))
                self.cond.wait(left)

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def main(program):
    h = Harness(program)
    c = Client(h.port, h.secret)
    check(c.register(["G"]) == '<connection id="1"></connection>', "connection reply")
    h.wait("call registered G")

    # A collection answered with a row.
    h.command("collect G")
    request = c.read_line()
    rid = re.search(r'id="(\d+)"', request).group(1)
    c.send('<dataResponse id="%s"><attrGroup name="G"/><in><a v="x&#233;"/><a v="1"/></in></dataResponse>\n' % rid)
    h.wait("collect G status=0 code=0 rows=x\u00e9,1")

    # A take action by announced prefix.
    c.send('<taskPrefix value="SQL_"/>\n')
    h.wait("call prefix SQL_ \\(null\\)")
    h.command("task - SQL_RUN 9 5 SQL_RUN a<b")
    task = c.read_line()
    check(task == '<taskRequest id="9"><task command="SQL_RUN a&lt;b"  /></taskRequest>', task)
    c.send('<taskResponse id="9" rc="4"><output value="o1"/><output inst="I" value="o2"/></taskResponse>\n')
    h.wait(r"task rc=4 out=o1\|o2 inst=I\|No Value")

    # A reverse request answered with the harness's rows.
    h.command("rows Q a,b;c,d")
    h.wait("ok")
    c.send('<dataRequest id="31"><attrGroup name="Q"/></dataRequest>\n')
    h.wait("call dataRequest Q 31")
    check(c.read_line() == '<dataResponse id="31"><attrGroup name="Q"/><in><a v="a"/><a v="b"/></in>'
          '<in><a v="c"/><a v="d"/></in></dataResponse>', "reverse answer")

    # Pushed rows, and a client without the secret.
    c.send('<socketData><attrGroup name="G"/><in><a v="p"/></in></socketData>\n')
    h.wait("call socketData G p")
    intruder = Client(h.port, "wrong")
    intruder.register(["X"])
    check(intruder.read_line() is None, "an intruder is closed")

    h.proc.terminate()
    check(h.proc.wait(10) == 0, "stops with 0 on SIGTERM")

    # A forced shutdown ends the process with 0.
    h = Harness(program)
    c = Client(h.port, h.secret)
    c.register(["G"])
    c.send('<shutdown force="true"/>\n')
    check(h.proc.wait(10) == 0, "a forced shutdown exits with 0")
    print("socket harness: all checks passed")


if __name__ == "__main__":
    main(sys.argv[1])
