// The alarm's state changes, and what each one tells the outside: the "Update" to the
// central service and the user notifications. Every change ends with the file written.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <jansson.h>

#include "alarms/alarms.hpp"
#include "dide/device.hpp"
#include "dide/session.hpp"
#include "dide/transport.hpp"
#include "foundation/log.hpp"
#include "foundation/uuid.hpp"

// Moves an alarm between idle, delayed, alarming, returned, signed and blocked. Callers report the
// condition, an acknowledgement or a block, and the registry's task reports the passing of time;
// small helpers then change the fields, send an update and, for most changes, notify the
// recipients with one of these texts. An update that cannot go out at once waits in the registry's
// queue, which the task empties later. Times are in whole seconds, and a deadline of 0 means that
// no delay is running.
const char* const wAlarm_Event_String[wAlarm_Event_Count] = {
    "har återgått till normalt läge.",  // back to normal
    "larmar!",                          // alarming
    "har återgått från larm.",          // condition gone, not yet acknowledged
    "har kvitterats.",                  // acknowledged
    "har avkvitterats.",                // acknowledgement withdrawn
    "har blockerats.",                  // blocked
    "har avblockerats.",                // unblocked
};

namespace {

constexpr size_t kRightsLength = 5;
constexpr size_t kIdentifierMax = 38;  // a UUID with its two-character kind prefix

// Clearing m_AlarmSent and m_ReturnSent is what lets the next raise and return notify again.
void ToIdle(wAlarm* a) {
  a->m_Active = 0;
  a->m_Signed = 0;
  a->m_Counter = 0;
  a->m_AlarmSent = 0;
  a->m_ReturnSent = 0;
  wAlarm_SendUpdate(a, wAlarm_Update_IDLE);
  wAlarm_SetEvent(a, wAlarm_Event_Idle);
}

// Raises the alarm; with onceOnly the notification goes out only the first time since idle.
void ToAlarming(wAlarm* a, bool onceOnly) {
  a->m_Active = 1;
  a->m_Signed = 0;
  a->m_Counter = 0;
  // With the deadline at 0, wAlarm_CheckDeadline will not raise the same alarm a second time.
  a->m_Deadline = 0;
  wAlarm_SendUpdate(a, wAlarm_Update_ALARMING);
  if (!onceOnly || !a->m_AlarmSent) wAlarm_SetEvent(a, wAlarm_Event_Alarming);
  a->m_AlarmSent = 1;
}

void ToDelayed(wAlarm* a, uint64_t now) {
  // With a delay of 30 at second 100 the deadline is 130. m_Active stays 0 until
  // wAlarm_CheckDeadline sees that second, so a condition gone before then raises nothing.
  a->m_Deadline = now + a->m_Delay;
  wAlarm_SendUpdate(a, wAlarm_Update_ALARMING_DELAYED);
  wrintf("ALARMING DELAYED (%us): %s\r\n", a->m_Delay, a->m_Title.c_str());
}

void ConditionAppears(wAlarm* a, uint64_t now) {
  wAlarm_SendUpdate(a, wAlarm_Update_STATE);
  if (a->m_Active) {
    // The condition came back before the alarm went idle, so it is only counted; no new
    // notification goes out.
    a->m_Counter++;
  } else if (a->m_Delay == 0 || a->m_Deadline != 0) {
    ToAlarming(a, true);
  } else {
    ToDelayed(a, now);
  }
}

void ConditionDisappears(wAlarm* a) {
  // A pending delay ends without a word.
  a->m_Deadline = 0;
  // An acknowledged alarm goes straight to idle. An unacknowledged one stays active after its
  // condition is gone, until wAlarm_SetSigned ends it.
  if (a->m_Signed) {
    ToIdle(a);
  } else if (a->m_Active) {
    wAlarm_SendUpdate(a, wAlarm_Update_RETURNED);
    // The update goes out at every return, but the notification only at the first one since idle.
    if (!a->m_ReturnSent) wAlarm_SetEvent(a, wAlarm_Event_Returned);
    a->m_ReturnSent = 1;
  }
}

const char* HostString(const char* key) {
  const wAlarms_Host* host = wAlarms_GetHost();
  const char* text = host->m_ConfigString ? host->m_ConfigString(key) : nullptr;
  return text ? text : "";
}

// The caller must have checked that m_Session is not null. False means the text was not sent and
// should be kept; room is tested first, so a full transport costs no message.
bool SendNow(wAlarms* r, const std::string& text) {
  dIdeSession* s = r->m_Session;
  dIdeTransport* t = s->m_Device ? s->m_Device->m_Transport : nullptr;
  if (t == nullptr || !dIdeTransport_HasRoom(t)) return false;
  ComMessage* m = nullptr;
  if (dIdeSession_CreateMessage(s, nullptr, ComMessage_Type_UnAck, "Update", -1, &m) != 0 || m == nullptr) return false;
  m->content = ComMessage_Content_JSON;
  // The size includes the terminating zero.
  if (Buffer_AddBuffer(&m->body, text.c_str(), static_cast<uint32_t>(text.size() + 1)) != 0 ||
      dIdeSession_SendMessage(s, m, 0, 1, nullptr, nullptr) != 0) {
    m->state = ComMessage_State_REMOVE;
    return false;
  }
  r->m_UpdatesSent++;
  return true;
}

}  // namespace

// Acts only when the condition changes; any nonzero value counts as 1, so repeated reports neither
// notify nor write the file.
void wAlarm_SetState(wAlarm* a, uint8_t present, uint64_t now) {
  present = present ? 1 : 0;
  if (a == nullptr || a->m_State == present) return;
  a->m_State = present;
  // Blocked: the condition is remembered for the unblock, nothing else happens.
  if (!a->m_Blocked) {
    if (present) ConditionAppears(a, now);
    else ConditionDisappears(a);
  }
  wAlarm_Save(a);
}

// Only an active alarm can be signed; otherwise the call is refused and nothing is saved.
int wAlarm_SetSigned(wAlarm* a, uint8_t value) {
  value = value ? 1 : 0;
  if (a->m_Signed == value) return wAlarm_Unchanged;
  if (value) {
    if (!a->m_Active) return wAlarm_Refused;
    a->m_Signed = 1;
    wAlarm_SetEvent(a, wAlarm_Event_Signed);
    wAlarm_SendUpdate(a, wAlarm_Update_SIGNED);
    // The condition is already gone, so signing was the last step. ToIdle clears m_Signed again,
    // and the SIGNED update is followed by an IDLE one.
    if (!a->m_State) ToIdle(a);
  } else {
    a->m_Signed = 0;
    wAlarm_SetEvent(a, wAlarm_Event_Unsigned);
    wAlarm_SendUpdate(a, wAlarm_Update_UNSIGNED);
  }
  wAlarm_Save(a);
  return wAlarm_Changed;
}

int wAlarm_SetBlocked(wAlarm* a, uint8_t value, uint64_t now) {
  value = value ? 1 : 0;
  if (a->m_Blocked == value) return wAlarm_Unchanged;
  a->m_Blocked = value;
  if (value) {
    wAlarm_SetEvent(a, wAlarm_Event_Blocked);
    wAlarm_SendUpdate(a, wAlarm_Update_BLOCKED);
    // This has to come before the clearing below, which would hide that the alarm was active; an
    // alarm that was not active sends no IDLE update.
    if (a->m_Active) ToIdle(a);
    // m_State is cleared too, so a condition still reported while blocked counts as a change in
    // wAlarm_SetState and is remembered for the unblock.
    a->m_Active = a->m_State = a->m_Signed = 0;
    a->m_Counter = 0;
    a->m_Deadline = 0;
  } else {
    wAlarm_SetEvent(a, wAlarm_Event_Unblocked);
    wAlarm_SendUpdate(a, wAlarm_Update_UNBLOCKED);
    if (!a->m_State) {
      a->m_Deadline = 0;
      ToIdle(a);
    } else if (a->m_Delay == 0 || a->m_Deadline != 0) {
      // Unblocking with the condition present notifies even if m_AlarmSent is set.
      ToAlarming(a, false);
    } else {
      ToDelayed(a, now);
    }
  }
  wAlarm_Save(a);
  return wAlarm_Changed;
}

// Returns 1 only when the alarm is raised, which happens from the deadline second itself onwards:
// a deadline of 130 is due at 130.
int wAlarm_CheckDeadline(wAlarm* a, uint64_t now) {
  if (a->m_Blocked || a->m_Deadline == 0 || now < a->m_Deadline) return 0;
  if (a->m_Active || !a->m_State) return 0;
  ToAlarming(a, false);
  wAlarm_Save(a);
  return 1;
}

// Returns 0 when sent, 1 when queued and -1 without a registry or session; in that last case the
// update is not kept.
int wAlarm_SendUpdate(wAlarm* a, const char* function) {
  wAlarms* r = a->m_Registry;
  if (r == nullptr || r->m_Session == nullptr) return -1;
  json_t* object = json_pack("{s:s, s:s}", "uuid", a->m_UuidText, "function", function);
  char* dumped = object ? json_dumps(object, JSON_COMPACT) : nullptr;
  json_decref(object);
  std::string text = dumped ? dumped : "{}";
  std::free(dumped);
  wrintf("dIdeSession_CreateJSONMessage(%i): %s\r\n", static_cast<int>(text.size() + 1), text.c_str());
  // Updates keep their order: while some wait, a new one waits behind them.
  if (r->m_PendingUpdates.empty() && SendNow(r, text)) return 0;
  // At the limit the oldest update gives way to the new one, so the queue stays at its maximum
  // length.
  if (r->m_PendingUpdates.size() >= wAlarms_MaxPendingUpdates) {
    r->m_PendingUpdates.pop_front();
    r->m_UpdatesDropped++;
    wrintf("wAlarm_SendUpdate: %i\r\n", -2);
  }
  r->m_PendingUpdates.push_back(std::move(text));
  return 1;
}

// An update leaves the queue only after it was sent; the first failure ends the loop, which keeps
// the order.
void wAlarms_FlushUpdates(wAlarms* r) {
  while (r->m_Session != nullptr && !r->m_PendingUpdates.empty() && SendNow(r, r->m_PendingUpdates.front()))
    r->m_PendingUpdates.pop_front();
}

// Reads entries of the form id#rights; into out, which must have room for max rows. In
// "U-<uuid>#rwxsa;" the id is 38 characters, loses its prefix to become 36, and the five rights
// characters match kRightsLength, so the UUID is stored. An entry with a bad UUID or another
// rights length is skipped, but an overlong id or a missing semicolon ends the parsing.
size_t wAlarms_ParseRights(const char* rights, uint8_t (*out)[16], size_t max) {
  size_t count = 0;
  const char* p = rights ? rights : "";
  while (*p != '\0' && count < max) {
    const char* end = std::strchr(p, ';');
    const char* hash = std::strchr(p, '#');
    // A '#' after the next ';' belongs to a later entry, so this id then ends at the ';' and the
    // entry is skipped for lack of rights.
    const char* idEnd = hash != nullptr && (end == nullptr || hash < end) ? hash : (end ? end : p + std::strlen(p));
    if (static_cast<size_t>(idEnd - p) > kIdentifierMax) break;
    if (end == nullptr) break;  // an entry counts only once it is terminated
    std::string id(p, idEnd);
    if (id.size() > 2 && id[1] == '-' && std::strchr("AGNU", id[0]) != nullptr) id.erase(0, 2);
    const size_t rightsLength = idEnd == hash ? static_cast<size_t>(end - hash - 1) : 0;
    uint8_t parsed[uuid_OutputSize];
    if (idEnd == hash && rightsLength == kRightsLength && uuid_Validate(id.c_str()) == 1 &&
        uuid_Parse(parsed, id.c_str()) == 0) {
      const std::string r(hash + 1, kRightsLength);
      wrintf("Rights: %s (%s)", reinterpret_cast<const char*>(parsed + 16), r.c_str());
      std::memcpy(out[count++], parsed, 16);
    }
    p = end + 1;
  }
  return count;
}

// Returns the number of recipients the hook was called for, whatever the hook answered. Area "Hus
// A", name "Styr 1" and title "Larm 7" give "Hus A/Styr 1: Larm 7 larmar!" for an alarming event.
int wAlarm_SetEvent(wAlarm* a, int index) {
  if (index < 0 || index >= wAlarm_Event_Count) return 0;
  const wAlarms_Host* host = wAlarms_GetHost();
  const std::string text = std::string(HostString("area")) + "/" + HostString("name") + ": " + a->m_Title + " " +
                           wAlarm_Event_String[index];
  uint8_t recipients[wAlarms_MaxRecipients][16];
  const size_t n = wAlarms_ParseRights(HostString("rights"), recipients, wAlarms_MaxRecipients);
  if (host->m_SendNotification == nullptr) return 0;
  for (size_t i = 0; i < n; ++i) host->m_SendNotification(recipients[i], text.c_str(), a->m_Description.c_str());
  if (a->m_Registry != nullptr) a->m_Registry->m_Notifications += static_cast<uint32_t>(n);
  return static_cast<int>(n);
}
