/*
 * Keeps a doubly linked list in which a single node is held by m_First with m_Last null. Code that
 * needs the tail must therefore ask LinkedList_GetLastNode instead of reading m_Last. The removing
 * functions end in Take, which saves the value before Unlink repairs the links and deletes the
 * node. There is no locking, and functions use the list pointer without a null check.
 */
#include "foundation/linkedlist.hpp"

#include <new>

namespace {

void Unlink(LinkedList* list, LinkedList_Node* node) {
  LinkedList_Node* prev = node->m_Prev;
  LinkedList_Node* next = node->m_Next;
  if (prev) prev->m_Next = next;
  if (next) next->m_Prev = prev;
  if (list->m_First == node) list->m_First = next;
  if (list->m_Last == node) list->m_Last = prev;
  --list->m_Count;
  // With one node left, that node is m_First alone.
  if (list->m_Count <= 1) list->m_Last = nullptr;
  list->m_Modified = 1;
  delete node;
}

void* Take(LinkedList* list, LinkedList_Node* node) {
  if (!node) return nullptr;
  void* value = node->m_Value;
  Unlink(list, node);
  return value;
}

}  // namespace

// Existing nodes are not freed here, so a list in use goes through LinkedList_Dispose instead.
void LinkedList_Initialize(LinkedList* list) { *list = LinkedList{}; }

LinkedList_Node* LinkedList_GetLastNode(const LinkedList* list) { return list->m_Last ? list->m_Last : list->m_First; }

int LinkedList_AddLast(LinkedList* list, void* value) {
  auto* node = new (std::nothrow) LinkedList_Node{value, nullptr, nullptr};
  if (!node) return -1;
  LinkedList_Node* tail = LinkedList_GetLastNode(list);
  if (!tail) {
    list->m_First = node;
  } else {
    tail->m_Next = node;
    node->m_Prev = tail;
    // The first node never reaches this line. When the second arrives, the tail found is m_First,
    // and m_Last is set for the first time.
    list->m_Last = node;
  }
  ++list->m_Count;
  list->m_Modified = 1;
  return 0;
}

int LinkedList_AddFirst(LinkedList* list, void* value) {
  auto* node = new (std::nothrow) LinkedList_Node{value, nullptr, list->m_First};
  if (!node) return -1;
  if (list->m_First) {
    list->m_First->m_Prev = node;
    // The old head becomes the tail when it was alone.
    if (!list->m_Last) list->m_Last = list->m_First;
  }
  list->m_First = node;
  ++list->m_Count;
  list->m_Modified = 1;
  return 0;
}

void* LinkedList_Remove(LinkedList* list, void* value) {
  for (LinkedList_Node* n = list->m_First; n; n = n->m_Next)
    if (n->m_Value == value) return Take(list, n);
  return nullptr;
}

void* LinkedList_RemoveAt(LinkedList* list, int32_t index) {
  if (!list->m_First || index < 0 || index >= list->m_Count) return nullptr;
  if (index == 0) return Take(list, list->m_First);
  // The tail is reached directly, without walking the list.
  if (index == list->m_Count - 1) return LinkedList_RemoveLast(list);
  LinkedList_Node* n = list->m_First;
  for (int32_t i = 0; i < index && n; ++i) n = n->m_Next;
  return Take(list, n);
}

void* LinkedList_RemoveLast(LinkedList* list) { return Take(list, LinkedList_GetLastNode(list)); }

void* LinkedList_RemoveFirst(LinkedList* list) { return Take(list, list->m_First); }

void* LinkedList_GetAt(const LinkedList* list, int32_t index) {
  if (index < 0 || index >= list->m_Count) return nullptr;
  LinkedList_Node* n = list->m_First;
  for (int32_t i = 0; i < index && n; ++i) n = n->m_Next;
  return n ? n->m_Value : nullptr;
}

int LinkedList_Contains(const LinkedList* list, const void* value) {
  for (LinkedList_Node* n = list->m_First; n; n = n->m_Next)
    if (n->m_Value == value) return 1;
  return 0;
}

void LinkedList_Dispose(LinkedList* list) {
  LinkedList_Node* n = list->m_First;
  while (n) {
    // The link is read before its node is deleted.
    LinkedList_Node* next = n->m_Next;
    delete n;
    n = next;
  }
  *list = LinkedList{};
}
