#include "foundation/crc16.hpp"

#include <array>

namespace {

constexpr std::array<uint16_t, 256> MakeTable() {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ Crc16_PolyReflected) : static_cast<uint16_t>(c >> 1);
    t[i] = c;
  }
  return t;
}

// Built at compile time: no start-up cost and no mutable global state.
constexpr std::array<uint16_t, 256> kTable = MakeTable();

}  // namespace

uint16_t Crc16_Update(uint16_t crc, const uint8_t* data, uint32_t length) {
  // Through the bare pointer: unoptimised and sanitizer builds would call operator[] per byte.
  const uint16_t* table = kTable.data();
  for (uint32_t i = 0; i < length; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ table[(crc ^ data[i]) & 0xFF]);
  return crc;
}
