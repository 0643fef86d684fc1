#pragma once
#include <cstdint>

#include "dide/message.hpp"
#include "foundation/comvalue.hpp"

// Segmented transfer: a message whose body does not fit one frame goes between two
// devices as a request step (announcing type, id and size), numbered transfer steps and a
// confirm step, each an ordinary SegmentRequest/SegmentResponse exchange of the
// transport. The receiving device reassembles the body into a message of the announced
// type and delivers it through its transport as if it had arrived whole. Senders and
// receivers live in the device's two lists and are advanced by dIdeTransport_Work.

struct dIdeDevice;
struct dIdeTransport;

enum dIdeSegmentSender_State : uint32_t {
  dIdeSegmentSender_State_Initiated = 0,
  dIdeSegmentSender_State_Request = 1,
  dIdeSegmentSender_State_Requesting = 2,
  dIdeSegmentSender_State_Transfer = 3,
  dIdeSegmentSender_State_Transfering = 4,
  dIdeSegmentSender_State_Confirm = 5,
  dIdeSegmentSender_State_Confirming = 6,
  dIdeSegmentSender_State_Done = 7,
  dIdeSegmentSender_State_Timeout = 8,
  dIdeSegmentSender_State_Error = 9,
  dIdeSegmentSender_State_Remove = 10,
  dIdeSegmentSender_State_Dispose = 11,
  dIdeSegmentSender_State_Count = 12,
};
extern const char* const dIdeSegmentSender_State_PRI[dIdeSegmentSender_State_Count];

enum dIdeSegmentReceiver_State : uint32_t {
  dIdeSegmentReceiver_State_Initiated = 0,
  dIdeSegmentReceiver_State_Requested = 1,
  dIdeSegmentReceiver_State_Receiving = 2,
  dIdeSegmentReceiver_State_Done = 3,
  dIdeSegmentReceiver_State_Timeout = 4,
  dIdeSegmentReceiver_State_Error = 5,
  dIdeSegmentReceiver_State_Remove = 6,
  dIdeSegmentReceiver_State_Dispose = 7,
  dIdeSegmentReceiver_State_Count = 8,
};
extern const char* const dIdeSegmentReceiver_State_PRI[dIdeSegmentReceiver_State_Count];

// Receiver answer status codes.
inline constexpr uint8_t dIdeSegment_Status_OK = 0;
inline constexpr uint8_t dIdeSegment_Status_Unsuited = 1;   // duplicate request, confirm before complete
inline constexpr uint8_t dIdeSegment_Status_Empty = 2;      // empty body
inline constexpr uint8_t dIdeSegment_Status_Version = 3;    // body does not start with 1
inline constexpr uint8_t dIdeSegment_Status_Type = 4;       // announced type above 13
inline constexpr uint8_t dIdeSegment_Status_Write = 5;      // chunk not written; announced size too large
// Reason given with allow 1 when the device already runs its most receivers.
inline constexpr uint8_t dIdeSegment_Reason_Busy = 0;

// Bounds a receiving device keeps against a hostile or broken sender.
inline constexpr uint32_t dIdeSegment_MaxSize = 10u * 1024u * 1024u;  // largest announced body
inline constexpr int32_t dIdeSegment_MaxReceivers = 16;              // per device
// One sender holds at most half of them, so no single peer can lock the others out.
inline constexpr int32_t dIdeSegment_MaxReceiversPerSender = dIdeSegment_MaxReceivers / 2;
// A receiver waits at most this long for the next step, whatever the sender announces (an
// announced 49 days would hold the slot that long).
inline constexpr uint64_t dIdeSegment_MaxReceiverTimeout = 60000;  // ms

// Step pacing and time-outs (ms).
inline constexpr uint64_t dIdeSegment_StepDelay = 100;       // between steps, and queue-full retry
inline constexpr uint64_t dIdeSegment_RefusedDelay = 1000;   // after a refused or failed request step
inline constexpr uint64_t dIdeSegment_DeadlineBase = 2000;   // deadline = base + 2 x time-out
inline constexpr uint64_t dIdeSegment_ReceiverTimeout = 2000;  // until the request step says otherwise
inline constexpr uint64_t dIdeSegment_AnswerTimeout = 1000;  // every step answer

struct dIdeSegmentSender {
  uint8_t m_InUse;        // a step message of this sender is queued
  dIdeDevice* m_Device;
  ComValue m_SegmentId;
  ComMessage* m_Message;  // the payload (SEGMENTED while the transfer runs; owned by the queue)
  uint32_t m_State;       // dIdeSegmentSender_State
  uint64_t m_NextAction;  // ms, 0 none
  uint64_t m_Deadline;    // ms, 0 not yet set
  uint8_t m_Allow;        // allow byte of the last request answer
  ComMessage* m_Step;     // the queued step message, while m_InUse
  uint32_t m_ChunkSize;   // bytes of the chunk in flight
  uint8_t m_Failed;       // ended in Timeout or Error: the payload is removed, not kept waiting
  // The payload's reply came while the transfer still ran: the state it takes at the end
  // instead of waiting (0: none came).
  uint32_t m_ReplyState;
};

struct dIdeSegmentReceiver {
  dIdeDevice* m_Device;
  ComMessage* m_Message;  // being assembled; owned by the receiver
  uint32_t m_State;       // dIdeSegmentReceiver_State
  uint32_t m_LastState;
  uint64_t m_Deadline;    // ms, 0 not yet set
  uint64_t m_Timeout;     // ms
  ComMessage* m_Request;  // the request of this side the assembled message answers (looked up again before use)
  ComValue m_SegmentId;
  ComValue m_Src;         // the sending device
  uint32_t m_Size;        // announced size
  uint32_t m_Written;     // highest end offset written so far
};

// Starts a transfer of `message` (already given its time-out and repetitions) from
// `device`: a new sender with the next segment id, the message SEGMENTED. 0, -1 no memory.
int dIdeSegmentSender_Create(dIdeDevice* device, ComMessage* message);
// Advances every sender and receiver of the device.
void dIdeSegment_Work(dIdeDevice* device, uint64_t now);
// A SegmentRequest reaching the device: the receiver side of the three steps. 1 handled.
int dIdeSegmentReceiver_MessageReceived(dIdeDevice* device, ComMessage* message, uint64_t now);
// A reply matched a payload that is still being transferred: remember the state it takes
// once the transfer ends.
void dIdeSegment_Internal_ReplyWhileSegmented(dIdeTransport* transport, ComMessage* payload, uint32_t state);
// The transfer of `payload` starts over from its announcement (its requester asked
// again: what was sent is lost). 0, or 1 when no sender carries it.
int dIdeSegment_Internal_Restart(dIdeTransport* transport, ComMessage* payload, uint64_t now);
// Frees every sender and receiver of the device (device cleanup).
void dIdeSegment_Cleanup(dIdeDevice* device);

int dIdeSegmentSender_RequestCallback(void* sender, int event, ComMessage* message, ComMessage* related,
                                      uint64_t now);
int dIdeSegmentSender_TransferCallback(void* sender, int event, ComMessage* message, ComMessage* related,
                                       uint64_t now);
int dIdeSegmentSender_ConfirmCallback(void* sender, int event, ComMessage* message, ComMessage* related,
                                      uint64_t now);
