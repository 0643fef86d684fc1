#!/usr/bin/python3
"""A simulated energy meter with a relay, as a Modbus RTU slave on a serial line.

usage: meter_sim.py --port TTY [--slave N] [--baud B] [--period S]

Holding registers 0-1: active power in W as a 32-bit float, high word first, following a
slow sine between 500 and 3500 W (one cycle per --period seconds, 20 by default).
Holding register 2: line voltage in 0.1 V (2300). Coil 0: the relay, written by the
master. Every change of the relay is printed as "relay=0" or "relay=1"; the power is
printed once a second as "power=W". Stop it with Ctrl-C.

For a bench: `socat pty,raw,echo=0,link=/tmp/meter pty,raw,echo=0,link=/tmp/ctl`, run
this on /tmp/meter, and give the controller's SerialCarrier the port /tmp/ctl.
"""
import argparse
import asyncio
import math
import struct
import sys
import time

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncSerialServer
from pymodbus.transaction import ModbusRtuFramer


def float_words(value):
    hi, lo = struct.unpack(">HH", struct.pack(">f", value))
    return [hi, lo]


async def update(context, slave, period):
    start = time.monotonic()
    relay = None
    while True:
        t = time.monotonic() - start
        power = 2000.0 + 1500.0 * math.sin(2 * math.pi * t / period)
        store = context[slave]
        store.setValues(3, 0, float_words(power) + [2300])
        coil = store.getValues(1, 0, count=1)[0]
        if coil != relay:
            relay = coil
            print("relay=%d" % int(bool(coil)), flush=True)
        print("power=%.1f" % power, flush=True)
        await asyncio.sleep(1.0)


async def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", required=True, help="serial line (a pty end)")
    parser.add_argument("--slave", type=int, default=1)
    parser.add_argument("--baud", type=int, default=9600)
    parser.add_argument("--period", type=float, default=20.0, help="seconds per power cycle")
    args = parser.parse_args()
    store = ModbusSlaveContext(
        co=ModbusSequentialDataBlock(0, [0] * 16),
        di=ModbusSequentialDataBlock(0, [0] * 16),
        hr=ModbusSequentialDataBlock(0, [0] * 16),
        ir=ModbusSequentialDataBlock(0, [0] * 16),
        zero_mode=True,
    )
    context = ModbusServerContext(slaves={args.slave: store}, single=False)
    asyncio.ensure_future(update(context, args.slave, args.period))
    await StartAsyncSerialServer(context=context, framer=ModbusRtuFramer, port=args.port, baudrate=args.baud,
                                 bytesize=8, parity="N", stopbits=1)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
