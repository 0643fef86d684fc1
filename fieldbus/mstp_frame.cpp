/*
 * Computes the two MS/TP checksums and lays out frames as bytes. The CRC tables are built at
 * compile time and published as plain arrays, which the header's inline step functions index byte
 * by byte. Both CRC functions return the raw register; the encoder sends its complement.
 */
#include "fieldbus/mstp_frame.hpp"

#include <array>
#include <cstring>

namespace {

// Shift-register form of each CRC, one table entry per register-xor-byte value.
constexpr std::array<uint8_t, 256> MakeTable8() {
  std::array<uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    // Entry 1 runs through 0x81, 0xC1, 0xE1, 0xF1, 0xF9, 0xFD and 0xFF to 0xFE.
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0x81 : crc >> 1;  // x^8 + x^7 + 1, reflected
    t[i] = static_cast<uint8_t>(crc);
  }
  return t;
}
constexpr std::array<uint16_t, 256> MakeTable16() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;  // CCITT, reflected
    t[i] = static_cast<uint16_t>(crc);
  }
  return t;
}
constexpr std::array<uint8_t, 256> kTable8 = MakeTable8();
constexpr std::array<uint16_t, 256> kTable16 = MakeTable16();

}  // namespace

// R lists four entries and R16 sixteen, so sixteen uses of R16 fill the table. R16 picks up
// whichever R is defined when it is used, so the second table redefines R alone.
const uint8_t g_MSTPCRCTable8[256] = {
#define R(i) kTable8[i], kTable8[i + 1], kTable8[i + 2], kTable8[i + 3]
#define R16(i) R(i), R(i + 4), R(i + 8), R(i + 12)
    R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),  R16(96),  R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
#undef R
};
const uint16_t g_MSTPCRCTable16[256] = {
#define R(i) kTable16[i], kTable16[i + 1], kTable16[i + 2], kTable16[i + 3]
    R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),  R16(96),  R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
#undef R
#undef R16
};

uint8_t MSTP_HeaderCRC(const uint8_t* data, size_t length) {
  uint8_t crc = 0xFF;
  for (size_t i = 0; i < length; ++i) crc = MSTP_HeaderCRCStep(crc, data[i]);
  return crc;
}

uint16_t MSTP_DataCRC(const uint8_t* data, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) crc = MSTP_DataCRCStep(crc, data[i]);
  return crc;
}

void MSTPFrame_SetData(MSTPFrame* frame, const uint8_t* data, size_t length) {
  if (!data || length == 0) {
    std::memset(frame->m_Data, 0, sizeof frame->m_Data);
    frame->m_Length = 0;
    return;
  }
  if (length > MSTP_MaxDataLength) length = MSTP_MaxDataLength;
  // The source may overlap the frame's own data, hence memmove. Bytes beyond the new length keep
  // their old content.
  std::memmove(frame->m_Data, data, length);
  frame->m_Length = static_cast<uint16_t>(length);
}

int MSTPFrame_Encode(uint32_t type, uint8_t destination, uint8_t source, const uint8_t* data, uint16_t length,
                     uint8_t* out) {
  if (length > MSTP_MaxDataLength || (length > 0 && !data)) return -1;
  out[0] = MSTP_Preamble1;
  out[1] = MSTP_Preamble2;
  out[2] = static_cast<uint8_t>(type);
  out[3] = destination;
  out[4] = source;
  out[5] = static_cast<uint8_t>(length >> 8);
  out[6] = static_cast<uint8_t>(length & 0xFF);
  // The CRC covers type, destination, source and length, not the preamble.
  out[7] = static_cast<uint8_t>(~MSTP_HeaderCRC(out + 2, 5));
  // A frame without data ends after the header and has no data CRC. With 3 data bytes the total is
  // 8 + 3 + 2 = 13.
  if (length == 0) return static_cast<int>(MSTP_HeaderSize);
  std::memcpy(out + MSTP_HeaderSize, data, length);
  const uint16_t crc = static_cast<uint16_t>(~MSTP_DataCRC(data, length));
  out[MSTP_HeaderSize + length] = static_cast<uint8_t>(crc & 0xFF);
  out[MSTP_HeaderSize + length + 1] = static_cast<uint8_t>(crc >> 8);
  return static_cast<int>(MSTP_HeaderSize + length + 2);
}
