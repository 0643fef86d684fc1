#!/usr/bin/python3
"""A minimal MS/TP master node for the bus tests, written from ANSI/ASHRAE 135 clause 9.

It passes the token, answers and sends Poll For Master, generates a lost token in its own
slot and ignores every data frame. It prints one JSON object per line for what it sees:
  {"ev": "start", "ts": TS}            once, at start
  {"ev": "frame", "t": T, "d": D, "s": S, "n": LEN}   every valid frame on the line
  {"ev": "token"}                      each time it receives the token
  {"ev": "ns", "ns": NS}               whenever its next station changes
  {"ev": "sole"}                       when it declares itself sole master
"""
import argparse
import json
import os
import select
import sys
import time
import tty

import crcmod

# Header CRC: x^8 + x^7 + 1, shifted low bit first, register preset to all ones, the
# ones' complement sent. Data CRC: CRC-CCITT the same way, sent low byte first. (crcmod
# takes the preset already xor-ed with the final xor, hence the zero presets.)
HEADER_CRC = crcmod.mkCrcFun(0x181, rev=True, initCrc=0x00, xorOut=0xFF)
DATA_CRC = crcmod.mkCrcFun(0x11021, rev=True, initCrc=0x0000, xorOut=0xFFFF)

TOKEN, PFM, REPLY_PFM = 0, 1, 2
N_POLL = 50
N_RETRY_TOKEN = 1
N_MIN_OCTETS = 4
N_MAX_INFO_FRAMES = 1
T_NO_TOKEN = 0.500
T_SLOT = 0.010
T_FRAME_ABORT = 0.030
T_TURNAROUND = 0.002


def emit(**kw):
    sys.stdout.write(json.dumps(kw) + "\n")
    sys.stdout.flush()


class Node:
    def __init__(self, fd, ts, max_master, t_usage, die_after):
        self.fd, self.TS, self.max_master, self.t_usage = fd, ts, max_master, t_usage
        self.die_after = die_after
        self.tokens = 0
        self.NS = self.PS = ts
        self.TokenCount = N_POLL
        self.RetryCount = self.FrameCount = 0
        self.SoleMaster = False
        self.EventCount = 0
        self.last = time.monotonic()
        self.last_rx = self.last
        self.state = "IDLE"
        self.rx_state = "IDLE"
        self.rx = bytearray()
        self.rx_last = 0.0
        self.frame = None

    def mod(self, a):
        return a % (self.max_master + 1)

    def silence(self):
        return time.monotonic() - self.last

    def set_ns(self, ns):
        if ns != self.NS:
            self.NS = ns
            emit(ev="ns", ns=ns)
        else:
            self.NS = ns

    def send(self, ftype, dst):
        header = bytes([ftype, dst, self.TS, 0, 0])
        frame = b"\x55\xff" + header + bytes([HEADER_CRC(header)])
        wait = self.last_rx + T_TURNAROUND - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        try:
            os.write(self.fd, frame)
        except OSError:
            sys.exit(0)  # the line is gone
        self.last = time.monotonic()

    # Receive state machine: IDLE, PREAMBLE, HEADER, DATA.
    def byte(self, b):
        now = time.monotonic()
        self.EventCount += 1
        self.last = self.last_rx = now
        if self.rx_state != "IDLE" and now - self.rx_last > T_FRAME_ABORT:
            self.rx_state = "IDLE"
        self.rx_last = now
        if self.rx_state == "IDLE":
            if b == 0x55:
                self.rx_state = "PREAMBLE"
        elif self.rx_state == "PREAMBLE":
            if b == 0xFF:
                self.rx_state, self.rx = "HEADER", bytearray()
            elif b != 0x55:
                self.rx_state = "IDLE"
        elif self.rx_state == "HEADER":
            self.rx.append(b)
            if len(self.rx) == 6:
                header = bytes(self.rx[:5])
                length = header[3] << 8 | header[4]
                if HEADER_CRC(header) != self.rx[5] or length > 501:
                    self.rx_state = "IDLE"
                elif length == 0:
                    self.rx_state = "IDLE"
                    self.frame = (header[0], header[1], header[2], b"")
                else:
                    self.rx_state, self.length = "DATA", length
        elif self.rx_state == "DATA":
            self.rx.append(b)
            if len(self.rx) == 6 + self.length + 2:
                data = bytes(self.rx[6:6 + self.length])
                crc = DATA_CRC(data)
                if self.rx[-2] == crc & 0xFF and self.rx[-1] == crc >> 8:
                    h = self.rx
                    self.frame = (h[0], h[1], h[2], data)
                self.rx_state = "IDLE"

    # Master node state machine, one step.
    def step(self):
        f, self.frame = self.frame, None
        if f:
            emit(ev="frame", t=f[0], d=f[1], s=f[2], n=len(f[3]))
        s = self.silence()
        st = self.state
        if st == "IDLE":
            if f:
                ftype, dst, src = f[0], f[1], f[2]
                if ftype == TOKEN and dst == self.TS:
                    self.tokens += 1
                    emit(ev="token")
                    if self.die_after and self.tokens >= self.die_after:
                        os._exit(0)  # gone, holding the token
                    self.SoleMaster = False
                    self.FrameCount = 0
                    self.state = "USE_TOKEN"
                elif ftype == PFM and dst == self.TS:
                    self.send(REPLY_PFM, src)
            elif s >= T_NO_TOKEN:
                self.EventCount = 0
                self.state = "NO_TOKEN"
        elif st == "USE_TOKEN":
            self.FrameCount = N_MAX_INFO_FRAMES  # nothing to send
            self.state = "DONE_WITH_TOKEN"
        elif st == "DONE_WITH_TOKEN":
            if self.FrameCount < N_MAX_INFO_FRAMES:
                self.state = "USE_TOKEN"
            elif self.TokenCount < N_POLL - 1 and self.SoleMaster:
                self.TokenCount += 1
                self.state = "USE_TOKEN"
            elif self.TokenCount < N_POLL - 1:
                self.TokenCount += 1
                self.send(TOKEN, self.NS)
                self.RetryCount = self.EventCount = 0
                self.state = "PASS_TOKEN"
            elif self.mod(self.PS + 1) != self.NS:
                self.PS = self.mod(self.PS + 1)
                self.send(PFM, self.PS)
                self.RetryCount = 0
                self.state = "POLL_FOR_MASTER"
            elif not self.SoleMaster:
                self.PS = self.TS
                self.send(TOKEN, self.NS)
                self.RetryCount, self.TokenCount, self.EventCount = 0, 1, 0
                self.state = "PASS_TOKEN"
            else:
                self.PS = self.mod(self.NS + 1)
                self.send(PFM, self.PS)
                self.set_ns(self.TS)
                self.RetryCount, self.TokenCount, self.EventCount = 0, 1, 0
                self.state = "POLL_FOR_MASTER"
        elif st == "PASS_TOKEN":
            if s < self.t_usage:
                if self.EventCount > N_MIN_OCTETS:
                    self.state = "IDLE"
            elif self.RetryCount < N_RETRY_TOKEN:
                self.RetryCount += 1
                self.send(TOKEN, self.NS)
                self.EventCount = 0
            else:
                self.PS = self.mod(self.NS + 1)
                self.send(PFM, self.PS)
                self.set_ns(self.TS)
                self.RetryCount = self.TokenCount = self.EventCount = 0
                self.state = "POLL_FOR_MASTER"
        elif st == "NO_TOKEN":
            slot = T_NO_TOKEN + T_SLOT * self.TS
            if s < slot:
                if self.EventCount > N_MIN_OCTETS:
                    self.state = "IDLE"
            elif s < slot + T_SLOT:
                self.PS = self.mod(self.TS + 1)
                self.send(PFM, self.PS)
                self.set_ns(self.TS)
                self.RetryCount = self.TokenCount = self.EventCount = 0
                self.state = "POLL_FOR_MASTER"
        elif st == "POLL_FOR_MASTER":
            if f:
                if f[0] == REPLY_PFM and f[1] == self.TS:
                    self.SoleMaster = False
                    self.set_ns(f[2])
                    self.EventCount = 0
                    self.send(TOKEN, self.NS)
                    self.PS = self.TS
                    self.TokenCount = self.RetryCount = 0
                    self.state = "PASS_TOKEN"
                else:
                    self.state = "IDLE"
                    self.frame = f if f[1] == self.TS else None  # handled in IDLE
            elif s >= self.t_usage:
                if self.SoleMaster:
                    self.FrameCount = 0
                    self.state = "USE_TOKEN"
                elif self.NS != self.TS:
                    self.EventCount = 0
                    self.send(TOKEN, self.NS)
                    self.RetryCount = 0
                    self.state = "PASS_TOKEN"
                elif self.mod(self.PS + 1) != self.TS:
                    self.PS = self.mod(self.PS + 1)
                    self.send(PFM, self.PS)
                    self.RetryCount = 0
                else:
                    self.SoleMaster = True
                    emit(ev="sole")
                    self.FrameCount = 0
                    self.state = "USE_TOKEN"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", required=True, help="serial device (a pty of the test bus)")
    p.add_argument("--address", type=int, required=True, help="this station's address, 0-127")
    p.add_argument("--max-master", type=int, default=127, help="highest address polled (default 127)")
    p.add_argument("--tusage-ms", type=float, default=60.0, help="Tusage_timeout in ms (default 60)")
    p.add_argument("--die-with-token", type=int, default=0,
                   help="exit at once on receiving the token for the N-th time (0: never)")
    p.add_argument("--seconds", type=float, default=60.0, help="run at most this long (default 60)")
    a = p.parse_args()
    fd = os.open(a.port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    node = Node(fd, a.address, a.max_master, a.tusage_ms / 1000.0, a.die_with_token)
    emit(ev="start", ts=a.address)
    end = time.monotonic() + a.seconds
    while time.monotonic() < end:
        r, _, _ = select.select([fd], [], [], 0.001)
        if r:
            try:
                data = os.read(fd, 512)
            except BlockingIOError:
                data = b""
            except OSError:
                return  # the line is gone
            for b in data:
                node.byte(b)
                if node.frame:
                    node.step()
        node.step()


if __name__ == "__main__":
    main()
