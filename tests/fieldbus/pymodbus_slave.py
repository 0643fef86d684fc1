#!/usr/bin/python3
"""A pymodbus RTU slave (address 1) with the same tables as the tests' libmodbus slave.

usage: pymodbus_slave.py TTY BAUD

Holding registers i = 0x1000 + i (0..31), with 20..21 = 1.5f low word first, 22..23 = -10
as s32, 24..25 = -2.25f high word first, 26 = -200 as s16; input registers 3 = 1234 and
4 = 0xFFFF; coils: every third one on; discrete input 2 on. Prints "ready" once serving.
"""
import asyncio
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncSerialServer
from pymodbus.transaction import ModbusRtuFramer


async def main():
    port, baud = sys.argv[1], int(sys.argv[2])
    hr = [0x1000 + i for i in range(32)]
    hr[20:27] = [0x0000, 0x3FC0, 0xFFFF, 0xFFF6, 0xC010, 0x0000, 0xFF38]
    ir = [0] * 16
    ir[3], ir[4] = 1234, 0xFFFF
    co = [1 if i % 3 == 0 else 0 for i in range(16)]
    di = [0] * 16
    di[2] = 1
    store = ModbusSlaveContext(co=ModbusSequentialDataBlock(0, co), di=ModbusSequentialDataBlock(0, di),
                               hr=ModbusSequentialDataBlock(0, hr), ir=ModbusSequentialDataBlock(0, ir),
                               zero_mode=True)
    context = ModbusServerContext(slaves={1: store}, single=False)
    print("ready", flush=True)
    await StartAsyncSerialServer(context=context, framer=ModbusRtuFramer, port=port, baudrate=baud,
                                 bytesize=8, parity="N", stopbits=1)


asyncio.run(main())
