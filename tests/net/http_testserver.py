#!/usr/bin/python3
"""Loopback HTTP(S) server for the HTTP client tests and benchmark.

Routes (GET unless noted):
  /ok                 200, "hello world", Content-Length
  /json               200, application/json
  /blob?size=N        200, N bytes of a fixed pattern (byte i = i % 251)
  /status/NNN         status NNN with a short body
  /chunked            200, chunked coding with an extension and a trailer
  /nolen              200, no Content-Length, the connection closes after the body
  /trickle?n=N        200, Content-Length N, one byte per second
  /stall              200, Content-Length 100, 10 bytes, then silence
  /stallhead          silence before any byte of the answer
  /trunc              200, Content-Length 100, 50 bytes, then the connection closes
  /keepalive          200, keeps the connection; X-Conn names the connection
  /interim            "100 Continue" first, then 200 "after interim"
  /interim1           the same, both heads in one write
  /flood?size=N&framing=F
                      200 with N pattern bytes sent 64 KiB at a time, framed by
                      Content-Length (F=0), by the end of the stream (F=1) or chunked
                      (F=2); the bytes actually sent before the client went away are
                      written to RECORD/flood.sent
  PUT /upload/NAME    stores the body as RECORD/NAME.body and the announced length as
                      RECORD/NAME.len; answers 201 with {"length": n}
Every request is appended to RECORD/requests.log as "request line | User-Agent | Connection".
"""
import argparse
import http.server
import itertools
import json
import os
import re
import socket
import ssl
import sys
import time

CONNECTIONS = itertools.count(1)


def pattern(n):
    block = bytes(i % 251 for i in range(251 * 256))
    whole, rest = divmod(n, len(block))
    return block * whole + block[:rest]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        if self.server.tls_context is not None:
            self.request = self.server.tls_context.wrap_socket(self.request, server_side=True)
        self.connection_id = next(CONNECTIONS)
        super().setup()

    def log_message(self, fmt, *args):
        pass

    def record(self):
        with open(os.path.join(self.server.record_dir, "requests.log"), "a") as f:
            f.write("%s | %s | %s\n" % (self.requestline, self.headers.get("User-Agent", ""),
                                        self.headers.get("Connection", "")))

    def reply(self, code, body, ctype="text/plain", extra=()):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def query(self, name, default):
        m = re.search(r"[?&]%s=(\d+)" % name, self.path)
        return int(m.group(1)) if m else default

    def do_GET(self):
        self.record()
        path = self.path.split("?", 1)[0]
        if path == "/ok":
            self.reply(200, b"hello world")
        elif path == "/json":
            self.reply(200, b'{"a": 1}', "application/json")
        elif path == "/blob":
            self.reply(200, pattern(self.query("size", 1024)), "application/octet-stream")
        elif path.startswith("/status/"):
            code = int(path[len("/status/"):])
            self.reply(code, b"status %d" % code)
        elif path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for part in (b"chunked ", b"body ", b"in three parts"):
                self.wfile.write(b"%x;note=1\r\n%s\r\n" % (len(part), part))
                self.wfile.flush()
            self.wfile.write(b"0\r\nX-Trailer: yes\r\n\r\n")
        elif path == "/nolen":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"no length here, " * 100 + b"end")
            self.close_connection = True
        elif path == "/trickle":
            n = self.query("n", 3)
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.flush()
            for i in range(n):
                time.sleep(1.0)
                self.wfile.write(b"%c" % (ord("a") + i % 26))
                self.wfile.flush()
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            time.sleep(60)
        elif path == "/stallhead":
            time.sleep(60)
        elif path == "/trunc":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"x" * 50)
            self.wfile.flush()
            self.close_connection = True
        elif path == "/interim":
            self.send_response_only(100)
            self.end_headers()
            self.wfile.flush()
            self.reply(200, b"after interim")
        elif path == "/interim1":
            body = b"after interim"
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s"
                             % (len(body), body))
        elif path == "/flood":
            self.flood(self.query("size", 1 << 20), self.query("framing", 0))
        elif path == "/keepalive":
            self.reply(200, b"conn %d" % self.connection_id, extra=(("X-Conn", str(self.connection_id)),))
        else:
            self.reply(404, b"no such thing")

    def flood(self, size, framing):
        self.send_response(200)
        if framing == 0:
            self.send_header("Content-Length", str(size))
        elif framing == 2:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        piece = pattern(65536)
        sent = 0
        try:
            while sent < size:
                part = piece[:min(len(piece), size - sent)]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part) if framing == 2 else part)
                sent += len(part)
            if framing == 2:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass
        self.close_connection = True
        path = os.path.join(self.server.record_dir, "flood.sent")
        with open(path + ".tmp", "w") as f:
            f.write(str(sent))
        os.rename(path + ".tmp", path)

    def do_PUT(self):
        self.record()
        path = self.path.split("?", 1)[0]
        m = re.fullmatch(r"/upload/([A-Za-z0-9_.-]+)", path)
        if not m:
            self.reply(404, b"no such thing")
            return
        announced = self.headers.get("Content-Length", "")
        n = int(announced) if announced.isdigit() else 0
        body = self.rfile.read(n)
        base = os.path.join(self.server.record_dir, m.group(1))
        with open(base + ".body", "wb") as f:
            f.write(body)
        with open(base + ".len", "w") as f:
            f.write(announced)
        self.reply(201, json.dumps({"length": len(body)}).encode(), "application/json")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port-file", required=True, help="where the chosen port is written")
    ap.add_argument("--record", required=True, help="folder for uploads and the request log")
    ap.add_argument("--cert", help="server certificate (PEM): serve HTTPS")
    ap.add_argument("--key", help="server key (PEM)")
    ap.add_argument("--idle", type=float, help="close a kept connection after this many idle seconds")
    args = ap.parse_args()
    if args.idle:
        Handler.timeout = args.idle
    server = Server(("127.0.0.1", 0), Handler)
    server.record_dir = args.record
    server.tls_context = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.tls_context = ctx
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
