#!/usr/bin/python3
"""A TCP proxy between a controller and its central service that understands dIde link
frames and injects one fault at a time on command.

usage: cloud_fault_proxy.py LISTEN_PORT TARGET_PORT COMMAND_FILE LOG_FILE

COMMAND_FILE, when it appears, holds one line; the proxy applies it once, then deletes
the file and logs "applied LINE":
  drop up|down PATTERN    leave out the next data frame in that direction whose body holds PATTERN
  flip up|down PATTERN    the same frame goes through with its last check byte inverted
  close up|down PATTERN   half of that frame goes through, then both connections close
  stall SECONDS           nothing crosses in either direction for that long
  stall SECONDS up|down PATTERN   the same, starting at (and holding) that frame
"up" is controller -> service. Frames: type, length (2, big-endian), header check (2),
body, body check (2, only when the body is not empty).
"""
import os
import select
import socket
import sys
import time

listen_port, target_port = int(sys.argv[1]), int(sys.argv[2])
command_file, log_file = sys.argv[3], sys.argv[4]
FRAME_TYPES = (0xFF, 0xAA, 0xAB, 0xAC)


def log(text):
    with open(log_file, "a") as f:
        f.write(f"{time.time():.3f} {text}\n")


class Direction:
    def __init__(self, name):
        self.name = name
        self.buf = b""

    def frames(self, data):
        """Whole frames (and stray bytes) ready to forward, in order."""
        self.buf += data
        out = []
        while self.buf:
            if self.buf[0] not in FRAME_TYPES:
                out.append(self.buf[:1])
                self.buf = self.buf[1:]
                continue
            if len(self.buf) < 5:
                break
            n = (self.buf[1] << 8) | self.buf[2]
            total = 5 + n + (2 if n else 0)
            if n > 500:
                out.append(self.buf[:1])
                self.buf = self.buf[1:]
                continue
            if len(self.buf) < total:
                break
            out.append(self.buf[:total])
            self.buf = self.buf[total:]
        return out


def read_command():
    try:
        with open(command_file) as f:
            line = f.read().strip()
    except FileNotFoundError:
        return None
    return line or None


server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", listen_port))
server.listen(4)
log(f"listening on {listen_port} -> {target_port}")
pair = None
dirs = {}
stall_until = 0.0
held = {"up": [], "down": []}

while True:
    socks = [server] + ([pair[0], pair[1]] if pair else [])
    ready, _, _ = select.select(socks, [], [], 0.05)
    command = read_command()
    if command and command.startswith("stall") and len(command.split()) == 2:
        stall_until = time.time() + float(command.split()[1])
        os.unlink(command_file)
        log(f"applied {command}")
        command = None
    if server in ready:
        c, _ = server.accept()
        if pair:
            for s in pair:
                s.close()
        try:
            t = socket.create_connection(("127.0.0.1", target_port))
        except OSError:
            c.close()
            pair = None
            continue
        for s in (c, t):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        pair = (c, t)
        dirs = {"up": Direction("up"), "down": Direction("down")}
        held = {"up": [], "down": []}
        log("connected")
        continue
    if not pair:
        continue
    closed = False
    for src, dst, name in ((pair[0], pair[1], "up"), (pair[1], pair[0], "down")):
        if src not in ready:
            continue
        try:
            data = src.recv(65536)
        except OSError:
            data = b""
        if not data:
            closed = True
            break
        held[name].extend(dirs[name].frames(data))
    if closed:
        for s in pair:
            s.close()
        pair = None
        log("closed by a peer")
        continue
    if time.time() < stall_until:
        continue
    for src, dst, name in ((pair[0], pair[1], "up"), (pair[1], pair[0], "down")):
        frames, held[name] = held[name], []
        for index, frame in enumerate(frames):
            command = read_command()
            if command and not (command.startswith("stall") and len(command.split()) == 2):
                action, rest = command.split(" ", 1)
                seconds = 0.0
                if action == "stall":
                    seconds, rest = rest.split(" ", 1)
                where, pattern = rest.split(" ", 1)
                if where == name and frame[0] == 0xFF and pattern.encode() in frame:
                    os.unlink(command_file)
                    log(f"applied {command} ({len(frame)} bytes)")
                    if action == "stall":
                        stall_until = time.time() + float(seconds)
                        held[name] = frames[index:] + held[name]
                        break
                    if action == "drop":
                        continue
                    if action == "flip":
                        frame = frame[:-1] + bytes([frame[-1] ^ 0xFF])
                    elif action == "close":
                        try:
                            dst.sendall(frame[: len(frame) // 2])
                        except OSError:
                            pass
                        for s in pair:
                            s.close()
                        pair = None
                        break
            try:
                dst.sendall(frame)
            except OSError:
                # The peer went away between its last read and this write (it reconnects):
                # the same as a close seen on a read.
                for s in pair:
                    s.close()
                pair = None
                log("closed by a peer")
                break
        if pair is None:
            break
