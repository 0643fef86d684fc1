#include "fieldbus/modbus_crc.hpp"

namespace {

// Entry i of the standard tables is the byte-wise CRC step for index i: the "high" table
// holds its low byte, the "low" table its high byte (the standard's naming, kept so the
// loop below reads as the standard's). Built at compile time from the polynomial.
constexpr uint16_t Step(int index) {
  uint16_t crc = static_cast<uint16_t>(index);
  for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  return crc;
}

template <bool High>
constexpr std::array<uint8_t, 256> Table() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i)
    t[static_cast<size_t>(i)] = High ? static_cast<uint8_t>(Step(i) & 0xFF) : static_cast<uint8_t>(Step(i) >> 8);
  return t;
}

constexpr std::array<uint8_t, 256> kHigh = Table<true>();
constexpr std::array<uint8_t, 256> kLow = Table<false>();
// The first and last entries as the standard prints them.
static_assert(kHigh[0] == 0x00 && kHigh[1] == 0xC1 && kHigh[2] == 0x81 && kHigh[3] == 0x40 && kHigh[255] == 0x40);
static_assert(kLow[0] == 0x00 && kLow[1] == 0xC0 && kLow[2] == 0xC1 && kLow[3] == 0x01 && kLow[255] == 0x40);

}  // namespace

const std::array<uint8_t, 256> ModbusRTUCRC_HIGH = kHigh;
const std::array<uint8_t, 256> ModbusRTUCRC_LOW = kLow;

uint16_t ModbusRTU_CRC(const uint8_t* data, size_t length) {
  uint8_t hi = 0xFF, lo = 0xFF;
  for (size_t i = 0; i < length; ++i) {
    uint8_t index = static_cast<uint8_t>(hi ^ data[i]);
    hi = static_cast<uint8_t>(lo ^ kHigh[index]);
    lo = kLow[index];
  }
  return static_cast<uint16_t>(lo << 8 | hi);
}
