#pragma once
#include <cstdint>

#include "fieldbus/lines.hpp"
#include "fieldbus/mstp_frame.hpp"
#include "fieldbus/mstp_timing.hpp"

// One MS/TP master station (ANSI/ASHRAE 135 clause 9): the receive state machine that
// turns carrier bytes into frames, the master node state machine that passes the token,
// and dynamic address acquisition. Time comes in as `now` (monotonic microseconds) on
// every call; nothing here sleeps or waits on the line: the receive gap, the transmit
// turnaround and the time-outs are deadlines (MSTP_NextDeadline) checked on a later step.

enum MSTPReceiveState : int32_t {
  MSTPReceive_IDLE = 0,      // waiting for the first preamble byte 0x55
  MSTPReceive_PREAMBLE = 1,  // 0x55 seen, waiting for 0xFF
  MSTPReceive_HEADER = 2,    // five header bytes and the header CRC
  MSTPReceive_DATA = 3,      // data bytes and the two data CRC bytes
};

enum MSTPMasterState : int32_t {
  MSTPMaster_IDLE = 0,
  MSTPMaster_USE_TOKEN = 1,
  MSTPMaster_WAIT_FOR_REPLY = 2,
  MSTPMaster_DONE_WITH_TOKEN = 3,
  MSTPMaster_PASS_TOKEN = 4,
  MSTPMaster_NO_TOKEN = 5,
  MSTPMaster_POLL_FOR_MASTER = 6,
};

// Upper-layer hooks. The provider fills a frame prepared as type 6 from TS to 255 and
// answers with an MSTP_Provide value. The consumer gets each frame for this station or
// broadcast and answers MSTP_Consume_Reply when it has filled `reply` (type 6, from TS to
// the sender), which is then sent at once. Both get the station's `now` (us).
enum MSTP_Provide : int {
  MSTP_Provide_Nothing = 0,
  MSTP_Provide_Send = 1,            // send, no reply expected
  MSTP_Provide_SendAwaitReply = 2,  // send, then wait for the reply
};
enum MSTP_Consume : int {
  MSTP_Consume_Taken = 1,  // nothing to answer
  MSTP_Consume_Reply = 2,  // `reply` is filled: send it now
};
typedef int (*MSTP_FrameProvider)(void* context, MSTPFrame* frame, uint64_t now);
typedef int (*MSTP_FrameConsumer)(void* context, const MSTPFrame* frame, MSTPFrame* reply, uint64_t now);

inline constexpr int MSTP_ReadBufferSize = 512;
inline constexpr int MSTP_TxQueueSize = 4 * static_cast<int>(MSTP_MaxFrameSize);

struct MSTPStation {
  LogicsCarrierLine m_Carrier;
  void* m_HookContext;
  MSTP_FrameProvider m_NextFrame;
  MSTP_FrameConsumer m_FrameReceived;

  // Station variables (the standard's names).
  uint8_t TS, NS, PS;
  int32_t TokenCount, RetryCount, FrameCount;
  uint8_t SoleMaster;
  uint32_t EventCount;            // bytes and receive errors since last cleared
  uint64_t m_LastActivity;        // us of the last byte received or sent (SilenceTimer = now - this)
  int32_t m_MasterState;
  uint8_t m_ReceivedFrame;        // a completed frame waits in m_Rx
  uint8_t m_Inert;                // refused address: the station never touches the line

  // Receiver.
  int32_t m_ReceiveState;
  uint8_t m_Header[6];            // type, destination, source, length high, length low, CRC
  uint32_t m_Index;
  uint8_t m_HeaderCRC;
  uint16_t m_DataCRC;
  uint16_t m_DataLength;
  uint8_t m_RxData[MSTP_MaxDataLength + 2];
  uint8_t m_SkipPad;              // one 0xFF after a completed frame is padding
  uint64_t m_LastByteTime;        // us of the last byte received: frame gap and turnaround
  MSTPFrame m_Rx;                 // the completed frame
  uint8_t m_ReadBuffer[MSTP_ReadBufferSize];
  int32_t m_ReadPos, m_ReadCount;
  int32_t m_ReadErrors;           // read errors in a row

  // Transmitter: frames queued in order, written as the carrier takes them.
  uint8_t m_TxQueue[MSTP_TxQueueSize];
  int32_t m_TxHead, m_TxCount;
  uint64_t m_TxLastProgress;
  uint64_t m_TurnaroundUs;        // quiet time before sending (40 bit times at the line's speed)

  // Dynamic addressing.
  uint8_t m_Dynamic;
  uint64_t m_BackoffDeadline;     // us; 0 when no back-off runs
  uint32_t m_Random;

  uint64_t m_Now;                 // us of the current step
  // Counters for tests and measurements.
  uint32_t m_FramesReceived, m_FramesSent, m_HeaderErrors, m_DataErrors, m_Aborts, m_TxAbandoned;
  uint32_t m_TokensReceived;
};

// Clears the record and binds the carrier (may be null) and the hooks.
void MSTP_Initialize(MSTPStation* station, const LogicsCarrierLine* carrier, void* hookContext,
                     MSTP_FrameProvider provider, MSTP_FrameConsumer consumer);
// Sets up the master variables for `address` (0-127, or 255 for dynamic addressing, which
// starts at TS 0) with the receiver cleared and the silence starting at `now`. Addresses
// 128-254 are refused (log line, station inert): -1. 0 otherwise.
int MSTP_Start(MSTPStation* station, int address, uint64_t now);

// Feeds one byte to the receive state machine. 1 when it completed a valid frame.
int MSTP_ReceiveByte(MSTPStation* station, uint8_t byte, uint64_t now);
// Drops a partial frame after the inter-byte gap (Tframe_abort).
void MSTP_ReceiveTimeout(MSTPStation* station, uint64_t now);
// Reads once from the carrier (when the bytes of the last read are used up) and parses
// until a frame completes or the bytes run out. -1 on a read error, else 0.
int MSTP_Receive(MSTPStation* station, uint64_t now);
// Clears the receiver's frame flag (the frame has been handled).
void MSTP_ClearReceived(MSTPStation* station);

// Queues a frame for sending (dynamic addressing sees it first) and writes what the carrier takes.
int MSTP_SendFrame(MSTPStation* station, const MSTPFrame* frame);
// Builds one frame into the transmit queue. -1 when it has more than 501 data bytes or no room.
int MSTPFraming_Transmit(MSTPStation* station, uint32_t type, uint8_t destination, uint8_t source,
                         const uint8_t* data, uint16_t length);
// Writes queued bytes once the turnaround has passed. 1 when the queue is empty.
int MSTP_TransmitWork(MSTPStation* station, uint64_t now);

// One step of the master state machine in each state, given the SilenceTimer.
void MSTPMaster_Work_Idle(MSTPStation* station, uint64_t silence);
void MSTPMaster_Work_UseToken(MSTPStation* station, uint64_t silence);
void MSTPMaster_Work_NoToken(MSTPStation* station, uint64_t silence);
void MSTPMaster_Work_PollForMaster(MSTPStation* station, uint64_t silence);
void MSTPMaster_Work_DoneWithToken(MSTPStation* station, uint64_t silence);
void MSTPMaster_Work_WaitForReply(MSTPStation* station, uint64_t silence);
void MSTPMaster_Work_PassToken(MSTPStation* station, uint64_t silence);
// One step in the current state at `now`.
void MSTPMaster_Work(MSTPStation* station, uint64_t now);

// Dynamic address acquisition, with every frame sent (received 0) and received (1).
// 1 when a received frame must be dropped (a back-off runs), else 0.
int MSTP_DynamicWork(MSTPStation* station, const MSTPFrame* frame, int received, uint64_t now);

// One pass: receive, dynamic addressing, one master step, transmit. -1 when the carrier
// failed on several reads in a row and should be closed and opened again, else 0.
int MSTP_Step(MSTPStation* station, uint64_t now);

inline uint64_t MSTP_SilenceTimer(const MSTPStation* station, uint64_t now) {
  return now > station->m_LastActivity ? now - station->m_LastActivity : 0;
}

// The earliest time (us) at which a step would act without new bytes on the line: the end
// of the turnaround before queued bytes go out, of a broken frame's gap, of the master
// state's time-out, of a back-off. 0 when only input can move the station (or it is inert).
uint64_t MSTP_NextDeadline(const MSTPStation* station);

// Names for logs and tests.
const char* MSTPMaster_StateName(int32_t state);
