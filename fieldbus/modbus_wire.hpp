#pragma once
#include <cstdint>

// Wire numbers of Modbus RTU, with their meaning, from the Modbus application protocol and
// the Modbus over serial line guide. Multi-byte fields of a PDU are big-endian; only the
// RTU CRC goes low byte first.

namespace ModbusWire {

// ---- RTU frame -------------------------------------------------------------------------
// address (1), function (1), data (0-252), CRC (2, low byte first).
inline constexpr int FrameHeaderSize = 2;        // address and function code
inline constexpr int FrameCrcSize = 2;
inline constexpr int FrameMinSize = FrameHeaderSize + FrameCrcSize;  // the shortest frame
inline constexpr int DataMax = 252;              // a PDU is at most 253 bytes: function + 252
inline constexpr int FrameMax = FrameHeaderSize + DataMax + FrameCrcSize;
inline constexpr uint8_t SlaveAddressMin = 1;    // individual slave addresses 1-247 (0 is broadcast)
inline constexpr uint8_t SlaveAddressMax = 247;
inline constexpr uint64_t CharacterBits = 10;    // one character on the line: start, 8 data, stop

// ---- Function codes ----------------------------------------------------------------------
inline constexpr uint8_t ReadCoils = 1;
inline constexpr uint8_t ReadDiscreteInputs = 2;
inline constexpr uint8_t ReadHoldingRegisters = 3;
inline constexpr uint8_t ReadInputRegisters = 4;
inline constexpr uint8_t WriteSingleCoil = 5;
inline constexpr uint8_t WriteSingleRegister = 6;
inline constexpr uint8_t WriteMultipleCoils = 15;
inline constexpr uint8_t WriteMultipleRegisters = 16;

// An exception answer repeats the function code with this bit set, followed by one
// exception code byte.
inline constexpr uint8_t ExceptionBit = 0x80;

// The two values of a single coil write.
inline constexpr uint16_t CoilOn = 0xFF00;
inline constexpr uint16_t CoilOff = 0x0000;

// ---- Limits --------------------------------------------------------------------------
inline constexpr int RegisterBytes = 2;
inline constexpr int ReadRegistersMax = 125;     // registers in one read answer
inline constexpr int ReadBitsMax = 2000;         // coils or discrete inputs in one read answer
inline constexpr int WriteEchoSize = 4;          // a write answer repeats address and quantity (or value)

}  // namespace ModbusWire
