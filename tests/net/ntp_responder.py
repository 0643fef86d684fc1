#!/usr/bin/python3
"""NTP responder for the time client tests: one ephemeral loopback port per mode given on
the command line, printed as "MODE PORT" lines. Modes: good (the wall clock, stratum 2),
day (transmit seconds 2209075200), zero (48 zero bytes), mode3, stratum0, stratum16,
leap3, zerotx, short (47 bytes), long (49 bytes, then a good reply), silent.
"""
import select
import socket
import struct
import sys
import time

NTP_EPOCH = 2208988800


def packet(li=0, mode=4, stratum=2, seconds=None):
    if seconds is None:
        seconds = int(time.time()) + NTP_EPOCH
    first = (li << 6) | (4 << 3) | mode
    return struct.pack(">BBbb", first, stratum, 6, -20) + bytes(36) + struct.pack(">II", seconds & 0xFFFFFFFF, 0)


def answer(mode):
    if mode == "good":
        return [packet()]
    if mode == "day":
        return [packet(seconds=2209075200)]
    if mode == "zero":
        return [bytes(48)]
    if mode == "mode3":
        return [packet(mode=3)]
    if mode == "stratum0":
        return [packet(stratum=0)]
    if mode == "stratum16":
        return [packet(stratum=16)]
    if mode == "leap3":
        return [packet(li=3)]
    if mode == "zerotx":
        return [packet(seconds=0)]
    if mode == "short":
        return [packet()[:47]]
    if mode == "long":
        return [packet() + b"\0", packet()]
    return []


def main():
    socks = {}
    for mode in sys.argv[1:]:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        socks[s] = mode
        print(mode, s.getsockname()[1], flush=True)
    while True:
        ready, _, _ = select.select(list(socks), [], [])
        for s in ready:
            data, peer = s.recvfrom(1024)
            for out in answer(socks[s]):
                s.sendto(out, peer)
            print("sent", socks[s], len(data), flush=True)


if __name__ == "__main__":
    sys.exit(main())
