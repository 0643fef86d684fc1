#!/usr/bin/python3
"""Independent reader and writer of the module file system image ("hardware.dat"),
written from the image layout alone (struct for the fields, crcmod for the block check).

  hwfs_reader.py dump IMAGE        header, table entries and every file's content, as JSON
  hwfs_reader.py make LAYOUT IMAGE   builds an image from a JSON layout:
      {"files": [{"path": "/a/b", "content": "<hex>"}], "dirs": ["/a"],
       "damage": [{"op": ..., ...}]}
    damage ops, applied in order after the files are laid out:
      {"op": "next", "path": P, "index": I, "value": V}   next field of the I-th block of P
      {"op": "first", "path": P, "value": V}              first block of P's entry
      {"op": "size", "path": P, "value": V}               size field of P's entry
      {"op": "check", "block": B}                         breaks block B's check value
      {"op": "flags", "block": B, "value": V}             flags byte of block B (check fixed)
      {"op": "type", "block": B, "value": V}              first data byte of B (check fixed)
      {"op": "magic"} / {"op": "version", "value": V}     damages the header block
      {"op": "entry_type", "path": P, "value": V}         type byte of P's entry
    The layout: blocks 43, 44, ... in the order of the files; "blocks" in the dump.
"""
import json
import struct
import sys

import crcmod

BLOCK = 64
BLOCKS = 512
TABLE_BLOCKS = 42
ENTRIES = 126
ENTRY = struct.Struct(">BHH8sI")
assert ENTRY.size == 17
CONTENT = 56
FIRST_DATA = 43

# CRC-16 reflected 0x8408 with the register preset 0x0539 and no final XOR in crcmod's
# terms; the block stores the ones' complement of the register ANDed with 0x0539.
_crc = crcmod.mkCrcFun(0x11021, initCrc=0x0539, rev=True, xorOut=0)


def check_value(block64):
    return (~_crc(bytes(block64[:62]))) & 0x0539


def make_block(data59, in_use=True):
    b = bytearray(BLOCK)
    b[0:2] = b"KC"
    b[2] = 0x01 | (0x04 if in_use else 0)
    b[3:3 + len(data59)] = data59
    struct.pack_into(">H", b, 62, check_value(b))
    return b


def block_status(img, n):
    """(status, data59): status 0 good, -3 check, -5 sanity, -4 version, -8 unusable, -7 free."""
    b = img[n * BLOCK:(n + 1) * BLOCK]
    if len(b) < BLOCK:
        return (-1, None)
    if struct.unpack(">H", b[62:64])[0] != check_value(b):
        return (-3, None)
    if b[0:2] != b"KC":
        return (-5, None)
    if b[2] & 3 != 1:
        return (-4, None)
    if b[2] & 8:
        return (-8, None)
    if not b[2] & 4:
        return (-7, None)
    return (0, bytes(b[3:62]))


def read_table(img):
    entries = []
    for tb in range(TABLE_BLOCKS):
        st, data = block_status(img, tb + 1)
        for k in range(3):
            if st == 0:
                t, parent, first, name, size = ENTRY.unpack(data[k * 17:(k + 1) * 17])
            else:
                t, parent, first, name, size = (0, 0, 0, b"", 0)
            entries.append({"index": tb * 3 + k, "type": t, "parent": parent, "first": first,
                            "name": name.rstrip(b"\0").decode("latin-1"), "size": size,
                            "table_ok": st == 0})
    return entries


def path_of(entries, i):
    parts = []
    seen = set()
    while i != 0:
        if i in seen or i >= ENTRIES:
            return None
        seen.add(i)
        parts.append(entries[i]["name"])
        i = entries[i]["parent"]
    return "/" + "/".join(reversed(parts))


def read_file(img, entry):
    """(content, blocks, error): follows the chain with a guard against loops."""
    out = bytearray()
    blocks = []
    b = entry["first"]
    while len(out) < entry["size"]:
        if b == 0 or b >= BLOCKS or b in blocks or len(blocks) >= BLOCKS:
            return (bytes(out), blocks, "chain")
        st, data = block_status(img, b)
        if st != 0:
            return (bytes(out), blocks, "block %d: %d" % (b, st))
        if data[0] != 3:
            return (bytes(out), blocks, "type")
        blocks.append(b)
        out += data[3:3 + CONTENT]
        b = struct.unpack(">H", data[1:3])[0]
    return (bytes(out[:entry["size"]]), blocks, None)


def dump(path):
    with open(path, "rb") as f:
        img = f.read()
    st, data = block_status(img, 0)
    header = {"ok": st == 0, "version": data[0] if data else None,
              "magic": data[1:5].decode("latin-1") if data else None}
    entries = read_table(img)
    files = {}
    for e in entries:
        if e["type"] in (1, 2) and e["index"] != 0:
            p = path_of(entries, e["index"])
            if e["type"] == 2:
                content, blocks, err = read_file(img, e)
                files[p] = {"size": e["size"], "content": content.hex(), "blocks": blocks, "error": err}
            else:
                files[p] = {"dir": True}
    statuses = [block_status(img, n)[0] for n in range(BLOCKS)]
    in_use = [n for n in range(FIRST_DATA, BLOCKS) if statuses[n] == 0]
    return {"size": len(img), "header": header,
            "entries": [e for e in entries if e["type"] != 0],
            "files": files, "free": statuses.count(-7), "data_in_use": in_use,
            "bad": [n for n in range(BLOCKS) if statuses[n] not in (0, -7)]}


def make(layout, path):
    img = bytearray()
    for _ in range(BLOCKS):
        img += make_block(b"", in_use=False)
    img[0:BLOCK] = make_block(b"\x01KIVO")
    entries = [[0, 0, 0, b"", 0] for _ in range(ENTRIES)]
    entries[0] = [1, 0, 0, b"/", 0]
    index = {"/": 0}
    nxt = [1]

    def entry_for(p, directory):
        parts = [x for x in p.split("/") if x]
        cur = 0
        for n, part in enumerate(parts):
            key = "/" + "/".join(parts[:n + 1])
            if key not in index:
                i = nxt[0]
                nxt[0] += 1
                last = n == len(parts) - 1
                entries[i] = [1 if (directory or not last) else 2, cur, 0, part.encode(), 0]
                index[key] = i
            cur = index[key]
        return cur

    chains = {}
    free = [FIRST_DATA]
    for d in layout.get("dirs", []):
        entry_for(d, True)
    for f in layout.get("files", []):
        i = entry_for(f["path"], False)
        content = bytes.fromhex(f["content"])
        pieces = [content[k:k + CONTENT] for k in range(0, len(content), CONTENT)] or [b""]
        blocks = list(range(free[0], free[0] + len(pieces)))
        free[0] += len(pieces)
        for n, (b, piece) in enumerate(zip(blocks, pieces)):
            nb = blocks[n + 1] if n + 1 < len(blocks) else 0
            img[b * BLOCK:(b + 1) * BLOCK] = make_block(bytes([3]) + struct.pack(">H", nb) + piece)
        entries[i][2] = blocks[0]
        entries[i][4] = len(content)
        chains[f["path"]] = blocks

    def rewrite(b, change):
        data = bytearray(img[b * BLOCK + 3:b * BLOCK + 62])
        change(data)
        flags = img[b * BLOCK + 2]
        nb = make_block(bytes(data))
        nb[2] = flags
        struct.pack_into(">H", nb, 62, check_value(nb))
        img[b * BLOCK:(b + 1) * BLOCK] = nb

    def write_table():
        for tb in range(TABLE_BLOCKS):
            data = b"".join(ENTRY.pack(t, p, fb, n.ljust(8, b"\0"), s) for t, p, fb, n, s in entries[tb * 3:tb * 3 + 3])
            img[(tb + 1) * BLOCK:(tb + 2) * BLOCK] = make_block(data)

    damage = layout.get("damage", [])
    for d in damage:
        op = d["op"]
        if op == "first":
            entries[index[d["path"]]][2] = d["value"]
        elif op == "size":
            entries[index[d["path"]]][4] = d["value"]
        elif op == "entry_type":
            entries[index[d["path"]]][0] = d["value"]
    write_table()
    for d in damage:
        op = d["op"]
        if op == "next":
            b = chains[d["path"]][d["index"]]
            rewrite(b, lambda data: struct.pack_into(">H", data, 1, d["value"]))
        elif op == "type":
            rewrite(d["block"], lambda data: data.__setitem__(0, d["value"]))
        elif op == "flags":
            b = d["block"]
            img[b * BLOCK + 2] = d["value"]
            struct.pack_into(">H", img, b * BLOCK + 62, check_value(img[b * BLOCK:(b + 1) * BLOCK]))
        elif op == "check":
            b = d["block"]
            img[b * BLOCK + 62] ^= 0x01
            img[b * BLOCK + 63] ^= 0x39  # every bit the stored value can hold
        elif op == "magic":
            rewrite(0, lambda data: data.__setitem__(slice(1, 5), b"KIVX"))
        elif op == "version":
            rewrite(0, lambda data: data.__setitem__(0, d["value"]))
    with open(path, "wb") as f:
        f.write(bytes(img))
    return {p: c for p, c in chains.items()}


def main(argv):
    if len(argv) == 3 and argv[1] == "dump":
        json.dump(dump(argv[2]), sys.stdout)
    elif len(argv) == 4 and argv[1] == "make":
        with open(argv[2]) as f:
            layout = json.load(f)
        json.dump(make(layout, argv[3]), sys.stdout)
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
