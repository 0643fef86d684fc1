#include "dide/segment.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "dide/device.hpp"
#include "dide/transport.hpp"
#include "foundation/log.hpp"

const char* const dIdeSegmentSender_State_PRI[dIdeSegmentSender_State_Count] = {
    "Initiated", "Request", "Requesting", "Transfer", "Transfering", "Confirm",
    "Confirming", "Done",    "Timeout",    "Error",    "Remove",      "Dispose",
};

// ReceiverStateName indexes this table by state number, so a new state needs its name at the same
// position as in the enum.
const char* const dIdeSegmentReceiver_State_PRI[dIdeSegmentReceiver_State_Count] = {
    "Initiated", "Requested", "Receiving", "Done", "Timeout", "Error", "Remove", "Dispose",
};

namespace {

bool Same(const ComValue* a, const ComValue* b) { return ComValue_Compare(a, b) == 0; }

// An assembled body grows as chunks arrive, doubling (at least 4 KiB a step) up to the
// announced size: a big transfer does not reallocate per chunk, and an announcement
// reserves nothing before its data came.
constexpr uint32_t ReceiverMinGrowth = 4096;

// Must run before each append, because the step depends on the current capacity. For an announced
// size of 10000, capacities of 0, 4096 and 8192 give steps of 4096, 4096 and 1808, the last one
// cut to the room that is left.
void SetGrowth(dIdeSegmentReceiver* r) {
  Buffer* b = &r->m_Message->body;
  uint32_t step = b->m_BufferSize > ReceiverMinGrowth ? b->m_BufferSize : ReceiverMinGrowth;
  // A buffer already at or past the announced size gets a room of 1, which keeps the growth step
  // from becoming zero.
  uint32_t room = r->m_Size > b->m_BufferSize ? r->m_Size - b->m_BufferSize : 1;
  b->m_ExpandStep = step < room ? step : room;
}

const char* ReceiverStateName(uint32_t s) {
  return s < dIdeSegmentReceiver_State_Count ? dIdeSegmentReceiver_State_PRI[s] : "?";
}

// The span is measured from the given time, so calling this again after progress extends the
// transfer. It reads the payload's time-out and therefore needs m_Message to be set still.
uint64_t SenderDeadline(const dIdeSegmentSender* s, uint64_t now) {
  return now + dIdeSegment_DeadlineBase + 2 * s->m_Message->timeout;
}

// ---- Sender ------------------------------------------------------------------------------

// A new step message with the payload's addressing and this transfer's segment id.
int CreateStep(dIdeSegmentSender* s, uint32_t address, uint32_t size, ComMessage** out) {
  // Returns an empty-bodied step that the caller fills and queues. Address and size together tell
  // the peer which kind of step it is, so callers must keep to the three combinations that
  // dIdeSegmentReceiver_MessageReceived tests.
  dIdeTransport* t = s->m_Device->m_Transport;
  ComMessage* step = nullptr;
  if (dIdeTransport_CreateMessage(t, ComMessage_Type_SegmentRequest, -1, &step) != 0) return -1;
  const ComMessage* p = s->m_Message;
  step->sequence = p->sequence;
  step->network = p->network;
  // The source is this device's own id rather than the payload's src, and the receiver pairs it
  // with the segment id to find the transfer.
  step->src = s->m_Device->id;
  step->dst = p->dst;
  step->function = p->function;
  step->channel = p->channel;
  step->method = p->method;
  step->highSpeed = p->highSpeed;
  step->hops = p->hops;
  step->cryptography = p->cryptography;
  // The content kind travels with the steps so that the reassembled message is read as
  // the payload was (a segmented JSON request stays JSON).
  step->content = p->content;
  step->segment.id = s->m_SegmentId;
  step->segment.address = address;
  step->segment.size = size;
  *out = step;
  return 0;
}

// Queues a step with the payload's time-out and repetitions. On refusal the step is
// dropped and the action retried.
bool QueueStep(dIdeSegmentSender* s, ComMessage* step, ComMessage_EventFunction callback, uint64_t now) {
  // The callback is attached before the step is queued, so an event raised as soon as the queue
  // holds the step already finds its sender.
  ComMessage_AddCallback(step, s, callback);
  if (dIdeTransport_Internal_Enqueue(s->m_Device->m_Transport, step, s->m_Message->timeout, s->m_Message->retries,
                                     now) != 0) {
    wrintf("dIdeSegmentSender error! State: %s", ComMessage_StateName(step->state));
    step->state = ComMessage_State_REMOVE;
    // m_State is left as it was, so the same action is tried again with a newly made step once the
    // delay is over.
    s->m_NextAction = now + dIdeSegment_RefusedDelay;
    return false;
  }
  // Callbacks compare their message with m_Step, which is how a late event of an earlier step is
  // told from one of the current step.
  s->m_InUse = 1;
  s->m_Step = step;
  return true;
}

// Request: announce the payload (its size, type, id and the receiver's deadline).
void SenderRequest(dIdeSegmentSender* s, uint64_t now) {
  dIdeTransport* t = s->m_Device->m_Transport;
  ComMessage* p = s->m_Message;
  ComMessage* step = nullptr;
  if (t == nullptr || CreateStep(s, 0, p->body.m_DataSize, &step) != 0) {
    s->m_NextAction = now + dIdeSegment_StepDelay;
    return;
  }
  uint64_t receiverTimeout = p->timeout * 2 + dIdeSegment_DeadlineBase;
  if (receiverTimeout > UINT32_MAX) receiverTimeout = UINT32_MAX;
  if (Buffer_AddUInt8(&step->body, 1) != 0 || Buffer_AddUInt8(&step->body, static_cast<uint8_t>(p->type)) != 0 ||
      Buffer_AddComValue(&step->body, &p->id) != 0 ||
      Buffer_AddUInt32(&step->body, static_cast<uint32_t>(receiverTimeout)) != 0) {
    step->state = ComMessage_State_REMOVE;
    s->m_NextAction = now + dIdeSegment_StepDelay;
    return;
  }
  if (!QueueStep(s, step, dIdeSegmentSender_RequestCallback, now)) return;
  s->m_State = dIdeSegmentSender_State_Requesting;
  ComMessage_EventCallback(p, ComMessage_Event_REQUESTING, step, now);
}

// Transfer: the next chunk, as large as the layers below take; Confirm once all is sent.
void SenderTransfer(dIdeSegmentSender* s, uint64_t now) {
  dIdeTransport* t = s->m_Device->m_Transport;
  ComMessage* p = s->m_Message;
  if (p->body.m_BytesLeft == 0) {
    s->m_State = dIdeSegmentSender_State_Confirm;
    return;
  }
  uint32_t offset = static_cast<uint32_t>(p->body.m_ReadPtr - p->body.m_Buffer);
  ComMessage* step = nullptr;
  if (t == nullptr || CreateStep(s, offset + 1, 0, &step) != 0) {
    s->m_NextAction = now + dIdeSegment_StepDelay;
    return;
  }
  int room = dIdeTransport_GetMaxSize(t, step) - 1;
  if (room < 1) room = 1;
  uint32_t chunk = std::min<uint32_t>(p->body.m_BytesLeft, static_cast<uint32_t>(room));
  if (Buffer_AddUInt8(&step->body, 1) != 0 || Buffer_AddBuffer(&step->body, p->body.m_ReadPtr, chunk) != 0) {
    step->state = ComMessage_State_REMOVE;
    s->m_NextAction = now + dIdeSegment_StepDelay;
    return;
  }
  if (!QueueStep(s, step, dIdeSegmentSender_TransferCallback, now)) return;
  s->m_ChunkSize = chunk;
  s->m_State = dIdeSegmentSender_State_Transfering;
  ComMessage_EventCallback(p, ComMessage_Event_TRANSFERING, step, now);
}

// Confirm: ask the receiver to confirm the whole payload.
void SenderConfirm(dIdeSegmentSender* s, uint64_t now) {
  dIdeTransport* t = s->m_Device->m_Transport;
  ComMessage* p = s->m_Message;
  ComMessage* step = nullptr;
  if (t == nullptr || CreateStep(s, 1, p->body.m_DataSize, &step) != 0) {
    s->m_NextAction = now + dIdeSegment_StepDelay;
    return;
  }
  if (Buffer_AddUInt8(&step->body, 1) != 0) {
    step->state = ComMessage_State_REMOVE;
    s->m_NextAction = now + dIdeSegment_StepDelay;
    return;
  }
  if (!QueueStep(s, step, dIdeSegmentSender_ConfirmCallback, now)) return;
  s->m_State = dIdeSegmentSender_State_Confirming;
}

// Remove: the payload message takes the outcome (the reply's state, a wait for the reply,
// or removal) and the sender lets go of it.
void SenderRemove(dIdeSegmentSender* s, uint64_t now) {
  ComMessage* p = s->m_Message;
  bool wantsReply =
      p->type == ComMessage_Type_ServiceRequest || p->type == ComMessage_Type_Ack || p->type == ComMessage_Type_Request;
  if (s->m_ReplyState != 0 && !s->m_Failed) {
    p->state = s->m_ReplyState;
    if (p->state == ComMessage_State_WAITING) {
      p->time = now;
      p->nextRetry = 0;
    }
  } else if (wantsReply && !s->m_Failed) {
    // The whole reply is still to come: the request waits its full time-out from
    // now, and is never repeated as one piece.
    p->state = ComMessage_State_WAITING;
    p->time = now;
    p->nextRetry = 0;
  } else {
    p->state = ComMessage_State_REMOVE;
  }
  s->m_Message = nullptr;
  s->m_State = dIdeSegmentSender_State_Dispose;
}

void SenderAct(dIdeSegmentSender* s, uint64_t now) {
  ComMessage* p = s->m_Message;
  switch (s->m_State) {
    case dIdeSegmentSender_State_Initiated:
      ComMessage_EventCallback(p, ComMessage_Event_SEGMENTED, nullptr, now);
      s->m_State = dIdeSegmentSender_State_Request;
      break;
    case dIdeSegmentSender_State_Request:
      SenderRequest(s, now);
      break;
    case dIdeSegmentSender_State_Transfer:
      SenderTransfer(s, now);
      break;
    case dIdeSegmentSender_State_Confirm:
      SenderConfirm(s, now);
      break;
    case dIdeSegmentSender_State_Done:
      ComMessage_EventCallback(p, ComMessage_Event_CONFIRMED, nullptr, now);
      s->m_State = dIdeSegmentSender_State_Remove;
      break;
    case dIdeSegmentSender_State_Timeout:
      s->m_Failed = 1;
      s->m_State = dIdeSegmentSender_State_Remove;
      break;
    case dIdeSegmentSender_State_Error:
      s->m_Failed = 1;
      ComMessage_EventCallback(p, ComMessage_Event_ERROR, nullptr, now);
      s->m_State = dIdeSegmentSender_State_Remove;
      break;
    case dIdeSegmentSender_State_Remove:
      SenderRemove(s, now);
      break;
    default:
      break;
  }
}

// Steps still queued hold the sender as their callback context, so the transport is told to forget
// it before the memory is released.
void SenderFree(dIdeDevice* d, dIdeSegmentSender* s) {
  if (d->m_Transport != nullptr) dIdeTransport_Internal_ForgetContext(d->m_Transport, s);
  LinkedList_Remove(&d->m_SegmentSenders, s);
  delete s;
}

// Reads the status byte of a step answer. 0 read; 1 missing.
int ReadStatus(ComMessage* reply, uint8_t* status) {
  // Reading the status moves the answer's read position on, so callers find the fields that follow
  // it, such as allow or the byte count, next in the same buffer.
  if (reply == nullptr || reply->body.m_Buffer == nullptr) return 1;
  return Buffer_ReadUInt8(&reply->body, status);
}

// A REMOVED event of the step in flight: nothing of this sender is queued any more.
void StepRemoved(dIdeSegmentSender* s, ComMessage* message) {
  // A retry can put a new step in m_Step while the old one is still waiting to be removed, so the
  // removal of any other message must leave the record alone.
  if (s->m_Step == message) {
    s->m_Step = nullptr;
    s->m_InUse = 0;
  }
}

// ---- Receiver ----------------------------------------------------------------------------

dIdeSegmentReceiver* FindReceiver(dIdeDevice* d, const ComMessage* m) {
  // Segment ids are counted by each sending transport, so two peers can use the same one; the
  // source has to match as well. Receivers on their way out are passed over, which lets a later
  // announcement with the same id start a new one.
  for (LinkedList_Node* n = d->m_SegmentReceivers.m_First; n != nullptr; n = n->m_Next) {
    dIdeSegmentReceiver* r = static_cast<dIdeSegmentReceiver*>(n->m_Value);
    if (r->m_State == dIdeSegmentReceiver_State_Remove || r->m_State == dIdeSegmentReceiver_State_Dispose) continue;
    if (Same(&r->m_SegmentId, &m->segment.id) && Same(&r->m_Src, &m->src)) return r;
  }
  return nullptr;
}

void FreeReceiver(dIdeDevice* d, dIdeSegmentReceiver* r) {
  LinkedList_Remove(&d->m_SegmentReceivers, r);
  ComMessage_DisposePtr(r->m_Message);
  delete r;
}

// Receivers that hold a slot (of `src` only, when given): every one not yet on its way
// out. When `limit` slots are taken the oldest delivered one (kept only to answer a
// repeated confirm) gives its slot up.
int32_t ActiveReceivers(dIdeDevice* d, const ComValue* src, int32_t limit) {
  int32_t count = 0;
  dIdeSegmentReceiver* oldestDone = nullptr;
  for (LinkedList_Node* n = d->m_SegmentReceivers.m_First; n != nullptr; n = n->m_Next) {
    dIdeSegmentReceiver* r = static_cast<dIdeSegmentReceiver*>(n->m_Value);
    if (r->m_State == dIdeSegmentReceiver_State_Remove || r->m_State == dIdeSegmentReceiver_State_Dispose) continue;
    if (src != nullptr && !Same(&r->m_Src, src)) continue;
    count++;
    if (r->m_State == dIdeSegmentReceiver_State_Done && oldestDone == nullptr) oldestDone = r;
  }
  if (count >= limit && oldestDone != nullptr) {
    FreeReceiver(d, oldestDone);
    count--;
  }
  return count;
}

// The request of this side that the assembled message answers, looked up again each time
// (the request may have been removed meanwhile).
ComMessage* RelatedRequest(dIdeSegmentReceiver* r) {
  if (r->m_Message == nullptr || r->m_Device->m_Transport == nullptr) return nullptr;
  ComMessage* request = nullptr;
  if (dIdeTransport_GetRequestMessage(&r->m_Device->m_Transport->m_Queue, r->m_Message, &request) != 0) {
    r->m_Request = nullptr;
    return nullptr;
  }
  r->m_Request = request;
  return request;
}

// Runs when a new receiver has started and after each stored chunk. Each run restarts the wait of
// the request being answered, so a long reply may take longer than that request's time-out. The
// event hands over the message while its body is still incomplete.
void NotifyRelated(dIdeSegmentReceiver* r, uint64_t now) {
  ComMessage* request = RelatedRequest(r);
  if (request == nullptr) return;
  // Its answer is arriving: the request lives on while it does, and is not repeated.
  if (request->state == ComMessage_State_WAITING) {
    request->time = now;
    request->nextRetry = 0;
  }
  ComMessage_EventCallback(request, ComMessage_Event_SEGMENTEDRESPONSE, r->m_Message, now);
}

// Answers a step: status and, for status 0, what follows. Logs the given failure lines
// when the answer cannot be made or queued.
void AnswerStep(dIdeDevice* d, ComMessage* step, uint8_t status, const uint8_t* extra, uint32_t extraLength,
                const char* createFailed, const char* queueFailed) {
  ComMessage* answer = nullptr;
  if (dIdeTransport_CreateReponseMessage(d->m_Transport, -1, step, &answer) != 0) {
    wrintf("%s", createFailed);
    return;
  }
  // A step carries the payload's content kind, but the answer consists of plain status bytes, so
  // its kind is set explicitly.
  answer->content = ComMessage_Content_RAW;
  if (Buffer_AddUInt8(&answer->body, status) != 0 ||
      (extraLength > 0 && Buffer_AddBuffer(&answer->body, extra, extraLength) != 0) ||
      dIdeDevice_SendMessage(d, answer, dIdeSegment_AnswerTimeout, 1) != 0) {
    answer->state = ComMessage_State_REMOVE;
    wrintf("%s", queueFailed);
  }
}

const char* const RequestCreateFailed = "Failed to initialize dIdeSegment. Failed to create response message!\r\n";
const char* const RequestQueueFailed = "Failed to initialize dIdeSegment. Failed to add response message to queue!\r\n";
const char* const TransferCreateFailed =
    "Failed to initialize dIdeSegment. Failed to create SegmentTransfer response message!\r\n";
const char* const TransferQueueFailed =
    "Failed to initialize dIdeSegment. Failed to add SegmentTransfer response message to queue!\r\n";
const char* const ConfirmCreateFailed = "Failed to initialize dIdeSegment. Failed to create confirm message!\r\n";
const char* const ConfirmQueueFailed = "Failed to initialize dIdeSegment. Failed to add confirm message to queue!\r\n";

// The answer's length depends on the outcome: a failure is the status byte alone, a go-ahead is
// status 0 and allow 0, and a refusal is status 0, allow 1 and the reason.
// dIdeSegmentSender_RequestCallback reads exactly these forms.
void AnswerRequest(dIdeDevice* d, ComMessage* step, uint8_t status, uint8_t allow, uint8_t reason) {
  uint8_t extra[2] = {allow, reason};
  AnswerStep(d, step, status, extra, status == 0 ? (allow == 0 ? 1u : 2u) : 0u, RequestCreateFailed,
             RequestQueueFailed);
}

// Request step: validates the announcement and starts (or, for the same announcement
// repeated, restarts) a receiver.
void ReceiveRequest(dIdeDevice* d, ComMessage* step, dIdeSegmentReceiver* existing, uint64_t now) {
  Buffer* b = &step->body;
  uint8_t version = 0, type = 0;
  if (b->m_Buffer == nullptr || b->m_BytesLeft == 0) return AnswerRequest(d, step, dIdeSegment_Status_Empty, 0, 0);
  Buffer_ReadUInt8(b, &version);
  if (version != 1) return AnswerRequest(d, step, dIdeSegment_Status_Version, 0, 0);
  if (Buffer_ReadUInt8(b, &type) != 0 || type >= ComMessage_Type_Count)
    return AnswerRequest(d, step, dIdeSegment_Status_Type, 0, 0);
  ComValue payloadId{};
  uint32_t timeout = 0;
  if (Buffer_ReadComValue(b, &payloadId) != 0 || Buffer_ReadUInt32(b, &timeout) != 0)
    return AnswerRequest(d, step, dIdeSegment_Status_Empty, 0, 0);
  if (step->segment.size > dIdeSegment_MaxSize || step->segment.size == 0)
    return AnswerRequest(d, step, dIdeSegment_Status_Write, 0, 0);
  if (timeout > dIdeSegment_MaxReceiverTimeout) timeout = static_cast<uint32_t>(dIdeSegment_MaxReceiverTimeout);

  if (existing != nullptr && existing->m_State == dIdeSegmentReceiver_State_Done) {
    // Delivered already: a new announcement for this id is a new transfer (a repeat after
    // a lost answer, which the session answers from what it kept, or a sender on a new
    // connection counting its ids from 1 again). The record gives way at once.
    FreeReceiver(d, existing);
    existing = nullptr;
  }
  if (existing != nullptr) {
    // The sender asks again for the same transfer (an answer of ours was lost, or its
    // confirm failed): start the body over. Anything else for this id does not suit.
    bool same = existing->m_Message != nullptr && existing->m_Message->type == type &&
                Same(&existing->m_Message->id, &payloadId) && existing->m_Size == step->segment.size &&
                (existing->m_State == dIdeSegmentReceiver_State_Requested ||
                 existing->m_State == dIdeSegmentReceiver_State_Receiving);
    if (!same) return AnswerRequest(d, step, dIdeSegment_Status_Unsuited, 0, 0);
    existing->m_Written = 0;
    Buffer_Clear(&existing->m_Message->body);
    existing->m_State = dIdeSegmentReceiver_State_Requested;
    existing->m_Deadline = now + existing->m_Timeout;
    return AnswerRequest(d, step, dIdeSegment_Status_OK, 0, 0);
  }

  if (ActiveReceivers(d, &step->src, dIdeSegment_MaxReceiversPerSender) >= dIdeSegment_MaxReceiversPerSender ||
      ActiveReceivers(d, nullptr, dIdeSegment_MaxReceivers) >= dIdeSegment_MaxReceivers) {
    return AnswerRequest(d, step, dIdeSegment_Status_OK, 1, dIdeSegment_Reason_Busy);
  }

  dIdeSegmentReceiver* r = new (std::nothrow) dIdeSegmentReceiver{};
  ComMessage* m = nullptr;
  int rc = ComMessage_InitializePtr(type, -1, &m);
  if (r == nullptr || rc != 0) {
    delete r;
    return AnswerRequest(d, step, static_cast<uint8_t>(rc), 0, 0);
  }
  m->proto = step->proto;
  m->content = step->content;
  m->id = payloadId;
  m->sequence = step->sequence;
  m->network = step->network;
  m->src = step->src;
  m->dst = step->dst;
  m->function = step->function;
  m->channel = step->channel;
  m->method = step->method;
  m->highSpeed = step->highSpeed;
  m->hops = step->hops;
  m->cryptography = step->cryptography;
  std::memcpy(m->signer, step->signer, sizeof(m->signer));
  m->state = ComMessage_State_INIT;

  r->m_Device = d;
  r->m_Message = m;
  r->m_Timeout = timeout;
  r->m_SegmentId = step->segment.id;
  r->m_Src = step->src;
  r->m_Size = step->segment.size;
  r->m_State = dIdeSegmentReceiver_State_Requested;
  r->m_LastState = dIdeSegmentReceiver_State_Initiated;
  r->m_Deadline = now + r->m_Timeout;
  if (LinkedList_AddLast(&d->m_SegmentReceivers, r) != 0) {
    ComMessage_DisposePtr(m);
    delete r;
    return AnswerRequest(d, step, static_cast<uint8_t>(-1), 0, 0);
  }
  AnswerRequest(d, step, dIdeSegment_Status_OK, 0, 0);
  NotifyRelated(r, now);
}

// The count goes out with its most significant byte first: 300 becomes 0, 0, 1, 44. A refusal
// carries the status without a count.
void AnswerTransfer(dIdeDevice* d, ComMessage* step, uint8_t status, uint32_t written) {
  uint8_t extra[4] = {static_cast<uint8_t>(written >> 24), static_cast<uint8_t>(written >> 16),
                      static_cast<uint8_t>(written >> 8), static_cast<uint8_t>(written)};
  AnswerStep(d, step, status, extra, status == 0 ? 4u : 0u, TransferCreateFailed, TransferQueueFailed);
}

// Checks everything before touching the body, so a refused chunk leaves the data, the state and
// the deadline as they were.
void ReceiveTransfer(dIdeDevice* d, ComMessage* step, dIdeSegmentReceiver* r, uint64_t now) {
  if (r == nullptr) {
    wrintf("Warning! SegmentReceiver received transfer segment before request message!\r\n");
    return AnswerTransfer(d, step, dIdeSegment_Status_Unsuited, 0);
  }
  if (r->m_State != dIdeSegmentReceiver_State_Requested && r->m_State != dIdeSegmentReceiver_State_Receiving) {
    wrintf("Warning! SegmentReceiver received transfer segment when Segment is in state: %s!\r\n",
           ReceiverStateName(r->m_State));
    return AnswerTransfer(d, step, dIdeSegment_Status_Unsuited, 0);
  }
  Buffer* b = &step->body;
  uint8_t version = 0;
  if (b->m_Buffer == nullptr || b->m_BytesLeft == 0) return AnswerTransfer(d, step, dIdeSegment_Status_Empty, 0);
  Buffer_ReadUInt8(b, &version);
  if (version != 1) return AnswerTransfer(d, step, dIdeSegment_Status_Version, 0);
  uint32_t n = b->m_BytesLeft;
  // The address is at least 1 here because address 0 is routed to ReceiveRequest. The offset is
  // held in 64 bits so that adding the chunk length cannot wrap round and slip under the announced
  // size.
  uint64_t offset = static_cast<uint64_t>(step->segment.address) - 1;
  // Chunks come in order (a repeated one at the same offset): a chunk past the announced
  // end or beyond a gap is refused, so the body is complete exactly when the end is reached.
  if (n == 0 || offset + n > r->m_Size || offset > r->m_Written) {
    wrintf("Failed to write received segment into buffer! Errorocode: %i\r\n", -1);
    return AnswerTransfer(d, step, dIdeSegment_Status_Write, 0);
  }
  // The body's data always ends where the transfer has reached (growing the buffer keeps
  // only its data): a repeated chunk is written over in place, the new part appended.
  Buffer* body = &r->m_Message->body;
  // Splits the chunk at the point already reached. With 300 bytes written, 100 bytes at offset 200
  // are all rewritten in place, 150 bytes at offset 200 give 100 rewritten and 50 appended, and a
  // chunk at offset 300 is wholly appended.
  uint32_t inPlace = std::min<uint32_t>(n, r->m_Written - static_cast<uint32_t>(offset));
  int w = 0;
  if (inPlace > 0) w = Buffer_WriteBuffer(body, static_cast<uint32_t>(offset), b->m_ReadPtr, inPlace) < 0 ? -1 : 0;
  if (w == 0 && n > inPlace) {
    SetGrowth(r);
    w = Buffer_AddBuffer(body, b->m_ReadPtr + inPlace, n - inPlace);
  }
  if (w != 0) {
    wrintf("Failed to write received segment into buffer! Errorocode: %i\r\n", w);
    return AnswerTransfer(d, step, dIdeSegment_Status_Write, 0);
  }
  // Taken from the body itself, so a repeated chunk does not count twice and the reached position
  // does not move back.
  r->m_Written = body->m_DataSize;
  r->m_LastState = r->m_State;
  r->m_State = dIdeSegmentReceiver_State_Receiving;
  r->m_Deadline = now + r->m_Timeout;
  // Reports the full chunk length, even for bytes that were already there, because the sender
  // moves its read position on by this number.
  AnswerTransfer(d, step, dIdeSegment_Status_OK, n);
  NotifyRelated(r, now);
}

// The body is complete when m_Written equals the announced size; a confirm that comes earlier is
// refused as unsuited, and the sender then starts again with a new request.
void ReceiveConfirm(dIdeDevice* d, ComMessage* step, dIdeSegmentReceiver* r, uint64_t now) {
  Buffer* b = &step->body;
  uint8_t version = 0;
  uint8_t status = dIdeSegment_Status_OK;
  if (r != nullptr && r->m_State == dIdeSegmentReceiver_State_Done) {
    // Our answer to the confirm was lost: the message was delivered once already.
    return AnswerStep(d, step, dIdeSegment_Status_OK, nullptr, 0, ConfirmCreateFailed, ConfirmQueueFailed);
  }
  if (b->m_Buffer == nullptr || b->m_BytesLeft == 0) {
    status = dIdeSegment_Status_Empty;
  } else if (Buffer_ReadUInt8(b, &version) != 0 || version != 1) {
    status = dIdeSegment_Status_Version;
  } else if (r == nullptr || r->m_Written != r->m_Size || r->m_Message == nullptr ||
             (r->m_State != dIdeSegmentReceiver_State_Requested && r->m_State != dIdeSegmentReceiver_State_Receiving)) {
    status = dIdeSegment_Status_Unsuited;
  }
  AnswerStep(d, step, status, nullptr, 0, ConfirmCreateFailed, ConfirmQueueFailed);
  if (status != dIdeSegment_Status_OK) return;

  ComMessage* m = r->m_Message;
  // The body has been filled by appending, so reading is put back to its start before the message
  // is handed on.
  Buffer_ResetRead(&m->body);
  m->state = ComMessage_State_RECEIVED;
  m->time = now;
  r->m_LastState = r->m_State;
  // Done is set before the delivery below, so a confirm that arrives again is answered from the
  // record and does not deliver a second time.
  r->m_State = dIdeSegmentReceiver_State_Done;
  r->m_Deadline = now + r->m_Timeout;
  // Handling the message may run code that frees this receiver, since one in Done can lose its
  // slot or a clean-up can empty the list. That is why r is not read again until the list is shown
  // to contain it.
  if (d->m_Transport != nullptr) dIdeTransport_MessageReceived(d->m_Transport, m, now);
  // Only the record stays (to answer a repeated confirm), not the body.
  if (LinkedList_Contains(&d->m_SegmentReceivers, r)) {
    ComMessage_DisposePtr(r->m_Message);
    r->m_Message = nullptr;
  }
}

void ReceiverWork(dIdeDevice* d, dIdeSegmentReceiver* r, uint64_t now) {
  if (r->m_Deadline == 0) r->m_Deadline = now + r->m_Timeout;
  if (now >= r->m_Deadline && r->m_State != dIdeSegmentReceiver_State_Remove &&
      r->m_State != dIdeSegmentReceiver_State_Dispose && r->m_State != dIdeSegmentReceiver_State_Done) {
    r->m_LastState = r->m_State;
    r->m_State = dIdeSegmentReceiver_State_Timeout;
  }
  switch (r->m_State) {
    case dIdeSegmentReceiver_State_Done:
      // A delivered transfer stays until its deadline so that a repeated confirm is
      // answered without delivering the message again.
      if (now < r->m_Deadline) break;
      r->m_LastState = r->m_State;
      r->m_State = dIdeSegmentReceiver_State_Remove;
      break;
    case dIdeSegmentReceiver_State_Timeout:
    case dIdeSegmentReceiver_State_Error:
      // The unfinished body is of no use any more; only the record waits for disposal.
      ComMessage_DisposePtr(r->m_Message);
      r->m_Message = nullptr;
      r->m_LastState = r->m_State;
      r->m_State = dIdeSegmentReceiver_State_Remove;
      break;
    case dIdeSegmentReceiver_State_Remove:
      r->m_LastState = r->m_State;
      r->m_State = dIdeSegmentReceiver_State_Dispose;
      break;
    case dIdeSegmentReceiver_State_Dispose:
      FreeReceiver(d, r);
      break;
    default:
      break;
  }
}

}  // namespace

// Starts a transfer for a message that stays in the transport's queue; nothing is sent until
// dIdeSegment_Work runs. On -1 the message has not been changed, so the caller can still deal with
// it.
int dIdeSegmentSender_Create(dIdeDevice* device, ComMessage* message) {
  dIdeTransport* t = device->m_Transport;
  dIdeSegmentSender* s = new (std::nothrow) dIdeSegmentSender{};
  if (s == nullptr || t == nullptr) {
    delete s;
    return -1;
  }
  // The counter is raised before it is copied, so consecutive transfers of one transport carry
  // different ids. The peer depends on that to keep their chunks apart.
  ComValue_Increment(&t->m_SegmentId);
  s->m_Device = device;
  s->m_SegmentId = t->m_SegmentId;
  s->m_Message = message;
  s->m_State = dIdeSegmentSender_State_Initiated;
  if (LinkedList_AddLast(&device->m_SegmentSenders, s) != 0) {
    delete s;
    return -1;
  }
  // Transfer offsets are worked out from the read position, so it must stand at the start of the
  // body.
  Buffer_ResetRead(&message->body);
  message->state = ComMessage_State_SEGMENTED;
  return 0;
}

namespace {

dIdeSegmentSender* SenderOf(dIdeTransport* transport, const ComMessage* payload) {
  for (LinkedList_Node* d = transport->m_Devices.m_First; d != nullptr; d = d->m_Next) {
    dIdeDevice* device = static_cast<dIdeDevice*>(d->m_Value);
    for (LinkedList_Node* n = device->m_SegmentSenders.m_First; n != nullptr; n = n->m_Next) {
      dIdeSegmentSender* s = static_cast<dIdeSegmentSender*>(n->m_Value);
      if (s->m_Message == payload) return s;
    }
  }
  return nullptr;
}

}  // namespace

void dIdeSegment_Internal_ReplyWhileSegmented(dIdeTransport* transport, ComMessage* payload, uint32_t state) {
  if (dIdeSegmentSender* s = SenderOf(transport, payload)) s->m_ReplyState = state;
}

int dIdeSegment_Internal_Restart(dIdeTransport* transport, ComMessage* payload, uint64_t now) {
  dIdeSegmentSender* s = SenderOf(transport, payload);
  if (s == nullptr || s->m_State >= dIdeSegmentSender_State_Done) return 1;
  // A step still in flight goes: its late answer would no longer match anyway.
  if (s->m_InUse && s->m_Step != nullptr) s->m_Step->state = ComMessage_State_REMOVE;
  Buffer_ResetRead(&payload->body);
  s->m_State = dIdeSegmentSender_State_Request;
  s->m_NextAction = now;
  s->m_Deadline = SenderDeadline(s, now);
  return 0;
}

void dIdeSegment_Work(dIdeDevice* device, uint64_t now) {
  for (LinkedList_Node* n = device->m_SegmentSenders.m_First; n != nullptr;) {
    // The next node is fetched first because SenderFree removes the current one from the list.
    LinkedList_Node* after = n->m_Next;
    dIdeSegmentSender* s = static_cast<dIdeSegmentSender*>(n->m_Value);
    n = after;
    if (s->m_State == dIdeSegmentSender_State_Dispose) {
      SenderFree(device, s);
      continue;
    }
    // A deadline of 0 means not set yet, so a sender's time starts with its first visit here and
    // not with its creation.
    if (s->m_Deadline == 0) s->m_Deadline = SenderDeadline(s, now);
    // Leaving out Timeout and Remove keeps the TIMEOUT event from being raised again on later
    // calls. Clearing m_NextAction lets the Timeout case run in this same pass, even if a retry
    // delay was pending.
    if (now >= s->m_Deadline && s->m_State != dIdeSegmentSender_State_Remove &&
        s->m_State != dIdeSegmentSender_State_Timeout) {
      s->m_State = dIdeSegmentSender_State_Timeout;
      s->m_NextAction = 0;
      ComMessage_EventCallback(s->m_Message, ComMessage_Event_TIMEOUT, nullptr, now);
    }
    if (now >= s->m_NextAction) {
      // Cleared before acting, since SenderAct may set a new delay that must last until the next
      // call.
      s->m_NextAction = 0;
      SenderAct(s, now);
    }
  }
  for (LinkedList_Node* n = device->m_SegmentReceivers.m_First; n != nullptr;) {
    LinkedList_Node* after = n->m_Next;
    ReceiverWork(device, static_cast<dIdeSegmentReceiver*>(n->m_Value), now);
    n = after;
  }
}

// The order of the tests matters: the first chunk and the confirm both have address 1, so size 0
// has to be tested first. A 5000-byte body arrives as address 0 with size 5000, then chunks with
// size 0, then address 1 with size 5000. A refused step still counts as consumed.
int dIdeSegmentReceiver_MessageReceived(dIdeDevice* device, ComMessage* message, uint64_t now) {
  if (device->m_Transport == nullptr) return 0;
  dIdeSegmentReceiver* r = FindReceiver(device, message);
  if (message->segment.address == 0) {
    ReceiveRequest(device, message, r, now);
  } else if (message->segment.size == 0) {
    ReceiveTransfer(device, message, r, now);
  } else if (message->segment.address == 1) {
    ReceiveConfirm(device, message, r, now);
  } else {
    // Neither step: nothing this side can answer usefully.
    AnswerStep(device, message, dIdeSegment_Status_Unsuited, nullptr, 0, TransferCreateFailed, TransferQueueFailed);
  }
  return 1;
}

// Ends the device's transfers at once, whatever their state, and leaves both lists disposed.
// Receivers own their partly filled message and release it here, unlike senders, whose payload is
// only marked.
void dIdeSegment_Cleanup(dIdeDevice* device) {
  while (device->m_SegmentSenders.m_Count > 0) {
    dIdeSegmentSender* s = static_cast<dIdeSegmentSender*>(LinkedList_RemoveFirst(&device->m_SegmentSenders));
    if (s == nullptr) break;
    // The payload belongs to the queue: let it be removed there (with its REMOVED event).
    if (s->m_Message != nullptr) s->m_Message->state = ComMessage_State_REMOVE;
    if (device->m_Transport != nullptr) dIdeTransport_Internal_ForgetContext(device->m_Transport, s);
    delete s;
  }
  while (device->m_SegmentReceivers.m_Count > 0) {
    dIdeSegmentReceiver* r = static_cast<dIdeSegmentReceiver*>(LinkedList_RemoveFirst(&device->m_SegmentReceivers));
    if (r == nullptr) break;
    ComMessage_DisposePtr(r->m_Message);
    delete r;
  }
  LinkedList_Dispose(&device->m_SegmentSenders);
  LinkedList_Dispose(&device->m_SegmentReceivers);
}

int dIdeSegmentSender_RequestCallback(void* context, int event, ComMessage* message, ComMessage* related,
                                      uint64_t now) {
  dIdeSegmentSender* s = static_cast<dIdeSegmentSender*>(context);
  switch (event) {
    case ComMessage_Event_RESPONSE: {
      // An answer to an earlier step, or one that comes after the state has moved on, is consumed
      // without effect.
      if (s->m_State != dIdeSegmentSender_State_Requesting || s->m_Step != message) return 1;
      uint8_t status = 0, allow = 0, reason = 0;
      bool go = false;
      if (ReadStatus(related, &status) != 0) {
        wrintf("dIdeSegment_RequestCallback: Buffer_Read success error!\r\n");
      } else if (status != 0) {
        wrintf("dIdeSegment_RequestCallback: success = %i\r\n", status);
      } else if (Buffer_ReadUInt8(&related->body, &allow) != 0) {
        wrintf("dIdeSegment_RequestCallback: Buffer_Read allow error!\r\n");
      } else if (allow > 1) {
        wrintf("dIdeSegment_RequestCallback: allow = %u\r\n", static_cast<unsigned>(allow));
      } else if (allow == 1) {
        if (Buffer_ReadUInt8(&related->body, &reason) != 0) {
          wrintf("dIdeSegment_RequestCallback: Buffer_Read reason error!\r\n");
        } else if (reason > 3) {
          wrintf("dIdeSegment_RequestCallback: reason = %u\r\n", static_cast<unsigned>(reason));
        } else {
          // A refusal with a known reason is reported on the payload as ERROR, yet the transfer
          // goes on: the state returns to Request below and the announcement is repeated.
          ComMessage_EventCallback(s->m_Message, ComMessage_Event_ERROR, related, now);
        }
      } else {
        go = true;
      }
      s->m_Allow = allow;
      if (go) {
        s->m_State = dIdeSegmentSender_State_Transfer;
        // Only an accepted request renews the deadline. Refusals leave it running, so a peer that
        // stays busy finally leads to a time-out.
        s->m_Deadline = SenderDeadline(s, now);
        s->m_NextAction = now + dIdeSegment_StepDelay;
      } else {
        s->m_State = dIdeSegmentSender_State_Request;
        s->m_NextAction = now + dIdeSegment_RefusedDelay;
      }
      return 1;
    }
    case ComMessage_Event_TIMEOUT:
    case ComMessage_Event_ERROR:
      wrintf(event == ComMessage_Event_TIMEOUT ? "dIdeSegmentSender_RequestCallback: ComMessage_Event_TIMEOUT"
                                               : "dIdeSegmentSender_RequestCallback: ComMessage_Event_ERROR");
      // A lost request is made anew after a delay, without an event on the payload. The receiver
      // treats the repeat as the same announcement and starts its body over.
      if (s->m_State == dIdeSegmentSender_State_Requesting && s->m_Step == message) {
        s->m_State = dIdeSegmentSender_State_Request;
        s->m_NextAction = now + dIdeSegment_RefusedDelay;
      }
      return 1;
    case ComMessage_Event_REMOVED:
      StepRemoved(s, message);
      return 0;
    default:
      return 0;
  }
}

int dIdeSegmentSender_TransferCallback(void* context, int event, ComMessage* message, ComMessage* related,
                                       uint64_t now) {
  dIdeSegmentSender* s = static_cast<dIdeSegmentSender*>(context);
  switch (event) {
    case ComMessage_Event_RESPONSE: {
      if (s->m_State != dIdeSegmentSender_State_Transfering || s->m_Step != message) return 1;
      uint8_t status = 0;
      uint32_t written = 0;
      bool ok = false;
      if (s->m_Message == nullptr) {
        wrintf("dIdeSegmentSender_TransferCallback: _Segment->m_Message == NULL!!\r\n");
      } else if (ReadStatus(related, &status) != 0) {
        wrintf("dIdeSegmentSender_TransferCallback: Buffer_Read success error!\r\n");
      } else if (status != 0) {
        wrintf("dIdeSegmentSender_TransferCallback: success = %i\r\n", status);
      } else if (Buffer_ReadUInt32(&related->body, &written) != 0) {
        wrintf("dIdeSegmentSender_TransferCallback: Buffer_Read bytesWritten error!\r\n");
      } else if (written == 0) {
        wrintf("dIdeSegmentSender_TransferCallback: bytesWritten = %u\r\n", written);
      } else {
        ok = true;
      }
      if (ok) {
        Buffer* body = &s->m_Message->body;
        // Reading without a destination skips the acknowledged bytes: with 450 left and 199
        // written, 251 remain. A count larger than what is left moves nothing and does not renew
        // the deadline, so the same chunk goes out again.
        if (written <= body->m_BytesLeft) {
          Buffer_Read(body, nullptr, written);
          s->m_Deadline = SenderDeadline(s, now);
        }
        s->m_State = dIdeSegmentSender_State_Transfer;
      } else {
        // A refused or unreadable chunk answer ends the whole transfer, whereas a refused request
        // is tried again.
        s->m_State = dIdeSegmentSender_State_Error;
      }
      s->m_NextAction = now + dIdeSegment_StepDelay;
      return 1;
    }
    case ComMessage_Event_TIMEOUT:
    case ComMessage_Event_ERROR:
      wrintf(event == ComMessage_Event_TIMEOUT ? "dIdeSegmentSender_TransferCallback: ComMessage_Event_TIMEOUT"
                                               : "dIdeSegmentSender_TransferCallback: ComMessage_Event_ERROR");
      if (s->m_State == dIdeSegmentSender_State_Transfering && s->m_Step == message) {
        // The read position has not moved, so the same chunk is sent again. If the peer had stored
        // it and just its answer was lost, it writes the bytes over in place.
        s->m_State = dIdeSegmentSender_State_Transfer;
        s->m_NextAction = now + dIdeSegment_StepDelay;
      }
      return 1;
    case ComMessage_Event_REMOVED:
      StepRemoved(s, message);
      return 0;
    default:
      return 0;
  }
}

int dIdeSegmentSender_ConfirmCallback(void* context, int event, ComMessage* message, ComMessage* related,
                                      uint64_t now) {
  dIdeSegmentSender* s = static_cast<dIdeSegmentSender*>(context);
  switch (event) {
    case ComMessage_Event_RESPONSE: {
      if (s->m_State != dIdeSegmentSender_State_Confirming || s->m_Step != message) return 1;
      uint8_t status = 0;
      if (ReadStatus(related, &status) != 0) {
        wrintf("dIdeSegmentSender_ConfirmCallback: Buffer_Read success error!\r\n");
        // The peer may have accepted already, so repeating just the confirm is enough; a receiver
        // in Done answers it with OK again.
        s->m_State = dIdeSegmentSender_State_Confirm;
      } else if (status != 0) {
        wrintf("dIdeSegmentSender_ConfirmCallback: success = %i\r\n", status);
        // The peer does not hold a complete body, so everything is sent again under the same
        // segment id, starting with a new request. Without the rewind there would be no bytes
        // left, and Transfer would go straight to Confirm.
        if (s->m_Message != nullptr) Buffer_ResetRead(&s->m_Message->body);
        s->m_State = dIdeSegmentSender_State_Request;
      } else {
        s->m_State = dIdeSegmentSender_State_Done;
      }
      s->m_NextAction = now + dIdeSegment_StepDelay;
      return 1;
    }
    case ComMessage_Event_TIMEOUT:
    case ComMessage_Event_ERROR:
      wrintf("dIdeSegmentSender_ConfirmCallback: ComMessage_Event_TIMEOUT");
      if (s->m_State == dIdeSegmentSender_State_Confirming && s->m_Step == message) {
        // Just the confirm is repeated here, since its lost answer says nothing against the chunks
        // already acknowledged.
        s->m_State = dIdeSegmentSender_State_Confirm;
        s->m_NextAction = now + dIdeSegment_StepDelay;
      }
      return 1;
    case ComMessage_Event_REMOVED:
      StepRemoved(s, message);
      return 0;
    default:
      return 0;
  }
}
