#pragma once
#include <cstdint>

// Wire constants of the dIde link frame and network header. Every multi-byte field on the
// wire is big-endian (high byte first), the CRC included.

namespace dIdeWire {

// ---- Link frame ----------------------------------------------------------------------
// offset 0: type, 1..2: body length n, 3..4: CRC of bytes 0..2, 5..: n body bytes,
// then the CRC of the body (only when n > 0).
inline constexpr uint8_t FrameData = 0xFF;        // body is one network-layer message
inline constexpr uint8_t FrameKeepAlive = 0xAA;   // no body
inline constexpr uint8_t FrameRequest = 0xAB;     // request to send; switches the peer to handshake mode
inline constexpr uint8_t FrameGrant = 0xAC;       // clear to send

inline constexpr uint32_t FrameHeaderSize = 5;    // type, length, header check
inline constexpr uint32_t FrameCheckSize = 2;     // body check
inline constexpr uint32_t FrameMaxBody = 500;     // largest body either side accepts
inline constexpr uint32_t FrameMaxSize = FrameHeaderSize + FrameMaxBody + FrameCheckSize;
inline constexpr uint32_t ReadChunk = 512;        // bytes read from the port per work step

// CRC-16/X-25: reflected polynomial 0x1021 (table form 0x8408), init and final XOR 0xFFFF.
inline constexpr uint16_t CrcPolyReflected = 0x8408;
inline constexpr uint16_t CrcInit = 0xFFFF;
inline constexpr uint16_t CrcXorOut = 0xFFFF;

// ---- Link timing (monotonic milliseconds) ---------------------------------------------
inline constexpr uint64_t AliveTimeoutMs = 6000;  // silence after which the line counts as dead
inline constexpr uint64_t KeepAliveMs = 1000;     // idle keep-alive period
inline constexpr uint64_t GrantWindowMs = 1000;   // a grant is good for this long
inline constexpr uint64_t StatsPeriodMs = 1000;

// ---- Network header --------------------------------------------------------------------
inline constexpr uint8_t HeaderVersion = 1;
inline constexpr uint32_t HeaderFixedSize = 7;    // version, flags, options, hops, type, proto, content

// Field flags (second byte).
inline constexpr uint8_t FlagId = 0x01;
inline constexpr uint8_t FlagSequence = 0x02;     // always set: the sequence is always written
inline constexpr uint8_t FlagNetwork = 0x04;
inline constexpr uint8_t FlagSrc = 0x08;
inline constexpr uint8_t FlagDst = 0x10;
inline constexpr uint8_t FlagFunction = 0x20;
inline constexpr uint8_t FlagChannel = 0x40;
inline constexpr uint8_t FlagMethod = 0x80;

// Options (third byte).
inline constexpr uint8_t OptSegment = 0x01;       // segment.id, segment.address (u32), segment.size (u32)
inline constexpr uint8_t OptHighSpeed = 0x02;
inline constexpr uint8_t OptCryptography = 0x04;  // cryptography version byte, then the bits byte

inline constexpr uint8_t CryptoVersion = 1;
inline constexpr uint8_t CryptoRSASigned = 0x01;
inline constexpr uint8_t CryptoRSAEncrypted = 0x02;
inline constexpr uint8_t CryptoAESEncrypted = 0x04;
inline constexpr uint8_t CryptoBitsMax = 0x07;

// Network service messages (type Service with highSpeed set).
inline constexpr uint8_t ServiceCmdRequestIds = 1;  // "tell me your identifiers"
inline constexpr uint8_t ServiceCmdIds = 2;         // network identifier and device identifier follow
inline constexpr uint64_t ServiceRequestPeriodMs = 1000;
inline constexpr int ServiceMaxRequests = 6;

}  // namespace dIdeWire
