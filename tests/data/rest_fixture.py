#!/usr/bin/env python3
"""The REST resource of the Java client's tests, on 127.0.0.1 (standard library only).

  rest_fixture.py PORT_FILE LOG

GET /items answers the JSON array of ITEMS, GET /object a JSON object (no array), GET /trickle
the headers of a 1,000-byte array and then its bytes one every half second, GET /huge a JSON
array of 17 MiB, POST /action answers "got: BODY" and "done" on two lines.  Every request is appended to LOG as one line
"METHOD PATH BODY".  The port it listens on is written to PORT_FILE once it listens.
"""
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ITEMS = [{"id": "a1", "name": "first <one>", "size": 3}, {"id": "b2", "name": "second & last", "size": 40}]


class Handler(BaseHTTPRequestHandler):
    def record(self, body=""):
        with open(sys.argv[2], "a") as log:
            log.write("%s %s %s\n" % (self.command, self.path, body))

    def reply(self, status, text, kind="application/json"):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.record()
        if self.path == "/items":
            self.reply(200, json.dumps(ITEMS))
        elif self.path == "/object":
            self.reply(200, json.dumps({"not": "an array"}))
        elif self.path == "/trickle":
            body = b"[" + b" " * 998 + b"]"
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                for byte in body:
                    self.wfile.write(bytes([byte]))
                    self.wfile.flush()
                    time.sleep(0.5)
            except OSError:
                pass
        elif self.path == "/huge":
            item = b'{"id": "x", "name": "y", "size": 1},'
            count = 17 * 1024 * 1024 // len(item) + 1
            self.reply(200, (b"[" + item * count + b'{"id": "z"}]').decode())
        else:
            self.reply(404, "[]")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        self.record(body)
        if self.path == "/action":
            self.reply(200, "got: %s\ndone\n" % body, "text/plain")
        else:
            self.reply(404, "no such action\n", "text/plain")

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1] + ".new", "w") as f:
    f.write("%d\n" % server.server_address[1])
import os
os.rename(sys.argv[1] + ".new", sys.argv[1])
server.serve_forever()
