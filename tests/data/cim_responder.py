#!/usr/bin/env python3
"""A small CIM-XML responder for the tests, on loopback.

Answers POST /cimom: EnumerateInstances with the content of the answer file (re-read on every
request; a missing file gives an empty IRETURNVALUE), CreateInstance with an INSTANCENAME of
the new instance's class, DeleteInstance with an empty answer.  Every request is appended to
the record file as one JSON line: method, path, headers (in order), body.

Authentication (--auth):
  none      every request is accepted
  basic     "Basic" with --user and --password is accepted, anything else gets 401
  local     the first request of a pair gets 401 and a challenge naming a fresh 0400 file
            (or --challenge PATH); a request whose PegasusAuthorization carries that file's
            content is accepted
  refuse    every request gets 401 without a challenge
Usage: cim_responder.py --port-file F --record F [--answer F] [--auth MODE] [--tls CERT KEY]
"""
import argparse
import http.server
import json
import os
import re
import socketserver
import ssl
import sys
import tempfile
import threading

args = None
lock = threading.Lock()
issued = {}  # challenge path -> content


def record(entry):
    with lock:
        with open(args.record, "a") as f:
            f.write(json.dumps(entry) + "\n")


def envelope(method, inner):
    return ('<?xml version="1.0" encoding="utf-8"?>\n<CIM CIMVERSION="2.0" DTDVERSION="2.0">\n'
            '<MESSAGE ID="1" PROTOCOLVERSION="1.0"><SIMPLERSP><IMETHODRESPONSE NAME="%s">%s'
            '</IMETHODRESPONSE></SIMPLERSP></MESSAGE></CIM>\n' % (method, inner))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def authorized(self):
        auth = self.headers.get("Authorization", "")
        if args.auth == "none":
            return True, ()
        if args.auth == "refuse":
            return False, ()
        if args.auth == "basic":
            import base64
            want = "Basic " + base64.b64encode((args.user + ":" + args.password).encode()).decode()
            return auth == want, (("WWW-Authenticate", 'Basic realm="cim"'),)
        # local
        pegasus = self.headers.get("PegasusAuthorization", "")
        m = re.match(r'^Local "([^:]*):([^:]*):(.*)"$', pegasus)
        if m:
            with lock:
                content = issued.get(m.group(2))
            if content is not None and content == m.group(3):
                return True, ()
        if args.challenge:
            path = args.challenge
        else:
            fd, path = tempfile.mkstemp(prefix="cimchallenge.", dir=args.challenge_dir)
            content = os.urandom(12).hex()
            os.write(fd, content.encode())
            os.close(fd)
            os.chmod(path, 0o400)
            with lock:
                issued[path] = content
        return False, (("WWW-Authenticate", 'Local "%s"' % path),)

    def do_GET(self):
        record({"method": "GET", "path": self.path, "headers": list(self.headers.items()), "body": ""})
        self.reply(405)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        record({"method": "POST", "path": self.path, "headers": list(self.headers.items()), "body": body})
        ok, challenge = self.authorized()
        if not ok:
            self.reply(401, b"", challenge)
            return
        operation = self.headers.get("CIMMethod", "")
        if operation == "EnumerateInstances":
            try:
                with open(args.answer, "rb") as f:
                    answer = f.read()
            except (OSError, TypeError):
                answer = envelope("EnumerateInstances", "<IRETURNVALUE></IRETURNVALUE>").encode()
        elif operation == "CreateInstance":
            m = re.search(r'<INSTANCE CLASSNAME="([^"]*)"', body)
            cls = m.group(1) if m else ""
            answer = envelope("CreateInstance", '<IRETURNVALUE><INSTANCENAME CLASSNAME="%s">'
                              '</INSTANCENAME></IRETURNVALUE>' % cls).encode()
        else:
            answer = envelope(operation, "").encode()
        self.reply(200, answer, (("Content-Type", 'application/xml; charset="utf-8"'), ("CIMOperation", "MethodResponse")))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    p.add_argument("--record", required=True)
    p.add_argument("--answer")
    p.add_argument("--auth", default="none")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--challenge")
    p.add_argument("--challenge-dir")
    p.add_argument("--address", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--tls", nargs=2)
    args = p.parse_args()
    server = Server((args.address, args.port), Handler)
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
