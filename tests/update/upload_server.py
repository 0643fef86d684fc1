#!/usr/bin/python3
"""An upload server for the file-transfer client tests: takes HTTP PUT over HTTPS (or plain
HTTP without --cert) and keeps a body only when the request's "key" is the expected one
and exactly Content-Length bytes arrived; then it answers 201 and writes the body to
--root/<last path component>. The first path component picks a behaviour:
  /ok/NAME         take it
  /forbidden/NAME  answer 403 without reading the body
  /stall/NAME      read nothing and stay silent
  /cut/NAME        read half the body and close the connection
  /slow/NAME       read 4 KiB every 50 ms, then take it
Each request is logged to standard output as "PUT <path> <status> <bytes>".
"""
import argparse
import http.server
import os
import socketserver
import ssl
import sys
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self, code, received):
        self.send_response(code)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()
        print(f"PUT {self.path} {code} {received}", flush=True)

    def do_PUT(self):
        url = urllib.parse.urlsplit(self.path)
        parts = [p for p in url.path.split("/") if p]
        key = urllib.parse.parse_qs(url.query).get("key", [""])[0]
        try:
            length = int(self.headers.get("Content-Length", "-1"))
        except ValueError:
            length = -1
        if len(parts) != 2 or length < 0 or "/" in parts[1] or parts[1] in (".", ".."):
            return self.answer(400, 0)
        mode, name = parts
        if key != self.server.key:
            return self.answer(403, 0)
        if mode == "forbidden":
            return self.answer(403, 0)
        if mode == "stall":
            time.sleep(60)
            return
        if mode == "cut":
            self.rfile.read(length // 2)
            print(f"PUT {self.path} cut {length // 2}", flush=True)
            self.close_connection = True
            return
        body = bytearray()
        while len(body) < length:
            piece = self.rfile.read(min(4096, length - len(body)))
            if not piece:
                break
            body += piece
            if mode == "slow":
                time.sleep(0.05)
        if len(body) != length:
            return self.answer(400, len(body))
        with open(os.path.join(self.server.root, name), "wb") as out:
            out.write(body)
        self.answer(201, len(body))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--root", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--key", required=True, help="the expected write key, 32 hex digits")
    p.add_argument("--cert")
    p.add_argument("--keyfile")
    a = p.parse_args()
    server = Server(("127.0.0.1", a.port), Handler)
    server.root, server.key = a.root, a.key
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.keyfile)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("listening", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
