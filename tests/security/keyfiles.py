#!/usr/bin/python3
"""Independent writer and reader of the controller's key files, for the tests.

Built on python3-cryptography and plain Python integers only, so that it shares no
code with the controller:

  keyfiles.py fixtures DIR
      Writes peer key files (good ones and one damaged variant per checked field) to
      DIR and a manifest DIR/manifest.json telling, for each file, the result the
      controller's parser must give and the fields it must read.

  keyfiles.py unlock WORKDIR ID [DER_OUT]
      Unlocks WORKDIR/certs/ID.private with the passphrase in WORKDIR/ID.pwd (its first
      64 characters; PBKDF2-HMAC-MD5, AES-256-CBC, PKCS #7), checks both files' check
      values and layout, checks that the private key matches WORKDIR/certs/ID.public,
      and optionally writes the private key as DER to DER_OUT. Prints a JSON summary;
      exits 0 when everything holds.

  keyfiles.py verify-signature PUBLIC_DER DATA SIGNATURE
      Checks a device signature (PKCS #1 v1.5 type 1 over the bare SHA-256 of DATA,
      no DigestInfo) with integer arithmetic. Exit 0 when valid.
"""
import hashlib
import json
import os
import struct
import sys
import uuid

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

PRIVATE_SEED = 0xFAFA
PUBLIC_SEED = 0xAFAF


def crc_update(crc, data):
    # Bit-wise CRC-16/X-25 register update (reflected polynomial 0x8408).
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def check_value(seed, body):
    return (~crc_update(seed, body)) & seed & 0xFFFF


def frame(seed, body, version=2, declared=None, check=None):
    size = len(body) if declared is None else declared
    c = check_value(seed, body) if check is None else check
    return bytes([version]) + struct.pack(">H", size) + body + struct.pack(">H", c)


def unframe(seed, data):
    version = data[0]
    size = struct.unpack(">H", data[1:3])[0]
    body = data[3:3 + size]
    stored = struct.unpack(">H", data[3 + size:5 + size])[0]
    if len(data) != size + 5:
        raise ValueError("file length %d does not match data size %d" % (len(data), size))
    if stored != check_value(seed, body):
        raise ValueError("check mismatch")
    return version, body


def private_body(uid, mail, lock_type, bits, key_data, iv=b"", salt=b"", version=2, key_len=None):
    body = uid
    if version >= 2:
        body += bytes([len(mail)]) + mail
    body += bytes([lock_type]) + struct.pack(">H", bits)
    body += struct.pack(">H", len(key_data) if key_len is None else key_len) + key_data
    if lock_type == 1:
        body += iv + salt
    return body


def public_body(uid, mail, expires, bits, der, sign_bits=0, sign_id=b"", signature=b"", version=2):
    body = uid
    if version >= 2:
        body += bytes([len(mail)]) + mail
    body += struct.pack(">QHH", expires, bits, len(der)) + der
    body += struct.pack(">H", sign_bits)
    if sign_bits:
        body += sign_id + signature
    return body


def der_private(key):
    return key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption())


def der_public(key, spki=False):
    fmt = serialization.PublicFormat.SubjectPublicKeyInfo if spki else serialization.PublicFormat.PKCS1
    return key.public_key().public_bytes(serialization.Encoding.DER, fmt)


def raw_sign(key, data):
    # 0x00 0x01 FF..FF 0x00 SHA-256(data), raised to d: no DigestInfo.
    n = key.private_numbers().public_numbers.n
    d = key.private_numbers().d
    k = (n.bit_length() + 7) // 8
    digest = hashlib.sha256(data).digest()
    em = b"\x00\x01" + b"\xff" * (k - 35) + b"\x00" + digest
    return pow(int.from_bytes(em, "big"), d, n).to_bytes(k, "big")


def raw_verify(pub_numbers, data, signature):
    n, e = pub_numbers.n, pub_numbers.e
    k = (n.bit_length() + 7) // 8
    if len(signature) != k:
        return False
    em = pow(int.from_bytes(signature, "big"), e, n).to_bytes(k, "big")
    return em == b"\x00\x01" + b"\xff" * (k - 35) + b"\x00" + hashlib.sha256(data).digest()


def pbkdf2_md5(passphrase, salt):
    return PBKDF2HMAC(algorithm=hashes.MD5(), length=32, salt=salt, iterations=1024).derive(passphrase)


def aes_cbc(key, iv, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.CBC(iv))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def pkcs7_pad(data):
    n = 16 - len(data) % 16
    return data + bytes([n]) * n


def pkcs7_unpad(data):
    n = data[-1]
    if not 1 <= n <= 16 or data[-n:] != bytes([n]) * n:
        raise ValueError("bad padding")
    return data[:-n]


def lock(der, passphrase):
    salt = os.urandom(64)
    iv = os.urandom(16)
    return aes_cbc(pbkdf2_md5(passphrase, salt), iv, pkcs7_pad(der), True), iv, salt


def fixtures(out):
    os.makedirs(os.path.join(out, "certs"), exist_ok=True)
    entries = []

    def add(name, kind, data, expect, **fields):
        path = os.path.join(out, name)
        with open(path, "wb") as f:
            f.write(data)
        entry = {"file": path, "kind": kind, "expect": expect}
        entry.update(fields)
        entries.append(entry)

    peer = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    signer = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    big = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pid = uuid.uuid4()
    sid = uuid.uuid4()
    uid, sign_uid = pid.bytes, sid.bytes
    n_hex = "%x" % peer.public_key().public_numbers().n
    mail = b"peer@example.invalid"
    passphrase = b"K8#q!Zr(t{p;Vx2&Lm)Ue7$Hs^Wd]Gy<Bn=Jc>Ao?Fi@Xk_Tv+Rb,Qe-Sl.Ph/Mu"[:64]
    pdr = der_private(peer)
    locked, iv, salt = lock(pdr, passphrase)
    common = {"id": str(pid), "n": n_hex}

    # Private key files.
    add("certs/%s.private" % pid, "private",
        frame(PRIVATE_SEED, private_body(uid, mail, 1, 1024, locked, iv, salt)), 0,
        mail=mail.decode(), locked=True, passphrase=passphrase.decode(), key_bits=1024, **common)
    add("priv_unlocked_v2", "private", frame(PRIVATE_SEED, private_body(uid, mail, 0, 1024, pdr)), 0,
        mail=mail.decode(), locked=False, key_bits=1024, **common)
    add("priv_unlocked_v1", "private",
        frame(PRIVATE_SEED, private_body(uid, b"", 0, 1024, pdr, version=1), version=1), 0,
        mail="", locked=False, key_bits=1024, **common)
    add("priv_2048", "private", frame(PRIVATE_SEED, private_body(uid, b"", 0, 2048, der_private(big))), 0,
        mail="", locked=False, key_bits=2048, id=str(pid), n="%x" % big.public_key().public_numbers().n)
    long_mail = b"m" * 70
    add("priv_long_mail", "private", frame(PRIVATE_SEED, private_body(uid, long_mail, 1, 1024, locked, iv, salt)),
        0, mail="", locked=True, passphrase=passphrase.decode(), key_bits=1024, **common)
    good = frame(PRIVATE_SEED, private_body(uid, mail, 1, 1024, locked, iv, salt))
    add("priv_trailing", "private", good + b"\x00\x01\x02", 0, mail=mail.decode(), locked=True,
        passphrase=passphrase.decode(), key_bits=1024, **common)
    add("priv_short", "private", good[:4], -1)
    add("priv_version3", "private", b"\x03" + good[1:], -2)
    add("priv_version0", "private", b"\x00" + good[1:], -2)
    add("priv_size_too_big", "private", good[:1] + struct.pack(">H", len(good) - 4) + good[3:], -3)
    flipped = bytearray(good)
    flipped[-1] ^= 0x01
    add("priv_check_altered", "private", bytes(flipped), -4)
    body_changed = bytearray(good)
    body_changed[40] ^= 0x80
    add("priv_body_altered", "private", bytes(body_changed), -4)
    add("priv_truncated_fields", "private",
        frame(PRIVATE_SEED, private_body(uid, mail, 1, 1024, locked, iv, salt)[:-10]), -3)
    add("priv_bits_512", "private", frame(PRIVATE_SEED, private_body(uid, mail, 1, 512, locked, iv, salt)), -5)
    add("priv_bits_4096", "private", frame(PRIVATE_SEED, private_body(uid, mail, 1, 4096, locked, iv, salt)), -5)
    add("priv_key_1225", "private", frame(PRIVATE_SEED, private_body(uid, mail, 1, 1024, b"\x00" * 1225, iv, salt)),
        -6)
    add("priv_garbage_der", "private", frame(PRIVATE_SEED, private_body(uid, mail, 0, 1024, b"\x30\x03\x02\x01\x00")),
        -7)
    add("priv_public_der", "private", frame(PRIVATE_SEED, private_body(uid, mail, 0, 1024, der_public(peer))), -7)
    add("priv_size_mismatch", "private",
        frame(PRIVATE_SEED, private_body(uid, mail, 0, 1024, der_private(big))), -7)

    # Public key files. Signatures cover UUID, expires (8 bytes big-endian) and the DER.
    expires = 1893456000000  # 2030-01-01
    pdu = der_public(peer)

    def signed_body(signing_key, signing_uid, der=pdu, exp=expires, version=2, m=mail):
        sig = raw_sign(signing_key, uid + struct.pack(">Q", exp) + der)
        return public_body(uid, m, exp, 1024, der, 1024, signing_uid, sig, version=version)

    add("certs/%s.public" % pid, "public", frame(PUBLIC_SEED, signed_body(peer, uid)), 0,
        mail=mail.decode(), expires=expires, signed=True, self_signed=True, verified=True, key_bits=1024, **common)
    add("pub_unsigned_v2", "public", frame(PUBLIC_SEED, public_body(uid, mail, expires, 1024, pdu)), 0,
        mail=mail.decode(), expires=expires, signed=False, self_signed=False, verified=False, key_bits=1024,
        **common)
    add("pub_unsigned_v1", "public",
        frame(PUBLIC_SEED, public_body(uid, b"", expires, 1024, pdu, version=1), version=1), 0, mail="",
        expires=expires, signed=False, self_signed=False, verified=False, key_bits=1024, **common)
    add("pub_spki", "public", frame(PUBLIC_SEED, public_body(uid, b"", expires, 1024, der_public(peer, True))), 0,
        mail="", expires=expires, signed=False, self_signed=False, verified=False, key_bits=1024, **common)
    add("pub_signed_by_other", "public", frame(PUBLIC_SEED, signed_body(signer, sign_uid)), 0,
        mail=mail.decode(), expires=expires, signed=True, self_signed=False, verified=False, key_bits=1024,
        sign_id=str(sid), signer_der=der_public(signer).hex(), **common)
    bad_self = bytearray(signed_body(peer, uid))
    bad_self[-1] ^= 0x01  # last signature byte
    add("pub_self_signed_bad", "public", frame(PUBLIC_SEED, bytes(bad_self)), 0, mail=mail.decode(),
        expires=expires, signed=True, self_signed=False, verified=False, key_bits=1024, **common)
    add("pub_long_mail", "public", frame(PUBLIC_SEED, public_body(uid, b"x" * 65, expires, 1024, pdu)), 0, mail="",
        expires=expires, signed=False, self_signed=False, verified=False, key_bits=1024, **common)
    good_pub = frame(PUBLIC_SEED, signed_body(peer, uid))
    add("pub_short", "public", good_pub[:4], -1)
    add("pub_version3", "public", b"\x03" + good_pub[1:], -2)
    add("pub_size_too_big", "public", good_pub[:1] + struct.pack(">H", len(good_pub) - 4) + good_pub[3:], -3)
    flipped = bytearray(good_pub)
    flipped[-2] ^= 0x10
    add("pub_check_altered", "public", bytes(flipped), -4)
    add("pub_private_seed", "public", frame(PRIVATE_SEED, signed_body(peer, uid)), -4)
    add("pub_bits_1000", "public", frame(PUBLIC_SEED, public_body(uid, mail, expires, 1000, pdu)), -5)
    add("pub_der_2048_said_1024", "public", frame(PUBLIC_SEED, public_body(uid, mail, expires, 1024, der_public(big))),
        -5)
    add("pub_garbage_der", "public", frame(PUBLIC_SEED, public_body(uid, mail, expires, 1024, b"\x30\x00")), -7)
    add("pub_private_der", "public", frame(PUBLIC_SEED, public_body(uid, mail, expires, 1024, pdr)), -7)
    add("pub_sign_bits_1000", "public", frame(PUBLIC_SEED, public_body(uid, mail, expires, 1024, pdu, 1000)), -8)
    add("pub_signature_cut", "public", frame(PUBLIC_SEED, signed_body(peer, uid)[:-28]), -3)
    add("pub_truncated_der", "public",
        frame(PUBLIC_SEED, public_body(uid, mail, expires, 1024, pdu)[:16 + 1 + len(mail) + 12 + 40]), -3)

    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump({"peer": str(pid), "signer": str(sid), "passphrase": passphrase.decode(),
                   "peer_private_der": pdr.hex(), "entries": entries}, f, indent=1)


def unlock(workdir, ident, der_out=None):
    with open(os.path.join(workdir, "%s.pwd" % ident), "rb") as f:
        passphrase = f.read()[:64]
    with open(os.path.join(workdir, "certs", "%s.private" % ident), "rb") as f:
        version, body = unframe(PRIVATE_SEED, f.read())
    if version != 2:
        raise ValueError("private key file version %d" % version)
    if body[:16] != uuid.UUID(ident).bytes:
        raise ValueError("private key file names another UUID")
    pos = 16
    mail_len = body[pos]
    pos += 1 + mail_len
    lock_type = body[pos]
    bits, key_len = struct.unpack(">HH", body[pos + 1:pos + 5])
    pos += 5
    key_data = body[pos:pos + key_len]
    pos += key_len
    iv, salt = body[pos:pos + 16], body[pos + 16:pos + 80]
    if pos + 80 != len(body) or lock_type != 1 or bits != 1024:
        raise ValueError("private key layout: lock %d bits %d" % (lock_type, bits))
    der = pkcs7_unpad(aes_cbc(pbkdf2_md5(passphrase, salt), iv, key_data, False))
    priv = serialization.load_der_private_key(der, password=None)

    with open(os.path.join(workdir, "certs", "%s.public" % ident), "rb") as f:
        pversion, pbody = unframe(PUBLIC_SEED, f.read())
    if pbody[:16] != uuid.UUID(ident).bytes:
        raise ValueError("public key file names another UUID")
    pos = 16
    pos += 1 + pbody[pos]
    expires, pbits, der_len = struct.unpack(">QHH", pbody[pos:pos + 12])
    pos += 12
    pub_der = pbody[pos:pos + der_len]
    pos += der_len
    sign_bits = struct.unpack(">H", pbody[pos:pos + 2])[0]
    if pos + 2 != len(pbody) or pbits != 1024 or sign_bits != 0:
        raise ValueError("public key layout")
    # The device writes PKCS #1 RSAPublicKey.
    if pub_der != der_public(priv):
        raise ValueError("public key file does not hold the private key's public part")
    pub = serialization.load_der_public_key(pub_der)
    numbers = priv.private_numbers()
    if pub.public_numbers() != numbers.public_numbers:
        raise ValueError("keys do not match")
    if der_out:
        with open(der_out, "wb") as f:
            f.write(der)
    print(json.dumps({"bits": priv.key_size, "e": numbers.public_numbers.e, "mail_len": mail_len,
                      "expires": expires, "key_data_len": key_len,
                      "n": "%x" % numbers.public_numbers.n}))


def verify_signature(pub_path, data_path, sig_path):
    with open(pub_path, "rb") as f:
        pub = serialization.load_der_public_key(f.read())
    with open(data_path, "rb") as f:
        data = f.read()
    with open(sig_path, "rb") as f:
        sig = f.read()
    return raw_verify(pub.public_numbers(), data, sig)


def main(argv):
    if len(argv) >= 3 and argv[1] == "fixtures":
        fixtures(argv[2])
        return 0
    if len(argv) >= 4 and argv[1] == "unlock":
        unlock(argv[2], argv[3], argv[4] if len(argv) > 4 else None)
        return 0
    if len(argv) == 5 and argv[1] == "verify-signature":
        return 0 if verify_signature(argv[2], argv[3], argv[4]) else 1
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
