#pragma once
#include <cstdint>

#include "foundation/linkedlist.hpp"

// Event hooks: an owner (a dIde session, for example) keeps a LinkedList of EventHook
// records and raises numbered events on it; each matching hook's callback runs.

struct EventHook;
typedef int (*EventHook_Callback)(LinkedList* list, int32_t event, EventHook* hook, void* data);

// A hook with this event number matches every event.
inline constexpr int32_t EVENTHOOK_ANY = 2147483647;
// The result of an event that no hook matched.
inline constexpr int32_t EVENTHOOK_NONE = -2147483647 - 1;

struct EventHook {
  int32_t m_Event;
  void* m_Context;
  EventHook_Callback m_Callback;
};

// Calls, in list order, every hook whose m_Event is `event` or EVENTHOOK_ANY and returns
// the largest result; EVENTHOOK_NONE when no hook matched. A callback may remove its own
// hook from the list.
int EventHooks_NewEvent(LinkedList* list, int32_t event, void* data);
