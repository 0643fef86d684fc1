#pragma once
#include <cstdint>

#include "dide/message.hpp"
#include "dide/wire.hpp"

// dIdeLink: the bottom layer of a dIde stack. It turns a byte stream (serial port, TCP
// connection) into frames and back, owns the connection's life (connect, silence
// time-out, reconnect), sends keep-alives and, on request-to-send lines, follows the
// grant handshake. Both frame buffers live in the record: no allocation per frame.

// Port functions; each takes the port's own context.
// connect: 0 connected, 2 still connecting, anything else failed.
using dIdeLink_ConnectFunction = int (*)(void* context);
// read: bytes read (0 or negative: none).
using dIdeLink_ReadFunction = int (*)(void* context, uint8_t* buffer, int capacity);
// write: bytes written (0 or negative: none this time).
using dIdeLink_WriteFunction = int (*)(void* context, const uint8_t* data, int length);
// disconnect: an error code (negative results are logged).
using dIdeLink_DisconnectFunction = int (*)(void* context);

// Receive machine states.
enum dIdeLink_RxState : int {
  dIdeLink_Rx_Reset = 0,      // clear the frame buffer, go hunting
  dIdeLink_Rx_Hunting = 1,    // drop bytes until a frame type byte
  dIdeLink_Rx_Header = 2,     // collect type, length and header check
  dIdeLink_Rx_Body = 3,       // collect n body bytes
  dIdeLink_Rx_BodyCheck = 4,  // collect the two body check bytes
};

// One frame in wire layout plus what is needed to send it in pieces. Also used by the
// datagram carriers, which build frames with dIdeLink_PrepareBuffer.
struct dIdeLink_TxFrame {
  uint8_t m_Pending;        // a prepared frame is waiting to be (fully) written
  uint16_t m_Length;        // body length n; set by the producer before PrepareBuffer
  uint8_t m_Frame[dIdeWire::FrameMaxSize];  // type, length, header check, body, body check
  uint16_t m_SendPos;       // offset of the next byte to write
  uint16_t m_BytesToSend;   // bytes still to write
};

// Body area of a frame (where the producer writes the body).
inline uint8_t* dIdeLink_FrameBody(dIdeLink_TxFrame* frame) { return frame->m_Frame + dIdeWire::FrameHeaderSize; }

struct dIdeLink_RxCounters {
  uint32_t m_Reads;
  uint32_t m_Bytes;
  uint32_t m_Frames;
  uint32_t m_Errors;
};

struct dIdeLink_TxCounters {
  uint32_t m_Works;
  uint32_t m_Bytes;
  uint32_t m_Frames;
};

struct dIdeLink {
  int m_RxState;  // dIdeLink_RxState

  void* m_PortContext;
  dIdeLink_ConnectFunction m_Connect;  // null: the stream is always there
  dIdeLink_ReadFunction m_Read;
  dIdeLink_WriteFunction m_Write;
  dIdeLink_DisconnectFunction m_Disconnect;

  ComMessage_FuncOut m_FuncOut;  // upper layer (network)
  ComMessage_FuncIn m_FuncIn;    // lower layer, normally unbound

  int m_MaxSize;  // largest accepted body length (500)

  uint8_t m_Connected;
  uint8_t m_PrintStatistics;
  uint8_t m_RxEnabled;
  uint8_t m_RxType;  // type byte of the frame being received

  uint8_t m_RxFrame[dIdeWire::FrameMaxSize];
  uint32_t m_RxPos;      // bytes held in m_RxFrame
  uint16_t m_RxLength;   // announced body length

  dIdeLink_RxCounters m_RxStats;
  dIdeLink_RxCounters m_RxLastSecond;

  uint8_t m_TxEnabled;
  dIdeLink_TxFrame m_Tx;

  dIdeLink_TxCounters m_TxStats;
  dIdeLink_TxCounters m_TxLastSecond;

  uint64_t m_AliveDeadline;   // the line counts as dead when no valid frame arrived by then
  uint64_t m_KeepAliveTime;   // next idle keep-alive

  uint8_t m_HandshakeMode;    // set for good by the first received request-to-send
  uint8_t m_WaitingForGrant;
  uint8_t m_GrantRequested;   // the peer asked us for a grant
  uint8_t m_GrantReceived;
  uint64_t m_GrantDeadline;

  uint64_t m_StatsPeriodEnd;
};

// Sets the link up with the current monotonic time. 0.
int dIdeLink_Initialize(dIdeLink* link, void* context, dIdeLink_ConnectFunction connect, dIdeLink_ReadFunction read,
                        dIdeLink_WriteFunction write, dIdeLink_DisconnectFunction disconnect);
// The same with an explicit `now` (monotonic ms), so time can be driven from outside.
int dIdeLink_Internal_Initialize(dIdeLink* link, void* context, dIdeLink_ConnectFunction connect,
                                 dIdeLink_ReadFunction read, dIdeLink_WriteFunction write,
                                 dIdeLink_DisconnectFunction disconnect, uint64_t now);

// One step: statistics, connection, receive, transmit, send.
void dIdeLink_Work(dIdeLink* link, uint64_t now);

// Runs bytes through the receive machine as if read from the port (the read step of
// dIdeLink_Work uses it; so do fuzzers and the carriers' tests).
void dIdeLink_Internal_Receive(dIdeLink* link, const uint8_t* data, uint32_t length, uint64_t now);

// Completes a frame in place: m_Length holds n and the body is in place. Writes type,
// big-endian length and header check, appends the body check when n > 0, sets the send
// position to the type byte and the byte count to 5 + n (+ 2), marks the frame pending.
// 0, or -1 when n exceeds the body area (nothing is marked pending).
int dIdeLink_PrepareBuffer(dIdeLink_TxFrame* frame, uint8_t type);

// The lower layer's GetMaxSize when one is bound, else m_MaxSize; never more than the
// 500-byte body area. Takes the link as a void* so it can be bound in an m_FuncIn.
int dIdeLink_GetMaxSize(void* link, ComMessage* message);
