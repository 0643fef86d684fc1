#pragma once
#include <cstdint>

// The one CRC-16 table of the system: reflected polynomial 0x8408 (0x1021 bit-reversed),
// processed low bit first. The link frames, the history file headers and the module file
// system blocks differ only in the register preset and in what is done with the result,
// so each caller supplies the preset and finishes the value itself.
inline constexpr uint16_t Crc16_PolyReflected = 0x8408;

// Continues a running CRC register over length bytes and returns the new register.
uint16_t Crc16_Update(uint16_t crc, const uint8_t* data, uint32_t length);
