#pragma once
#include <cstdint>

// Doubly linked list of untyped pointers with a count. The list owns its nodes, never the
// values. Owners walk it from m_First along m_Next; a walker that may remove the current
// node reads m_Next first.
//
// m_Last is set only while the list holds two or more nodes; with one node that node is
// m_First alone.

struct LinkedList_Node {
  void* m_Value;
  LinkedList_Node* m_Prev;
  LinkedList_Node* m_Next;
};

struct LinkedList {
  LinkedList_Node* m_First;
  LinkedList_Node* m_Last;
  int32_t m_Count;
  uint8_t m_Modified;  // set by every insertion and removal, cleared by LinkedList_Dispose
};

// Zeroes the record (an empty list needs nothing else).
void LinkedList_Initialize(LinkedList* list);

// 0, or -1 when the node cannot be allocated.
int LinkedList_AddLast(LinkedList* list, void* value);
int LinkedList_AddFirst(LinkedList* list, void* value);

// Removes the first node holding `value`; the value, or null when absent.
void* LinkedList_Remove(LinkedList* list, void* value);
// The value at `index`, or null when the index is out of range.
void* LinkedList_RemoveAt(LinkedList* list, int32_t index);
void* LinkedList_RemoveLast(LinkedList* list);
void* LinkedList_RemoveFirst(LinkedList* list);

// The tail node (m_Last, or m_First when the list holds one node), or null.
LinkedList_Node* LinkedList_GetLastNode(const LinkedList* list);
// The value at `index`, or null.
void* LinkedList_GetAt(const LinkedList* list, int32_t index);
// 1 when a node holds `value`, else 0.
int LinkedList_Contains(const LinkedList* list, const void* value);

// Frees every node (not the values) and zeroes the record.
void LinkedList_Dispose(LinkedList* list);
