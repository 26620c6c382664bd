#!/usr/bin/env python3
"""An https peer for the SOAP library's tests: serves on a free port of 127.0.0.1 with the
certificate and key given, prints "READY <port>" and answers POSTs by path:
  /hbx/soap  200, <echo>BODY</echo> of the body received
  /fault     500 with a SOAP fault
  /missing   404
  /slow      200 after five seconds
  /big       200 with a body of 16 MiB + 1 bytes
  /exact     200 with a body of exactly 16 MiB
It ends on SIGTERM or when its standard input closes."""
import http.server
import ssl
import sys
import threading
import time

MIB16 = 16 * 1024 * 1024


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, kind="text/xml"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path == "/hbx/soap":
            self.reply(200, b"<echo type=\"" + self.headers.get("Content-Type", "").encode() + b"\">" + body + b"</echo>")
        elif self.path == "/fault":
            self.reply(500, b"<SOAP-ENV:Fault><faultstring>no such table</faultstring></SOAP-ENV:Fault>")
        elif self.path == "/missing":
            self.reply(404, b"not here", "text/plain")
        elif self.path == "/slow":
            time.sleep(5)
            self.reply(200, b"<late/>")
        elif self.path == "/big":
            self.reply(200, b"x" * (MIB16 + 1))
        elif self.path == "/exact":
            self.reply(200, b"y" * MIB16)
        else:
            self.reply(400, b"?", "text/plain")


def main():
    cert, key = sys.argv[1], sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("READY", server.server_address[1], flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
