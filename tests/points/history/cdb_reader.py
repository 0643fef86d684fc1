#!/usr/bin/python3
"""Independent reader and writer of history files (".cdb"), written from the file layout
alone (struct for the fields, crcmod for the header check), so that the controller's files
are checked by code that shares nothing with it.

  cdb_reader.py dump FILE                      the header and every present sample, as JSON
  cdb_reader.py fixtures DIR                   writes histories of every type and damaged
                                               headers, with DIR/manifest.json saying what
                                               a reader must find in each
  cdb_reader.py resample FILE START END STEP   the copy a resampling must produce, as JSON

Values are given as text so that both sides compare them exactly: integers in decimal,
BOOL "0"/"1", FLOAT/DOUBLE the hex of their IEEE bit pattern, STRING the text, BUFFER,
UUID, E48ID, MAC and IP the hex of their bytes, NONE "".
"""
import json
import os
import struct
import sys

import crcmod

HEADER = struct.Struct(">B16sQQQB8sH")
HEADER_SIZE = 52
assert HEADER.size == HEADER_SIZE

# CRC-16 reflected 0x8408, register preset 0xFFFF, ones' complement of the result. crcmod
# takes the preset already XORed with the final XOR.
_crc = crcmod.mkCrcFun(0x11021, initCrc=0xFFFF ^ 0xFFFF, rev=True, xorOut=0xFFFF)

# number, slot bytes (None: BOOL, packed into the group's first byte)
TYPES = {
    "NONE": (0, 0), "UI8": (1, 1), "UI16": (2, 2), "UI32": (3, 4), "UI64": (4, 8),
    "I8": (5, 1), "I16": (6, 2), "I32": (7, 4), "I64": (8, 8), "BOOL": (9, None),
    "FLOAT": (10, 4), "DOUBLE": (11, 8), "STRING": (12, 129), "BUFFER": (13, 129),
    "UUID": (14, 16), "E48ID": (15, 6), "MAC": (16, 6), "IP": (17, 4),
}
BY_NUMBER = {n: name for name, (n, _) in TYPES.items()}
INT_FORMATS = {"UI8": ">B", "UI16": ">H", "UI32": ">I", "UI64": ">Q",
               "I8": ">b", "I16": ">h", "I32": ">i", "I64": ">q"}


def header_crc(header52):
    return _crc(header52[1:50])


def slot_size(type_name):
    return TYPES[type_name][1]


def group_size(type_name):
    s = slot_size(type_name)
    return 3 if s is None else 8 * s + 2


def encode(type_name, text):
    if type_name in INT_FORMATS:
        return struct.pack(INT_FORMATS[type_name], int(text))
    if type_name in ("FLOAT", "DOUBLE"):
        raw = bytes.fromhex(text)
        assert len(raw) == slot_size(type_name)
        return raw
    if type_name == "STRING":
        raw = text.encode()
        assert len(raw) <= 128
        return raw + bytes(129 - len(raw))
    if type_name == "BUFFER":
        raw = bytes.fromhex(text)
        assert len(raw) <= 128
        return bytes([len(raw)]) + raw + bytes(128 - len(raw))
    if type_name == "NONE":
        return b""
    raw = bytes.fromhex(text)
    assert len(raw) == slot_size(type_name)
    return raw


def decode(type_name, raw):
    if type_name in INT_FORMATS:
        return str(struct.unpack(INT_FORMATS[type_name], raw)[0])
    if type_name == "STRING":
        return raw[:128].split(b"\0", 1)[0].decode("utf-8", "replace")
    if type_name == "BUFFER":
        return raw[1:1 + raw[0]].hex()
    return raw.hex()


class History:
    """A history file read whole."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        if len(self.data) < HEADER_SIZE:
            raise ValueError("short file")
        (self.version, self.id, self.start, self.end_field, self.interval, self.type_number,
         self.tag, self.crc) = HEADER.unpack(self.data[:HEADER_SIZE])
        self.crc_ok = header_crc(self.data[:HEADER_SIZE]) == self.crc
        self.type = BY_NUMBER.get(self.type_number)
        self.groups = (len(self.data) - HEADER_SIZE) // group_size(self.type) if self.type else 0
        self.end = self.start + self.interval * 8 * self.groups

    def group(self, j):
        g = group_size(self.type)
        at = HEADER_SIZE + j * g
        return self.data[at:at + g]

    def slot(self, k):
        """(present, value text) of sample k; None when its group is not in the file."""
        j, h = divmod(k, 8)
        if j >= self.groups:
            return None
        grp = self.group(j)
        if not (grp[-2] >> h) & 1:
            return (False, None)
        s = slot_size(self.type)
        if s is None:
            return (True, str((grp[0] >> h) & 1))
        return (True, decode(self.type, grp[h * s:(h + 1) * s]))

    def samples(self):
        out = []
        for j in range(self.groups):
            for h in range(8):
                k = j * 8 + h
                present, value = self.slot(k)
                if present:
                    out.append({"k": k, "time": self.start + k * self.interval, "value": value})
        return out

    def get(self, t, fallback):
        """Reading a sample the plain way: step back one interval while the group is missing.
        (code, aligned time, value)."""
        if t < self.start:
            return (-4, t, None)
        while True:
            k = (t - self.start) // self.interval
            aligned = self.start + k * self.interval
            r = self.slot(k)
            if r is not None:
                present, value = r
                return (0, aligned, value) if present else (-3, aligned, None)
            if not fallback:
                return (-3, aligned, None)
            t -= self.interval
            if t < self.start:
                return (-4, t, None)


def write_history(path, type_name, start, interval, samples, tag=b"", version=2, hid=None,
                  crc_delta=0, groups=None):
    """samples: {k: value text}; groups: file length in groups (default: up to the last)."""
    hid = hid or os.urandom(16)
    g = group_size(type_name)
    count = groups if groups is not None else (max(samples) // 8 + 1 if samples else 0)
    body = bytearray(g * count)
    for k, text in samples.items():
        j, h = divmod(k, 8)
        base = j * g
        s = slot_size(type_name)
        if s is None:
            if int(text):
                body[base] |= 1 << h
        else:
            body[base + h * s:base + (h + 1) * s] = encode(type_name, text)
        body[base + g - 2] |= 1 << h
    end = start + interval * 8 * count
    header = bytearray(HEADER.pack(version, hid, start, end, interval, TYPES[type_name][0],
                                   tag.ljust(8, b"\0"), 0))
    struct.pack_into(">H", header, 50, (header_crc(bytes(header)) + crc_delta) & 0xFFFF)
    with open(path, "wb") as f:
        f.write(bytes(header) + bytes(body))
    return hid


def f32(x):
    return struct.pack(">f", x).hex()


def f64(x):
    return struct.pack(">d", x).hex()


# Sample values per type; the keys are the sample numbers (3 and 4 left out: a gap inside
# group 0; group 1 has only sample 9; group 2 only its last slot).
VALUES = {
    "UI8": ["0", "255", "7", "128", "1", "42"],
    "UI16": ["0", "65535", "4660", "1", "2", "3"],
    "UI32": ["0", "4294967295", "305419896", "1", "2", "3"],
    "UI64": ["0", "18446744073709551615", "81985529216486895", "1", "2", "3"],
    "I8": ["-128", "127", "-1", "0", "5", "-5"],
    "I16": ["-32768", "32767", "-2", "0", "9", "-9"],
    "I32": ["-2147483648", "2147483647", "-3", "0", "11", "-11"],
    "I64": ["-9223372036854775808", "9223372036854775807", "-4", "0", "13", "-13"],
    "BOOL": ["1", "0", "1", "1", "0", "1"],
    "FLOAT": [f32(21.5), f32(-0.125), f32(3.4e38), f32(0.0), f32(1e-30), f32(-7.75)],
    "DOUBLE": [f64(21.5), f64(-1e300), f64(2.0 ** -1074), f64(0.1), f64(-0.0), f64(1234.5678)],
    "STRING": ["hello", "", "x" * 127, "äö ok", "line,two", "last"],
    "BUFFER": ["00ff10", "", "ab" * 128, "01", "deadbeef", "7f"],
    "UUID": ["00112233445566778899aabbccddeeff", "ff" * 16, "00" * 16, "0123456789abcdef0123456789abcdef",
             "11" * 16, "22" * 16],
    "E48ID": ["001122334455", "ffffffffffff", "000000000001", "abcdefabcdef", "010203040506", "0a0b0c0d0e0f"],
    "MAC": ["020000000001", "ffffffffffff", "00005e005301", "a1b2c3d4e5f6", "010203040506", "0a0b0c0d0e0f"],
    "IP": ["7f000001", "c0a80101", "ffffffff", "00000000", "0a000001", "08080808"],
    "NONE": ["", "", "", "", "", ""],
}
KEYS = [0, 1, 2, 5, 9, 23]


def fixtures(folder):
    entries = []
    start, interval = 1700000040000, 60000
    for n, name in enumerate(sorted(VALUES, key=lambda t: TYPES[t][0])):
        samples = dict(zip(KEYS, VALUES[name]))
        tag = ("t%s" % name)[:8].encode()
        hid = bytes([n + 1]) + os.urandom(15)
        text = "%s-%s-%s-%s-%s" % (hid[:4].hex(), hid[4:6].hex(), hid[6:8].hex(), hid[8:10].hex(), hid[10:].hex())
        path = os.path.join(folder, text + ".cdb")
        write_history(path, name, start, interval, samples, tag=tag, hid=hid)
        h = History(path)
        absent = [k for k in range(h.groups * 8) if k not in samples]
        far = start + interval * 5000 + 123
        code, aligned, value = h.get(far, True)
        entries.append({"file": text, "type": name, "start": start, "interval": interval,
                        "tag": tag.decode(), "end": h.end, "size": len(h.data),
                        "samples": [{"k": k, "time": start + k * interval, "value": v}
                                    for k, v in sorted(samples.items())],
                        "absent": absent,
                        "fallback": {"time": far, "code": code, "aligned": aligned, "value": value},
                        "init": 0})
    # Headers a reader must refuse, and two it must take.
    damaged = [
        ("version3", dict(version=3), -4),
        ("badcrc", dict(crc_delta=1), -4),
        ("interval0", dict(interval=0), -4),
        ("version0", dict(version=0), 0),
        ("version1", dict(version=1), 0),
    ]
    for n, (label, change, init) in enumerate(damaged):
        hid = bytes([0xD0 + n]) + bytes(15)
        text = "%s-%s-%s-%s-%s" % (hid[:4].hex(), hid[4:6].hex(), hid[6:8].hex(), hid[8:10].hex(), hid[10:].hex())
        args = dict(type_name="DOUBLE", start=start, interval=interval, samples={0: f64(1.5)}, hid=hid)
        args.update(change)
        write_history(os.path.join(folder, text + ".cdb"), **args)
        entries.append({"file": text, "label": label, "type": "DOUBLE", "init": init,
                        "start": start, "interval": args["interval"],
                        "samples": [{"k": 0, "time": start, "value": f64(1.5)}] if init == 0 else []})
    # A file cut inside its header.
    hid = bytes([0xE0]) + bytes(15)
    text = "%s-%s-%s-%s-%s" % (hid[:4].hex(), hid[4:6].hex(), hid[6:8].hex(), hid[8:10].hex(), hid[10:].hex())
    p = os.path.join(folder, text + ".cdb")
    write_history(p, "DOUBLE", start, interval, {}, hid=hid)
    with open(p, "r+b") as f:
        f.truncate(30)
    entries.append({"file": text, "label": "short", "type": "DOUBLE", "init": -4, "samples": []})
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump({"entries": entries}, f, indent=1)


def resample(path, start, end, step):
    """The copy of the history over [start, end) at step, built from the algorithm alone."""
    src = History(path)
    out_start = start - start % step
    samples = {}
    last = min(end, src.end)
    t = max(start, src.start)
    if t < last:
        t -= t % src.interval
        out_start = t - t % step
        while t < last:
            code, aligned, value = src.get(t, True)
            if code == 0:
                k = (aligned - out_start) // step
                samples.setdefault(k, value)
            t += step
    g = group_size(src.type)
    count = max(samples) // 8 + 1 if samples else 0
    copied = max(start, src.start) < last
    return {"start": out_start, "interval": step, "type": src.type,
            "tag": src.tag.rstrip(b"\0").decode("latin-1") if copied else "",
            "samples": [{"k": k, "time": out_start + k * step, "value": v} for k, v in sorted(samples.items())],
            "size": HEADER_SIZE + count * g}


def dump(path):
    h = History(path)
    seconds = []
    for j in range(h.groups):
        seconds.append(h.group(j)[-1])
    return {"version": h.version, "id": h.id.hex(), "start": h.start, "end_field": h.end_field,
            "end": h.end, "interval": h.interval, "type": h.type, "type_number": h.type_number,
            "tag": h.tag.rstrip(b"\0").decode("latin-1"), "crc": h.crc, "crc_ok": h.crc_ok,
            "size": len(h.data), "groups": h.groups, "second_masks": seconds, "samples": h.samples()}


def main(argv):
    if len(argv) == 3 and argv[1] == "dump":
        json.dump(dump(argv[2]), sys.stdout)
    elif len(argv) == 3 and argv[1] == "fixtures":
        fixtures(argv[2])
    elif len(argv) == 6 and argv[1] == "resample":
        json.dump(resample(argv[2], int(argv[3]), int(argv[4]), int(argv[5])), sys.stdout)
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
