#!/usr/bin/python3
"""A Modbus RTU responder for tests that answers wrongly on purpose.

usage: modbus_responder.py TTY

Reads 8-byte "read holding registers" requests (function 3) and answers by slave address:
  1  a good answer: every register 42
  2  one good answer (every register 1234), then a wrong byte count
  3  a good answer, but from slave address 4
  5  exception 1 (illegal function)
  6  never answers
Anything else is ignored. The CRC is computed here, bit by bit, independently of the
controller's tables.
"""
import os
import sys
import termios
import tty


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def frame(payload):
    return payload + crc16(payload)


def registers(slave, count, value):
    return frame(bytes([slave, 3, 2 * count]) + value.to_bytes(2, "big") * count)


def main():
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    served2 = 0
    pending = b""
    while True:
        pending += os.read(fd, 64)
        while len(pending) >= 8:
            req, pending = pending[:8], pending[8:]
            if crc16(req[:6]) != req[6:] or req[1] != 3:
                sys.stderr.write("bad request %s\n" % req.hex())
                pending = b""
                break
            slave, count = req[0], int.from_bytes(req[4:6], "big")
            if slave == 1:
                answer = registers(1, count, 42)
            elif slave == 2:
                answer = registers(2, count, 1234)
                if served2:
                    answer = frame(bytes([2, 3, 2 * count + 2]) + b"\x00\x01" * (count + 1))
                served2 += 1
            elif slave == 3:
                answer = registers(4, count, 7)
            elif slave == 5:
                answer = frame(bytes([5, 0x83, 0x01]))
            else:
                continue
            os.write(fd, answer)
            termios.tcdrain(fd)


if __name__ == "__main__":
    main()
