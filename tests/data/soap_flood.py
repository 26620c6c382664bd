#!/usr/bin/env python3
"""Many SOAP clients at once: each connects to the hub's SOAP port (TLS, the CA given), sends
a request but its last byte, and waits until every client got that far (or a few seconds
passed, for those the server has not taken yet); then each sends its last byte and reads the
answer.  Prints "answered N of COUNT" (an HTTP status line counts as an answer)."""
import socket
import ssl
import sys
import threading
import time

port, cafile, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
body = (b'<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body>'
        b'<request><ZV_Get><userid>nobody</userid><password>x</password><table>JQSRV.UTCTIME</table>'
        b'<sql>SELECT 1</sql></ZV_Get></request></SOAP-ENV:Body></SOAP-ENV:Envelope>')
request = (b'POST ///hbx/soap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: ' +
           str(len(body)).encode() + b'\r\n\r\n' + body)
lock = threading.Lock()
ready = 0
answered = 0
release = threading.Event()


def client():
    global ready, answered
    try:
        # A context a client: Python's ssl module does not guard a context shared by threads
        # that shake hands at once (a heap corruption seen at the interpreter's exit).
        ctx = ssl.create_default_context(cafile=cafile)
        ctx.check_hostname = False
        raw = socket.create_connection(('127.0.0.1', port), timeout=90)
        s = ctx.wrap_socket(raw)
        s.sendall(request[:-1])
        with lock:
            ready += 1
            if ready == count:
                release.set()
        release.wait(90)
        s.sendall(request[-1:])
        got = b''
        while b'\r\n' not in got:
            piece = s.recv(4096)
            if not piece:
                break
            got += piece
        if got.startswith(b'HTTP/1.1 '):
            with lock:
                answered += 1
        s.close()
    except (OSError, ssl.SSLError):
        pass


threads = [threading.Thread(target=client) for _ in range(count)]
for t in threads:
    t.start()
# Those beyond the server's bound wait in its listening queue: all are released once the
# number of clients holding a connection stopped growing for two seconds.
deadline = time.time() + 60
seen, since = -1, time.time()
while not release.is_set() and time.time() < deadline:
    time.sleep(0.05)
    with lock:
        now = ready
    if now != seen:
        seen, since = now, time.time()
    elif now > 0 and time.time() - since > 2:
        break
release.set()
for t in threads:
    t.join()
print('answered %d of %d' % (answered, count))
