#include "dide/transport.hpp"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "dide/device.hpp"
#include "dide/network.hpp"
#include "dide/segment.hpp"
#include "foundation/clock.hpp"
#include "foundation/log.hpp"

namespace {

bool Same(const ComValue* a, const ComValue* b) { return ComValue_Compare(a, b) == 0; }

bool IsConfirmation(uint32_t type) {
  return type == ComMessage_Type_ConfirmServiceResponse || type == ComMessage_Type_ConfirmAck ||
         type == ComMessage_Type_ConfirmResponse || type == ComMessage_Type_ConfirmSegmentResponse;
}

// These types are matched against the queue in MessageReceived and are not offered to devices. A
// Response is a reply and at the same time expects one itself, its ConfirmResponse.
bool IsReply(uint32_t type) {
  return IsConfirmation(type) || type == ComMessage_Type_ServiceResponse || type == ComMessage_Type_Response ||
         type == ComMessage_Type_SegmentResponse;
}

bool IsSegmentPair(uint32_t replyType) {
  return replyType == ComMessage_Type_SegmentResponse || replyType == ComMessage_Type_ConfirmSegmentResponse;
}

void Touch(dIdeTransport* t, uint64_t now) {
  // The time of the latest step is kept so that code called within the step, through
  // dIdeTransport_Now, sees the same time as the step itself.
  t->m_Now = now;
  t->m_NowSet = 1;
}

// Copies the addressing of a request into its answer (src and dst swapped).
void CopyAnswerHeader(ComMessage* answer, const ComMessage* request) {
  // The answer reuses the request's id instead of drawing a new one, because the requester finds
  // its queued request by id and by the swapped addresses.
  answer->id = request->id;
  answer->sequence = request->sequence;
  answer->network = request->network;
  answer->function = request->function;
  answer->channel = request->channel;
  answer->method = request->method;
  answer->segment.id = request->segment.id;
  answer->segment.size = request->segment.size;
  answer->segment.address = request->segment.address;
  answer->src = request->dst;
  answer->dst = request->src;
  answer->proto = ComMessage_ProtoType_DIDE;
}

// Appends a new message to the queue; the caller checked the limit.
int Append(dIdeTransport* t, uint32_t type, int32_t size, ComMessage** out) {
  ComMessage* m = nullptr;
  if (ComMessage_InitializePtr(type, size, &m) != 0) return -3;
  m->proto = ComMessage_ProtoType_DIDE;
  // INIT holds the message back: NextMessage does not send it and Work does not time it out until
  // dIdeTransport_Internal_Enqueue starts its clock.
  m->state = ComMessage_State_INIT;
  if (LinkedList_AddLast(&t->m_Queue, m) != 0) {
    ComMessage_DisposePtr(m);
    return -2;
  }
  *out = m;
  return 0;
}

// Automatic confirmation of a reply (or of a delivered Ack): same addressing, src and
// dst swapped, one transmission within 1000 ms. Only while the queue has room.
void QueueConfirmation(dIdeTransport* t, const ComMessage* reply, uint32_t type, uint64_t now) {
  if (!dIdeTransport_HasRoom(t)) return;
  ComMessage* c = nullptr;
  if (Append(t, type, 0, &c) != 0) return;
  CopyAnswerHeader(c, reply);
  c->hops = 0;
  // A confirmation expects no reply and gets no retries, so NextMessage marks it REMOVE as soon as
  // it is copied out.
  dIdeTransport_Internal_Enqueue(t, c, dIdeTransport_ConfirmTimeout, 0, now);
}

// A repeated request whose answer is still queued here and will still go out: it goes
// out again (a segmented one from its start: the requester lost it, most likely with
// its connection) and the request is not handed up a second time. An answer on its way
// out of the queue (REMOVE, ERROR) or not yet sent does not count: the request goes on to
// its session, which answers it from what it kept.
bool AnswerFromKept(dIdeTransport* t, ComMessage* request, uint64_t now) {
  uint32_t replyType = dIdeTransport_ReplyType(request->type);
  if (replyType == ComMessage_Type_NONE || ComValue_Absent(&request->id) || ComValue_Absent(&request->src)) return false;
  for (LinkedList_Node* n = t->m_Queue.m_First; n != nullptr; n = n->m_Next) {
    ComMessage* k = static_cast<ComMessage*>(n->m_Value);
    if (k->type != replyType || !Same(&k->id, &request->id) || !Same(&k->dst, &request->src)) continue;
    if (!Same(&k->function, &request->function) || !Same(&k->channel, &request->channel)) continue;
    if (IsSegmentPair(replyType) && !Same(&k->segment.id, &request->segment.id)) continue;
    switch (k->state) {
      case ComMessage_State_WAITING:
        k->state = ComMessage_State_ENQUEUED;
        return true;
      case ComMessage_State_ENQUEUED:
        return true;
      case ComMessage_State_SEGMENTED:
        return dIdeSegment_Internal_Restart(t, k, now) == 0;
      default:
        continue;
    }
  }
  return false;
}

// Clears the caller's message for a producer: header fields zeroed, its body kept empty.
void ResetForProducer(ComMessage* m) {
  // The body's buffer belongs to the lower layer's record, so it is carried across the memset
  // instead of being lost with the header fields.
  Buffer body = m->body;
  std::memset(m, 0, sizeof(*m));
  m->body = body;
  Buffer_Clear(&m->body);
  m->proto = ComMessage_ProtoType_DIDE;
}

// Copies a queued message to the lower layer's record (header, body bytes, time-out).
bool CopyOut(ComMessage* dst, const ComMessage* src) {
  ComMessage_Set(dst, src);
  dst->timeout = src->timeout;
  Buffer_Clear(&dst->body);
  if (src->body.m_DataSize == 0) return true;
  // A record with neither a buffer nor leave to grow cannot take a body; the caller then puts the
  // queued message into state ERROR.
  if (dst->body.m_Buffer == nullptr && !dst->body.m_Expandable) return false;
  return Buffer_AddBuffer(&dst->body, src->body.m_Buffer, src->body.m_DataSize) == 0;
}

// One device's producers in turn from its cursor: its sessions, then its own `next`,
// each once (a null cursor is the device's own slot). The cursor moves past the
// producer. 1 when one produced a message.
bool SessionNext(dIdeDevice* d, LinkedList_Node* n, ComMessage* message, uint64_t now) {
  dIdeSession* s = static_cast<dIdeSession*>(n->m_Value);
  ResetForProducer(message);
  if (d->m_SessionOps->next(s, message, now) != 1) return false;
  dIdeDevice_SessionAddress a{};
  if (d->m_SessionOps->address != nullptr) d->m_SessionOps->address(s, &a);
  message->src = d->id;
  message->network = d->network;
  if (a.function != nullptr) message->function = *a.function;
  if (a.channel != nullptr) message->channel = *a.channel;
  if (a.dst != nullptr && !ComValue_Absent(a.dst)) message->dst = *a.dst;
  return true;
}

int DeviceNext(dIdeDevice* d, ComMessage* message, uint64_t now) {
  bool sessions = d->m_SessionOps != nullptr && d->m_SessionOps->next != nullptr && d->m_Sessions.m_Count > 0;
  // One slot for each session plus the device's own. With three sessions and the cursor on the
  // second, the order is second, third, the device itself, first: four slots, so no producer is
  // asked twice in a call.
  int32_t slots = (sessions ? d->m_Sessions.m_Count : 0) + 1;
  LinkedList_Node* cursor = sessions ? d->m_SessionCursor : nullptr;
  for (int32_t i = 0; i < slots; ++i) {
    if (cursor == nullptr) {
      // The device's own slot; afterwards the sessions from the first one.
      LinkedList_Node* after = sessions ? d->m_Sessions.m_First : nullptr;
      if (d->m_FuncOut.next != nullptr) {
        ResetForProducer(message);
        if (d->m_FuncOut.next(d->m_FuncOut.m_Context, message, now) == 1) {
          // Moving the cursor past the producer that just sent keeps a busy one from starving the
          // others. When nobody produces, the stored cursor stays as it was.
          d->m_SessionCursor = after;
          message->src = d->id;
          message->network = d->network;
          return 1;
        }
      }
      cursor = after;
      if (cursor == nullptr) break;
      continue;
    }
    LinkedList_Node* after = cursor->m_Next;  // null: the device's own slot comes next
    if (SessionNext(d, cursor, message, now)) {
      d->m_SessionCursor = after;
      return 1;
    }
    cursor = after;
  }
  return 0;
}

void RaiseAndRemove(dIdeTransport* t, LinkedList_Node* node, uint64_t now) {
  ComMessage* m = static_cast<ComMessage*>(node->m_Value);
  // REMOVED is raised while the message is still intact, so callbacks can read it. Right after
  // this the record is freed, and a callback must not keep the pointer.
  ComMessage_EventCallback(m, ComMessage_Event_REMOVED, nullptr, now);
  LinkedList_Remove(&t->m_Queue, m);
  ComMessage_DisposePtr(m);
}

void RemoveCallbacksQuiet(ComMessage* m, void* context, bool log) {
  for (int i = 0; i < ComMessage_CallbackSlots; ++i) {
    if (m->callbacks[i].m_Function != nullptr && m->callbacks[i].m_Context == context) {
      if (log) wrintf("ComMessage_RemoveCallback(%p)", context);
      m->callbacks[i] = ComMessage_Callback{};
    }
  }
}

}  // namespace

// Gives the type that answers a message, or NONE when nothing is expected. Replies chain: a
// Request is answered by a Response, which is answered by a ConfirmResponse, where the chain ends.
// Matching, repeated requests and the choice between WAITING and REMOVE after sending all rest on
// this table.
uint32_t dIdeTransport_ReplyType(uint32_t type) {
  switch (type) {
    case ComMessage_Type_ServiceRequest: return ComMessage_Type_ServiceResponse;
    case ComMessage_Type_ServiceResponse: return ComMessage_Type_ConfirmServiceResponse;
    case ComMessage_Type_Ack: return ComMessage_Type_ConfirmAck;
    case ComMessage_Type_Request: return ComMessage_Type_Response;
    case ComMessage_Type_Response: return ComMessage_Type_ConfirmResponse;
    case ComMessage_Type_SegmentRequest: return ComMessage_Type_SegmentResponse;
    case ComMessage_Type_SegmentResponse: return ComMessage_Type_ConfirmSegmentResponse;
    default: return ComMessage_Type_NONE;
  }
}

int dIdeTransport_ExpectsReply(uint32_t type) { return dIdeTransport_ReplyType(type) != ComMessage_Type_NONE; }

int dIdeTransport_Initialize(dIdeTransport* transport) {
  wrintf("dIdeTransport_Initialize: %p\r\n", static_cast<void*>(transport));
  std::memset(transport, 0, sizeof(*transport));
  transport->m_QueueLimit = dIdeTransport_QueueLimit;
  ComValue_SetUInt16(&transport->m_SegmentId, 0);
  return 0;
}

void dIdeTransport_Dispose(dIdeTransport* transport) {
  wrintf("dIdeTransport_Dispose: %p\r\n", static_cast<void*>(transport));
  // Devices go before the queue because segment senders still clear their callback slots in queued
  // messages when they go away.
  while (transport->m_Devices.m_Count > 0) {
    dIdeDevice* d = static_cast<dIdeDevice*>(LinkedList_RemoveFirst(&transport->m_Devices));
    if (d == nullptr) break;
    dIdeDevice_Cleanup(d);
    delete d;
  }
  // Messages left here are freed without a REMOVED event, unlike those that Work takes out.
  while (transport->m_Queue.m_Count > 0) {
    ComMessage* m = static_cast<ComMessage*>(LinkedList_RemoveFirst(&transport->m_Queue));
    if (m == nullptr) break;
    ComMessage_DisposePtr(m);
  }
  LinkedList_Dispose(&transport->m_Devices);
  LinkedList_Dispose(&transport->m_Queue);
  transport->m_DeviceCursor = nullptr;
}

// The transport owns the new device and frees it in Dispose, or in Work once m_Remove is set.
// Returns -1 when the device cannot be allocated or initialised and -2 when the list append fails;
// in both cases nothing is kept and *out is untouched.
int dIdeTransport_CreateDevice(dIdeTransport* transport, const ComValue* network, const ComValue* id,
                               dIdeDevice** out) {
  dIdeDevice* d = new (std::nothrow) dIdeDevice;
  if (d == nullptr) return -1;
  if (dIdeDevice_Initialize(d, transport, network, id) != 0) {
    delete d;
    return -1;
  }
  if (LinkedList_AddLast(&transport->m_Devices, d) != 0) {
    dIdeDevice_Cleanup(d);
    delete d;
    return -2;
  }
  wrintf("dIdeTransport_CreateDevice: %p > %p\r\n", static_cast<void*>(transport), static_cast<void*>(d));
  if (out != nullptr) *out = d;
  return 0;
}

// Append does not check the limit itself, so its callers ask here first.
int dIdeTransport_HasRoom(const dIdeTransport* transport) {
  return transport->m_Queue.m_Count < transport->m_QueueLimit ? 1 : 0;
}

uint64_t dIdeTransport_Now(dIdeTransport* transport) {
  if (transport->m_NowSet) return transport->m_Now;
  return SystemMonotonicMS(nullptr);
}

void dIdeTransport_SetNow(dIdeTransport* transport, uint64_t now) { Touch(transport, now); }

int dIdeTransport_CreateMessage(dIdeTransport* transport, uint32_t type, int32_t size, ComMessage** out) {
  if (!dIdeTransport_HasRoom(transport)) return -1;
  ComMessage* m = nullptr;
  int r = Append(transport, type, size, &m);
  if (r == -2) Log_Printf("FAILED 1!\r");
  if (r != 0) return r;
  ComValue_SetUInt16(&m->id, transport->m_MessageId++);
  *out = m;
  return 0;
}

int dIdeTransport_CreateReponseMessage(dIdeTransport* transport, int32_t size, ComMessage* request,
                                       ComMessage** out) {
  uint32_t type;
  switch (request->type) {
    case ComMessage_Type_ServiceRequest: type = ComMessage_Type_ServiceResponse; break;
    case ComMessage_Type_Request: type = ComMessage_Type_Response; break;
    case ComMessage_Type_SegmentRequest: type = ComMessage_Type_SegmentResponse; break;
    default: return -2;
  }
  if (!dIdeTransport_HasRoom(transport)) {
    wrintf("Transport queue is full!");
    return 1;
  }
  ComMessage* m = nullptr;
  int r = Append(transport, type, size, &m);
  if (r == -2) {
    Log_Printf("FAILED 2!\r");
    return -3;
  }
  if (r != 0) return -4;
  CopyAnswerHeader(m, request);
  *out = m;
  return 0;
}

int dIdeTransport_GetRequestMessage(LinkedList* queue, ComMessage* reply, ComMessage** out) {
  for (LinkedList_Node* n = queue->m_First; n != nullptr; n = n->m_Next) {
    ComMessage* r = static_cast<ComMessage*>(n->m_Value);
    if (dIdeTransport_ReplyType(r->type) != reply->type) continue;
    if (!Same(&r->src, &reply->dst)) continue;
    if (IsSegmentPair(reply->type) &&
        (ComValue_Absent(&r->segment.id) || ComValue_Absent(&reply->segment.id) || !Same(&r->segment.id, &reply->segment.id)))
      continue;
    if (!Same(&r->id, &reply->id)) continue;
    if (!ComValue_Absent(&r->dst) && !Same(&r->dst, &reply->src)) continue;
    *out = r;
    return 0;
  }
  return 1;
}

int dIdeTransport_GetMaxSize(dIdeTransport* transport, ComMessage* message) {
  if (transport->m_FuncIn.GetMaxSize == nullptr) return dIdeTransport_DefaultMaxSize;
  return transport->m_FuncIn.GetMaxSize(transport->m_FuncIn.m_Context, message);
}

int dIdeTransport_Internal_Enqueue(dIdeTransport* transport, ComMessage* message, uint64_t timeout, int retries,
                                   uint64_t now) {
  (void)transport;
  // Enqueueing twice does nothing but return 1, so the clock and the retry count of a message
  // already under way are not reset.
  if (message->state != ComMessage_State_INIT) return 1;
  if (timeout < dIdeTransport_MinTimeout) timeout = dIdeTransport_MinTimeout;
  message->timeout = timeout;
  message->time = now;
  message->retry = 0;
  // retries counts transmissions in total, so 0 and 1 both mean a single one and are stored as 0.
  message->retries = retries >= 2 ? retries : 0;
  // The transmissions are spread evenly over the time-out: with 3000 ms and 3 retries they are due
  // at 0, 1000 and 2000 ms, and the message expires at 3000.
  message->nextRetry = message->retries >= 2 ? now + timeout / static_cast<uint64_t>(message->retries) : 0;
  message->state = ComMessage_State_ENQUEUED;
  return 0;
}

int dIdeTransport_NextMessage(void* context, ComMessage* message, uint64_t now) {
  dIdeTransport* t = static_cast<dIdeTransport*>(context);
  Touch(t, now);

  for (LinkedList_Node* n = t->m_Queue.m_First; n != nullptr; n = n->m_Next) {
    ComMessage* m = static_cast<ComMessage*>(n->m_Value);
    // An expired message is passed over here and not sent late; Work raises its time-out event.
    if (m->state != ComMessage_State_ENQUEUED || m->time + m->timeout <= now) continue;
    if (!CopyOut(message, m)) {
      // Larger than the lower layer's record: it can never go; the queue reports it.
      m->state = ComMessage_State_ERROR;
      continue;
    }
    // A message that may be repeated or answered stays in the queue. The state is set before the
    // event is raised, so a change the callback makes to it stands.
    m->state = (m->retries >= 1 || dIdeTransport_ExpectsReply(m->type)) ? ComMessage_State_WAITING
                                                                          : ComMessage_State_REMOVE;
    // RESENT depends on the repetitions counted by Work; an answer sent again for a repeated
    // request still raises SENT while that count is 0.
    ComMessage_EventCallback(m, m->retry > 0 ? ComMessage_Event_RESENT : ComMessage_Event_SENT, nullptr, now);
    return 1;
  }

  // A null cursor is the turn of the transport's own producer; after it come the devices in list
  // order. A call runs from the cursor to the end of the list, and the next one then starts here
  // again.
  if (t->m_DeviceCursor == nullptr) {
    if (t->m_FuncOut.next != nullptr) {
      ResetForProducer(message);
      if (t->m_FuncOut.next(t->m_FuncOut.m_Context, message, now) == 1) {
        t->m_DeviceCursor = t->m_Devices.m_First;
        return 1;
      }
    }
    t->m_DeviceCursor = t->m_Devices.m_First;
  }
  while (t->m_DeviceCursor != nullptr) {
    LinkedList_Node* n = t->m_DeviceCursor;
    // The cursor moves on before the device is asked, so the next call begins with the following
    // device whether or not this one sends.
    t->m_DeviceCursor = n->m_Next;
    dIdeDevice* d = static_cast<dIdeDevice*>(n->m_Value);
    if (d->m_Remove) continue;
    if (DeviceNext(d, message, now) == 1) return 1;
  }
  return 0;
}

int dIdeTransport_MessageReceived(void* context, ComMessage* message, uint64_t now) {
  dIdeTransport* t = static_cast<dIdeTransport*>(context);
  Touch(t, now);

  if (IsReply(message->type)) {
    ComMessage* request = nullptr;
    if (dIdeTransport_GetRequestMessage(&t->m_Queue, message, &request) != 0) return 0;
    if (request->state == ComMessage_State_REMOVE) return 0;
    bool confirmation = IsConfirmation(message->type);
    int r = ComMessage_EventCallback(request, confirmation ? ComMessage_Event_CONFIRMED : ComMessage_Event_RESPONSE,
                                     message, now);
    // A payload still being transferred keeps its state; its sender applies the outcome
    // when the transfer ends (otherwise it would wait for a reply that already came).
    bool segmented = request->state == ComMessage_State_SEGMENTED;
    if (confirmation) {
      if (segmented) {
        dIdeSegment_Internal_ReplyWhileSegmented(t, request, ComMessage_State_REMOVE);
      } else {
        request->state = ComMessage_State_REMOVE;
      }
      return 1;
    }
    if (message->proto == ComMessage_ProtoType_DIDE) {
      QueueConfirmation(t, message, dIdeTransport_ReplyType(message->type), now);
    }
    uint32_t next = request->state;
    if (!ComValue_Absent(&request->dst)) {
      if (r == ComMessage_Callback_Finished || r == ComMessage_Callback_NotHandled) {
        next = ComMessage_State_REMOVE;
      } else if (r == ComMessage_Callback_KeepWaiting) {
        next = ComMessage_State_WAITING;
      }
    } else if (r == ComMessage_Callback_Finished) {
      next = ComMessage_State_REMOVE;
    }
    if (segmented) {
      if (next != ComMessage_State_SEGMENTED) dIdeSegment_Internal_ReplyWhileSegmented(t, request, next);
    } else {
      if (next == ComMessage_State_WAITING && r == ComMessage_Callback_KeepWaiting) request->nextRetry = 0;
      request->state = next;
    }
    return 1;
  }

  if (AnswerFromKept(t, message, now)) return 1;

  Buffer* body = &message->body;
  if (message->type == ComMessage_Type_Service && ComValue_Absent(&message->network) && ComValue_Absent(&message->src) &&
      ComValue_Absent(&message->dst) && message->method.m_Type == ComValue_Type_STRING &&
      std::strcmp(message->method.m_Value.string, "UTC") == 0 && body->m_Buffer != nullptr &&
      body->m_BytesLeft >= 9 && body->m_ReadPtr[0] == 1) {
    uint64_t utc = 0;
    Buffer_Read(body, nullptr, 1);
    Buffer_ReadUInt64(body, &utc);
    t->m_UTC = utc;
  }

  uint8_t* readPtr = body->m_ReadPtr;
  bool delivered = false;
  for (LinkedList_Node* n = t->m_Devices.m_First; n != nullptr;) {
    LinkedList_Node* after = n->m_Next;
    dIdeDevice* d = static_cast<dIdeDevice*>(n->m_Value);
    n = after;
    if (d->m_Remove) continue;
    if (!(ComValue_Absent(&d->network) || ComValue_Absent(&message->network) || Same(&d->network, &message->network))) continue;
    if (!(ComValue_Absent(&d->id) || !Same(&d->id, &message->src))) continue;
    if (!(ComValue_Absent(&message->dst) || Same(&message->dst, &d->id))) continue;
    if (dIdeDevice_MessageReceived(d, message, now) == 1) delivered = true;
    if (body->m_Buffer != nullptr) {
      int r = Buffer_SetReadPtr(body, readPtr);
      if (r != 0) {
        wrintf("TR. Buffer_SetReadPtr: %i\r\n", r);
        ComMessage_Print("1. wBus_MessageReceived", message);
      }
    }
  }

  if (!delivered && t->m_FuncOut.received != nullptr &&
      t->m_FuncOut.received(t->m_FuncOut.m_Context, message, now) == 1) {
    delivered = true;
  }
  if (!delivered) return -3;
  if (message->type == ComMessage_Type_Ack) QueueConfirmation(t, message, ComMessage_Type_ConfirmAck, now);
  return 1;
}

int dIdeTransport_Work(dIdeTransport* transport, uint64_t now) {
  dIdeTransport* t = transport;
  Touch(t, now);

  for (LinkedList_Node* n = t->m_Queue.m_First; n != nullptr;) {
    // The successor is fetched first because RaiseAndRemove frees the current message and takes
    // its node out of the list.
    LinkedList_Node* after = n->m_Next;
    ComMessage* m = static_cast<ComMessage*>(n->m_Value);
    switch (m->state) {
      case ComMessage_State_INIT:
      // Messages being filled or transferred in segments have no time-out here; whoever holds them
      // has to move them on.
      case ComMessage_State_SEGMENTED:
        break;
      case ComMessage_State_REMOVE:
        RaiseAndRemove(t, n, now);
        break;
      case ComMessage_State_ERROR:
        ComMessage_EventCallback(m, ComMessage_Event_ERROR, nullptr, now);
        // Deletion follows in the next Work call, so ERROR and the later REMOVED are separate
        // events. Time-outs below end the same way.
        m->state = ComMessage_State_REMOVE;
        break;
      default:
        if (now >= m->time + m->timeout) {
          // Transmissions made: the repetitions counted so far, plus the latest when it
          // actually went out (a WAITING message).
          int sent = m->retry + (m->state == ComMessage_State_WAITING ? 1 : 0);
          // Running out of time is a success for a message that expects no reply and went out
          // often enough: with 3 retries, three transmissions give DONE and two give TIMEOUT. With
          // a reply expected it is a TIMEOUT however often it was sent.
          bool timedOut = dIdeTransport_ExpectsReply(m->type) || m->retries < 1 || sent < m->retries;
          ComMessage_EventCallback(m, timedOut ? ComMessage_Event_TIMEOUT : ComMessage_Event_DONE, nullptr, now);
          m->state = ComMessage_State_REMOVE;
        } else if (m->state == ComMessage_State_WAITING && m->nextRetry > 0 && now >= m->nextRetry) {
          m->retry++;
          if (m->retry < m->retries) {
            m->state = ComMessage_State_ENQUEUED;
            m->nextRetry = now + m->timeout / static_cast<uint64_t>(m->retries);
          } else {
            // Rounding can make one repetition too many fall due: 1000 ms with 3 retries gives
            // steps of 333 ms, so a third comes up at 999. The count has then reached the limit,
            // and the message just waits for its time-out.
            m->nextRetry = 0;
          }
        }
        break;
    }
    n = after;
  }

  for (LinkedList_Node* n = t->m_Devices.m_First; n != nullptr;) {
    LinkedList_Node* after = n->m_Next;
    dIdeDevice* d = static_cast<dIdeDevice*>(n->m_Value);
    if (d->m_Remove) {
      // NextMessage would otherwise follow a node that no longer exists.
      if (t->m_DeviceCursor == n) t->m_DeviceCursor = nullptr;
      LinkedList_Remove(&t->m_Devices, d);
      dIdeDevice_Cleanup(d);
      delete d;
      // One removed device ends the call; the remaining devices get their work in the next one.
      return 0;
    }
    if (now >= d->m_SessionWork) {
      d->m_SessionWork = now + dIdeTransport_SessionWorkPeriod;
      if (d->m_SessionOps != nullptr && d->m_SessionOps->work != nullptr && d->m_Sessions.m_Count > 0) {
        // A session's work may dispose it and the sessions it spawned: walk a copy.
        std::vector<dIdeSession*> sessions;
        for (LinkedList_Node* s = d->m_Sessions.m_First; s != nullptr; s = s->m_Next) {
          sessions.push_back(static_cast<dIdeSession*>(s->m_Value));
        }
        for (dIdeSession* s : sessions) {
          // The copied pointer is looked up in the live list before use, because an earlier
          // session's work may have freed it.
          if (LinkedList_Contains(&d->m_Sessions, s)) d->m_SessionOps->work(s, now);
        }
      }
    }
    // Segment transfers are worked in every call, not at the slower pace of the sessions.
    dIdeSegment_Work(d, now);
    n = after;
  }
  return 0;
}

void dIdeTransport_BindBelow(dIdeTransport* transport, ComMessage_FuncOut* lowerFuncOut) {
  ComMessage_FuncOut_Bind(lowerFuncOut, transport, dIdeTransport_NextMessage, dIdeTransport_MessageReceived);
}

void dIdeTransport_BindNetwork(dIdeTransport* transport, dIdeNetwork* network) {
  dIdeTransport_BindBelow(transport, &network->m_FuncOut);
  ComMessage_FuncIn_Bind(&transport->m_FuncIn, network, dIdeNetwork_GetMaxSize);
}

void ComMessage_RemoveCallbacks(ComMessage* message, void* context) { RemoveCallbacksQuiet(message, context, true); }

// Has to run before the owner of a context goes away, since queued messages would still call back
// with it. The messages themselves stay queued and run their course without these callbacks.
void dIdeTransport_RemoveCallbacks(dIdeTransport* transport, void* context) {
  for (LinkedList_Node* n = transport->m_Queue.m_First; n != nullptr; n = n->m_Next) {
    ComMessage_RemoveCallbacks(static_cast<ComMessage*>(n->m_Value), context);
  }
}

// Used by the segment senders when they go away (no log line per slot).
void dIdeTransport_Internal_ForgetContext(dIdeTransport* transport, void* context) {
  for (LinkedList_Node* n = transport->m_Queue.m_First; n != nullptr; n = n->m_Next) {
    RemoveCallbacksQuiet(static_cast<ComMessage*>(n->m_Value), context, false);
  }
}
