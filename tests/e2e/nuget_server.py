#!/usr/bin/env python3
"""A small NuGet v3 server for the end-to-end tests.

It serves a service index, the PackagePublish resource and the flat container
(PackageBaseAddress) below PREFIX, all behind HTTP Basic, and records every
request as one JSON line in LOGFILE. An upload is read with Python's email
parser, an implementation independent of tav's: the form must hold exactly one
part named "package", its file name is decoded as RFC 2231 says, and the
package's id and version come from the root .nuspec of the zip.

usage: nuget_server.py PORTFILE LOGFILE PREFIX USER PASSWORD [PUBLISH_ID [BASE_ID]]
"""

import base64
import io
import json
import os
import sys
import xml.etree.ElementTree as ET
import zipfile
from email import policy
from email.parser import BytesParser
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORTFILE, LOGFILE, PREFIX, USER, PASSWORD = sys.argv[1:6]
PUBLISH_ID = sys.argv[6] if len(sys.argv) > 6 else "api/v2/package"
BASE_ID = sys.argv[7] if len(sys.argv) > 7 else "flat/"
PACKAGES = {}  # id -> {version: bytes}
SAVED = 0
AUTH = "Basic " + base64.b64encode((USER + ":" + PASSWORD).encode()).decode()


def local(tag):
    return tag.rsplit("}", 1)[-1].lower()


def save(data):
    """Keeps an uploaded file beside the log; its path."""
    global SAVED
    SAVED += 1
    path = "%s.%d" % (LOGFILE, SAVED)
    with open(path, "wb") as f:
        f.write(data)
    return path


def normalize(version):
    """NuGet's normal form, as a server stores and lists a version."""
    version = version.split("+")[0].lower()
    numbers, dash, label = version.partition("-")
    parts = [str(int(p)) for p in numbers.split(".")] + ["0"] * 3
    parts = parts[:4] if len(numbers.split(".")) == 4 and int(parts[3]) != 0 else parts[:3]
    return ".".join(parts) + dash + label


def identity(nupkg):
    with zipfile.ZipFile(io.BytesIO(nupkg)) as z:
        roots = [n for n in z.namelist() if "/" not in n and n.lower().endswith(".nuspec")]
        if len(roots) != 1:
            raise ValueError("%d root .nuspec files" % len(roots))
        root = ET.fromstring(z.read(roots[0]))
    meta = [e for e in root if local(e.tag) == "metadata"][0]
    fields = {local(e.tag): (e.text or "").strip() for e in meta}
    return fields["id"].lower(), normalize(fields["version"])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, **facts):
        facts.update(method=self.command, path=self.path, auth=self.headers.get("Authorization") == AUTH,
                     sent_auth="Authorization" in self.headers)
        with open(LOGFILE, "a") as f:
            f.write(json.dumps(facts) + "\n")

    def answer(self, status, body=b"", ctype="application/json", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def authorized(self):
        if self.headers.get("Authorization") == AUTH:
            return True
        self.answer(401, b'{"title":"Unauthorized"}', extra=[("WWW-Authenticate", 'Basic realm="nuget"')])
        return False

    def do_GET(self):
        self.record()
        if not self.authorized():
            return
        path = self.path
        if not path.startswith(PREFIX + "/v3/"):
            return self.answer(404, b"{}")
        rest = path[len(PREFIX) + 4:]
        if rest == "index.json":
            index = {"version": "3.0.0", "resources": [
                {"@id": "https://search.invalid/query", "@type": "SearchQueryService"},
                {"@id": PUBLISH_ID, "@type": "PackagePublish/2.0.0"},
                {"@id": BASE_ID, "@type": ["PackageBaseAddress/3.0.0"]},
            ]}
            return self.answer(200, json.dumps(index).encode())
        if rest.startswith("flat/"):
            parts = rest[len("flat/"):].split("/")
            if len(parts) == 2 and parts[1] == "index.json" and parts[0] in PACKAGES:
                return self.answer(200, json.dumps({"versions": sorted(PACKAGES[parts[0]])}).encode())
            if len(parts) == 3 and parts[0] in PACKAGES and parts[1] in PACKAGES[parts[0]] \
                    and parts[2] == "%s.%s.nupkg" % (parts[0], parts[1]):
                return self.answer(200, PACKAGES[parts[0]][parts[1]], "application/octet-stream")
        return self.answer(404, b'{"title":"Not Found"}')

    def do_PUT(self):
        length = self.headers.get("Content-Length")
        body = self.rfile.read(int(length)) if length is not None else b""
        ctype = self.headers.get("Content-Type", "")
        msg = BytesParser(policy=policy.default).parsebytes(
            b"Content-Type: " + ctype.encode("latin-1") + b"\r\n\r\n" + body)
        parts = list(msg.iter_parts()) if msg.is_multipart() else []
        facts = {"content_type": ctype, "content_length": length, "body_length": len(body), "parts": len(parts),
                 "chunked": "Transfer-Encoding" in self.headers}
        data = b""
        if len(parts) == 1:
            part = parts[0]
            data = part.get_payload(decode=True) or b""
            facts.update(name=part.get_param("name", header="content-disposition"), filename=part.get_filename(),
                         part_type=part.get_content_type(), payload=save(data),
                         defects=[type(d).__name__ for d in msg.defects + part.defects])
        self.record(**facts)
        if not self.authorized():
            return
        if self.path.split("?")[0] != PREFIX + "/v3/" + PUBLISH_ID.split("?")[0].rstrip("/") + "/":
            return self.answer(404, b'{"title":"Not Found"}')
        if len(parts) != 1 or facts.get("name") != "package":
            return self.answer(400, b'{"title":"Bad Request","detail":"one form part named package is needed"}')
        try:
            pid, ver = identity(data)
        except Exception as e:  # an unreadable package is the client's fault
            return self.answer(400, json.dumps({"title": "Bad Request", "detail": str(e)}).encode())
        if ver in PACKAGES.get(pid, {}):
            problem = {"errors": [{"field": "version", "code": "duplicate"},
                                  {"field": "version", "message": "%s %s already exists" % (pid, ver)}]}
            return self.answer(409, json.dumps(problem).encode(), "application/problem+json")
        PACKAGES.setdefault(pid, {})[ver] = data
        self.answer(201)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(PORTFILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(PORTFILE + ".tmp", PORTFILE)
server.serve_forever()
