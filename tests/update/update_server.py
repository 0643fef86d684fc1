#!/usr/bin/python3
"""A software download server for the self-updater tests and for a bench.

Serves the files below --root over HTTPS (or plain HTTP without --cert). A request for
a folder with "?json=true" answers the version list {"list": [{"name": ...}, ...]} made
from the folder's entries (or the content of a file "list.json" in the folder, when
there is one). A file F may have a fault beside it, "F.fault", whose text is one of:
  404       answer 404 Not Found
  truncate  announce the whole length, send half the body, close the connection
  stall     announce the whole length, send half the body, then stay silent
  announce N  announce a length of N bytes and send until the client goes away
  endless   no length, send until the client goes away
(after "announce" and "endless" the bytes sent are written to "F.sent").
Every request line is appended to --root/requests.log.
"""
import argparse
import http.server
import json
import os
import socket
import ssl
import sys
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        if self.server.tls_context is not None:
            self.request = self.server.tls_context.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, fmt, *args):
        pass

    def reply(self, code, body, ctype="application/octet-stream"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def do_GET(self):
        root = self.server.root
        with open(os.path.join(root, "requests.log"), "a") as f:
            f.write(self.requestline + "\n")
        parts = urllib.parse.urlsplit(self.path)
        rel = urllib.parse.unquote(parts.path).lstrip("/")
        full = os.path.realpath(os.path.join(root, rel))
        if not (full == root or full.startswith(root + os.sep)):
            return self.reply(403, b"forbidden", "text/plain")
        if os.path.isdir(full):
            if parts.query != "json=true":
                return self.reply(404, b"not found", "text/plain")
            listing = os.path.join(full, "list.json")
            if os.path.isfile(listing):
                with open(listing, "rb") as f:
                    return self.reply(200, f.read(), "application/json")
            names = sorted(n for n in os.listdir(full) if not n.endswith(".fault"))
            body = json.dumps({"list": [{"name": n} for n in names]}).encode()
            return self.reply(200, body, "application/json")
        fault = ""
        if os.path.isfile(full + ".fault"):
            with open(full + ".fault") as f:
                fault = f.read().strip()
        if fault.startswith("announce") or fault == "endless":
            return self.flood(full, fault)
        if fault == "404" or not os.path.isfile(full):
            return self.reply(404, b"not found", "text/plain")
        with open(full, "rb") as f:
            body = f.read()
        if fault in ("truncate", "stall"):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            if fault == "stall":
                time.sleep(3600)
            self.close_connection = True
            return
        self.reply(200, body)


    def flood(self, full, fault):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if fault == "endless":
            self.send_header("Connection", "close")
        else:
            self.send_header("Content-Length", fault.split()[1])
        self.end_headers()
        piece, sent = b"\x7fELF" * 16384, 0
        try:
            while True:
                self.wfile.write(piece)
                sent += len(piece)
        except (OSError, ssl.SSLError):
            pass
        self.close_connection = True
        with open(full + ".sent.tmp", "w") as f:
            f.write(str(sent))
        os.rename(full + ".sent.tmp", full + ".sent")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    address_family = socket.AF_INET


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--root", required=True, help="folder served (the URL layout lies below it)")
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0, help="0: any free port")
    ap.add_argument("--port-file", help="write the port here once listening")
    ap.add_argument("--cert", help="server certificate (PEM); without it plain HTTP")
    ap.add_argument("--key", help="server key (PEM)")
    a = ap.parse_args()
    srv = Server((a.bind, a.port), Handler)
    srv.root = os.path.realpath(a.root)
    srv.tls_context = None
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        srv.tls_context = ctx
    if a.port_file:
        tmp = a.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(srv.server_address[1]))
        os.rename(tmp, a.port_file)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
