// The display service's JSON methods: the page list and its change hash as logic
// applications with display pages are loaded and unloaded (through the logic engine's own
// hooks), the start page (default, set, kept on a bad request), the page files handed to
// the file-transfer client, and the codes for unknown and hostile ids.
#include <gtest/gtest.h>
#include <jansson.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "dide/message.hpp"
#include "foundation/md5.hpp"
#include "logic/blocks/library.hpp"
#include "logic/engine/app.hpp"
#include "logic/engine/binding.hpp"
#include "logic/engine/engine.hpp"
#include "logic/engine/service.hpp"
#include "points/displays/displays.hpp"
#include "runtime/scheduler.hpp"
#include "tests/support/tempdir.hpp"
#include "update/dart.hpp"

namespace {

// This text comes back as "uuid" in the GetList and Discover replies, so the expected strings
// below depend on it.
const char* DeviceId() { return "UI64(1234)"; }
// Serves both the display service and the logic engine. GetList reports the name and the area, the
// default start page reports the network, and other keys give null.
const char* Config(const char* key) {
  if (std::strcmp(key, "name") == 0) return "Plant room";
  if (std::strcmp(key, "area") == 0) return "Basement";
  if (std::strcmp(key, "network") == 0) return "UUID(6b1f0c2e-9d4a-4e57-8b13-2c7a5f0e9d31)";
  return nullptr;
}

constexpr const char kAppUuid[] = "4c8e2a10-7b3d-4f65-9a21-0e5d3c7b9f48";

// Builds an application with one display page and one block. Only the description varies, so two
// loads differ in nothing else. The caller owns the returned reference. The arguments must follow
// the format string exactly: "I" reads a json_int_t from the argument list, which is why the time
// is cast.
json_t* AppDocument(const char* description) {
  return json_pack("{s:i, s:{s:s, s:s, s:{s:s, s:s, s:I, s:[{s:s}]}, s:[{s:i, s:i, s:s, s:{s:s}}]}}", "version", 4,
                   "file", "uuid", kAppUuid, "name", "Ventilation", "display", "description", description, "icon",
                   "fan", "time", static_cast<json_int_t>(1700000000), "list", "widget", "gauge", "block", "id", 1,
                   "type", 708, "uuid", "9a0b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d", "constant", "Value", "1");
}

// Runs the logic engine and the display service in one process, joined by the engine's hook
// pointers. Both use global state, so SetUp has to prepare it and TearDown has to clear it for the
// next test.
class DisplaysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.Create("/tmp/kivo-displays-"));
    // Saved before the change, because the tests use relative names such as "Logics" and
    // "startpage.widget" and the old directory must come back afterwards.
    m_Old = std::filesystem::current_path();
    std::filesystem::current_path(m_Dir.Path());
    std::filesystem::create_directories("Logics/storage");
    StateMachineWorker_Reset();
    LogicsBlocks_Register();
    g_DisplaysBinding = {DeviceId, Config};
    g_LogicsBinding.m_ConfigString = Config;
    // The engine reaches the page list through these three hooks, so they have to be in place
    // before an application is loaded.
    g_LogicsBinding.m_DisplayExists = Displays_DisplayExists;
    g_LogicsBinding.m_DisplayAdd = Displays_AddDisplay;
    g_LogicsBinding.m_DisplayRemove = Displays_RemoveDisplay;
    // Without a cloud link the service cannot open its session; the tests run it started.
    LinkedList_Initialize(&g_Displays.m_Pages);
    g_Displays.m_Started = 1;
    m_Logics = Logics_Create("Logics");
  }
  void TearDown() override {
    // The application goes first, while its engine and the remove hook are still there, since
    // unloading takes its page out of the list.
    if (m_App) LogicsApp_Dispose(m_App);
    Logics_Dispose(m_Logics);
    g_Displays.m_Started = 1;
    DisplaysNAPP_Stop(nullptr);
    dartClient_DisposeGlobal();
    g_LogicsBinding.m_DisplayExists = nullptr;
    g_LogicsBinding.m_DisplayAdd = nullptr;
    g_LogicsBinding.m_DisplayRemove = nullptr;
    g_LogicsBinding.m_ConfigString = nullptr;
    StateMachineWorker_Reset();
    std::filesystem::current_path(m_Old);
  }

  // Hands one request straight to the service's handler and returns its code. A null or unparsable
  // requestJson arrives as a null request. A reply left in *result is the test's to release.
  int Call(const char* method, const char* requestJson, json_t** result) {
    ComMessage m{};
    ComMessage_Initialize(&m, ComMessage_Type_Request, -1);
    ComMessage_SetMethodString(&m, method);
    json_t* request = requestJson ? json_loads(requestJson, 0, nullptr) : nullptr;
    *result = nullptr;
    int rc = Displays_JSONMessageReceived(&g_Displays, &m, request, result);
    json_decref(request);
    ComMessage_Dispose(&m);
    return rc;
  }
  // Keeps the insertion order of the keys and adds no spaces, so the text can be compared byte for
  // byte. With these flags jansson dumps only arrays and objects; a missing key or a plain value
  // gives an empty string.
  std::string Text(json_t* v) {
    char* t = json_dumps(v, JSON_COMPACT | JSON_PRESERVE_ORDER);
    std::string s = t ? t : "";
    free(t);
    return s;
  }
  // Replaces the loaded application, disposing the old one first because both carry the same UUID.
  void Load(const char* description) {
    if (m_App) LogicsApp_Dispose(m_App);
    json_t* doc = AppDocument(description);
    ASSERT_EQ(LogicsApp_Initialize(m_Logics, nullptr, doc, nullptr, nullptr, nullptr, &m_App), 0);
    json_decref(doc);
    LogicsApp_Step(m_App, 1000);  // the first pass registers the page
  }

  TestTempDir m_Dir;
  std::filesystem::path m_Old;
  Logics* m_Logics = nullptr;
  // Null while no application is loaded, which keeps Load and TearDown from disposing one twice.
  LogicsApp* m_App = nullptr;
};

TEST_F(DisplaysTest, ListAndHashFollowTheApplications) {
  json_t* r = nullptr;
  ASSERT_EQ(Call("GetList", nullptr, &r), 0);
  EXPECT_EQ(Text(json_object_get(r, "apps")), "[]");
  // Kept for the end of the test, where unloading must bring this same hash back.
  std::string empty = json_string_value(json_object_get(r, "hash"));
  json_decref(r);

  Load("Air handling");
  ASSERT_EQ(Call("GetList", nullptr, &r), 0);
  std::string hash = json_string_value(json_object_get(r, "hash"));
  EXPECT_NE(hash, empty);
  // The hash is the MD5 of the compact list without it.
  json_object_del(r, "hash");
  std::string listed = Text(r);
  EXPECT_EQ(std::string(MD5_HashToString(listed.data(), listed.size())), hash);
  EXPECT_EQ(listed, std::string(R"J({"uuid":"UI64(1234)","name":"Plant room","area":"Basement","apps":[{"uuid":")J") +
                        kAppUuid + R"J(","path":"Ventilation","description":"Air handling","icon":"fan","editable":false,"time":1700000000}]})J");
  json_decref(r);
  // A client that already holds the current hash gets code 1 and no reply, so there is nothing to
  // release.
  ASSERT_EQ(Call("GetList", ("{\"hash\":\"" + hash + "\"}").c_str(), &r), 1) << "unchanged";
  EXPECT_EQ(r, nullptr);

  Load("Air handling, night mode");  // edited and committed: reloaded
  ASSERT_EQ(Call("GetList", ("{\"hash\":\"" + hash + "\"}").c_str(), &r), 0);
  EXPECT_NE(json_string_value(json_object_get(r, "hash")), hash);
  json_decref(r);

  LogicsApp_Dispose(m_App);
  m_App = nullptr;
  ASSERT_EQ(Call("GetList", nullptr, &r), 0);
  EXPECT_EQ(json_string_value(json_object_get(r, "hash")), empty) << "unloading removes the page";
  json_decref(r);
}

TEST_F(DisplaysTest, StartPageDefaultSetAndKept) {
  json_t* r = nullptr;
  // With no startpage.widget on disk the reply carries a default page in fileData: an empty list,
  // the network from Config, and editable set.
  ASSERT_EQ(Call("GetStartpage", nullptr, &r), Displays_Code_Default);
  EXPECT_EQ(json_integer_value(json_object_get(r, "state")), dartClientFile_State_NoLocalFile);
  json_t* data = json_object_get(r, "fileData");
  EXPECT_STREQ(json_string_value(json_object_get(data, "path")), "Startpage");
  EXPECT_EQ(Text(json_object_get(data, "list")), "[]");
  EXPECT_STREQ(json_string_value(json_object_get(data, "network")), "UUID(6b1f0c2e-9d4a-4e57-8b13-2c7a5f0e9d31)");
  EXPECT_TRUE(json_is_true(json_object_get(data, "editable")));
  json_decref(r);

  ASSERT_EQ(Call("SetStartpage", R"J({"file":{"version":1,"path":"Home","list":[{"w":"clock"}]}})J", &r), 0);
  EXPECT_EQ(Text(r), R"J({"version":1})J");
  json_decref(r);
  std::string saved;
  {
    FILE* f = fopen("startpage.widget", "rb");
    ASSERT_TRUE(f);
    char buf[512];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    saved.assign(buf, n);
  }
  // The file holds just the "file" member of the request, indented by one space and with its keys
  // in the order they were sent.
  EXPECT_EQ(saved, "{\n \"version\": 1,\n \"path\": \"Home\",\n \"list\": [\n  {\n   \"w\": \"clock\"\n  }\n ]\n}");
  // The member is missing, a string, then an array: anything tried here that is not an object
  // gives -2.
  for (const char* bad : {"{}", R"J({"file":"not an object"})J", R"J({"file":[1]})J"}) {
    EXPECT_EQ(Call("SetStartpage", bad, &r), -2) << bad;
    EXPECT_EQ(r, nullptr);
  }
  FILE* f = fopen("startpage.widget", "rb");
  ASSERT_TRUE(f);
  char buf[512];
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  EXPECT_EQ(std::string(buf, n), saved) << "a bad request leaves the start page alone";

  // The file exists now: the client's next step asks for the transfer (state Send).
  dartClient_Work(g_DartClient->m_Task, 5000);
  ASSERT_EQ(Call("GetStartpage", nullptr, &r), Displays_Code_Pending);
  EXPECT_EQ(json_integer_value(json_object_get(r, "state")), dartClientFile_State_Send);
  json_decref(r);
  // Done: the URL with the read key.
  dartClientFile* h = nullptr;
  ASSERT_EQ(dartClient_OpenFile("startpage.widget", &h), 0);
  // The test sets the outcome itself, so no server is needed. The client has to keep the entry
  // after the release, as the next request reads the state and URL from it.
  h->m_State = dartClientFile_State_Done;
  wString_Set(&h->m_Url, "https://127.0.0.1:9443/d/startpage.widget");
  dartClientFile_Release(&h);
  ASSERT_EQ(Call("GetStartpage", nullptr, &r), Displays_Code_Done);
  EXPECT_STREQ(json_string_value(json_object_get(r, "url")),
               "https://127.0.0.1:9443/d/startpage.widget?key=00000000000000000000000000000000");
  json_decref(r);
}

TEST_F(DisplaysTest, PagesAreHandedOutAsFilesAndUnknownIdsRefused) {
  Load("Air handling");
  json_t* r = nullptr;
  const std::string req = std::string("{\"uuid\":\"") + kAppUuid + "\"}";
  const std::string file = std::string("/tmp/") + kAppUuid + ".json";
  // The page file lies in /tmp, outside the fixture's directory, so one left by an earlier run
  // could satisfy the checks below.
  std::remove(file.c_str());
  ASSERT_EQ(Call("GetDisplay", req.c_str(), &r), Displays_Code_Pending);
  json_decref(r);
  // The page file is the page object on one line.
  FILE* f = fopen(file.c_str(), "rb");
  ASSERT_TRUE(f);
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  json_t* page = json_loadb(buf, n, 0, nullptr);
  ASSERT_TRUE(page);
  EXPECT_EQ(Text(page), Text(Displays_GetDisplay(&g_Displays.m_Pages, kAppUuid)));
  EXPECT_EQ(std::string(buf, n).find('\n'), std::string::npos);
  json_decref(page);
  dartClientFile* h = nullptr;
  // Opening by the same path reaches the entry the service made, so the next GetDisplay sees the
  // state set here.
  ASSERT_EQ(dartClient_OpenFile(file.c_str(), &h), 0);
  h->m_State = dartClientFile_State_Done;
  dartClientFile_Release(&h);
  ASSERT_EQ(Call("GetDisplay", req.c_str(), &r), Displays_Code_Done);
  EXPECT_TRUE(json_is_string(json_object_get(r, "url")));
  json_decref(r);
  EXPECT_NE(access(file.c_str(), F_OK), 0) << "the page file goes once the transfer is done";

  struct Case {
    const char* method;
    const char* request;
    int code;
  };
  // GetDisplay answers -1 whether the id is unknown, malformed, a number or absent. The "get"
  // method tells cases apart: -2 for a well-formed id without a page, -1 for a missing or empty
  // one.
  const Case cases[] = {
      {"GetDisplay", R"J({"uuid":"00000000-0000-4000-8000-000000000000"})J", -1},
      {"GetDisplay", R"J({"uuid":"../../etc/passwd"})J", -1},
      {"GetDisplay", R"J({"uuid":42})J", -1},
      {"GetDisplay", "{}", -1},
      {"get", R"J({"uuid":"00000000-0000-4000-8000-000000000000"})J", -2},
      {"get", "{}", -1},
      {"get", R"J({"uuid":""})J", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call(c.method, c.request, &r), c.code) << c.method << " " << c.request;
    EXPECT_EQ(r, nullptr);
  }
  EXPECT_EQ(Call("get", req.c_str(), &r), 0);
  ASSERT_EQ(Call("Discover", nullptr, &r), 0);
  EXPECT_EQ(Text(r), R"J({"uuid":"UI64(1234)"})J");
  json_decref(r);

  // A page whose id is no canonical UUID never gets in (page files are named after it).
  json_t* hostile = json_pack("{s:s, s:[{}]}", "uuid", "../../tmp/x", "list");
  EXPECT_EQ(Displays_AddDisplay(hostile), -1);
  json_decref(hostile);
}

}  // namespace
