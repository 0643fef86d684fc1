#pragma once
#include <cstdint>

#include "dide/message.hpp"
#include "foundation/comvalue.hpp"
#include "foundation/linkedlist.hpp"

struct dIdeNetwork;

// dIdeTransport: the reliability and routing layer. One queue of outgoing messages,
// sent through the layer below when it asks (`next`), repeated, matched with the replies
// that answer them, confirmed, timed out and deleted; every incoming message is routed to
// the devices registered on the transport.
//
// Below sits the network layer or a bus interface, bound through m_FuncIn (GetMaxSize);
// that layer calls dIdeTransport_NextMessage and dIdeTransport_MessageReceived through its
// own m_FuncOut. dIdeTransport_Work runs from the owner's task.

struct dIdeDevice;

inline constexpr int32_t dIdeTransport_QueueLimit = 256;
// Largest body assumed below when no lower GetMaxSize is bound.
inline constexpr int dIdeTransport_DefaultMaxSize = 500;
// Room a segmented transfer keeps below the lower limit for its own step fields.
inline constexpr int dIdeTransport_SegmentReserve = 12;
inline constexpr uint64_t dIdeTransport_MinTimeout = 100;        // ms
inline constexpr uint64_t dIdeTransport_ConfirmTimeout = 1000;   // ms, automatic confirmations
inline constexpr uint64_t dIdeTransport_SessionWorkPeriod = 100; // ms

struct dIdeTransport {
  ComMessage_FuncOut m_FuncOut;  // optional upper layer of the transport itself
  ComMessage_FuncIn m_FuncIn;    // lower layer: GetMaxSize
  LinkedList m_Queue;            // ComMessage*, owned by the transport
  int32_t m_QueueLimit;          // dIdeTransport_QueueLimit
  uint16_t m_MessageId;          // next message id
  ComValue m_SegmentId;          // UI16, incremented per segmented transfer
  LinkedList m_Devices;          // dIdeDevice*, owned by the transport
  LinkedList_Node* m_DeviceCursor;  // round-robin position for `next` (null: start of a round)
  uint64_t m_UTC;                // value of the last "UTC" service message
  // The stack's notion of now: the `now` of the latest call into the transport. Sends
  // (which take no `now`) stamp their messages with it.
  uint64_t m_Now;
  uint8_t m_NowSet;
};

// Logs "dIdeTransport_Initialize: %p", clears the record, queue limit 256, segment id UI16 0.
int dIdeTransport_Initialize(dIdeTransport* transport);
// Logs "dIdeTransport_Dispose: %p", cleans up and frees every device and frees every
// queued message.
void dIdeTransport_Dispose(dIdeTransport* transport);

// Allocates and initialises a device (dIdeDevice_Initialize), appends it to the device
// list and logs "dIdeTransport_CreateDevice: %p > %p". `network`/`id` may be null
// (absent). 0; -1 no memory or initialisation failed; -2 list failure.
int dIdeTransport_CreateDevice(dIdeTransport* transport, const ComValue* network, const ComValue* id,
                               dIdeDevice** out);

// 1 when the queue can take one more message.
int dIdeTransport_HasRoom(const dIdeTransport* transport);

// A new message of `type` with a body of `size` (ComMessage_InitializePtr: > 0 fixed,
// < 0 growable, 0 none), proto DIDE, the next id (UI16), appended to the queue in state
// INIT. The transport owns it; hand it on with dIdeDevice_SendMessage or mark it REMOVE.
// 0; -1 the queue is full; -2 list failure (prints "FAILED 1!\r"); -3 no memory.
int dIdeTransport_CreateMessage(dIdeTransport* transport, uint32_t type, int32_t size, ComMessage** out);

// The answer to a ServiceRequest (ServiceResponse), Request (Response) or SegmentRequest
// (SegmentResponse), queued in state INIT with proto DIDE, the request's id, sequence,
// network, function, channel, method and segment fields, src and dst swapped.
// 0; 1 the queue is full (logs "Transport queue is full!"); -2 not a request type;
// -3 list failure (prints "FAILED 2!\r"); -4 no memory.
int dIdeTransport_CreateReponseMessage(dIdeTransport* transport, int32_t size, ComMessage* request,
                                       ComMessage** out);

// The queued request that `reply` answers (first match in queue order). 0 found, 1 not.
int dIdeTransport_GetRequestMessage(LinkedList* queue, ComMessage* reply, ComMessage** out);

// The reply type of a request type (ServiceRequest -> ServiceResponse, ..., Ack ->
// ConfirmAck), NONE for a type that expects none.
uint32_t dIdeTransport_ReplyType(uint32_t type);
// 1 when a message of this type waits for a reply (or a confirmation) once sent.
int dIdeTransport_ExpectsReply(uint32_t type);

// Largest body the lower layer takes for `message` (500 without a lower GetMaxSize).
int dIdeTransport_GetMaxSize(dIdeTransport* transport, ComMessage* message);

// The lower layer's `next` (context: the transport). 1 when a message was produced.
int dIdeTransport_NextMessage(void* transport, ComMessage* message, uint64_t now);
// The lower layer's `received` (context: the transport). 1 consumed; 0 a reply without
// request or for a removed request; -3 nobody took it.
int dIdeTransport_MessageReceived(void* transport, ComMessage* message, uint64_t now);
// Queue maintenance, device maintenance, session work and the segmented transfers.
int dIdeTransport_Work(dIdeTransport* transport, uint64_t now);

// The time dIdeDevice_SendMessage stamps messages with: the latest `now` given to the
// transport (Work, NextMessage, MessageReceived or SetNow), or the monotonic clock before
// any such call.
uint64_t dIdeTransport_Now(dIdeTransport* transport);
void dIdeTransport_SetNow(dIdeTransport* transport, uint64_t now);

// Queues a message in state INIT as one piece, without the size check (segment steps):
// time-out at least 100 ms, repetitions as dIdeDevice_SendMessage gives them. 0, or 1
// when the message is not in state INIT.
int dIdeTransport_Internal_Enqueue(dIdeTransport* transport, ComMessage* message, uint64_t timeout, int retries,
                                   uint64_t now);

// Clears every callback slot whose context is `context` in the queue, without logging
// (a segment sender going away).
void dIdeTransport_Internal_ForgetContext(dIdeTransport* transport, void* context);

// Binds the transport below an upper layer: fills `funcOut` so that the lower layer's
// next/received reach this transport.
void dIdeTransport_BindBelow(dIdeTransport* transport, ComMessage_FuncOut* lowerFuncOut);
// Joins a network layer below the transport, both ways: the network's m_FuncOut reaches
// this transport, the transport's m_FuncIn asks the network's size.
void dIdeTransport_BindNetwork(dIdeTransport* transport, dIdeNetwork* network);

// Clears, in every queued message, each callback slot whose context is `context`
// (logging "ComMessage_RemoveCallback(%p)" per slot).
void dIdeTransport_RemoveCallbacks(dIdeTransport* transport, void* context);
// The same on one message.
void ComMessage_RemoveCallbacks(ComMessage* message, void* context);
