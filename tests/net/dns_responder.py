#!/usr/bin/python3
"""DNS responder for the resolver tests, on an ephemeral loopback port.

Prints its port, then answers every query as the query's first label asks (mode.rest):
good, upper, ttlN, ttlneg, cname, wrongdata, nx, ptrloop, ptrswap, oob, count, qdcount,
wrongid, wrongq, noqr, wrongtype, reserved, trunc, bigdata, wrongport, silent, and
junkN: N answers (with another address, 6.6.6.6) from another port, then the good one.
Each reply sent is logged as "sent MODE".
"""
import socket
import struct
import sys

ADDRESS = bytes([10, 9, 8, 7])


def parse_query(data):
    pos, labels = 12, []
    while data[pos]:
        n = data[pos]
        labels.append(data[pos + 1:pos + 1 + n])
        pos += 1 + n
    return labels, data[12:pos + 5]


def encode(labels):
    return b"".join(bytes([len(l)]) + l for l in labels) + b"\0"


def rr(name, rtype, ttl, rdata, rclass=1):
    return name + struct.pack(">HHIH", rtype, rclass, ttl, len(rdata)) + rdata


def header(qid, flags, qd, an):
    return struct.pack(">HHHHHH", qid, flags, qd, an, 0, 0)


def reply(data):
    qid = struct.unpack(">H", data[:2])[0]
    labels, question = parse_query(data)
    mode = labels[0].decode("ascii", "replace")
    ptr = b"\xc0\x0c"
    if mode in ("good", "wrongport") or mode.startswith("junk"):
        return mode, header(qid, 0x8180, 1, 1) + question + rr(ptr, 1, 300, ADDRESS)
    if mode == "upper":  # the question echoed in another case
        q = encode([l.upper() for l in labels]) + question[-4:]
        return mode, header(qid, 0x8180, 1, 1) + q + rr(ptr, 1, 300, ADDRESS)
    if mode.startswith("ttl"):
        ttl = 0xFFFFFFFF if mode == "ttlneg" else int(mode[3:])
        return mode, header(qid, 0x8180, 1, 1) + question + rr(ptr, 1, ttl, ADDRESS)
    if mode == "cname":
        target = encode([b"target", b"test"])
        body = question + rr(ptr, 5, 300, target)
        # The A record's name points at the CNAME's data.
        target_at = 12 + len(question) + 2 + 10
        body += rr(struct.pack(">H", 0xC000 | target_at), 1, 300, ADDRESS)
        return mode, header(qid, 0x8180, 1, 2) + body
    if mode == "wrongdata":
        return mode, header(qid, 0x8180, 1, 1) + question + rr(ptr, 1, 300, bytes(16))
    if mode == "nx":
        return mode, header(qid, 0x8183, 1, 0) + question
    if mode == "ptrloop":  # the answer's name points at itself
        at = 12 + len(question)
        return mode, header(qid, 0x8180, 1, 1) + question + rr(struct.pack(">H", 0xC000 | at), 1, 300, ADDRESS)
    if mode == "ptrswap":  # two pointers pointing at each other
        at = 12 + len(question)
        name = struct.pack(">H", 0xC000 | (at + 2)) + struct.pack(">H", 0xC000 | at)
        return mode, header(qid, 0x8180, 1, 1) + question + name + struct.pack(">HHIH", 1, 1, 300, 4) + ADDRESS
    if mode == "oob":
        return mode, header(qid, 0x8180, 1, 1) + question + rr(b"\xff\xff", 1, 300, ADDRESS)
    if mode == "count":
        return mode, header(qid, 0x8180, 1, 65535) + question + rr(ptr, 1, 300, ADDRESS)
    if mode == "qdcount":
        return mode, header(qid, 0x8180, 65535, 1) + question + rr(ptr, 1, 300, ADDRESS)
    if mode == "wrongid":
        return mode, header(qid ^ 0x5A5A, 0x8180, 1, 1) + question + rr(ptr, 1, 300, ADDRESS)
    if mode == "wrongq":
        q = encode([b"good", b"test"]) + question[-4:]
        return mode, header(qid, 0x8180, 1, 1) + q + rr(ptr, 1, 300, ADDRESS)
    if mode == "noqr":
        return mode, header(qid, 0x0180, 1, 1) + question + rr(ptr, 1, 300, ADDRESS)
    if mode == "wrongtype":
        q = question[:-4] + struct.pack(">HH", 28, 1)
        return mode, header(qid, 0x8180, 1, 1) + q + rr(ptr, 1, 300, ADDRESS)
    if mode == "reserved":  # a label byte with the reserved top bits 01
        return mode, header(qid, 0x8180, 1, 1) + question + rr(b"\x41" + b"a" * 65 + b"\0", 1, 300, ADDRESS)
    if mode == "trunc":
        return mode, (header(qid, 0x8180, 1, 1) + question + rr(ptr, 1, 300, ADDRESS))[:-2]
    if mode == "bigdata":
        return mode, header(qid, 0x8180, 1, 1) + question + rr(ptr, 1, 300, bytes(300))
    return mode, None


def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.1", 0))
    print(s.getsockname()[1], flush=True)
    while True:
        data, peer = s.recvfrom(4096)
        try:
            mode, out = reply(data)
        except Exception as e:  # a query we cannot read: say so, keep serving
            print("bad query", e, flush=True)
            continue
        if out is None:
            print("silent", mode, flush=True)
            continue
        if mode.startswith("junk"):
            forged = out[:-4] + bytes([6, 6, 6, 6])
            for _ in range(int(mode[4:] or 1)):
                other.sendto(forged, peer)
        (other if mode == "wrongport" else s).sendto(out, peer)
        print("sent", mode, flush=True)


if __name__ == "__main__":
    sys.exit(main())
