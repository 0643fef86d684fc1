// One pass of the point service: highspeed, the device announcement, every point in slot
// order (timer, save, history sample, each binding) and the periodic point broadcasts.
#include <cstring>
#include <ctime>

#include "dide/session.hpp"
#include "foundation/buffer.hpp"
#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "points/history/vireveva.hpp"
#include "points/z2ur.hpp"

namespace {

// ---- sending --------------------------------------------------------------------------------

// A message on a session with the body built by `fill`; sent with the service's time-out.
// 0 accepted; otherwise the message is marked for removal and the caller retries later.
template <typename Fill>
int Send(dIdeSession* session, const ComValue* dst, uint32_t type, const char* method, ComMessage_EventFunction callback,
         void* context, Fill fill) {
  // A missing session counts as a failed send, so callers keep their pending state and try again
  // in a later pass.
  if (session == nullptr) return -1;
  ComMessage* m = nullptr;
  if (dIdeSession_CreateMessage(session, dst, type, method, -1, &m) != 0) return -1;
  // The fill runs first, and if it fails nothing is sent. Both failures leave the message with
  // this function, so both end in its removal.
  if (!fill(&m->body) || dIdeSession_SendMessage(session, m, Z2UR_RequestTimeoutMs, Z2UR_RequestRetries, callback,
                                                   context) != 0) {
    dIdeSession_DestroyMessage(session->m_Device, m);
    return -1;
  }
  return 0;
}

void Announce(Z2URDevice* d, uint64_t now) {
  // Each period only arms the status; sending follows below and may take several attempts. The
  // period is counted from the arming, so retries do not shift the next announcement.
  if (d->m_LastAnnounce == 0 || now - d->m_LastAnnounce >= Z2UR_AnnouncePeriodMs) {
    d->m_AnnounceStatus = Z2UR_AnnounceStatus;
    d->m_LastAnnounce = now;
  }
  if (d->m_AnnounceStatus == 0) return;
  // Limits attempts while sending fails, since this runs on each pass. The time of the try is
  // noted before the send, so a failed one waits as well.
  if (d->m_LastAnnounceTry != 0 && now - d->m_LastAnnounceTry < Z2UR_AnnounceRetryMs) return;
  d->m_LastAnnounceTry = now;
  const char* name = d->m_Name.m_Str;
  const uint8_t status = d->m_AnnounceStatus;
  // The body is the name with its terminating zero, then the status. It has no version byte or
  // point id, although it uses the same method as value events; OnEvents leaves it alone because
  // it is not a request.
  int rc = Send(d->m_SessionA, nullptr, ComMessage_Type_UnAck, Z2UR_Method_Events, nullptr, nullptr, [&](Buffer* b) {
    return Buffer_AddBuffer(b, name, static_cast<uint32_t>(std::strlen(name) + 1)) == 0 && Buffer_AddUInt8(b, status) == 0;
  });
  // The status is cleared once the session accepts the message. Until then it stays set and brings
  // the next retry.
  if (rc == 0) d->m_AnnounceStatus = 0;
}

// Ends highspeed when its period has passed since the last request. Broadcasts reads the same
// field, so the slower intervals apply again from this pass on.
void Highspeed(Z2URDevice* d, uint64_t now) {
  if (d->m_HighspeedSince != 0 && now - d->m_HighspeedSince >= Z2UR_HighspeedMs) {
    d->m_HighspeedSince = 0;
    wrintf("Z2UR: Highspeed disabled");
  }
}

// ---- one point ------------------------------------------------------------------------------

void StepTimer(Z2UR* p, uint64_t wall) {
  // The flag lasts for one pass. StepSave runs next and takes it as a reason to save at once, so
  // the restored value and the cleared timer reach storage together.
  p->m_TimerExpired = 0;
  if (p->m_TimerTime == 0 || wall < p->m_TimerTime) return;
  // The timer is cleared below whether or not the value could be set, so a failed restore is not
  // tried again. The holder is notified only after a successful one.
  if (Z2UR_SetValue(p, &p->m_TimerValue, Z2UR_Event_ValueChanged) == 0) p->m_NotifyPending = 1;
  p->m_TimerTime = 0;
  ComValue_Clear(&p->m_TimerValue);
  json_object_set_new(p->m_Data, "timer_value", json_string(""));
  json_object_set_new(p->m_Data, "timer_time", json_integer(0));
  p->m_TimerExpired = 1;
}

// Decides whether the point is due for saving. Events wait until enough time has passed since the
// last save, so a value that changes often does not cause a write each time; an expired timer or a
// very old save needs no event.
void StepSave(Z2UR* p, uint64_t now, uint64_t wall) {
  const uint64_t age = now - p->m_LastSave;
  const uint8_t ev = p->m_PendingEvents;
  bool save = p->m_TimerExpired || age >= Z2UR_SaveAlwaysMs;
  if (!save && (ev & Z2UR_Event_ValueChanged) && age >= Z2UR_SaveValueMs && Z2UR_HasChanged(p)) save = true;
  if (!save && (ev & Z2UR_Event_DataChanged) && age >= Z2UR_SaveDataMs) {
    // Changed settings are put into effect here rather than when they are set, so several changes
    // made within the waiting time are taken over together.
    Z2UR_Setup(p, wall);
    save = true;
  }
  if (!save && (ev & Z2UR_Event_Written) && age >= Z2UR_SaveDataMs && Z2UR_HasChanged(p)) save = true;
  if (!save) return;
  char text[300];
  json_object_set_new(p->m_Data, "value", json_string(Z2UR_ValueText(&p->m_Value, text, sizeof text)));
  int rc = Z2UR_Save(p);
  if (rc != 0) {
    wrintf("Z2UR_Save(%s): %i\r\n", p->m_IdText, rc);
    // A failed save keeps the events and the old save time, so the conditions above hold again and
    // the next pass makes another attempt.
    return;
  }
  p->m_LastSave = now;
  p->m_PendingEvents = 0;
}

void StepHistory(Z2UR* p, uint64_t wall) {
  VireveVA* h = p->m_History;
  if (h == nullptr) return;
  // The wall clock went back: the next sample follows the new reading, not the old grid.
  if (p->m_NextLog > wall + h->m_Interval) p->m_NextLog = wall < h->m_Start ? h->m_Start : wall;
  // Between samples there is nothing to do. The deadline is wall time, because samples follow a
  // grid that starts at the history's own start time.
  if (wall < p->m_NextLog) return;
  uint64_t t = wall;
  int rc = VireveVA_SetValue(h, &t, &p->m_Value);
  // A failed sample is logged and the schedule moves on regardless, so the next try comes at the
  // next grid time and not on each pass.
  if (rc < 0) {
    char when[32] = "";
    time_t secs = static_cast<time_t>(wall / 1000);
    tm utc{};
    gmtime_r(&secs, &utc);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &utc);
    char text[300];
    wrintf("%i > VireveVA_SetValue(%s) %s: %s\r\n", rc, jansson_readString(p->m_Data, "path"), when,
           Z2UR_ValueText(&p->m_Value, text, sizeof text));
  }
  if (wall < h->m_Start) {
    p->m_NextLog = h->m_Start;
  } else {
    // The next grid time strictly after now. With a start of 1000, an interval of 300 and a wall
    // time of 1650, 650 / 300 is 2, plus 1 is 3, which gives 1900. At exactly 1600 the result is
    // 1900 too, so a time is not sampled twice. The interval must not be 0.
    p->m_NextLog = h->m_Start + ((wall - h->m_Start) / h->m_Interval + 1) * h->m_Interval;
  }
}

// ---- one binding ----------------------------------------------------------------------------

// A connection made by an incoming event goes when it times out or is cleared.
bool RemoveIfDynamic(Z2UR_Connection* c) {
  // After true the connection is disposed and the pointer may no longer be used. Connections that
  // are not dynamic stay and keep trying.
  if (!c->m_Dynamic) return false;
  wrintf("Disposing dynamic created connection %s\r\n", c->m_Point->m_IdText);
  Z2UR_Connection_Dispose(c);
  return true;
}

// false when the connection was removed.
bool StepExpiry(Z2UR_Connection* c, uint64_t now) {
  // Zero means the time-out has not been started, so a new connection gets a full period from its
  // first pass.
  if (c->m_Expiry == 0) c->m_Expiry = now + Z2UR_ConnectionExpiryMs;
  if (now < c->m_Expiry) {
    c->m_TimedOut = 0;
  } else if (!c->m_TimedOut) {
    // The flag makes the time-out act once, not on every pass. Resetting the send count lets a
    // local link use its quick resends again.
    c->m_TimedOut = 1;
    c->m_SendCount = 0;
    wrintf("Connection from %s to ", c->m_Point->m_IdText);
    wrintf("%s has timed out!\r\n", ComValue_ToString(&c->m_OtherId));
    if (RemoveIfDynamic(c)) return false;
  }
  // Clearing is handled apart from the time-out and may happen in the same pass. Both paths stop
  // at once when the connection was removed, since the lines after them still use it.
  if (c->m_Cleared) {
    wrintf("Connection from %s to ", c->m_Point->m_IdText);
    wrintf("%s has been cleared!\r\n", ComValue_ToString(&c->m_OtherId));
    if (RemoveIfDynamic(c)) return false;
    c->m_Cleared = 0;
    c->m_SendCount = 0;
  }
  return true;
}

uint8_t EventsToSend(const Z2UR_Connection* c) {
  // With nothing pending, a static binding sends a refresh, while other modes send an event byte
  // of 0.
  if (c->m_Events == 0 && c->m_Mode == Z2UR_Mode_Static) return Z2UR_Event_Refresh;
  // A new binding's first event carries the value: the far point has nothing yet, and
  // without it a remote binding would wait a minute for its first value.
  if (c->m_Events & Z2UR_Event_NewConnection) return c->m_Events | Z2UR_Event_Refresh;
  return c->m_Events;
}

void StepRemote(Z2UR_Connection* c, uint64_t now) {
  Z2UR* p = c->m_Point;
  // Values flow from outputs, so an input sends nothing. While a request is on its way no second
  // one starts; m_InFlight is released by Z2UR_Connection_EventsCallback when the message is
  // removed.
  if (p->m_Direction != Z2UR_Direction_Output || c->m_InFlight) return;
  if (now - c->m_LastSend < Z2UR_ResendMs) return;
  // Pending events go out after the short resend gap, and an idle connection waits for the longer
  // refresh period. That repeat keeps the far side supplied without a change.
  if (c->m_Events == 0 && now - c->m_LastSend < Z2UR_RefreshMs) return;
  const uint8_t events = EventsToSend(c);
  const uint8_t mode = static_cast<uint8_t>(c->m_Mode);
  int rc = Send(p->m_Device->m_SessionB, &c->m_RemoteAddress, ComMessage_Type_Request, Z2UR_Method_Events,
                Z2UR_Connection_EventsCallback, c, [&](Buffer* b) {
                  return Buffer_AddUInt8(b, Z2UR_WireVersion) == 0 && Buffer_AddComValue(b, &c->m_OtherId) == 0 &&
                         Buffer_AddComValue(b, &p->m_Id) == 0 && Buffer_AddUInt8(b, events) == 0 &&
                         Buffer_AddUInt8(b, mode) == 0 && Buffer_AddComValue(b, &p->m_Value) == 0;
                });
  // A failed send changes nothing here, so the events stay pending and the next pass may try
  // again. Once the message is accepted they are cleared, without waiting for the answer.
  if (rc != 0) return;
  p->m_Device->m_EventsSent++;
  c->m_InFlight = 1;
  c->m_LastSend = now;
  c->m_Events = 0;
  c->m_SendCount++;
}

void StepLocal(Z2UR_Connection* c, uint64_t now) {
  Z2UR* p = c->m_Point;
  Z2URDevice* d = p->m_Device;
  Z2UR* other = d->m_Slots[c->m_LocalLink].m_Point;
  if (other == nullptr) {
    // The other point went: its slot is freed once every link has let go.
    d->m_Slots[c->m_LocalLink].m_Count--;
    // Back to unresolved. The next pass goes to StepResolve, which looks for the point anew, here
    // or on another controller. This comes before the direction check, so inputs release the slot
    // too.
    c->m_LocalLink = -1;
    return;
  }
  if (p->m_Direction != Z2UR_Direction_Output) return;
  // Three reasons to send: the first few sends follow each other quickly, an event goes at once,
  // and otherwise the refresh period applies. The quick ones help a new link settle.
  const bool due = (c->m_SendCount <= Z2UR_FastSends && now - c->m_LastSend >= Z2UR_ResendMs) || c->m_Events != 0 ||
                   now - c->m_LastSend >= Z2UR_RefreshMs;
  if (!due) return;
  int rc = Z2UR_RemoteEvents(other, &p->m_Id, EventsToSend(c), c->m_Mode, &p->m_Value, now);
  // Acceptance is what extends the life of a local link. One that keeps being refused, by a
  // collision for instance, runs into the time-out in StepExpiry.
  if (rc == 0) {
    c->m_Expiry = now + Z2UR_ConnectionExpiryMs;
  } else if (rc == 1) {
    wrintf("Warning! Z2UR_RemoteEvents(%s) connected to ", p->m_IdText);
    wrintf("%s result in a collision!\r\n", other->m_IdText);
  } else {
    wrintf("Warning! Z2UR_RemoteEvents(%s): %i\r\n", p->m_IdText, rc);
  }
  // Unlike in StepRemote, the events are cleared and the time is noted after a refusal as well, so
  // the warning is not repeated on each pass for the same event.
  c->m_SendCount++;
  c->m_LastSend = now;
  c->m_Events = 0;
}

void StepResolve(Z2UR_Connection* c, uint64_t now) {
  // A last send of 0 means start at once; later searches keep their distance. The time is noted
  // before the lookup, so it also limits the log lines below.
  if (c->m_LastSend != 0 && now - c->m_LastSend < Z2UR_SearchMs) return;
  c->m_LastSend = now;
  Z2UR* p = c->m_Point;
  Z2URDevice* d = p->m_Device;
  Z2UR* other = Z2URDevice_Find(d, &c->m_OtherId);
  // Points on this controller are tried first, which spares a network search. The point itself is
  // excluded, so it can't be linked to its own slot.
  if (other != nullptr && other != p) {
    c->m_LocalLink = other->m_Slot;
    // The count keeps the other point's slot reserved while this link stores its number. StepLocal
    // gives it back when the point has gone.
    d->m_Slots[other->m_Slot].m_Count++;
    c->m_SendCount = 0;
    c->m_LastSend = 0;
    wrintf("Z2UR %s is connected to internal Z2UR ", p->m_IdText);
    wrintf("%s\r\n", other->m_IdText);
    return;
  }
  wrintf("Z2UR %s is searching for Z2UR ", p->m_IdText);
  wrintf("%s\r\n", ComValue_ToString(&c->m_OtherId));
  // A search still under way is not doubled. The local lookup above has run all the same, so a
  // point registered in the meantime is found without waiting for the network.
  if (c->m_InFlight) return;
  int rc = Send(d->m_SessionB, nullptr, ComMessage_Type_Request, Z2UR_Method_Search, Z2UR_Connection_BroadcastCallback,
                c, [&](Buffer* b) { return Buffer_AddUInt8(b, Z2UR_WireVersion) == 0 && Buffer_AddComValue(b, &c->m_OtherId) == 0; });
  if (rc == 0) {
    c->m_InFlight = 1;
    d->m_Searches++;
  }
}

void StepConnections(Z2UR* p, uint64_t now) {
  // A step may remove the connection it works on: walk a copy.
  std::vector<Z2UR_Connection*> list = p->m_Connections.m_List;
  for (Z2UR_Connection* c : list) {
    // A removed connection must not be touched again, so the walk goes on with the next. A known
    // remote address takes precedence over a local link, and a connection with neither is still to
    // be resolved.
    if (!StepExpiry(c, now)) continue;
    if (c->m_RemoteAddress.m_Type != ComValue_Type_NONE) {
      StepRemote(c, now);
    } else if (c->m_LocalLink >= 0) {
      StepLocal(c, now);
    } else {
      StepResolve(c, now);
    }
  }
}

// ---- broadcasts -----------------------------------------------------------------------------

bool BroadcastDue(const Z2UR* p, bool fast, uint64_t now) {
  const Z2UR_Connections& k = p->m_Connections;
  // A point that has not been broadcast yet is due at once. After that, pending events shorten the
  // wait compared with idle repeats, and highspeed selects its own pair of intervals.
  if (!k.m_Broadcast) return true;
  const uint64_t since = now - k.m_LastBroadcast;
  if (k.m_PendingEvents != 0) return since >= (fast ? Z2UR_BroadcastEventsFastMs : Z2UR_BroadcastEventsMs);
  return since >= (fast ? Z2UR_BroadcastIdleFastMs : Z2UR_BroadcastIdleMs);
}

bool Broadcast(Z2URDevice* d, Z2UR* p, uint64_t now) {
  const uint8_t events = p->m_Connections.m_PendingEvents != 0 ? p->m_Connections.m_PendingEvents : Z2UR_Event_Refresh;
  int rc = Send(d->m_SessionB, nullptr, ComMessage_Type_UnAck, Z2UR_Method_Events, Z2UR_Connections_BroadcastCallback, p,
                [&](Buffer* b) {
                  return Buffer_AddUInt8(b, Z2UR_WireVersion) == 0 && Buffer_AddComValue(b, &p->m_Id) == 0 &&
                         Buffer_AddUInt8(b, events) == 0 && Buffer_AddComValue(b, &p->m_Value) == 0;
                });
  if (rc != 0) return false;
  d->m_Broadcasts++;
  // The pending events are cleared only after the send was accepted. m_Busy stays set until
  // Z2UR_Connections_BroadcastCallback hears that the message was removed, which limits each point
  // to one broadcast at a time.
  p->m_Connections.m_Broadcast = 1;
  p->m_Connections.m_LastBroadcast = now;
  p->m_Connections.m_PendingEvents = 0;
  p->m_Connections.m_Busy = 1;
  return true;
}

void Broadcasts(Z2URDevice* d, uint64_t now) {
  // The first pass sets a start time and sends nothing, so broadcasts begin after a delay.
  if (d->m_NextBroadcast == 0) {
    d->m_NextBroadcast = now + Z2UR_FirstBroadcastMs;
    return;
  }
  if (now < d->m_NextBroadcast || d->m_SessionB == nullptr) return;
  d->m_NextBroadcast = now + Z2UR_BroadcastPassMs;
  const bool fast = d->m_HighspeedSince != 0;
  // Counted over the whole list before anything is sent, because messages from earlier passes
  // still use up part of the limit.
  int outstanding = 0;
  for (int32_t slot : d->m_BroadcastOrder) {
    Z2UR* p = d->m_Slots[slot].m_Point;
    if (p != nullptr && p->m_Connections.m_Busy) outstanding++;
  }
  // Collected first and moved later, because changing m_BroadcastOrder inside the loop over it
  // would invalidate the iteration.
  std::vector<int32_t> requeue;
  for (int32_t slot : d->m_BroadcastOrder) {
    Z2UR* p = d->m_Slots[slot].m_Point;
    if (p == nullptr) {
      wrintf("Warning! Found unused Z2URDevice_Item in dynamic list!");
      continue;
    }
    if (p->m_Connections.m_Requeue) {
      p->m_Connections.m_Requeue = 0;
      requeue.push_back(slot);
    }
    // A point skipped because the limit is reached keeps its place in the order and its pending
    // events, so it gets its chance in a later pass.
    if (outstanding >= Z2UR_MaxBroadcastsOutstanding || p->m_Connections.m_Busy || !BroadcastDue(p, fast, now)) continue;
    if (Broadcast(d, p, now)) outstanding++;
  }
  auto& order = d->m_BroadcastOrder;
  // Points whose broadcast has finished go to the back, so those still waiting come first when the
  // limit is tight. With the order 3, 7, 9 and slot 3 finished, the next pass starts with 7, 9, 3.
  for (int32_t slot : requeue) {
    for (size_t i = 0; i < order.size(); ++i) {
      if (order[i] != slot) continue;
      order.erase(order.begin() + static_cast<long>(i));
      order.push_back(slot);
      break;
    }
  }
}

void Notify(Z2URDevice* d) {
  for (int i = 0; i < Z2UR_Slots; ++i) {
    Z2UR* p = d->m_Slots[i].m_Point;
    if (p == nullptr || !p->m_NotifyPending) continue;
    // Cleared before the call, so a change made from inside the callback sets it again and is
    // reported in a later pass or slot visit instead of being lost.
    p->m_NotifyPending = 0;
    if (p->m_Notify == nullptr) continue;
    // The holder gets a copy, so the value passed on stays valid even if the point is removed
    // during the call.
    ComValue v = p->m_Value;
    // The holder may unregister from inside: nothing of the point is used afterwards.
    p->m_Notify(p->m_NotifyContext, Z2URDevice_Handle(d, p), PointApi_Event_Changed, &v);
  }
}

}  // namespace

// now measures intervals such as save ages and resends, while wall is for timer deadlines and
// history times; the two must not be swapped. The timer step runs first so that save, history and
// bindings already see a restored value. Notifications come last, when no loop over the points is
// still under way.
void Z2URDevice_Work(Z2URDevice* d, uint64_t now, uint64_t wall) {
  d->m_Now = now;
  Highspeed(d, now);
  Announce(d, now);
  for (int i = 0; i < Z2UR_Slots; ++i) {
    Z2UR* p = d->m_Slots[i].m_Point;
    if (p == nullptr) continue;
    StepTimer(p, wall);
    StepSave(p, now, wall);
    StepHistory(p, wall);
    StepConnections(p, now);
  }
  Broadcasts(d, now);
  Notify(d);
  d->m_Started = 1;
}

// ---- callbacks --------------------------------------------------------------------------------

int Z2UR_Connection_BroadcastCallback(void* context, int event, ComMessage* /*message*/, ComMessage* related,
                                      uint64_t /*now*/) {
  auto* c = static_cast<Z2UR_Connection*>(context);
  // Removal is the end of the search message, answered or not, and allows StepResolve to send
  // another one.
  if (event == ComMessage_Event_REMOVED) {
    c->m_InFlight = 0;
    return 0;
  }
  if (event != ComMessage_Event_RESPONSE || related == nullptr) return 0;
  uint8_t version = 0;
  int8_t code = -1;
  Buffer* b = &related->body;
  if (b->m_Buffer == nullptr || Buffer_ReadUInt8(b, &version) != 0 || version != Z2UR_WireVersion ||
      Buffer_ReadInt8(b, &code) != 0 || code != Z2UR_Code_Ok || related->src.m_Type == ComValue_Type_NONE)
    return 0;  // another controller may still answer
  // The address of the answering controller switches the connection from searching to StepRemote.
  // The last send time of 0 makes its first event due without waiting for the resend gap.
  c->m_RemoteAddress = related->src;
  c->m_SendCount = 0;
  c->m_LastSend = 0;
  wrintf("Z2UR %s is connected to external Z2UR ", c->m_Point->m_IdText);
  wrintf("%s > ", ComValue_ToString(&related->src));
  wrintf("%s\r\n", ComValue_ToString(&c->m_OtherId));
  return 1;
}

int Z2UR_Connection_EventsCallback(void* context, int event, ComMessage* /*message*/, ComMessage* /*related*/,
                                   uint64_t /*now*/) {
  auto* c = static_cast<Z2UR_Connection*>(context);
  // The content of the answer is not examined here. Removal opens the way for the next send,
  // whether an answer came or the request ran out of retries.
  if (event == ComMessage_Event_REMOVED) c->m_InFlight = 0;
  return event == ComMessage_Event_RESPONSE ? 1 : 0;
}

int Z2UR_Connections_BroadcastCallback(void* context, int event, ComMessage* /*message*/, ComMessage* /*related*/,
                                       uint64_t /*now*/) {
  auto* p = static_cast<Z2UR*>(context);
  if (event == ComMessage_Event_REMOVED) {
    // Frees the point for its next broadcast and asks for its move to the back of the order. The
    // move itself is left to Broadcasts, since the order might be in use when this is called.
    p->m_Connections.m_Busy = 0;
    p->m_Connections.m_Requeue = 1;
  }
  return 0;
}
