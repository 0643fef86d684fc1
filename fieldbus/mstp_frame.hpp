#pragma once
#include <cstddef>
#include <cstdint>

#include "fieldbus/mstp_timing.hpp"

// MS/TP frames (ANSI/ASHRAE 135 clause 9): preamble 0x55 0xFF, frame type, destination,
// source, length (high byte first), header CRC-8, then for a length above 0 the data and
// its CRC-16 (low byte first).

enum MSTPFrameType : uint32_t {
  MSTPFrame_Token = 0,
  MSTPFrame_PollForMaster = 1,
  MSTPFrame_ReplyToPollForMaster = 2,
  MSTPFrame_TestRequest = 3,
  MSTPFrame_TestResponse = 4,
  MSTPFrame_DataExpectingReply = 5,
  MSTPFrame_DataNotExpectingReply = 6,
  MSTPFrame_ReplyPostponed = 7,
  MSTPFrame_Network = 202,   // carries one dIde network message
  MSTPFrame_Unknown = 255,   // how received types above 202 are recorded
};

inline constexpr uint8_t MSTP_Preamble1 = 0x55;
inline constexpr uint8_t MSTP_Preamble2 = 0xFF;
inline constexpr uint8_t MSTP_Broadcast = 255;
inline constexpr size_t MSTP_HeaderSize = 8;  // preamble, five header bytes, CRC-8
inline constexpr size_t MSTP_MaxFrameSize = MSTP_HeaderSize + MSTP_MaxDataLength + 2;
// What a receiver's registers hold after a good header or good data with their CRCs.
inline constexpr uint8_t MSTP_HeaderCRCResidue = 0x55;
inline constexpr uint16_t MSTP_DataCRCResidue = 0xF0B8;

struct MSTPFrame {
  uint32_t m_Type;
  uint8_t m_Source;
  uint8_t m_Destination;
  uint16_t m_Length;
  uint8_t m_Data[MSTP_MaxDataLength];
};

// The tables equal the standard's: built from its polynomials (x^8 + x^7 + 1 for the
// header, the CCITT polynomial x^16 + x^12 + x^5 + 1 for the data), both shifted low bit first.
extern const uint8_t g_MSTPCRCTable8[256];
extern const uint16_t g_MSTPCRCTable16[256];

inline uint8_t MSTP_HeaderCRCStep(uint8_t crc, uint8_t byte) { return g_MSTPCRCTable8[crc ^ byte]; }
inline uint16_t MSTP_DataCRCStep(uint16_t crc, uint8_t byte) {
  return static_cast<uint16_t>((crc >> 8) ^ g_MSTPCRCTable16[(crc ^ byte) & 0xFF]);
}
// The register (preset 0xFF / 0xFFFF) over `length` bytes; what is sent is its complement.
uint8_t MSTP_HeaderCRC(const uint8_t* data, size_t length);
uint16_t MSTP_DataCRC(const uint8_t* data, size_t length);

// Copies at most 501 bytes and sets the length; no data or length 0 clears the frame's data.
void MSTPFrame_SetData(MSTPFrame* frame, const uint8_t* data, size_t length);
// Writes the frame's bytes into `out` (room for MSTP_MaxFrameSize). Bytes written, or -1
// when the length is above 501 (such a frame is never sent).
int MSTPFrame_Encode(uint32_t type, uint8_t destination, uint8_t source, const uint8_t* data, uint16_t length,
                     uint8_t* out);
