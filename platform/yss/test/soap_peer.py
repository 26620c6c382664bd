#!/usr/bin/env python3
"""An https peer for the SOAP library's tests: serves on a free port of 127.0.0.1 with the
certificate and key given, prints "READY <port>" and answers POSTs by path:
  /hbx/soap  200, <echo>BODY</echo> of the body received
  /fault     500 with a SOAP fault
  /missing   404
  /slow      200 after five seconds
  /big       200 with a body of 16 MiB + 1 bytes
  /exact     200 with a body of exactly 16 MiB

Started as "soap_peer.py CERT KEY hub USER PASSWORD" it also answers, at "///hbx/soap" (any
number of leading '/'), as the hub's SOAP service does for its clients:
  <login> of USER and PASSWORD: <LOGIN><TOKEN>..</TOKEN><EXPIRES>..</EXPIRES><HUBS>..</HUBS>
      (a fresh token, an hour, HUB_LIST); another: a fault "login refused"
  <ZV_Get> whose password is PASSWORD or a token given: one ROW of SQL (the sql element's
      text), USERID and AUTH ("token" or "password"); sql "FAULT": a fault; sql "EMPTY" an
      empty TABLE; "SLOW" answered after three seconds; another password: a fault "login refused".
      With SOAP_PEER_ANSWERS naming a JSON file (read at each request) of {SQL: BODY}, an sql
      element whose text (as sent) is a key is answered with BODY inside the envelope, or
      with a fault for a BODY "FAULT:reason"; the SQL texts of these requests are appended,
      one JSON string a line, to the file's name + ".log".
Started with a third argument (not "hub"), a JSON file of canned answers, it plays the hub's SQL service
instead at "hbx/soap" (after any number of leading '/'): it reads the ZV_Get element of the
envelope (bare, or inside a request element with the SQL in CDATA), appends what it received
as one JSON line to TABLE.log ({"userid", "password", "table", "sql", "wrapped"}) and answers
from the file, read anew for every request, by the SQL text received:
  {"SQL": {"rows": [{"COLUMN": "value", ...}, ...]}}   a TABLE of ROWs (REQSTATUS with dt)
  {"SQL": {"fault": "reason"}}                          HTTP 500 with a SOAP fault
  {"SQL": {"raw": "text", "status": 200}}               the text as it stands
An SQL text the file lacks is answered by its "*" entry, else by a fault naming it; a body that
is not XML or holds no ZV_Get by a fault "malformed request".
It ends on SIGTERM or, when its standard input is a pipe, when that closes."""
import base64
import html
import http.server
import json
import os
import re
import ssl
import stat
import sys
import threading
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

HUB_LIST = "tls:#127.0.0.1[1918];tls:#127.0.0.1[1919]"
ENVELOPE = (b'<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope '
            b'xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body>%s'
            b'</SOAP-ENV:Body></SOAP-ENV:Envelope>')
hub = None  # (user, password) in hub mode
tokens = set()


def element(body, name):
    m = re.search(rb"<" + name + rb">(.*?)</" + name + rb">", body, re.S)
    return html.unescape(m.group(1).decode()) if m else None


def escape_bytes(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").encode()

MIB16 = 16 * 1024 * 1024
TABLE = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] != "hub" else None
LOG_LOCK = threading.Lock()


def fault(reason):
    return (500, "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
                 "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode><faultstring>" + escape(reason) +
                 "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>")


def local(tag):
    return tag.rsplit("}", 1)[-1]


def canned(body):
    """The status and text answering a ZV_Get request."""
    try:
        root = ET.fromstring(body)
    except ET.ParseError:
        return fault("malformed request")
    get = next((e for e in root.iter() if local(e.tag) == "ZV_Get"), None)
    if get is None:
        return fault("malformed request")
    fields = {local(c.tag): (c.text or "") for c in get}
    wrapped = any(local(e.tag) == "request" for e in root.iter())
    entry = dict(userid=fields.get("userid"), password=fields.get("password"), table=fields.get("table"),
                 sql=fields.get("sql"), wrapped=wrapped, cdata=b"<![CDATA[" in body)
    with LOG_LOCK, open(TABLE + ".log", "a") as log:
        log.write(json.dumps(entry) + "\n")
    with open(TABLE) as f:
        table = json.load(f)
    answer = table.get(entry["sql"], table.get("*"))
    if answer is None:
        return fault("no canned answer for: " + str(entry["sql"]))
    if "fault" in answer:
        return fault(answer["fault"])
    if "raw" in answer:
        return answer.get("status", 200), answer["raw"]
    out = ["<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body><TABLE>"]
    for row in answer.get("rows", []):
        out.append("<ROW>")
        for column, value in row.items():
            head = column + (" dt=\"number\"" if column == "REQSTATUS" else "")
            out.append("<%s>%s</%s>" % (head, escape(str(value)), column))
        out.append("</ROW>")
    out.append("</TABLE></SOAP-ENV:Body></SOAP-ENV:Envelope>")
    return 200, "".join(out)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in two writes: without this the second waits for the client's
    # delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def reply(self, status, body, kind="text/xml"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def fault(self, reason):
        self.reply(500, ENVELOPE % (b"<SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode><faultstring>" +
                                    escape_bytes(reason) + b"</faultstring></SOAP-ENV:Fault>"))

    def as_hub(self, body):
        if b"<login>" in body:
            if (element(body, b"userid"), element(body, b"password")) != hub:
                return self.fault("login refused")
            token = base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode()
            tokens.add(token)
            answer = b"<LOGIN><TOKEN>%s</TOKEN><EXPIRES>%d</EXPIRES><HUBS>%s</HUBS></LOGIN>" % (
                token.encode(), int(time.time()) + 3600, escape_bytes(HUB_LIST))
            return self.reply(200, ENVELOPE % answer)
        user, password = element(body, b"userid"), element(body, b"password")
        if user != hub[0] or (password != hub[1] and password not in tokens):
            return self.fault("login refused")
        m = re.search(rb"<sql>(.*?)</sql>", body, re.S)
        sql = m.group(1) if m else b""
        answers = os.environ.get("SOAP_PEER_ANSWERS")
        if answers and os.path.exists(answers):
            with open(answers, encoding="utf-8") as f:
                table = json.load(f)
            with open(answers + ".log", "a", encoding="utf-8") as f:
                f.write(json.dumps(sql.decode("utf-8", "replace")) + "\n")
            got = table.get(sql.decode("utf-8", "replace"))
            if got is not None:
                if got.startswith("FAULT:"):
                    return self.fault(got[6:])
                return self.reply(200, ENVELOPE % got.encode())
        if sql == b"FAULT":
            return self.fault("no such table")
        if sql == b"SLOW":
            time.sleep(3)
        if sql == b"EMPTY":
            return self.reply(200, ENVELOPE % b"<TABLE></TABLE>")
        auth = "token" if password in tokens else "password"
        self.reply(200, ENVELOPE % (b"<TABLE><ROW><SQL>" + sql + b"</SQL><USERID>" + escape_bytes(user) +
                                    b"</USERID><AUTH>" + auth.encode() + b"</AUTH></ROW></TABLE>"))

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if hub and re.fullmatch(r"/+hbx/soap", self.path):
            self.as_hub(body)
        elif TABLE and self.path.lstrip("/") == "hbx/soap":
            status, text = canned(body)
            self.reply(status, text.encode())
        elif self.path == "/hbx/soap":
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
    global hub
    cert, key = sys.argv[1], sys.argv[2]
    if len(sys.argv) == 6 and sys.argv[3] == "hub":
        hub = (sys.argv[4], sys.argv[5])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("READY", server.server_address[1], flush=True)
    if stat.S_ISFIFO(os.fstat(0).st_mode):
        threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
