/*
 * Runs the alarm registry against substitutes for its host. SetUp binds a table of plain functions
 * that share one global state, so a test steers the registry by changing that state and reads its
 * effects there or in the transport queue. StartRegistry comes next, then NewAlarm, which needs
 * the registry pointer. TakeUpdates and TakeEvents empty what they read, so a call returns just
 * what was sent since the one before. TearDown stops the registry first, while the transport and
 * the host table still exist.
 */
#pragma once
// A registry on a working folder of its own, its session on a device of a private dIde
// transport (the updates are read from the transport's queue), the notifications caught
// at the host hook, the configuration given as a table, and a clock the test sets.

#include <gtest/gtest.h>
#include <jansson.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "alarms/alarms.hpp"
#include "dide/device.hpp"
#include "dide/session.hpp"
#include "dide/transport.hpp"
#include "foundation/uuid.hpp"
#include "tests/support/tempdir.hpp"

namespace alarms_test {

struct Notice {
  std::string m_Recipient;
  std::string m_Text;
  std::string m_Description;
};

// SetUp assigns a fresh value, so no configuration, notice or count passes from one test to the
// next.
struct HostState {
  std::map<std::string, std::string> m_Config;
  std::vector<Notice> m_Notices;
  // NowMs returns this value as it is, so time stands still until a test assigns a new one.
  uint64_t m_NowMs = 1000000;
  dIdeDevice* m_Device = nullptr;
  int m_Closed = 0;
};
// The host functions get no pointer to the fixture, so they reach their state as a global. Being
// inline, it is one object for all test files that include this header.
inline HostState g_State;

inline int OpenSession(const char* uuid, const ComValue* function, const ComValue* channel,
                       ComMessage_JSONFunction handler, void* context, dIdeSession** session, void** handle) {
  dIdeSession* s = nullptr;
  // The null test comes first, so no session is asked of a missing device. On -1 neither output is
  // written.
  if (g_State.m_Device == nullptr || dIdeDevice_CreateSession(g_State.m_Device, uuid, function, channel, nullptr, &s) != 0)
    return -1;
  // Handler and context go into the session, so a JSON request that reaches the session ends up in
  // the registry.
  s->m_FuncOut.m_Context = context;
  s->m_FuncOut.json = handler;
  *session = s;
  *handle = s;
  return 0;
}
// The handle is the session pointer OpenSession stored, which is why the cast back holds.
inline void CloseSession(void* handle) {
  dIdeSession_Dispose(static_cast<dIdeSession*>(handle));
  g_State.m_Closed++;
}
inline int SendNotification(const uint8_t recipient[16], const char* text, const char* description) {
  char id[uuid_TextLength + 1];
  uuid_ToString(recipient, id);
  g_State.m_Notices.push_back({id, text, description});
  return 0;
}
// An absent key gives null, while a key with an empty value gives an empty string. The pointer
// belongs to the map entry and lasts until that entry is changed or removed.
inline const char* ConfigString(const char* key) {
  auto it = g_State.m_Config.find(key);
  return it == g_State.m_Config.end() ? nullptr : it->second.c_str();
}
inline const char* DeviceIdText() { return "50469327-0000-0000-0000-020000000001"; }
inline uint64_t NowMs() { return g_State.m_NowMs; }

// The initialiser is positional, so the order must follow the fields of wAlarms_Host.
inline constexpr wAlarms_Host kHost = {OpenSession, CloseSession, SendNotification, ConfigString, DeviceIdText, NowMs};

// A file that cannot be opened gives an empty string.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}
// A missing member or a value that is not a string becomes "?", so a comparison fails with
// readable text and no string is built from null.
inline std::string Str(const json_t* v) {
  const char* s = json_string_value(v);
  return s ? s : "?";
}
inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

inline constexpr const char* kRecipient = "0b6f2d4e-1c3a-4e5f-8a7b-9c0d1e2f3a4b";
inline constexpr const char* kAlarmUuid = "7d3c1e0a-2b4f-4c6d-8e9f-a0b1c2d3e4f5";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_State = HostState{};
    g_State.m_Config = {{"area", "Hus A"}, {"name", "Styr 1"}, {"rights", std::string("U-") + kRecipient + "#rwxsa;"}};
    ASSERT_TRUE(m_Dir.Create("/tmp/kivo_alarms_"));
    char cwd[1024];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    // Stays empty when an earlier step fails; TearDown still runs then and skips the change back.
    m_OldCwd = cwd;
    // StartRegistry passes the relative folder "alarms", so this puts the alarm files inside the
    // temporary folder.
    ASSERT_EQ(chdir(m_Dir.Path().c_str()), 0);
    dIdeTransport_Initialize(&m_Transport);
    ComValue network{}, id{};
    uint8_t n[uuid_OutputSize];
    uuid_Parse(n, "11111111-0000-4000-8000-000000000001");
    ComValue_SetUUID(&network, n);
    uuid_Parse(n, "22222222-0000-4000-8000-000000000002");
    ComValue_SetUUID(&id, n);
    ASSERT_EQ(dIdeTransport_CreateDevice(&m_Transport, &network, &id, &g_State.m_Device), 0);
    wAlarms_Bind(&kHost);
  }
  void TearDown() override {
    StopRegistry();
    dIdeTransport_Dispose(&m_Transport);
    wAlarms_Bind(nullptr);
    if (!m_OldCwd.empty()) {
      // The process leaves the temporary folder before it is removed.
      EXPECT_EQ(chdir(m_OldCwd.c_str()), 0);
    }
    m_Dir.Remove();
  }

  // The registry as the application starts it (without a task).
  int StartRegistry() {
    // Stored before the result is known, so StopRegistry also disposes a registry whose start
    // failed.
    m_Registry = new wAlarms{};
    return wAlarms_Initialize(m_Registry, "alarms", DeviceIdText(), "Hus A", "Styr 1", 0);
  }
  // Alarms go before the registry, since unregistering needs both. The pointer is null afterwards,
  // so the call from TearDown does nothing if a test has already stopped the registry.
  void StopRegistry() {
    if (m_Registry == nullptr) return;
    for (wAlarm* a : m_Owned) {
      wAlarms_UnregisterAlarm(m_Registry, a);
      wAlarm_Dispose(a);
    }
    m_Owned.clear();
    wAlarms_Dispose(m_Registry);
    delete m_Registry;
    m_Registry = nullptr;
  }

  // A block-style alarm the test owns, registered, with a delay.
  wAlarm* NewAlarm(uint32_t delay = 0, const char* uuid = kAlarmUuid, const char* title = "Brandlarm") {
    wAlarm* a = nullptr;
    EXPECT_GE(wAlarm_Initialize(m_Registry, uuid, 1, &a), 0);
    if (a == nullptr) return nullptr;
    a->m_Title = title;
    a->m_Description = "Rum 12";
    a->m_Path = "Ventilation";
    a->m_Delay = delay;
    EXPECT_EQ(wAlarms_RegisterAlarm(m_Registry, a), 0);
    // EXPECT does not return, so an alarm whose registration failed is recorded too and still gets
    // disposed.
    m_Owned.push_back(a);
    return a;
  }

  // The "function" of every queued update, in order; the queue is emptied.
  std::vector<std::string> TakeUpdates() {
    std::vector<std::string> out;
    while (m_Transport.m_Queue.m_Count > 0) {
      auto* m = static_cast<ComMessage*>(LinkedList_RemoveFirst(&m_Transport.m_Queue));
      EXPECT_EQ(m->type, ComMessage_Type_UnAck);
      EXPECT_EQ(m->content, ComMessage_Content_JSON);
      EXPECT_TRUE(m->method.m_Type == ComValue_Type_STRING && std::string(m->method.m_Value.string) == "Update");
      json_error_t error;
      const char* text = reinterpret_cast<const char*>(m->body.m_Buffer);
      // json_loads reads up to a NUL, so the terminator is checked first. The body {} must have
      // size 3, with the NUL at index 2.
      json_t* doc = m->body.m_DataSize > 0 && text[m->body.m_DataSize - 1] == '\0'
                        ? json_loads(text, 0, &error)
                        : nullptr;
      EXPECT_TRUE(doc) << "update body is not NUL-terminated JSON";
      if (doc) {
        out.push_back(Str(json_object_get(doc, "function")));
        m_LastUpdateUuid = Str(json_object_get(doc, "uuid"));
        json_decref(doc);
      }
      ComMessage_DisposePtr(m);
    }
    return out;
  }
  // The event texts notified since the last call (without "area/name: title ").
  std::vector<std::string> TakeEvents(const std::string& title = "Brandlarm") {
    std::vector<std::string> out;
    const std::string head = "Hus A/Styr 1: " + title + " ";
    for (const Notice& n : g_State.m_Notices) {
      EXPECT_EQ(n.m_Text.compare(0, head.size(), head), 0) << n.m_Text;
      // "Hus A/Styr 1: Brandlarm larmar!" leaves "larmar!".
      out.push_back(n.m_Text.substr(head.size()));
    }
    g_State.m_Notices.clear();
    return out;
  }
  // The alarm's file read back with jansson.
  json_t* File(const wAlarm* a) {
    // The caller owns the returned document and must json_decref it; a failed load gives null.
    json_error_t error;
    json_t* doc = json_load_file(a->m_FilePath.c_str(), 0, &error);
    EXPECT_TRUE(doc) << a->m_FilePath << ": " << error.text;
    return doc;
  }

  TestTempDir m_Dir;
  std::string m_OldCwd;
  dIdeTransport m_Transport{};
  wAlarms* m_Registry = nullptr;
  std::vector<wAlarm*> m_Owned;
  std::string m_LastUpdateUuid;
};

}  // namespace alarms_test
