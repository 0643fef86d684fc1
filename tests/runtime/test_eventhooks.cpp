/*
 * Exercises event dispatch over a linked list of hooks. EventHooks_NewEvent calls the hooks whose
 * event number matches or is EVENTHOOK_ANY, in list order, and returns the largest result, or
 * INT_MIN if none matched. Hooks builds such a list from a table, and Callback records each call
 * so that tests can check both the calls and the result.
 */
#include "runtime/eventhooks.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

struct Call {
  int hook;
  int32_t event;
  void* data;
};

struct Ctx {
  int id;
  int result;
  bool removeSelf = false;
  // Must be set, as Callback writes through it unchecked.
  std::vector<Call>* calls;
};

int Callback(LinkedList* list, int32_t event, EventHook* hook, void* data) {
  auto* c = static_cast<Ctx*>(hook->m_Context);
  c->calls->push_back({c->id, event, data});
  // This happens while the dispatcher is still walking the list, so the walk must not need this
  // node afterwards.
  if (c->removeSelf) LinkedList_Remove(list, hook);
  return c->result;
}

// Must not be copied: the contexts point to this object's calls, and the list to its hooks.
struct Hooks {
  LinkedList list{};
  std::vector<EventHook> hooks;
  std::vector<Ctx> ctx;
  std::vector<Call> calls;
  // (event, result) per hook, in list order
  explicit Hooks(const std::vector<std::pair<int32_t, int>>& table) {
    hooks.reserve(table.size());
    // Each hook keeps the address of its context while more are appended, so ctx must not
    // reallocate.
    ctx.reserve(table.size());
    int id = 0;
    for (auto [event, result] : table) {
      ctx.push_back({id++, result, false, &calls});
      hooks.push_back({event, &ctx.back(), Callback});
    }
    for (EventHook& h : hooks) LinkedList_AddLast(&list, &h);
  }
  ~Hooks() { LinkedList_Dispose(&list); }
  std::vector<int> Called() const {
    std::vector<int> ids;
    for (const Call& c : calls) ids.push_back(c.hook);
    return ids;
  }
};

TEST(EventHooks, MatchingAndResult) {
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, int>> hooks;
    int32_t event;
    std::vector<int> called;
    int result;
  };
  // INT_MIN alone is ambiguous: the last row returns it although a hook ran, which is why the
  // called ids are compared too.
  const Case cases[] = {
      {"empty list", {}, 5, {}, INT_MIN},
      {"no match", {{1, 7}, {2, 8}}, 5, {}, INT_MIN},
      {"exact match", {{1, 7}, {5, 3}, {2, 8}}, 5, {1}, 3},
      {"wildcard matches any event", {{EVENTHOOK_ANY, 4}}, -99, {0}, 4},
      {"largest result wins, in list order", {{5, 1}, {EVENTHOOK_ANY, 3}, {5, 2}}, 5, {0, 1, 2}, 3},
      {"signed comparison", {{5, -7}, {5, -2}, {5, -9}}, 5, {0, 1, 2}, -2},
      {"a matching hook returning INT_MIN", {{5, INT_MIN}}, 5, {0}, INT_MIN},
  };
  for (const Case& c : cases) {
    Hooks h(c.hooks);
    int marker = 0;
    EXPECT_EQ(EventHooks_NewEvent(&h.list, c.event, &marker), c.result) << c.name;
    EXPECT_EQ(h.Called(), c.called) << c.name;
    for (const Call& call : h.calls) {
      EXPECT_EQ(call.event, c.event);
      EXPECT_EQ(call.data, &marker);
    }
  }
}

TEST(EventHooks, CallbackMayRemoveItsOwnHook) {
  Hooks h({{5, 1}, {5, 2}, {5, 3}});
  h.ctx[1].removeSelf = true;
  EXPECT_EQ(EventHooks_NewEvent(&h.list, 5, nullptr), 3);
  // Hook 2 is still reached after hook 1 has unlinked itself.
  EXPECT_EQ(h.Called(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(h.list.m_Count, 2);
  h.calls.clear();
  EXPECT_EQ(EventHooks_NewEvent(&h.list, 5, nullptr), 3);
  EXPECT_EQ(h.Called(), (std::vector<int>{0, 2}));
}

TEST(EventHooks, NullList) { EXPECT_EQ(EventHooks_NewEvent(nullptr, 1, nullptr), INT_MIN); }

}  // namespace
