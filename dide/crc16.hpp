#pragma once
#include <cstdint>

// CRC-16/X-25 of the dIde link (header and body checks). The result is a plain 16-bit
// value; the link writes it high byte first.
uint16_t dIdeCRC16_Compute(const uint8_t* data, uint32_t length);
// Continues a running CRC (start with dIdeWire::CrcInit, finish by XOR with CrcXorOut).
uint16_t dIdeCRC16_Update(uint16_t crc, const uint8_t* data, uint32_t length);
