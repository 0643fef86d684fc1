/*
 * Builds and takes apart MS/TP frames in memory, so tests can check bytes on the line against a
 * second coder. Frame() runs the two CRC steps over header and data and appends the inverted
 * results. Decode() runs the same steps over the received CRC bytes as well and compares with a
 * fixed remainder.
 */
#pragma once
// An MS/TP frame coder for the tests, written from the annex of ANSI/ASHRAE 135 (its
// shift-and-xor form of both CRCs), apart from the link's table-driven one.

#include <cstdint>
#include <vector>

namespace mstp_test {

using Bytes = std::vector<uint8_t>;

inline uint8_t AnnexHeaderCRC(uint8_t crcValue, uint8_t dataValue) {
  unsigned crc = crcValue ^ dataValue;
  // The sum is kept wider than a byte because its bit 8 is folded into bit 0 below.
  crc = crc ^ (crc << 1) ^ (crc << 2) ^ (crc << 3) ^ (crc << 4) ^ (crc << 5) ^ (crc << 6) ^ (crc << 7);
  return static_cast<uint8_t>((crc & 0xFE) ^ ((crc >> 8) & 1));
}
inline uint16_t AnnexDataCRC(uint16_t crcValue, uint8_t dataValue) {
  unsigned crcLow = (crcValue & 0xFF) ^ dataValue;
  return static_cast<uint16_t>((crcValue >> 8) ^ (crcLow << 8) ^ (crcLow << 3) ^ (crcLow << 12) ^ (crcLow >> 4) ^
                               (crcLow & 0x0F) ^ ((crcLow & 0x0F) << 7));
}

// The length goes out high byte first but the data CRC low byte first. Without data there is no
// data CRC, so an empty frame has 8 bytes and one with 3 data bytes has 8 + 3 + 2 = 13.
inline Bytes Frame(uint8_t type, uint8_t dst, uint8_t src, const Bytes& data = {}) {
  Bytes f = {0x55, 0xFF, type, dst, src, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
  uint8_t h = 0xFF;
  for (size_t i = 2; i < 7; ++i) h = AnnexHeaderCRC(h, f[i]);
  f.push_back(static_cast<uint8_t>(~h));
  if (data.empty()) return f;
  uint16_t d = 0xFFFF;
  for (uint8_t b : data) d = AnnexDataCRC(d, b);
  d = static_cast<uint16_t>(~d);
  f.insert(f.end(), data.begin(), data.end());
  f.push_back(static_cast<uint8_t>(d & 0xFF));
  f.push_back(static_cast<uint8_t>(d >> 8));
  return f;
}

struct Decoded {
  uint8_t type, dst, src;
  Bytes data;
};

// Every well-formed frame in a byte stream, in order; bad ones are skipped.
inline std::vector<Decoded> Decode(const Bytes& in) {
  std::vector<Decoded> out;
  size_t i = 0;
  while (i + 8 <= in.size()) {
    if (in[i] != 0x55 || in[i + 1] != 0xFF) {
      ++i;
      continue;
    }
    uint8_t h = 0xFF;
    for (size_t k = 2; k < 8; ++k) h = AnnexHeaderCRC(h, in[i + k]);
    const size_t len = static_cast<size_t>(in[i + 5]) << 8 | in[i + 6];
    if (h != 0x55 || len > 501) {
      // Moves on by one byte only, so a preamble inside the rejected header is still found.
      ++i;
      continue;
    }
    if (len == 0) {
      out.push_back({in[i + 2], in[i + 3], in[i + 4], {}});
      i += 8;
      continue;
    }
    if (i + 8 + len + 2 > in.size()) break;
    uint16_t d = 0xFFFF;
    for (size_t k = 0; k < len + 2; ++k) d = AnnexDataCRC(d, in[i + 8 + k]);
    // The header was good, so its length holds and a frame with bad data is stepped over whole.
    if (d == 0xF0B8) out.push_back({in[i + 2], in[i + 3], in[i + 4], Bytes(in.begin() + i + 8, in.begin() + i + 8 + len)});
    i += 8 + len + 2;
  }
  return out;
}

}  // namespace mstp_test
