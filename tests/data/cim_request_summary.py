#!/usr/bin/env python3
"""Prints, for each request of a responder record (one JSON line each), what two clients of
a CIM server must agree on: method, path, media type, the four CIM headers, and the body's
operation, namespace and class.  One line per request, fields separated by " | "."""
import json
import sys
import xml.etree.ElementTree as ET

for line in open(sys.argv[1]):
    r = json.loads(line)
    h = {k.lower(): v for k, v in r["headers"]}
    root = ET.fromstring(r["body"].encode())
    call = root.find(".//IMETHODCALL")
    namespace = "/".join(n.get("NAME") for n in root.iter("NAMESPACE"))
    cls = root.find(".//CLASSNAME")
    print(" | ".join([
        r["method"], r["path"], h.get("content-type", "").split(";")[0].strip(),
        h.get("cimprotocolversion", ""), h.get("cimoperation", ""), h.get("cimmethod", ""), h.get("cimobject", ""),
        call.get("NAME") if call is not None else "", namespace, cls.get("NAME") if cls is not None else ""]))
