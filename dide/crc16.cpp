/*
 * Ties the link's CRC parameters to the shared CRC-16 routine, so header and body checks start and
 * finish with the same constants.
 */
#include "dide/crc16.hpp"

#include "dide/wire.hpp"
#include "foundation/crc16.hpp"

static_assert(dIdeWire::CrcPolyReflected == Crc16_PolyReflected, "the link uses the shared CRC table");

uint16_t dIdeCRC16_Update(uint16_t crc, const uint8_t* data, uint32_t length) {
  return Crc16_Update(crc, data, length);
}

uint16_t dIdeCRC16_Compute(const uint8_t* data, uint32_t length) {
  return static_cast<uint16_t>(Crc16_Update(dIdeWire::CrcInit, data, length) ^ dIdeWire::CrcXorOut);
}
