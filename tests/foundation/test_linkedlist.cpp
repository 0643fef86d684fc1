/*
 * Checks the doubly linked list by comparing its full content after each kind of change. The lists
 * store addresses of elements of g_Values, so a value can be identified by its index. Contents is
 * the common check: it walks the nodes, verifies back links, count and tail, and returns the
 * indices in order. ListGuard fills a list and disposes of it at scope end. The rule to keep in
 * mind throughout is that m_Last is set only when the list has at least two nodes.
 */
#include "foundation/linkedlist.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

int g_Values[8] = {0, 1, 2, 3, 4, 5, 6, 7};
// Gives the address of an element, not its number; removal and lookup compare these pointers, and
// Contents turns them back into indices.
void* V(int i) { return &g_Values[i]; }

// Walks both directions and checks the links, the count and the m_Last rule; returns the
// values in order as indices into g_Values.
std::vector<int> Contents(const LinkedList& l) {
  std::vector<int> out;
  const LinkedList_Node* prev = nullptr;
  for (const LinkedList_Node* n = l.m_First; n; n = n->m_Next) {
    EXPECT_EQ(n->m_Prev, prev);
    // Subtracting the array's start gives the index, which is valid only for values that came from
    // V.
    out.push_back(static_cast<int>(static_cast<int*>(n->m_Value) - g_Values));
    prev = n;
  }
  EXPECT_EQ(static_cast<int>(out.size()), l.m_Count);
  // A single node is reachable through m_First alone and m_Last stays null. Code that needs the
  // tail must therefore handle one node apart or call LinkedList_GetLastNode.
  if (l.m_Count <= 1) {
    EXPECT_EQ(l.m_Last, nullptr);
  } else {
    EXPECT_EQ(l.m_Last, prev);
    EXPECT_EQ(l.m_Last->m_Next, nullptr);
  }
  // After the walk prev is the tail, or null for an empty list, so this also covers the lengths at
  // which m_Last is null.
  EXPECT_EQ(LinkedList_GetLastNode(&l), prev);
  return out;
}

// The list starts zeroed, which is a valid empty list, and needs no init call. The destructor
// frees the nodes even when an ASSERT leaves the test early.
struct ListGuard {
  LinkedList l{};
  explicit ListGuard(int n) {
    for (int i = 0; i < n; ++i) EXPECT_EQ(LinkedList_AddLast(&l, V(i)), 0);
  }
  ~ListGuard() { LinkedList_Dispose(&l); }
};

TEST(LinkedList, AddLastKeepsOrderAndTheLastRule) {
  ListGuard g(0);
  EXPECT_EQ(g.l.m_First, nullptr);
  EXPECT_EQ(g.l.m_Modified, 0);
  std::vector<int> expected;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(LinkedList_AddLast(&g.l, V(i)), 0);
    expected.push_back(i);
    EXPECT_EQ(Contents(g.l), expected);
  }
  // Four additions leave 1, so m_Modified is a flag and not a counter.
  EXPECT_EQ(g.l.m_Modified, 1);
}

TEST(LinkedList, Removals) {
  struct Case {
    const char* name;
    int size;
    // Lambdas without captures convert to plain function pointers, so each row can fix its own
    // index or value.
    void* (*op)(LinkedList*);
    int removed;  // index into g_Values, -1 for null
    std::vector<int> left;
  } cases[] = {
      {"RemoveAt head", 3, [](LinkedList* l) { return LinkedList_RemoveAt(l, 0); }, 0, {1, 2}},
      {"RemoveAt middle", 4, [](LinkedList* l) { return LinkedList_RemoveAt(l, 2); }, 2, {0, 1, 3}},
      {"RemoveAt last index", 3, [](LinkedList* l) { return LinkedList_RemoveAt(l, 2); }, 2, {0, 1}},
      {"RemoveAt count", 3, [](LinkedList* l) { return LinkedList_RemoveAt(l, 3); }, -1, {0, 1, 2}},
      {"RemoveAt negative", 3, [](LinkedList* l) { return LinkedList_RemoveAt(l, -1); }, -1, {0, 1, 2}},
      {"RemoveAt empty", 0, [](LinkedList* l) { return LinkedList_RemoveAt(l, 0); }, -1, {}},
      {"RemoveAt only", 1, [](LinkedList* l) { return LinkedList_RemoveAt(l, 0); }, 0, {}},
      {"RemoveLast of two", 2, [](LinkedList* l) { return LinkedList_RemoveLast(l); }, 1, {0}},
      {"RemoveLast of one", 1, [](LinkedList* l) { return LinkedList_RemoveLast(l); }, 0, {}},
      {"RemoveLast empty", 0, [](LinkedList* l) { return LinkedList_RemoveLast(l); }, -1, {}},
      {"RemoveFirst of two", 2, [](LinkedList* l) { return LinkedList_RemoveFirst(l); }, 0, {1}},
      {"Remove head of two", 2, [](LinkedList* l) { return LinkedList_Remove(l, V(0)); }, 0, {1}},
      {"Remove tail of three", 3, [](LinkedList* l) { return LinkedList_Remove(l, V(2)); }, 2, {0, 1}},
      {"Remove middle", 3, [](LinkedList* l) { return LinkedList_Remove(l, V(1)); }, 1, {0, 2}},
      {"Remove absent", 3, [](LinkedList* l) { return LinkedList_Remove(l, V(7)); }, -1, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListGuard g(c.size);
    // Filling the list has already set the flag. Clearing it here shows the effect of the
    // operation alone: 1 after a removal, still 0 when nothing was removed.
    g.l.m_Modified = 0;
    void* r = c.op(&g.l);
    EXPECT_EQ(r, c.removed < 0 ? nullptr : V(c.removed));
    EXPECT_EQ(Contents(g.l), c.left);
    EXPECT_EQ(g.l.m_Modified, c.removed < 0 ? 0 : 1);
    // The list must still accept appends after any removal.
    ASSERT_EQ(LinkedList_AddLast(&g.l, V(6)), 0);
    std::vector<int> after = c.left;
    after.push_back(6);
    EXPECT_EQ(Contents(g.l), after);
  }
}

TEST(LinkedList, RemoveTakesTheFirstOfDuplicates) {
  ListGuard g(0);
  // The same address is stored twice here. Each Remove takes one node, the one nearest the head,
  // so 1, 2, 1, 3 becomes 2, 1, 3 and then 2, 3.
  for (int i : {1, 2, 1, 3}) ASSERT_EQ(LinkedList_AddLast(&g.l, V(i)), 0);
  EXPECT_EQ(LinkedList_Remove(&g.l, V(1)), V(1));
  EXPECT_EQ(Contents(g.l), (std::vector<int>{2, 1, 3}));
  EXPECT_EQ(LinkedList_Remove(&g.l, V(1)), V(1));
  EXPECT_EQ(Contents(g.l), (std::vector<int>{2, 3}));
}

TEST(LinkedList, AddFirstAndLookups) {
  ListGuard g(0);
  ASSERT_EQ(LinkedList_AddFirst(&g.l, V(2)), 0);
  EXPECT_EQ(Contents(g.l), (std::vector<int>{2}));
  // Going from one node to two is the special step: the former only node becomes the tail, so
  // m_Last has to be set although the insertion is at the head.
  ASSERT_EQ(LinkedList_AddFirst(&g.l, V(1)), 0);
  EXPECT_EQ(Contents(g.l), (std::vector<int>{1, 2}));
  ASSERT_EQ(LinkedList_AddLast(&g.l, V(3)), 0);
  ASSERT_EQ(LinkedList_AddFirst(&g.l, V(0)), 0);
  EXPECT_EQ(Contents(g.l), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(LinkedList_GetAt(&g.l, 2), V(2));
  // Index 4 equals the count and is the first one out of range.
  EXPECT_EQ(LinkedList_GetAt(&g.l, 4), nullptr);
  EXPECT_EQ(LinkedList_GetAt(&g.l, -1), nullptr);
  EXPECT_EQ(LinkedList_Contains(&g.l, V(3)), 1);
  EXPECT_EQ(LinkedList_Contains(&g.l, V(5)), 0);
}

TEST(LinkedList, WalkerThatRemovesReadsTheSuccessorFirst) {
  ListGuard g(6);
  for (LinkedList_Node* n = g.l.m_First; n;) {
    // Once n has been removed its links can no longer be relied on, so the successor is fetched
    // before. Each value occurs once in this list, so removing by value takes out n itself.
    LinkedList_Node* next = n->m_Next;
    if (*static_cast<int*>(n->m_Value) % 2 == 0) LinkedList_Remove(&g.l, n->m_Value);
    n = next;
  }
  EXPECT_EQ(Contents(g.l), (std::vector<int>{1, 3, 5}));
}

TEST(LinkedList, DisposeFreesNodesAndClearsEverything) {
  // Uses a bare list and not a ListGuard, because the state right after Dispose is what gets
  // checked.
  LinkedList l{};
  for (int i = 0; i < 5; ++i) ASSERT_EQ(LinkedList_AddLast(&l, V(i)), 0);
  LinkedList_Dispose(&l);  // a leaked node would be reported by the leak checker
  EXPECT_EQ(l.m_First, nullptr);
  EXPECT_EQ(l.m_Last, nullptr);
  EXPECT_EQ(l.m_Count, 0);
  EXPECT_EQ(l.m_Modified, 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(g_Values[i], i);  // values untouched
  // A disposed list equals a fresh one and takes new values without further setup.
  ASSERT_EQ(LinkedList_AddLast(&l, V(1)), 0);
  EXPECT_EQ(Contents(l), (std::vector<int>{1}));
  LinkedList_Dispose(&l);
}

TEST(LinkedList, NodeLayout) {
  // The list is walked by every service through these three links.
  EXPECT_EQ(sizeof(LinkedList_Node), 3 * sizeof(void*));
}

}  // namespace
