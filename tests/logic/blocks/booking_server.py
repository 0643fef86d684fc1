#!/usr/bin/python3
"""Loopback booking server for the booking block tests.

Answers every POST by its path:
  /booking    a booking 90 minutes after --wall, 60 minutes long, heat 22
  /none       "success" 1: no booking
  /nostart    "success" 0 without "start"
  /malformed  a body that is not JSON
  /longtitle  a booking whose title has 40 characters
  /huge       a valid answer padded past 64 KiB
  /error      "success" 2
  /silent     reads the request and never answers
Each request is appended to RECORD/requests.log as one JSON line with the request line,
the headers and the body. The chosen port is written to --port-file.
"""
import argparse
import http.server
import json
import os
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(n).decode("utf-8", "replace")
        with open(os.path.join(self.server.record, "requests.log"), "a") as f:
            f.write(json.dumps({"line": self.requestline, "headers": list(self.headers.items()), "body": body}) + "\n")
        wall = self.server.wall
        booking = {"success": 0, "title": "Styrelsem\u00f6te", "start": wall + 5400, "end": wall + 9000, "heat": 22}
        path = self.path
        if path == "/booking":
            answer = json.dumps(booking)
        elif path == "/none":
            answer = json.dumps({"success": 1})
        elif path == "/nostart":
            answer = json.dumps({"success": 0, "title": "x", "end": wall + 9000})
        elif path == "/malformed":
            answer = '{"success": 0, "start": '
        elif path == "/longtitle":
            answer = json.dumps(dict(booking, title="A" * 31 + "\u00e5" + "B" * 8))
        elif path == "/huge":
            answer = json.dumps(dict(booking, pad="x" * 70000))
        elif path == "/error":
            answer = json.dumps({"success": 2})
        elif path == "/silent":
            time.sleep(60)
            return
        else:
            self.send_error(404)
            return
        data = answer.encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--wall", type=int, required=True, help="the test's wall clock, UNIX seconds")
    args = ap.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.record = args.record
    server.wall = args.wall
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
