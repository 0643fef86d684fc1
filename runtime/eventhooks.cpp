#include "runtime/eventhooks.hpp"

int EventHooks_NewEvent(LinkedList* list, int32_t event, void* data) {
  int result = EVENTHOOK_NONE;
  if (!list) return result;
  for (LinkedList_Node* n = list->m_First; n;) {
    // Read first: the callback may take its own hook off the list.
    LinkedList_Node* next = n->m_Next;
    auto* hook = static_cast<EventHook*>(n->m_Value);
    if (hook && hook->m_Callback && (hook->m_Event == event || hook->m_Event == EVENTHOOK_ANY)) {
      int rc = hook->m_Callback(list, event, hook, data);
      if (rc > result) result = rc;
    }
    n = next;
  }
  return result;
}
