/*
 * Turns a polled byte stream into checksummed frames and back, one dIdeLink_Work step at a time.
 * Bytes read from the port run through a state machine that survives any split between reads; a
 * completed frame refreshes the silence deadline, and a data frame goes up through
 * m_FuncOut.received. In the other direction Transmit chooses the next frame,
 * dIdeLink_PrepareBuffer completes it in place and Send writes it, over several steps if the port
 * is slow. There is a single transmit slot, so nothing new is prepared while m_Pending is set. The
 * `now` passed in drives the connection, keep-alive and grant timing.
 */
#include "dide/link.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dide/crc16.hpp"
#include "foundation/clock.hpp"
#include "foundation/log.hpp"

using namespace dIdeWire;

namespace {

// High byte first: 0x01, 0xF4 reads as 1 * 256 + 244 = 500.
inline uint16_t ReadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline void WriteBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v & 0xFF);
}

// Hunting synchronises on these values. Noise can contain them too, so a match merely starts a
// candidate frame and the header check decides whether it is real.
inline bool IsFrameType(uint8_t b) {
  return b == FrameData || b == FrameKeepAlive || b == FrameRequest || b == FrameGrant;
}

// The receive buffer holds at most FrameMaxBody body bytes whatever m_MaxSize says.
inline uint32_t RxLimit(const dIdeLink* link) {
  // A negative limit would turn into a huge unsigned value in the cast below and end up as
  // FrameMaxBody; returning 0 lets just body-less frames through. Otherwise 300 stays 300 and 2000
  // becomes 500.
  if (link->m_MaxSize < 0) return 0;
  return std::min<uint32_t>(static_cast<uint32_t>(link->m_MaxSize), FrameMaxBody);
}

// Puts the handshake back to idle. This also forgets a request of the peer that has not been
// answered yet.
void ClearGrantFlags(dIdeLink* link) {
  link->m_WaitingForGrant = 0;
  link->m_GrantRequested = 0;
  link->m_GrantReceived = 0;
}

// A new connection starts clean: a half-received frame or a half-sent frame of the old
// one would only corrupt the first frames of the new one.
void ResetStreams(dIdeLink* link) {
  link->m_RxState = dIdeLink_Rx_Reset;
  link->m_RxPos = 0;
  link->m_RxLength = 0;
  link->m_Tx.m_Pending = 0;
  link->m_Tx.m_SendPos = 0;
  link->m_Tx.m_BytesToSend = 0;
}

// The link counts as down even when the port reports an error. A frame still pending is dropped
// with the stream state, and this layer does not send it again.
void Disconnect(dIdeLink* link) {
  if (link->m_Disconnect != nullptr) {
    int r = link->m_Disconnect(link->m_PortContext);
    if (r < 0) wrintf("_dIdeLink->m_Disconnect: %i\r\n", r);
  }
  link->m_Connected = 0;
  ResetStreams(link);
}

// Runs once the checks have passed. A valid frame of whatever type proves the peer alive, so the
// silence deadline moves first. The machine goes back to Reset at the end, after the upper layer
// has finished with the body in m_RxFrame.
void FrameCompleted(dIdeLink* link, uint64_t now) {
  link->m_AliveDeadline = now + AliveTimeoutMs;
  switch (link->m_RxType) {
    case FrameGrant:
      link->m_GrantReceived = 1;
      link->m_GrantDeadline = now + GrantWindowMs;
      break;
    case FrameRequest:
      link->m_HandshakeMode = 1;
      link->m_GrantRequested = 1;
      break;
    case FrameKeepAlive:
      break;
    case FrameData: {
      link->m_RxStats.m_Frames++;
      // Without an upper layer the frame is counted and dropped.
      if (link->m_FuncOut.received == nullptr) break;
      // The message borrows the receive buffer for the duration of the call.
      ComMessage message{};
      message.state = ComMessage_State_RECEIVED;
      Buffer_Attach(&message.body, link->m_RxFrame + FrameHeaderSize, link->m_RxLength, link->m_RxLength);
      int r = link->m_FuncOut.received(link->m_FuncOut.m_Context, &message, now);
      if (r < 0) wrintf("_dIdeLink->m_FuncOut.received: %i\r\n", r);
      break;
    }
    default:
      break;
  }
  link->m_RxState = dIdeLink_Rx_Reset;
}

// Prepares a body-less frame of `type`.
void PrepareEmpty(dIdeLink* link, uint8_t type) {
  link->m_Tx.m_Length = 0;
  dIdeLink_PrepareBuffer(&link->m_Tx, type);
}

// Asks the upper layer for a message and, when it gives one, prepares a data frame.
// 1 when a frame was prepared.
int AskNext(dIdeLink* link, uint64_t now) {
  // The producer writes straight into the body area of the transmit frame, behind the room left
  // for the header, so no copy is needed. The message starts empty with a capacity of
  // FrameMaxBody.
  if (link->m_FuncOut.next == nullptr) return 0;
  ComMessage message{};
  message.proto = ComMessage_ProtoType_DIDE;
  uint8_t* area = dIdeLink_FrameBody(&link->m_Tx);
  Buffer_Attach(&message.body, area, FrameMaxBody, 0);
  int r = link->m_FuncOut.next(link->m_FuncOut.m_Context, &message, now);
  if (r != 1) return 0;
  // The producer must have written into the area it was given and within it.
  if (message.body.m_Buffer != area || message.body.m_DataSize > FrameMaxBody) return 0;
  link->m_Tx.m_Length = static_cast<uint16_t>(message.body.m_DataSize);
  dIdeLink_PrepareBuffer(&link->m_Tx, FrameData);
  // A data frame also shows the peer that we are alive, so the next keep-alive is put off.
  link->m_KeepAliveTime = now + KeepAliveMs;
  // One grant covers one data frame: the next one in handshake mode needs a new request. When the
  // producer had nothing to send, this point is not reached and the grant stays usable until its
  // deadline.
  ClearGrantFlags(link);
  link->m_GrantDeadline = now + GrantWindowMs;
  return 1;
}

// Called with the transmit slot empty; prepares at most one frame. In plain mode each data frame
// postpones m_KeepAliveTime, so a keep-alive goes out after KeepAliveMs without data.
void Transmit(dIdeLink* link, uint64_t now) {
  if (!link->m_HandshakeMode) {
    if (now < link->m_KeepAliveTime) {
      AskNext(link, now);
    } else {
      link->m_KeepAliveTime = now + KeepAliveMs;
      PrepareEmpty(link, FrameKeepAlive);
    }
    return;
  }
  // Handshake mode: a data frame goes out only under a grant the peer gave us.
  if (now >= link->m_KeepAliveTime) {
    // No keep-alive frame is sent in this mode. The handshake is abandoned and, unless the peer
    // asks first, the next step starts it again with a new request.
    link->m_KeepAliveTime = now + KeepAliveMs;
    ClearGrantFlags(link);
    return;
  }
  // The peer's request goes before our own traffic. A grant of our own that is already held is
  // kept and can be used on a later step.
  if (link->m_GrantRequested) {
    link->m_GrantRequested = 0;
    link->m_KeepAliveTime = now + KeepAliveMs;
    PrepareEmpty(link, FrameGrant);
  } else if (link->m_GrantReceived) {
    if (now > link->m_GrantDeadline) {
      // The grant has lapsed: ask again on a later step.
      link->m_WaitingForGrant = 0;
      link->m_GrantReceived = 0;
      return;
    }
    AskNext(link, now);
  } else if (link->m_WaitingForGrant) {
    // The request or its grant may have been lost; clearing the flag lets a later step ask again.
    if (now > link->m_GrantDeadline) link->m_WaitingForGrant = 0;
  } else {
    PrepareEmpty(link, FrameRequest);
    link->m_WaitingForGrant = 1;
    link->m_GrantReceived = 0;
    link->m_GrantDeadline = now + GrantWindowMs;
    link->m_KeepAliveTime = now + KeepAliveMs;
  }
}

// Writes until the frame is done or the port takes nothing more. An 11-byte frame of which the
// port accepts 4 and then 7 moves m_SendPos to 4 and 11; the next pass finds 0 bytes left, counts
// the frame and frees the slot.
void Send(dIdeLink* link, uint64_t now) {
  while (link->m_Tx.m_Pending) {
    if (link->m_Tx.m_BytesToSend == 0) {
      link->m_TxStats.m_Frames++;
      link->m_Tx.m_Pending = 0;
      break;
    }
    if (link->m_Write == nullptr) return;
    int w = link->m_Write(link->m_PortContext, link->m_Tx.m_Frame + link->m_Tx.m_SendPos, link->m_Tx.m_BytesToSend);
    if (w <= 0) return;  // retried on the next step
    // Capped so that a port reporting more than it was given cannot make m_BytesToSend wrap
    // around.
    uint16_t n = static_cast<uint16_t>(std::min<int>(w, link->m_Tx.m_BytesToSend));
    link->m_Tx.m_SendPos = static_cast<uint16_t>(link->m_Tx.m_SendPos + n);
    link->m_Tx.m_BytesToSend = static_cast<uint16_t>(link->m_Tx.m_BytesToSend - n);
    link->m_TxStats.m_Bytes += n;
    // With receiving off no frame can refresh the deadline, so successful writes stand in as the
    // sign of life.
    if (!link->m_RxEnabled) link->m_AliveDeadline = now + AliveTimeoutMs;
  }
}

}  // namespace

int dIdeLink_Internal_Initialize(dIdeLink* link, void* context, dIdeLink_ConnectFunction connect,
                                 dIdeLink_ReadFunction read, dIdeLink_WriteFunction write,
                                 dIdeLink_DisconnectFunction disconnect, uint64_t now) {
  // Wipes the whole record, including m_FuncOut and m_FuncIn, so the layers must be bound after
  // this call.
  std::memset(link, 0, sizeof(*link));
  link->m_PortContext = context;
  link->m_Connect = connect;
  link->m_Read = read;
  link->m_Write = write;
  link->m_Disconnect = disconnect;
  link->m_MaxSize = static_cast<int>(FrameMaxBody);
  link->m_RxEnabled = 1;
  link->m_TxEnabled = 1;
  link->m_RxState = dIdeLink_Rx_Reset;
  // Already due, so in plain mode the first transmit step sends a keep-alive before any data.
  link->m_KeepAliveTime = now;
  if (connect == nullptr) {
    link->m_Connected = 1;
    link->m_AliveDeadline = now + AliveTimeoutMs;
  } else {
    link->m_Connected = 0;
    link->m_AliveDeadline = 0;  // the first work step connects
  }
  return 0;
}

int dIdeLink_Initialize(dIdeLink* link, void* context, dIdeLink_ConnectFunction connect, dIdeLink_ReadFunction read,
                        dIdeLink_WriteFunction write, dIdeLink_DisconnectFunction disconnect) {
  // The deadlines are compared directly with the `now` given to dIdeLink_Work, so that value must
  // come from the same clock.
  return dIdeLink_Internal_Initialize(link, context, connect, read, write, disconnect, SystemMonotonicMS(nullptr));
}

int dIdeLink_PrepareBuffer(dIdeLink_TxFrame* frame, uint8_t type) {
  uint16_t n = frame->m_Length;
  if (n > FrameMaxBody) return -1;
  uint8_t* f = frame->m_Frame;
  f[0] = type;
  WriteBE16(f + 1, n);
  // The header check covers type and length, so both must be in place first. With a 4-byte body
  // the header fills offsets 0 to 4, the body 5 to 8 and the body check 9 and 10: 11 bytes in all.
  WriteBE16(f + 3, dIdeCRC16_Compute(f, 3));
  uint32_t total = FrameHeaderSize + n;
  if (n > 0) {
    WriteBE16(f + total, dIdeCRC16_Compute(f + FrameHeaderSize, n));
    total += FrameCheckSize;
  }
  frame->m_SendPos = 0;
  frame->m_BytesToSend = static_cast<uint16_t>(total);
  frame->m_Pending = 1;
  return 0;
}

int dIdeLink_GetMaxSize(void* context, ComMessage* message) {
  dIdeLink* link = static_cast<dIdeLink*>(context);
  int size = link->m_MaxSize;
  if (link->m_FuncIn.GetMaxSize != nullptr) size = link->m_FuncIn.GetMaxSize(link->m_FuncIn.m_Context, message);
  return std::min<int>(size, static_cast<int>(FrameMaxBody));
}

// Position and state live in the link, so a frame may arrive in pieces of any size and one call
// may complete several frames.
void dIdeLink_Internal_Receive(dIdeLink* link, const uint8_t* data, uint32_t length, uint64_t now) {
  uint32_t i = 0;
  while (i < length) {
    switch (link->m_RxState) {
      case dIdeLink_Rx_Reset:
        link->m_RxPos = 0;
        link->m_RxLength = 0;
        link->m_RxState = dIdeLink_Rx_Hunting;
        break;  // no byte consumed

      case dIdeLink_Rx_Hunting: {
        // Anything that is not a frame type byte is line noise.
        while (i < length && !IsFrameType(data[i])) ++i;
        if (i == length) break;
        link->m_RxType = data[i++];
        // The type byte is stored as well because the header check is computed over it.
        link->m_RxFrame[0] = link->m_RxType;
        link->m_RxPos = 1;
        link->m_RxState = dIdeLink_Rx_Header;
        break;
      }

      case dIdeLink_Rx_Header: {
        // Takes what is missing or what is there, whichever is less. If a read ends after 3 header
        // bytes, m_RxPos stays at 3 and the next call takes the other 2.
        uint32_t take = std::min(FrameHeaderSize - link->m_RxPos, length - i);
        std::memcpy(link->m_RxFrame + link->m_RxPos, data + i, take);
        link->m_RxPos += take;
        i += take;
        if (link->m_RxPos < FrameHeaderSize) break;
        if (dIdeCRC16_Compute(link->m_RxFrame, 3) != ReadBE16(link->m_RxFrame + 3)) {
          link->m_RxStats.m_Errors++;
          // The collected header bytes are not searched again; hunting goes on with the byte after
          // them.
          link->m_RxState = dIdeLink_Rx_Reset;
          break;
        }
        uint16_t n = ReadBE16(link->m_RxFrame + 1);
        // Tested before any body byte is copied, which keeps the body inside m_RxFrame. The body
        // of a refused frame is then hunted through like noise.
        if (n > RxLimit(link)) {
          wrintf("Warning! dIdeLink RX exceeded _dIdeLink->m_MaxSize (%i)! > %u\r\n", link->m_MaxSize,
                 static_cast<unsigned>(n));
          link->m_RxState = dIdeLink_Rx_Reset;
          break;
        }
        link->m_RxLength = n;
        if (n == 0) {
          FrameCompleted(link, now);
        } else {
          link->m_RxState = dIdeLink_Rx_Body;
        }
        break;
      }

      case dIdeLink_Rx_Body: {
        uint32_t end = FrameHeaderSize + link->m_RxLength;
        uint32_t take = std::min(end - link->m_RxPos, length - i);
        std::memcpy(link->m_RxFrame + link->m_RxPos, data + i, take);
        link->m_RxPos += take;
        i += take;
        if (link->m_RxPos == end) link->m_RxState = dIdeLink_Rx_BodyCheck;
        break;
      }

      case dIdeLink_Rx_BodyCheck: {
        uint32_t end = FrameHeaderSize + link->m_RxLength + FrameCheckSize;
        uint32_t take = std::min(end - link->m_RxPos, length - i);
        std::memcpy(link->m_RxFrame + link->m_RxPos, data + i, take);
        link->m_RxPos += take;
        i += take;
        if (link->m_RxPos < end) break;
        // Covers the body alone; the header was verified before its length was used.
        uint16_t crc = dIdeCRC16_Compute(link->m_RxFrame + FrameHeaderSize, link->m_RxLength);
        if (crc != ReadBE16(link->m_RxFrame + end - FrameCheckSize)) {
          link->m_RxStats.m_Errors++;
          link->m_RxState = dIdeLink_Rx_Reset;
          break;
        }
        FrameCompleted(link, now);
        break;
      }

      default:
        // Not a state of this machine (a corrupted record): start over.
        link->m_RxState = dIdeLink_Rx_Reset;
        break;
    }
  }
}

void dIdeLink_Work(dIdeLink* link, uint64_t now) {
  // 1. Statistics of the last second.
  if (now > link->m_StatsPeriodEnd) {
    link->m_StatsPeriodEnd = now + StatsPeriodMs;
    // The finished period is saved before the counters are cleared, so m_RxLastSecond and
    // m_TxLastSecond hold whole periods.
    link->m_RxLastSecond = link->m_RxStats;
    link->m_TxLastSecond = link->m_TxStats;
    if (link->m_PrintStatistics) {
      Log_Printf("RX:%ub %uE TX:%ub     \r\n", link->m_RxLastSecond.m_Bytes, link->m_RxLastSecond.m_Errors,
                  link->m_TxLastSecond.m_Bytes);
    }
    link->m_RxStats = dIdeLink_RxCounters{};
    link->m_TxStats = dIdeLink_TxCounters{};
  }

  // 2. Both directions off: the line is not wanted.
  if (!link->m_RxEnabled && !link->m_TxEnabled) {
    // The alive deadline is left as it is, so after switching a direction on again the connect
    // function is not called until that deadline has passed.
    if (link->m_Connected) Disconnect(link);
    return;
  }

  // 3. Connection: silence past the deadline drops the line; a connect function brings it
  //    back in the same step.
  if (now >= link->m_AliveDeadline) {
    // Grants belong to the old connection and must not permit a data frame on the new one.
    ClearGrantFlags(link);
    if (link->m_Connected) {
      Disconnect(link);
      link->m_AliveDeadline = now + AliveTimeoutMs;
    }
    if (link->m_Connect != nullptr) {
      int r = link->m_Connect(link->m_PortContext);
      if (r == 0) {
        link->m_Connected = 1;
        ResetStreams(link);
        link->m_AliveDeadline = now + AliveTimeoutMs;
      } else if (r == 2) {
        // Still connecting: keep the deadline due so connect is polled on every step.
        link->m_AliveDeadline = now;
      } else {
        // Runs although the connection did not come up, and after a time-out it can be the second
        // call in the same step, so the port's disconnect function has to cope with both. The next
        // attempt waits AliveTimeoutMs.
        Disconnect(link);
        link->m_AliveDeadline = now + AliveTimeoutMs;
        return;
      }
    }
  }
  if (!link->m_Connected) return;

  // 4. Receive.
  if (link->m_RxEnabled && link->m_Read != nullptr) {
    link->m_RxStats.m_Reads++;
    // At most one chunk is read per step, so a busy line cannot hold up transmission.
    uint8_t chunk[ReadChunk];
    int r = link->m_Read(link->m_PortContext, chunk, static_cast<int>(sizeof(chunk)));
    if (r > 0) {
      uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(r), ReadChunk);
      link->m_RxStats.m_Bytes += n;
      dIdeLink_Internal_Receive(link, chunk, n, now);
    }
  }

  // 5. Transmit: prepare the next frame when none is pending.
  if (link->m_TxEnabled) {
    // Skipped while a frame is partly written, since preparing another would overwrite it. Send
    // below does not look at m_TxEnabled, so a pending frame is still finished after transmission
    // is switched off.
    if (!link->m_Tx.m_Pending) Transmit(link, now);
    link->m_TxStats.m_Works++;
  }

  // 6. Send what is pending, as far as the port takes it.
  Send(link, now);
}
