#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

// The Modbus RTU CRC-16 (reflected polynomial 0xA001, register preset to 0xFFFF), computed
// with the two 256-entry tables of the serial-line standard. On the wire the low-order
// byte goes first.

extern const std::array<uint8_t, 256> ModbusRTUCRC_HIGH;
extern const std::array<uint8_t, 256> ModbusRTUCRC_LOW;

// The CRC of `length` bytes as a 16-bit number whose low-order byte is sent first.
uint16_t ModbusRTU_CRC(const uint8_t* data, size_t length);
