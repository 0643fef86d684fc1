/*
 * Drives the application registry and single applications against real config.json files in a test
 * folder, with a fake service that counts and logs its callbacks. One call of Apps_WorkList is one
 * sweep at a time the test chooses; it configures, starts, works or stops the applications in list
 * order. Results are checked through return codes, captured log text, file contents and inodes,
 * where an unchanged inode means that nothing was saved. Failed saves are forced by putting a
 * plain file where an application's folder belongs. The later tests run the real controller and
 * its services on the same registry, so their fixture also clears the global pointers those leave
 * behind.
 */
#include "core/apps.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <iterator>
#include <vector>

#include "alarms/alarms.hpp"
#include "core/kivocontroller.hpp"
#include "hardware/napp.hpp"
#include "hardware/vuzuvove/napp.hpp"
#include "dide/message.hpp"
#include "logic/engine/service.hpp"
#include "points/z2ur.hpp"
#include "tests/support/kivocore_testdir.hpp"
#include "update/dart.hpp"
#include "update/updater.hpp"

namespace {

// The first two are also the ids of the Hardware and Alarms applications in the controller test
// below. They do not collide, because each test has its own registry and folder.
constexpr const char kIdA[] = "0efaeefa-135f-487b-aea1-4067078e4d5f";
constexpr const char kIdB[] = "a6b2a493-b0b3-4978-9f78-3de1417c857d";
constexpr const char kIdC[] = "383375b8-09c4-4b0e-8add-ace43cf7e2b6";

std::string ConfigPath(const char* id) { return std::string("apps/") + id + "/config.json"; }

// A null pointer becomes "<null>", which the tables use for "no reply"; a JSON null would print as
// "null". JSON_ENCODE_ANY lets a bare string, such as the value of "id", be printed too.
std::string Compact(const json_t* j) {
  if (!j) return "<null>";
  char* t = json_dumps(j, JSON_COMPACT | JSON_ENCODE_ANY);
  std::string s = t ? t : "";
  free(t);
  return s;
}

// Returns a new reference that the caller must release. Text that does not parse fails the test
// but still returns null rather than stopping it.
json_t* Parse(const char* text) {
  json_error_t e;
  json_t* j = json_loads(text, JSON_DECODE_ANY, &e);
  EXPECT_NE(j, nullptr) << text << ": " << e.text;
  return j;
}

// Owns one reference and drops it at the end of the scope. Copying is off because two copies would
// release the same reference twice.
struct JsonRef {
  json_t* p = nullptr;
  JsonRef() = default;
  explicit JsonRef(json_t* j) : p(j) {}
  ~JsonRef() { json_decref(p); }
  JsonRef(const JsonRef&) = delete;
  JsonRef& operator=(const JsonRef&) = delete;
  // Releases the old value before handing out the address, so one JsonRef can serve several calls.
  // A call that stores nothing leaves null behind, and an earlier reply cannot be mistaken for a
  // new one.
  json_t** out() {
    json_decref(p);
    p = nullptr;
    return &p;
  }
};

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// Replaces an application's folder by a plain file, so every later save of its
// config.json fails (this works for root too, unlike permission bits).
void BreakFolder(const char* id) {
  // The error code overload keeps a failed removal from throwing. A second call on the same id
  // works as well: the plain file is removed and written again. The ASSERT below leaves only this
  // helper, not the test that calls it.
  std::error_code ec;
  std::filesystem::remove_all(std::string("apps/") + id, ec);
  ASSERT_TRUE(KivoCoreTest_WriteFile(std::string("apps/") + id, "not a folder"));
}

// A service application whose callbacks record what the registry did.
struct FakeService {
  // Services that point at the same vector write into one log, which shows the order of callbacks
  // across applications.
  std::vector<std::string>* log = nullptr;
  std::string name;
  // Results handed back by the start and stop callbacks; a test changes them between sweeps to
  // make an operation fail and later succeed.
  int startResult = 0;
  int stopResult = 0;
  bool configureFails = false;
  json_t* effective = nullptr;  // configure's answer when set (else the given object)
  int starts = 0, stops = 0, works = 0, configures = 0, messages = 0, applies = 0;
  std::string lastConfigure, lastApplied;
  // Registered by this service's start, to check that it starts in the same walk.
  const char* registersOnStart = nullptr;
  FakeService* registered = nullptr;
  App* registeredApp = nullptr;

  // The service owns `effective`. A test that replaces a value it set earlier has to release the
  // old one first.
  ~FakeService() { json_decref(effective); }
  void Note(const char* what) {
    if (log) log->push_back(name + ":" + what);
  }
};

// Connects the fake to an application record. The callbacks are lambdas without captures, as plain
// function pointers require, so the service travels as m_UserData. That is a bare pointer: the
// service must live as long as its callbacks can be called.
void Bind(App* app, FakeService* s, bool withStop = true, bool withConfigure = true) {
  app->m_UserData = s;
  app->m_Start = [](void* u) {
    auto* s = static_cast<FakeService*>(u);
    s->starts++;
    s->Note("start");
    // The test on registeredApp keeps a second start from registering the id again. The new record
    // is bound before this callback returns, so its operations are in place when the sweep gets to
    // it.
    if (s->startResult == 0 && s->registersOnStart && !s->registeredApp) {
      if (Apps_Register(s->registersOnStart, "Late", "1", &s->registeredApp) == 0) Bind(s->registeredApp, s->registered);
    }
    return s->startResult;
  };
  app->m_Work = [](void* u, uint64_t) {
    auto* s = static_cast<FakeService*>(u);
    s->works++;
    s->Note("work");
  };
  if (withStop)
    app->m_Stop = [](void* u) {
      auto* s = static_cast<FakeService*>(u);
      s->stops++;
      s->Note("stop");
      return s->stopResult;
    };
  // Applying is counted apart from configuring, so a test can tell settings the service was only
  // asked about from settings it was told to use.
  if (withConfigure)
    app->m_Apply = [](void* u, json_t* effective) {
      auto* s = static_cast<FakeService*>(u);
      s->applies++;
      s->lastApplied = Compact(effective);
    };
  if (withConfigure)
    app->m_Configure = [](void* u, json_t* config) -> json_t* {
      auto* s = static_cast<FakeService*>(u);
      s->configures++;
      s->lastConfigure = Compact(config);
      s->Note("configure");
      if (s->configureFails) return nullptr;
      // Either way the caller gets a reference of its own to release. The deep copy keeps
      // `effective` apart from the document the application stores; without the incref the
      // caller's own object would be released once too often.
      return s->effective ? json_deep_copy(s->effective) : json_incref(config);
    };
  app->m_MessageReceived = [](void* u, ComMessage*, json_t* request, json_t** reply, uint64_t) {
    auto* s = static_cast<FakeService*>(u);
    s->messages++;
    // "O" adds a reference, so the request still belongs to the caller. A missing request is
    // echoed as a JSON null.
    if (reply) *reply = json_pack("{s:O}", "echo", request ? request : json_null());
    // None of the built-in methods tested here answers 7, so seeing it proves that the handler was
    // reached and its result passed on unchanged.
    return 7;
  };
}

class AppsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Apps_Initialize(), 0); }
  // The fake services live in the test body and are gone by now: their applications
  // are released without calling back into them.
  void TearDown() override {
    // A test may have disposed the registry itself, so there may be nothing to walk. Clearing
    // m_Stop matters because disposing stops applications that are still started.
    if (g_Apps) {
      for (LinkedList_Node* n = g_Apps->m_List.m_First; n; n = n->m_Next) static_cast<App*>(n->m_Value)->m_Stop = nullptr;
    }
    Apps_Dispose();
  }

  // The icon is always "42", which is why it turns up in the expected "list" replies. A null
  // service leaves the record without callbacks.
  App* Register(const char* id, FakeService* s, const char* name = "Svc") {
    App* app = nullptr;
    EXPECT_EQ(Apps_Register(id, name, "42", &app), 0);
    if (app && s) Bind(app, s);
    return app;
  }

  // Calls the registry without a message, so the method is just the given text. The parsed request
  // is released on return, while the reply stays with the caller's JsonRef.
  int Registry(const char* method, const char* request, JsonRef* reply) {
    JsonRef req(request ? Parse(request) : nullptr);
    return Apps_JSONMessageReceived(g_Apps, nullptr, method, req.p, reply->out());
  }

  // As a fixture member it is created before SetUp and destroyed after TearDown, so the registry
  // is both opened and disposed while the folder exists.
  KivoCoreTestDir m_Dir;
  std::vector<std::string> m_Log;
};

// ---------------------------------------------------------------------------------------
// App_Initialize: config.json is kept only when it is a version-1 document with a boolean
// "enabled"; everything else is replaced by the default, and a file that does not parse
// is kept as config.json.bad.

TEST_F(AppsTest, InitializeLoadsOrRepairsConfig) {
  // Files are compared byte for byte, so the one-space indent, the key order and the missing final
  // newline are all part of what is checked.
  const std::string kDefaultOn = "{\n \"version\": 1,\n \"enabled\": true,\n \"app\": {}\n}";
  const std::string kDefaultOff = "{\n \"version\": 1,\n \"enabled\": false,\n \"app\": {}\n}";
  struct Case {
    const char* name;
    const char* existing;  // null: no file
    uint8_t defaultEnabled;
    uint8_t expectEnabled;
    const std::string* expectFile;  // null: the file must be unchanged
    bool expectBad;
    const char* expectLog;  // substring, or null
  };
  // In the two rows that keep the file, the default is on and the file says off, so the result 0
  // can only come from the file. In the version 2 row the file also says off, but the default
  // wins. The logged version is a converted number: 1e300 shows as 2147483647 and the string "1"
  // as 0. Only text that does not parse or is no object is kept as .bad; a parsed object that is
  // refused is simply replaced.
  const Case cases[] = {
      {"new", nullptr, 1, 1, &kDefaultOn, false, "Failed to load config.json"},
      {"new, default off", nullptr, 0, 0, &kDefaultOff, false, nullptr},
      {"valid, disabled, settings kept", "{\"version\": 1, \"enabled\": false, \"app\": {\"x\": 1}}", 1, 0, nullptr,
       false, nullptr},
      {"no version counts as 1", "{\"enabled\": false, \"app\": {}}", 1, 0, nullptr, false, nullptr},
      {"missing enabled loses settings", "{\"version\": 1, \"app\": {\"x\": 1}}", 0, 0, &kDefaultOff, false, nullptr},
      {"enabled not boolean", "{\"version\": 1, \"enabled\": 1, \"app\": {}}", 1, 1, &kDefaultOn, false, nullptr},
      {"version 2", "{\"version\": 2, \"enabled\": false, \"app\": {}}", 1, 1, &kDefaultOn, false,
       "Unknown version > 2"},
      {"huge version", "{\"version\": 1e300, \"enabled\": false}", 1, 1, &kDefaultOn, false,
       "Unknown version > 2147483647"},
      {"string version", "{\"version\": \"1\", \"enabled\": false}", 1, 1, &kDefaultOn, false, "Unknown version > 0"},
      {"truncated", "{\"version\": 1, \"enab", 1, 1, &kDefaultOn, true, "Failed to load config.json"},
      {"array", "[1, 2]", 1, 1, &kDefaultOn, true, "Failed to load config.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each row starts from an empty place; otherwise a .bad file from an earlier row would be
    // found by a later one.
    std::filesystem::remove_all(std::string("apps/") + kIdA, ec);
    if (c.existing) {
      ASSERT_TRUE(std::filesystem::create_directories(std::string("apps/") + kIdA));
      ASSERT_TRUE(KivoCoreTest_WriteFile(ConfigPath(kIdA), c.existing));
    }
    // Works on a bare record outside the registry, so App_Dispose at the end of the loop is all
    // the clean-up it needs.
    App app{};
    int rc = 0;
    std::string out = KivoCoreTest_Captured([&] { rc = App_Initialize(&app, kIdA, "Svc", "1", c.defaultEnabled); });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(app.m_Enabled, c.expectEnabled);
    EXPECT_EQ(app.m_Started, 0);
    std::string file;
    ASSERT_TRUE(KivoCoreTest_ReadFile(ConfigPath(kIdA), &file));
    // A row without an existing file must give expectFile, because a null `existing` cannot be
    // turned into a string.
    EXPECT_EQ(file, c.expectFile ? *c.expectFile : std::string(c.existing));
    std::string bad;
    // The result of reading is compared with the flag, so rows that expect no .bad file also prove
    // that none was made.
    EXPECT_EQ(KivoCoreTest_ReadFile(ConfigPath(kIdA) + ".bad", &bad), c.expectBad);
    if (c.expectBad) {
      EXPECT_EQ(bad, c.existing);
    }
    if (c.expectLog) {
      EXPECT_NE(out.find(c.expectLog), std::string::npos) << out;
    }
    EXPECT_NE(out.find(std::string("App_Initialize(") + kIdA + "): Svc (started: "), std::string::npos) << out;
    // The document in memory always carries an "app" object.
    EXPECT_TRUE(json_is_object(json_object_get(app.m_Config, "app")));
    App_Dispose(&app);
  }
}

// A damaged file that cannot be moved aside is never overwritten; the application runs on
// the default.
TEST_F(AppsTest, InitializeNeverOverwritesADamagedFile) {
  const std::string folder = std::string("apps/") + kIdA;
  ASSERT_TRUE(std::filesystem::create_directories(ConfigPath(kIdA) + ".bad"));
  ASSERT_TRUE(KivoCoreTest_WriteFile(ConfigPath(kIdA) + ".bad/occupied", "x"));  // rename onto it fails
  ASSERT_TRUE(KivoCoreTest_WriteFile(ConfigPath(kIdA), "{\"version\": 1, \"ena"));
  App app{};
  // Failing to move the file aside is no failure of the initialization: it returns 0 with the
  // default document in memory, while the damaged text stays on disk.
  ASSERT_EQ(App_Initialize(&app, kIdA, "Svc", "1", 0), 0);
  EXPECT_EQ(app.m_Enabled, 0);
  std::string file;
  ASSERT_TRUE(KivoCoreTest_ReadFile(ConfigPath(kIdA), &file));
  EXPECT_EQ(file, "{\"version\": 1, \"ena");
  EXPECT_EQ(Compact(app.m_Config), "{\"version\":1,\"enabled\":false,\"app\":{}}");
  App_Dispose(&app);
}

TEST_F(AppsTest, InitializeRefusesBadIdsAndCutsTexts) {
  App app{};
  // The third id is one digit short, and the last has the right length of 36 characters but no
  // dashes. The fourth starts with a valid id and would lead out of its folder: "apps/<id>/../x"
  // is "apps/x", which is checked for below.
  for (const char* bad : {"", "not-a-uuid", "0efaeefa-135f-487b-aea1-4067078e4d5", "0efaeefa-135f-487b-aea1-4067078e4d5f/../x",
                          "0efaeefa135f487baea14067078e4d5f0000"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(App_Initialize(&app, bad, "x", "y", 1), -1);
  }
  EXPECT_FALSE(KivoCoreTest_Exists("apps/x"));

  // An upper-case id names the same application: the folder uses the canonical text.
  const std::string name(70, 'n'), icon(20, 'i');
  ASSERT_EQ(App_Initialize(&app, "0EFAEEFA-135F-487B-AEA1-4067078E4D5F", name.c_str(), icon.c_str(), 1), 0);
  EXPECT_STREQ(app.m_IdText, kIdA);
  // The name of 70 characters is cut to 64 and the icon of 20 to 16. Building a string from each
  // field relies on a NUL after the cut.
  EXPECT_EQ(std::string(app.m_Name), name.substr(0, 64));
  EXPECT_EQ(std::string(app.m_Icon), icon.substr(0, 16));
  EXPECT_TRUE(KivoCoreTest_Exists(ConfigPath(kIdA)));
  // The bytes stand in the order of the text, with no group swapped: "0efaeefa" gives 0e fa ee fa.
  const uint8_t expectUuid[16] = {0x0e, 0xfa, 0xee, 0xfa, 0x13, 0x5f, 0x48, 0x7b,
                                  0xae, 0xa1, 0x40, 0x67, 0x07, 0x8e, 0x4d, 0x5f};
  EXPECT_EQ(memcmp(app.m_Uuid, expectUuid, 16), 0);
  App_Dispose(&app);
}

TEST_F(AppsTest, InitializeFailsWhenConfigCannotBeSaved) {
  ASSERT_TRUE(KivoCoreTest_WriteFile(std::string("apps/") + kIdA, "a file where the folder should be"));
  App app{};
  int rc = 0;
  std::string out = KivoCoreTest_Captured([&] { rc = App_Initialize(&app, kIdA, "Svc", "1", 1); });
  // -2 stands for a failed save, while a bad id gives -1.
  EXPECT_EQ(rc, -2);
  EXPECT_NE(out.find(std::string("App_Initialize(") + kIdA + "): Failed to save config.json > Errorcode = "),
            std::string::npos)
      << out;
  // The same failure through the registry: the code is passed up unchanged, the caller's pointer
  // stays null and no half-made record enters the list. The expected log texts copy the program's
  // spelling letter for letter, so both must be changed together.
  App* registered = nullptr;
  out = KivoCoreTest_Captured([&] { rc = Apps_Register(kIdA, "Svc", "1", &registered); });
  EXPECT_EQ(rc, -2);
  EXPECT_EQ(registered, nullptr);
  EXPECT_NE(out.find("App_InitializePtr: Failed to initialize App. Errorocode: -2"), std::string::npos) << out;
  EXPECT_NE(out.find("Apps_Register: Failed to initialize App. Errorocode: -2"), std::string::npos) << out;
  EXPECT_EQ(g_Apps->m_List.m_Count, 0);
}

// ---------------------------------------------------------------------------------------
// App_SetConfig codes.

TEST_F(AppsTest, SetConfigCodes) {
  FakeService s;
  App* app = Register(kIdA, &s);
  ASSERT_NE(app, nullptr);

  // Unchanged: 1, and nothing is written (the file is removed to prove it).
  ASSERT_EQ(unlink(ConfigPath(kIdA).c_str()), 0);
  std::string out;
  int rc = 0;
  {
    // A new document holds an empty "app", and the fake returns the object it is given, so old and
    // new settings are equal and the result is 1.
    JsonRef same(Parse("{}"));
    out = KivoCoreTest_Captured([&] { rc = App_SetConfig(app, same.p); });
  }
  EXPECT_EQ(rc, 1);
  EXPECT_FALSE(KivoCoreTest_Exists(ConfigPath(kIdA)));
  EXPECT_NE(out.find("old_config: {}\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("new_config: {}\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("no change in config!\r\n"), std::string::npos) << out;

  // Changed: 0, and the effective configuration (not the requested one) is stored.
  s.effective = Parse("{\"speed\": 3, \"mode\": \"auto\"}");
  {
    // Asks for 99 while the service settles on speed 3 and mode "auto"; the document and the file
    // must show the service's answer.
    JsonRef asked(Parse("{\"speed\": 99}"));
    rc = App_SetConfig(app, asked.p);
  }
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(s.lastConfigure, "{\"speed\":99}");
  EXPECT_EQ(Compact(json_object_get(app->m_Config, "app")), "{\"speed\":3,\"mode\":\"auto\"}");
  std::string file;
  ASSERT_TRUE(KivoCoreTest_ReadFile(ConfigPath(kIdA), &file));
  EXPECT_EQ(file,
            "{\n \"version\": 1,\n \"enabled\": true,\n \"app\": {\n  \"speed\": 3,\n  \"mode\": \"auto\"\n }\n}");

  // A null configuration reaches the service as an empty object.
  rc = App_SetConfig(app, nullptr);
  // The fake still answers with speed 3 and mode "auto", which is what is stored, so an empty
  // request counts as no change here.
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(s.lastConfigure, "{}");

  // Configure fails: -2, document unchanged.
  s.configureFails = true;
  out = KivoCoreTest_Captured([&] { rc = App_SetConfig(app, nullptr); });
  // Configuring fails before anything is compared or stored, so the settings saved earlier remain
  // in the document.
  EXPECT_EQ(rc, -2);
  EXPECT_NE(out.find(std::string("Failed to configure app ") + kIdA + "!"), std::string::npos) << out;
  EXPECT_EQ(Compact(json_object_get(app->m_Config, "app")), "{\"speed\":3,\"mode\":\"auto\"}");
  s.configureFails = false;

  // Saving fails: -3.
  json_decref(s.effective);
  // The value has to differ from the stored one; equal settings would give 1 without a save being
  // tried.
  s.effective = Parse("{\"speed\": 4}");
  BreakFolder(kIdA);
  out = KivoCoreTest_Captured([&] { rc = App_SetConfig(app, nullptr); });
  // The caller sees -3 for any failed save, while the log carries the inner code -2.
  EXPECT_EQ(rc, -3);
  EXPECT_NE(out.find("Failed to save app config! Errorcode: -2"), std::string::npos) << out;

  // No configure operation: -1.
  app->m_Configure = nullptr;
  EXPECT_EQ(App_SetConfig(app, nullptr), -1);
}

// The service gets a configuration only once it is saved; the stored settings given back
// at the start are applied (normalised) even when their normalised form cannot be saved.
TEST_F(AppsTest, SetConfigAppliesOnlyWhatIsSaved) {
  FakeService s;
  App* app = Register(kIdA, &s);
  ASSERT_NE(app, nullptr);
  // The rows build on each other, as the counter, the stored settings and the broken folder carry
  // over. `applies` goes 1, 2, 2, 3: unchanged settings are applied again, a request that cannot
  // be saved is not, and the stored settings at a start are applied although the save fails. The
  // last row keeps "mode" out of the document, because only what was saved may stand there.
  struct Case {
    const char* name;
    bool broken;         // saving fails
    bool fromFile;       // the stored object itself (the start) rather than a request's
    const char* effective;
    int code;
    int applies;         // applications counted by the service afterwards
    const char* stored;  // the document's "app" afterwards
  } cases[] = {
      {"saved", false, false, "{\"speed\":3}", 0, 1, "{\"speed\":3}"},
      {"unchanged", false, false, "{\"speed\":3}", 1, 2, "{\"speed\":3}"},
      {"save fails", true, false, "{\"speed\":4}", -3, 2, "{\"speed\":3}"},
      {"start, save fails", true, true, "{\"speed\":3,\"mode\":\"auto\"}", -3, 3, "{\"speed\":3}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.broken) BreakFolder(kIdA);
    json_decref(s.effective);
    s.effective = Parse(c.effective);
    JsonRef asked(Parse("{\"speed\": 9}"));
    int rc = 0;
    // The start is imitated by passing the document's own "app" object, not an equal copy. That
    // reference is borrowed from the document, so it is not released here.
    KivoCoreTest_Captured([&] { rc = App_SetConfig(app, c.fromFile ? json_object_get(app->m_Config, "app") : asked.p); });
    EXPECT_EQ(rc, c.code);
    EXPECT_EQ(s.applies, c.applies);
    EXPECT_EQ(Compact(json_object_get(app->m_Config, "app")), c.stored);
    // In the row where a request could not be saved, lastApplied still holds the settings of the
    // row before, so there is nothing new to compare.
    if (c.code != -3 || c.fromFile) {
      EXPECT_EQ(s.lastApplied, c.effective);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Per-application methods.

TEST_F(AppsTest, AppMethods) {
  FakeService s;
  App* app = Register(kIdA, &s);
  ASSERT_NE(app, nullptr);
  s.effective = Parse("{\"level\": 2}");

  struct Case {
    const char* name;
    const char* method;  // null: no STRING method
    const char* request;
    int expectCode;
    const char* expectReply;  // compact, or null for no reply
    bool expectForwarded;
  };
  // The rows run in order on one application: the first read sees {}, and the one after the write
  // sees level 2. The write asks for 9, but the fake always answers 2, and the reply carries that
  // effective value.
  const Case cases[] = {
      {"read_config", "read_config", nullptr, 0, "{\"id\":\"0efaeefa-135f-487b-aea1-4067078e4d5f\",\"config\":{}}",
       false},
      {"write_config without config", "write_config", "{}", -3, nullptr, false},
      {"write_config with a string", "write_config", "{\"config\": \"x\"}", -3, nullptr, false},
      {"write_config without request", "write_config", nullptr, -3, nullptr, false},
      {"write_config", "write_config", "{\"config\": {\"level\": 9}}", 0,
       "{\"id\":\"0efaeefa-135f-487b-aea1-4067078e4d5f\",\"config\":{\"level\":2}}", false},
      // The service answers {"level": 2} again: unchanged counts as a failure.
      {"write_config unchanged", "write_config", "{\"config\": {\"level\": 2}}", -4, nullptr, false},
      {"read_config after write", "read_config", "{}", 0,
       "{\"id\":\"0efaeefa-135f-487b-aea1-4067078e4d5f\",\"config\":{\"level\":2}}", false},
      {"own method", "status", "{\"a\": 1}", 7, "{\"echo\":{\"a\":1}}", true},
      {"no method", nullptr, "{\"a\": 1}", 7, "{\"echo\":{\"a\":1}}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on over the table, so each row looks at the difference: built-in methods
    // must not reach the service's own handler, the last two rows must reach it once.
    const int before = s.messages;
    JsonRef req(c.request ? Parse(c.request) : nullptr);
    JsonRef reply;
    int rc = App_MessageReceived(app, nullptr, c.method, req.p, reply.out(), 0);
    EXPECT_EQ(rc, c.expectCode);
    EXPECT_EQ(Compact(reply.p), c.expectReply ? c.expectReply : "<null>");
    EXPECT_EQ(s.messages - before, c.expectForwarded ? 1 : 0);
  }
  std::string file;
  ASSERT_TRUE(KivoCoreTest_ReadFile(ConfigPath(kIdA), &file));
  EXPECT_NE(file.find("\"level\": 2"), std::string::npos) << file;

  // Without an own handler other methods get 0 and no reply.
  app->m_MessageReceived = nullptr;
  JsonRef reply;
  EXPECT_EQ(App_MessageReceived(app, nullptr, "status", nullptr, reply.out(), 0), 0);
  EXPECT_EQ(reply.p, nullptr);
  // A failing configure also answers -4.
  s.configureFails = true;
  JsonRef req(Parse("{\"config\": {\"level\": 5}}"));
  // App_SetConfig tells "unchanged" (1) from "configure failed" (-2), but write_config answers -4
  // for both. A caller cannot learn the reason from the code.
  EXPECT_EQ(App_MessageReceived(app, nullptr, "write_config", req.p, reply.out(), 0), -4);
}

// An unchanged write_config must not touch the file.
TEST_F(AppsTest, WriteConfigUnchangedDoesNotSave) {
  FakeService s;
  App* app = Register(kIdA, &s);
  ASSERT_NE(app, nullptr);
  // The inode shows whether the file was replaced, which equal contents could not. The check
  // against 0 keeps two failed lookups from passing as "unchanged".
  const ino_t before = KivoCoreTest_Inode(ConfigPath(kIdA));
  ASSERT_NE(before, 0u);
  JsonRef req(Parse("{\"config\": {}}"));
  JsonRef reply;
  EXPECT_EQ(App_MessageReceived(app, nullptr, "write_config", req.p, reply.out(), 0), -4);
  EXPECT_EQ(KivoCoreTest_Inode(ConfigPath(kIdA)), before);
}

// ---------------------------------------------------------------------------------------
// The registry's methods.

TEST_F(AppsTest, RegistryMethods) {
  FakeService a, b;
  App* appA = Register(kIdA, &a, "Alpha");
  App* appB = Register(kIdB, &b, "Beta");
  ASSERT_TRUE(appA && appB);

  struct Case {
    const char* name;
    const char* method;
    const char* request;
    int expectCode;
    const char* expectReply;
  };
  // The expected replies and requests are named strings because the table keeps only their c_str()
  // pointers; temporaries would be gone before the loop reads them.
  const std::string listBoth =
      std::string("[{\"id\":\"") + kIdA + "\",\"name\":\"Alpha\",\"icon\":\"42\",\"enabled\":true},{\"id\":\"" + kIdB +
      "\",\"name\":\"Beta\",\"icon\":\"42\",\"enabled\":true}]";
  const std::string listBOff =
      std::string("[{\"id\":\"") + kIdA + "\",\"name\":\"Alpha\",\"icon\":\"42\",\"enabled\":true},{\"id\":\"" + kIdB +
      "\",\"name\":\"Beta\",\"icon\":\"42\",\"enabled\":false}]";
  const std::string disabledB = std::string("{\"id\":\"") + kIdB + "\",\"enabled\":false}";
  const std::string enabledB = std::string("{\"id\":\"") + kIdB + "\",\"enabled\":true}";
  const std::string enableB = std::string("{\"id\":\"") + kIdB + "\"}";
  const std::string upperB = "{\"id\":\"A6B2A493-B0B3-4978-9F78-3DE1417C857D\"}";
  // The rows depend on their order: the second "list" shows what "disable" did before it. The id
  // is compared with the stored lower-case text, so the upper-case form is unknown here, although
  // App_Initialize accepts it. An unknown method also gives 0, so only the missing reply tells it
  // from success.
  const Case cases[] = {
      {"Discover", "Discover", nullptr, 0, "{}"},
      {"list", "list", nullptr, 0, listBoth.c_str()},
      {"enable without id", "enable", "{}", -1, nullptr},
      {"enable without request", "enable", nullptr, -1, nullptr},
      {"disable with numeric id", "disable", "{\"id\": 5}", -1, nullptr},
      {"disable unknown id", "disable", "{\"id\": \"11111111-2222-3333-4444-555555555555\"}", -2, nullptr},
      {"disable upper-case id", "disable", upperB.c_str(), -2, nullptr},
      {"disable", "disable", enableB.c_str(), 0, disabledB.c_str()},
      {"disable again", "disable", enableB.c_str(), 0, disabledB.c_str()},
      {"list after disable", "list", nullptr, 0, listBOff.c_str()},
      {"enable", "enable", enableB.c_str(), 0, enabledB.c_str()},
      {"unknown method", "reboot", "{}", 0, nullptr},
      {"method case matters", "List", nullptr, 0, nullptr},
      {"no method", nullptr, "{}", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonRef reply;
    EXPECT_EQ(Registry(c.method, c.request, &reply), c.expectCode);
    EXPECT_EQ(Compact(reply.p), c.expectReply ? c.expectReply : "<null>");
  }
}

TEST_F(AppsTest, EnableDisablePersistAndSkipNeedlessSaves) {
  FakeService a;
  App* app = Register(kIdA, &a, "Alpha");
  ASSERT_NE(app, nullptr);
  const std::string req = std::string("{\"id\":\"") + kIdA + "\"}";

  // Already enabled: answered without a save.
  ino_t before = KivoCoreTest_Inode(ConfigPath(kIdA));
  JsonRef reply;
  std::string out;
  EXPECT_EQ(KivoCoreTest_CapturedRc([&] { return Registry("enable", req.c_str(), &reply); }, &out), 0);
  EXPECT_EQ(KivoCoreTest_Inode(ConfigPath(kIdA)), before);
  // No log line appears either, so a request for the state the application already has ends before
  // App_Enable reports anything.
  EXPECT_EQ(out.find("App_Enable("), std::string::npos) << out;

  EXPECT_EQ(KivoCoreTest_CapturedRc([&] { return Registry("disable", req.c_str(), &reply); }, &out), 0);
  EXPECT_NE(out.find(std::string("App_Disable(") + kIdA + "): Alpha\r\n"), std::string::npos) << out;
  std::string file;
  ASSERT_TRUE(KivoCoreTest_ReadFile(ConfigPath(kIdA), &file));
  EXPECT_EQ(file, "{\n \"version\": 1,\n \"enabled\": false,\n \"app\": {}\n}");

  // The state survives a restart of the registry.
  Apps_Dispose();
  // Disposing frees the records, so `app` is dead from here on. The new record can know the
  // disabled state only from config.json.
  ASSERT_EQ(Apps_Initialize(), 0);
  App* again = Register(kIdA, &a, "Alpha");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->m_Enabled, 0);
  EXPECT_EQ(KivoCoreTest_CapturedRc([&] { return Registry("enable", req.c_str(), &reply); }, &out), 0);
  EXPECT_NE(out.find(std::string("App_Enable(") + kIdA + "): Alpha\r\n"), std::string::npos) << out;
  Apps_Dispose();
  ASSERT_EQ(Apps_Initialize(), 0);
  again = Register(kIdA, &a, "Alpha");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->m_Enabled, 1);
}

// A failed save is answered -3 and changes nothing, not even the running state.
TEST_F(AppsTest, EnableDisableSaveFailure) {
  FakeService a;
  App* app = Register(kIdA, &a, "Alpha");
  ASSERT_NE(app, nullptr);
  // Done after the registration, because registering saves a missing config.json itself and would
  // already fail with -2.
  BreakFolder(kIdA);
  const std::string req = std::string("{\"id\":\"") + kIdA + "\"}";
  JsonRef reply;
  std::string out;
  // The requester gets -3 and the log the inner -2. Both the flag in the record and "enabled" in
  // the document have to keep their old value, or memory and file would disagree.
  EXPECT_EQ(KivoCoreTest_CapturedRc([&] { return Registry("disable", req.c_str(), &reply); }, &out), -3);
  EXPECT_EQ(reply.p, nullptr);
  EXPECT_NE(out.find(std::string("App_Disable(") + kIdA + "): Failed to save config.json > Errorcode = -2"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(std::string("Failed to disable app ") + kIdA + "! Errorcode: -2"), std::string::npos) << out;
  EXPECT_EQ(app->m_Enabled, 1);
  EXPECT_TRUE(json_is_true(json_object_get(app->m_Config, "enabled")));

  // The sweep acts on m_Enabled, so a flag changed in spite of the failed save would show here as
  // an application that does not start.
  Apps_WorkList(g_Apps, 0);
  EXPECT_EQ(app->m_Started, 1);
  EXPECT_EQ(a.stops, 0);
}

// A session hands the message itself: only a STRING method is a method.
TEST_F(AppsTest, SessionBindingTakesTheMethodFromTheMessage) {
  FakeService a;
  App* app = Register(kIdA, &a, "Alpha");
  ASSERT_NE(app, nullptr);
  ComMessage* msg = nullptr;
  ASSERT_EQ(ComMessage_InitializePtr(0, 0, &msg), 0);

  JsonRef reply;
  ASSERT_EQ(ComMessage_SetMethodString(msg, "list"), 0);
  EXPECT_EQ(Apps_SessionJSONReceived(g_Apps, msg, nullptr, reply.out()), 0);
  EXPECT_TRUE(json_is_array(reply.p));
  EXPECT_EQ(json_array_size(reply.p), 1u);

  ASSERT_EQ(ComMessage_SetMethodString(msg, "read_config"), 0);
  EXPECT_EQ(App_SessionJSONReceived(app, msg, nullptr, reply.out()), 0);
  EXPECT_EQ(Compact(json_object_get(reply.p, "id")), std::string("\"") + kIdA + "\"");

  // The same text as another type is no method: the registry does not answer, the
  // application hands it to its own handler.
  ASSERT_EQ(ComMessage_SetMethodString(msg, "list"), 0);
  // Changes the type tag alone and leaves the text in place, so a check of the text without its
  // type would still see "list".
  msg->method.m_Type = ComValue_Type_BUFFER;
  EXPECT_EQ(Apps_SessionJSONReceived(g_Apps, msg, nullptr, reply.out()), 0);
  EXPECT_EQ(reply.p, nullptr);
  EXPECT_EQ(App_SessionJSONReceived(app, msg, nullptr, reply.out()), 7);
  // One call only: "read_config" was answered by the application itself and never reached this
  // handler.
  EXPECT_EQ(a.messages, 1);
  ComMessage_DisposePtr(msg);
}

// ---------------------------------------------------------------------------------------
// Apps_Work.

TEST_F(AppsTest, WorkStartsWorksAndStops) {
  FakeService a, b;
  a.log = b.log = &m_Log;
  a.name = "a";
  b.name = "b";
  App* appA = Register(kIdA, &a);
  App* appB = Register(kIdB, &b);
  ASSERT_TRUE(appA && appB);

  // First sweep: configure, start, and the work call in the same sweep, in list order.
  Apps_WorkList(g_Apps, 10);
  // One application is taken all the way to its first work call before the next is looked at. A
  // service can therefore rely on those listed before it having had their turn.
  EXPECT_EQ(m_Log, (std::vector<std::string>{"a:configure", "a:start", "a:work", "b:configure", "b:start",
                                             "b:work"}));
  EXPECT_EQ(appA->m_Started, 1);
  m_Log.clear();
  Apps_WorkList(g_Apps, 20);
  EXPECT_EQ(m_Log, (std::vector<std::string>{"a:work", "b:work"}));

  // Disabled: stopped once, then nothing.
  appA->m_Enabled = 0;
  // The flag was set directly and not through the registry's "disable", so nothing is saved; the
  // sweep reacts to the flag alone.
  m_Log.clear();
  Apps_WorkList(g_Apps, 30);
  Apps_WorkList(g_Apps, 40);
  // Two sweeps ran: the first stops a, the second finds it already stopped, and b works in both.
  EXPECT_EQ(m_Log, (std::vector<std::string>{"a:stop", "b:work", "b:work"}));
  EXPECT_EQ(appA->m_Started, 0);

  // Enabled again: configured and started again.
  appA->m_Enabled = 1;
  m_Log.clear();
  Apps_WorkList(g_Apps, 50);
  // Each start is preceded by a configure, so a service that was stopped gets its stored settings
  // again.
  EXPECT_EQ(m_Log, (std::vector<std::string>{"a:configure", "a:start", "a:work", "b:work"}));
}

TEST_F(AppsTest, FailedStartIsRetriedAndLoggedAtMostOncePerSecond) {
  FakeService a;
  a.startResult = -5;
  App* app = Register(kIdA, &a);
  ASSERT_NE(app, nullptr);
  const std::string line = std::string("App_Work(") + kIdA + "): Failed to start > Errorcode = -5";
  // Counted from the last logged time: 1010, 1500 and 1999 fall within a second of 1000 and stay
  // silent, while 2000 is exactly 1000 ms later and logs again. 2400 is too soon after that, 3100
  // is not. This makes three lines for seven tries.
  const uint64_t times[] = {1000, 1010, 1500, 1999, 2000, 2400, 3100};
  std::string out = KivoCoreTest_Captured([&] {
    for (uint64_t t : times) Apps_WorkList(g_Apps, t);
  });
  EXPECT_EQ(a.starts, 7);  // retried every sweep
  EXPECT_EQ(a.works, 0);   // never worked while not started
  EXPECT_EQ(app->m_Started, 0);
  EXPECT_EQ(Count(out, line), 3u) << out;  // at 1000, 2000 and 3100

  a.startResult = 0;
  // Only 100 ms after the last logged failure: the limit applies to the log, not to the tries, and
  // the first work call follows in the same sweep.
  Apps_WorkList(g_Apps, 3200);
  EXPECT_EQ(app->m_Started, 1);
  EXPECT_EQ(a.works, 1);
}

TEST_F(AppsTest, StopFailuresAndMissingStop) {
  FakeService a, b;
  App* appA = Register(kIdA, &a);
  App* appB = Register(kIdB, &b);
  ASSERT_TRUE(appA && appB);
  // Taken away after binding, so this application can be started but has nothing to stop it with.
  appB->m_Stop = nullptr;
  Apps_WorkList(g_Apps, 0);
  ASSERT_TRUE(appA->m_Started && appB->m_Started);

  a.stopResult = -4;
  appA->m_Enabled = 0;
  appB->m_Enabled = 0;
  std::string out = KivoCoreTest_Captured([&] {
    Apps_WorkList(g_Apps, 100);
    Apps_WorkList(g_Apps, 200);
  });
  // A failed stop leaves the application marked as started, so the next sweep tries again until
  // the operation returns 0.
  EXPECT_EQ(a.stops, 2);  // retried
  EXPECT_EQ(appA->m_Started, 1);
  EXPECT_NE(out.find(std::string("App_Work(") + kIdA + "): Failed to stop > Errorcode = -4"), std::string::npos)
      << out;
  // Without a stop operation a disabled application stays marked started, unworked.
  EXPECT_EQ(appB->m_Started, 1);
  // The one call comes from the first sweep, when it was still enabled. Being marked as started is
  // not enough to be worked.
  EXPECT_EQ(b.works, 1);

  a.stopResult = 0;
  Apps_WorkList(g_Apps, 300);
  EXPECT_EQ(appA->m_Started, 0);
}

TEST_F(AppsTest, ApplicationRegisteredDuringStartStartsInTheSameSweep) {
  FakeService first, late;
  first.log = late.log = &m_Log;
  first.name = "first";
  late.name = "late";
  // Has to be set before the sweep, because the fake registers the second service from within its
  // start callback.
  first.registersOnStart = kIdC;
  first.registered = &late;
  ASSERT_NE(Register(kIdA, &first), nullptr);
  Apps_WorkList(g_Apps, 0);
  // The late application is added behind the one being started, and the walk still reaches it. The
  // controller depends on this, since it registers its services from its own start.
  EXPECT_EQ(m_Log, (std::vector<std::string>{"first:configure", "first:start", "first:work", "late:configure",
                                             "late:start", "late:work"}));
  ASSERT_NE(first.registeredApp, nullptr);
  EXPECT_EQ(first.registeredApp->m_Started, 1);
}

TEST_F(AppsTest, StartupConfigureFeedsTheStoredSettings) {
  ASSERT_TRUE(std::filesystem::create_directories(std::string("apps/") + kIdA));
  ASSERT_TRUE(KivoCoreTest_WriteFile(ConfigPath(kIdA), "{\"version\": 1, \"enabled\": true, \"app\": {\"k\": \"v\"}}"));
  FakeService a;
  ASSERT_NE(Register(kIdA, &a), nullptr);
  // Taken after the registration, so only a save made by the sweep would be noticed. The fake
  // returns the stored object itself, which counts as unchanged.
  const ino_t before = KivoCoreTest_Inode(ConfigPath(kIdA));
  Apps_WorkList(g_Apps, 0);
  EXPECT_EQ(a.lastConfigure, "{\"k\":\"v\"}");
  EXPECT_EQ(KivoCoreTest_Inode(ConfigPath(kIdA)), before);  // unchanged settings are not rewritten
}

TEST_F(AppsTest, DisposeStopsStartedApplications) {
  FakeService a, b, c;
  App* appA = Register(kIdA, &a, "Alpha");
  App* appB = Register(kIdB, &b, "Beta");
  App* appC = Register(kIdC, &c, "Gamma");
  ASSERT_TRUE(appA && appB && appC);
  Apps_WorkList(g_Apps, 0);
  appC->m_Enabled = 0;
  Apps_WorkList(g_Apps, 10);  // Gamma stopped
  // A stop that fails while disposing is logged but does not hold the disposal up: the registry is
  // gone afterwards all the same.
  b.stopResult = -9;
  std::string out = KivoCoreTest_Captured([] { Apps_Dispose(); });
  EXPECT_EQ(a.stops, 1);
  EXPECT_EQ(b.stops, 1);
  EXPECT_EQ(c.stops, 1);  // only its earlier stop
  EXPECT_NE(out.find(std::string("App_Dispose(") + kIdA + "): Alpha"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("App_Dispose(") + kIdC + "): Gamma"), std::string::npos) << out;
  // Logged under App_Work although it happens while disposing, with the same text as a stop that
  // fails in a sweep.
  EXPECT_NE(out.find(std::string("App_Work(") + kIdB + "): Failed to stop > Errorcode = -9"), std::string::npos)
      << out;
  EXPECT_EQ(g_Apps, nullptr);
  ASSERT_EQ(Apps_Initialize(), 0);  // for TearDown
}

// ---------------------------------------------------------------------------------------
// The controller application.

class ControllerTest : public AppsTest {
 protected:
  // Unlike the base fixture this keeps the stop operations, because the real services are global
  // and must be shut down properly. Afterwards their pointers to the freed records are cleared, so
  // that the next test does not start with dangling ones.
  void TearDown() override {
    Apps_Dispose();
    g_KivoController.m_App = nullptr;
    if (g_LogicsNAPP) g_LogicsNAPP->m_App = nullptr;
    g_UpdaterNAPP.m_App = nullptr;
    json_decref(g_UpdaterNAPP.m_Config);
    g_UpdaterNAPP.m_Config = nullptr;
  }
};

TEST_F(ControllerTest, FailedRegistrationLeavesTheControllerOut) {
  // Broken before the controller registers, so its own config.json cannot be saved.
  BreakFolder(KIVOCONTROLLER_APP_ID);
  std::string out = KivoCoreTest_Captured([] { KivoController_Init(); });
  // The services are registered by the controller's start. With no controller in the list, that
  // start never runs and the registry stays empty.
  EXPECT_EQ(g_KivoController.m_App, nullptr);
  EXPECT_EQ(g_Apps->m_List.m_Count, 0);
  EXPECT_NE(out.find("KivoController_Init"), std::string::npos) << out;
  EXPECT_EQ(Count(out, "Apps_Register: Failed to initialize App. Errorocode: -2"), 2u) << out;
  Apps_WorkList(g_Apps, 0);  // nothing to start, nothing registered
  EXPECT_EQ(g_Apps->m_List.m_Count, 0);
}

TEST_F(ControllerTest, RegistersItselfAndThenTheServices) {
  // Only adds the controller's record. The first sweep starts it, which registers the services,
  // and the same sweep goes on to start them.
  KivoController_Init();
  ASSERT_NE(g_KivoController.m_App, nullptr);
  EXPECT_STREQ(g_KivoController.m_App->m_IdText, KIVOCONTROLLER_APP_ID);
  EXPECT_TRUE(KivoCoreTest_Exists(std::string("apps/") + KIVOCONTROLLER_APP_ID + "/config.json"));

  // Before the first sweep only the controller is listed.
  JsonRef reply;
  ASSERT_EQ(Registry("list", nullptr, &reply), 0);
  EXPECT_EQ(Compact(reply.p), std::string("[{\"id\":\"") + KIVOCONTROLLER_APP_ID +
                                  "\",\"name\":\"KivoController\",\"icon\":\"5881095\",\"enabled\":true}]");

  std::string out = KivoCoreTest_Captured([] { Apps_WorkList(g_Apps, 0); });
  EXPECT_NE(out.find("LogicsNAPP_Initialize: 0"), std::string::npos) << out;
  ASSERT_NE(g_LogicsNAPP, nullptr);
  App* logics = g_LogicsNAPP->m_App;
  ASSERT_NE(logics, nullptr);
  EXPECT_STREQ(logics->m_IdText, "b999e320-d113-4907-9ba5-3da944334b15");
  EXPECT_STREQ(logics->m_Name, "Logics");
  EXPECT_STREQ(logics->m_Icon, "3132438");
  // The updater is application 2, the logic service follows.
  App* updater = g_UpdaterNAPP.m_App;
  ASSERT_NE(updater, nullptr);
  EXPECT_STREQ(updater->m_IdText, "80e122a8-9a80-419f-925b-37e23ce5cf04");
  EXPECT_STREQ(updater->m_Name, "Updater");
  EXPECT_STREQ(updater->m_Icon, "5614465");
  EXPECT_NE(out.find("UpdaterNAPP_Initialize: 0"), std::string::npos) << out;
  // Positions within one captured log show the order in which the services were initialized.
  EXPECT_LT(out.find("UpdaterNAPP_Initialize: 0"), out.find("LogicsNAPP_Initialize: 0")) << out;
  EXPECT_EQ(updater->m_Started, 1);
  ASSERT_NE(g_UpdaterNAPP.m_Updater, nullptr);
  EXPECT_EQ(g_UpdaterHost.m_RunningVersion, 132252u);
  // Its configuration got the defaults and was written back.
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(updater->m_Config, "app"), "channel")), "stable");
  // The point service (application 3) and the alarm registry (application 5).
  App* points = g_G2IONAPP.m_App;
  ASSERT_NE(points, nullptr);
  EXPECT_STREQ(points->m_IdText, "ff302c25-6989-428a-8e10-e1052796185b");
  EXPECT_STREQ(points->m_Name, "Z2UR");
  EXPECT_STREQ(points->m_Icon, "00000003");
  EXPECT_EQ(points->m_Started, 1);
  App* hardware = g_HardwareNAPP.m_App;
  ASSERT_NE(hardware, nullptr);
  EXPECT_STREQ(hardware->m_IdText, "0efaeefa-135f-487b-aea1-4067078e4d5f");
  EXPECT_STREQ(hardware->m_Name, "Hardware");
  EXPECT_STREQ(hardware->m_Icon, "5807222");
  EXPECT_EQ(hardware->m_Started, 1);
  App* vuzuvove = g_VuzuvOveNAPP.m_App;
  ASSERT_NE(vuzuvove, nullptr);
  EXPECT_STREQ(vuzuvove->m_Name, "VuzuvOve");
  EXPECT_STREQ(vuzuvove->m_Icon, "5881095");
  EXPECT_LT(out.find("LogicsNAPP_Initialize: 0"), out.find("VuzuvOveNAPP_Initialize: 0")) << out;
  App* alarms = g_wAlarmsNAPP.m_App;
  ASSERT_NE(alarms, nullptr);
  EXPECT_STREQ(alarms->m_IdText, "a6b2a493-b0b3-4978-9f78-3de1417c857d");
  EXPECT_STREQ(alarms->m_Name, "Alarms");
  EXPECT_STREQ(alarms->m_Icon, "4737783");
  // Registered behind the controller in the order of their application numbers (the
  // display service does not start here: there is no cloud device for its session).
  const char* const order[] = {KIVOCONTROLLER_APP_ID, "80e122a8-9a80-419f-925b-37e23ce5cf04",
                               "ff302c25-6989-428a-8e10-e1052796185b", "383375b8-09c4-4b0e-8add-ace43cf7e2b6", "a6b2a493-b0b3-4978-9f78-3de1417c857d",
                               "0efaeefa-135f-487b-aea1-4067078e4d5f", "b999e320-d113-4907-9ba5-3da944334b15",
                               "6d6f90ce-ba4c-4431-8d40-97641758cfe9"};
  // Taken from the array, so a new service needs an entry in `order` and no second number. With
  // eight entries the last index is 7 (VuzuvOve) and the one before it 6 (Logics). The display
  // service counts as well, because it is registered even though it does not start.
  const int32_t registered = static_cast<int32_t>(std::size(order));
  ASSERT_EQ(g_Apps->m_List.m_Count, registered);
  for (int32_t i = 0; i < registered; ++i) {
    EXPECT_STREQ(static_cast<App*>(LinkedList_GetAt(&g_Apps->m_List, i))->m_IdText, order[i]) << i;
  }
  // Together with the earlier check of Logics before VuzuvOve, these pairs form one chain over the
  // seven services.
  EXPECT_LT(out.find("UpdaterNAPP_Initialize: 0"), out.find("G2IONAPP_Initialize: 0")) << out;
  EXPECT_LT(out.find("G2IONAPP_Initialize: 0"), out.find("DisplaysNAPP_Initialize: 0")) << out;
  EXPECT_LT(out.find("DisplaysNAPP_Initialize: 0"), out.find("wAlarmsNAPP_Initialize: 0")) << out;
  EXPECT_LT(out.find("wAlarmsNAPP_Initialize: 0"), out.find("HardwareNAPP_Initialize: 0")) << out;
  EXPECT_LT(out.find("HardwareNAPP_Initialize: 0"), out.find("LogicsNAPP_Initialize: 0")) << out;
  EXPECT_EQ(LinkedList_GetAt(&g_Apps->m_List, 1), updater);
  EXPECT_EQ(LinkedList_GetAt(&g_Apps->m_List, registered - 2), logics);
  EXPECT_EQ(LinkedList_GetAt(&g_Apps->m_List, registered - 1), vuzuvove);
  EXPECT_EQ(g_KivoController.m_App->m_Started, 1);
  EXPECT_EQ(logics->m_Started, 1);
  EXPECT_NE(g_LogicsNAPP->m_Logics, nullptr);

  // Stopping the controller stops the services it started, through the registry's
  // record, so the flags stay true: the still-enabled Logics application is brought
  // back up by the registry in the same sweep. Starting the controller again does not
  // register a second Logics record.
  JsonRef r2;
  const std::string req = std::string("{\"id\":\"") + KIVOCONTROLLER_APP_ID + "\"}";
  ASSERT_EQ(Registry("disable", req.c_str(), &r2), 0);
  // One sweep is enough because of the list order: the controller at index 0 is stopped first and
  // takes the services down, then the walk reaches Logics at index 6, finds it enabled but not
  // started, and starts it.
  out = KivoCoreTest_Captured([] { Apps_WorkList(g_Apps, 10); });
  EXPECT_NE(out.find("LogicsNAPP_Stop();"), std::string::npos) << out;
  EXPECT_EQ(g_KivoController.m_App->m_Started, 0);
  EXPECT_EQ(logics->m_Started, 1);
  EXPECT_NE(g_LogicsNAPP->m_Logics, nullptr);
  ASSERT_EQ(Registry("enable", req.c_str(), &r2), 0);
  Apps_WorkList(g_Apps, 20);
  EXPECT_EQ(g_KivoController.m_App->m_Started, 1);
  // The controller's start ran a second time, so it has to find the records it already made
  // instead of adding new ones.
  EXPECT_EQ(g_Apps->m_List.m_Count, registered);

  // At the end every started service is stopped once more by the registry; the logic
  // service is gone afterwards.
  out = KivoCoreTest_Captured([] { Apps_Dispose(); });
  EXPECT_NE(out.find("LogicsNAPP_Stop();"), std::string::npos) << out;
  // g_LogicsNAPP itself outlives the registry and may still be read; only the running service
  // inside it is gone.
  EXPECT_EQ(g_LogicsNAPP->m_Logics, nullptr);
  EXPECT_NE(out.find("Updater_Dispose();"), std::string::npos) << out;
  EXPECT_EQ(g_UpdaterNAPP.m_Updater, nullptr);
  ASSERT_EQ(Apps_Initialize(), 0);  // for TearDown
}

TEST_F(ControllerTest, ChangeLogsArePublishedThroughTheFileTransferClient) {
  KivoController_Init();
  KivoCoreTest_Captured([] { Apps_WorkList(g_Apps, 0); });
  // The first sweep has filled in this hook. The test calls it the way the point service would,
  // with the host's context.
  auto open = g_Z2URHost.m_FileTransferOpen;
  ASSERT_NE(open, nullptr);
  const std::string missing = "Z2UR/write/7c000000-0000-4000-8000-000000000001.log";
  const std::string present = "Z2UR/write/7c000000-0000-4000-8000-000000000002.log";
  std::filesystem::create_directories("Z2UR/write");
  ASSERT_TRUE(KivoCoreTest_WriteFile(present, "1700000000,DOUBLE(1.0000),DOUBLE(2.0000),x,0\r\n"));
  Z2UR_FileStatus st{};
  KivoCoreTest_Captured([&] {
    // A missing file is no failed call: the result is 0 and the state in `st` tells what is wrong,
    // so a caller has to look at both.
    EXPECT_EQ(open(g_Z2URHost.m_FileTransferContext, missing.c_str(), &st), 0);
    EXPECT_EQ(st.m_State, Z2UR_Transfer_NoLocalFile);
    EXPECT_EQ(open(g_Z2URHost.m_FileTransferContext, present.c_str(), &st), 0);
    EXPECT_EQ(st.m_State, static_cast<uint32_t>(dartClientFile_State_Send));
  });
  // Once uploaded the service's address comes back with the read key; the record keeps no
  // holder of ours.
  dartClientFile* f = nullptr;
  ASSERT_EQ(dartClient_OpenFile(present.c_str(), &f), 0);
  // A second pointer, because `f` is given up below. The client keeps its record after the last
  // holder has left, which the following calls rely on.
  dartClientFile* record = f;
  f->m_State = dartClientFile_State_Done;
  wString_Set(&f->m_Url, "https://files.test/a.log");
  dartClientFile_Release(&f);
  ASSERT_EQ(open(g_Z2URHost.m_FileTransferContext, present.c_str(), &st), 0);
  EXPECT_EQ(st.m_State, Z2UR_Transfer_Done);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(std::string(st.m_Url).rfind("https://files.test/a.log?key=", 0), 0u) << st.m_Url;
  // The key is added as text with two characters for each of its bytes.
  EXPECT_EQ(std::strlen(st.m_Url), std::strlen("https://files.test/a.log?key=") + 2 * dartClientFile_KeyBytes);
  // The hook opens the file on each call, so it must also release it, or holders would pile up
  // with every query.
  EXPECT_EQ(record->m_Holders.m_Count, 0);
  // An address that does not fit is refused rather than cut.
  wString_Set(&record->m_Url, ("https://files.test/" + std::string(sizeof st.m_Url, 'a')).c_str());
  EXPECT_EQ(open(g_Z2URHost.m_FileTransferContext, present.c_str(), &st), -1);
  dartClient_DisposeGlobal();
}

}  // namespace

// A configuration reaches the running service only once it is on disk: a failed save
// answers -4 and the Updater keeps the settings it had. An application without a
// configure operation ("Logics") answers -4 and its file is not rewritten.
TEST_F(ControllerTest, WriteConfigSavesBeforeItApplies) {
  // Runs the real services, as the point is what the running updater holds and not just what the
  // document says.
  KivoController_Init();
  KivoCoreTest_Captured([] { Apps_WorkList(g_Apps, 0); });
  App* updater = g_UpdaterNAPP.m_App;
  App* logics = g_LogicsNAPP ? g_LogicsNAPP->m_App : nullptr;
  ASSERT_NE(updater, nullptr);
  ASSERT_NE(logics, nullptr);
  ASSERT_NE(g_UpdaterNAPP.m_Updater, nullptr);
  // Reads the setting from the running updater, not from the application's document, so a change
  // that was saved but not applied, or applied but not saved, becomes visible.
  auto channel = [] {
    return std::string(json_string_value(json_object_get(g_UpdaterNAPP.m_Updater->m_Config, "channel")));
  };
  ASSERT_EQ(channel(), "stable");

  struct Case {
    const char* name;
    bool breakFolder;
    const char* channel;  // asked for
    int code;
    const char* running;  // the updater's channel afterwards
  } cases[] = {
      {"save fails", true, "beta", -4, "stable"},
      {"saved", false, "beta", 0, "beta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("apps/") + updater->m_IdText + "/config.json";
    if (c.breakFolder) {
      BreakFolder(updater->m_IdText);
    } else {
      std::filesystem::remove(std::string("apps/") + updater->m_IdText);
      std::filesystem::create_directories(std::string("apps/") + updater->m_IdText);
    }
    JsonRef req(json_pack("{s:{s:s}}", "config", "channel", c.channel));
    JsonRef reply;
    int rc = 0;
    KivoCoreTest_Captured([&] { rc = App_MessageReceived(updater, nullptr, "write_config", req.p, reply.out(), 0); });
    // The -3 that App_SetConfig gives for a failed save arrives here as -4, like the other
    // failures of write_config.
    EXPECT_EQ(rc, c.code);
    EXPECT_EQ(channel(), c.running);
    JsonRef read;
    ASSERT_EQ(App_MessageReceived(updater, nullptr, "read_config", nullptr, read.out(), 0), 0);
    // The document must agree with the running service in both rows: after the failed save,
    // "read_config" still reports "stable".
    EXPECT_STREQ(json_string_value(json_object_get(json_object_get(read.p, "config"), "channel")), c.running);
    std::string file;
    // After a failed save the read has to fail too, since nothing can lie below a plain file.
    EXPECT_EQ(KivoCoreTest_ReadFile(path, &file), !c.breakFolder);
    if (!c.breakFolder) {
      EXPECT_NE(file.find("\"channel\": \"beta\""), std::string::npos) << file;
    }
  }

  const std::string logicsPath = std::string("apps/") + logics->m_IdText + "/config.json";
  std::string before, after;
  ASSERT_TRUE(KivoCoreTest_ReadFile(logicsPath, &before));
  // Comparing the text alone would miss a rewrite with the same bytes, so the inode is compared as
  // well.
  const ino_t inode = KivoCoreTest_Inode(logicsPath);
  JsonRef req(json_pack("{s:{s:i}}", "config", "x", 1));
  JsonRef reply;
  // Without a configure operation App_SetConfig gives -1, which write_config again turns into -4,
  // and no reply is made.
  EXPECT_EQ(App_MessageReceived(logics, nullptr, "write_config", req.p, reply.out(), 0), -4);
  EXPECT_EQ(reply.p, nullptr);
  ASSERT_TRUE(KivoCoreTest_ReadFile(logicsPath, &after));
  EXPECT_EQ(after, before);
  EXPECT_EQ(KivoCoreTest_Inode(logicsPath), inode);
}
