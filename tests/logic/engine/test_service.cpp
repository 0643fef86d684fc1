// The logic service: start-up, loading every application, and the JSON methods.

#include <unistd.h>

#include <cstring>

#include "engine_fixture.hpp"
#include "logic/engine/binding.hpp"
#include "runtime/scheduler.hpp"
#include "tests/support/log_capture.hpp"
#include "logic/engine/values.hpp"

using namespace logictest;

namespace {

// The application that the Methods fixture has running before each of its tests.
const std::string kApp = U(1);

// The block's Input1 is wired to its own Output, so each step adds 1 to the last result: after
// three steps it shows 3.0, which the value tests below rely on.
std::string Counter(int id, const std::string& uuid) {
  return MathBlock(id, uuid, 1, "[" + Input("DEC", "Input1", id, "Output") + "]");
}

// Fixture around one service in a fresh temporary folder. SetUp does not start the service, so a
// test can first place settings or application files and then call Start. A test that disposes the
// service itself must set m_Logics to null, because TearDown disposes whatever is still there.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    // Block types are registered before any Start, because start-up builds the blocks of the
    // applications it finds.
    LogicsBlocks_Register();
    ASSERT_TRUE(m_Temp.Create("/tmp/kivo-logics-svc."));
    m_Dir = m_Temp.Path();
    // Only the name is formed here. The folder appears when the test creates it or when Start
    // does, which lets a first start on an empty disk be tested.
    m_Base = m_Dir + "/Logics";
  }
  void TearDown() override {
    // Null when the test never started the service or has already disposed it. The service goes
    // before the binding is cleared and before its folder is removed.
    if (m_Logics) Logics_Dispose(m_Logics);
    // The binding is global, so a callback set by one test would otherwise still answer in the
    // next.
    g_LogicsBinding = LogicsBinding{};
    m_Temp.Remove();
  }
  // Two neighbours of this path matter to the tests: with ".save" added it is a staged document,
  // with ".settings" the stored persistent values.
  std::string AppPath(const std::string& uuid) const { return m_Base + "/apps/" + uuid + ".wlogic"; }
  // Starts the service on m_Base and returns its code; the captured log goes to the caller if
  // asked for. Capturing ends before the return, so assertion messages of the test are not
  // swallowed.
  int Start(std::string* printed = nullptr) {
    LogCapture_Start();
    int rc = Logics_InitializeAt(m_Base.c_str(), &m_Logics);
    std::string out = LogCapture_Stop();
    if (printed) *printed = out;
    return rc;
  }
  // Runs one request; the reply's compact text (or "" when none).
  int Call(const char* method, const std::string& request, std::string* replyText = nullptr) {
    // An empty request text becomes a null request, as used for Discover and GetOverviewData,
    // which need no body.
    json_t* req = request.empty() ? nullptr : Parse(request);
    json_t* reply = nullptr;
    LogCapture_Start();
    int rc = Logics_HandleJSON(m_Logics, method, req, &reply);
    // Holds the log of the latest call only; a test that checks it must do so before the next
    // Call.
    m_Printed = LogCapture_Stop();
    if (replyText) {
      // Many replies are bare JSON strings, which json_dumps refuses without JSON_ENCODE_ANY. The
      // compact form has no spaces, so tests can compare whole replies as text.
      char* t = reply ? json_dumps(reply, JSON_COMPACT | JSON_ENCODE_ANY) : nullptr;
      *replyText = t ? t : "";
      free(t);
    }
    // The reply belongs to the caller and is released here. json_decref ignores null, which covers
    // a missing reply or request.
    json_decref(reply);
    json_decref(req);
    return rc;
  }
  TestTempDir m_Temp;
  std::string m_Dir, m_Base, m_Printed;
  Logics* m_Logics = nullptr;
};

TEST_F(Service, StartCreatesFoldersAndDefaultSettings) {
  std::string out;
  ASSERT_EQ(Start(&out), 0);
  EXPECT_TRUE(fs::is_directory(m_Base + "/apps"));
  EXPECT_TRUE(fs::is_directory(m_Base + "/storage"));
  // The missing file is reported first as a failed load, then the defaults are taken and saved, so
  // all three messages appear in one start.
  EXPECT_NE(out.find("jansson_load_file returned NULL"), std::string::npos);
  EXPECT_NE(out.find("Failed to load Logics settings, standard settings is used!"), std::string::npos);
  EXPECT_NE(out.find("Logics settings saved to \"" + m_Base + "/settings.json\""), std::string::npos);
  // The exact text fixes the saved layout too: one space of indentation and no newline at the end.
  EXPECT_EQ(ReadText(m_Base + "/settings.json"), "{\n \"version\": 4\n}");
  EXPECT_STREQ(m_Logics->m_FolderText.m_Str, (m_Base + "/storage").c_str());
}

// Runs one start per kind of settings file and checks the log, the file afterwards and whether a
// .bad copy was made.
TEST_F(Service, SettingsFileCases) {
  struct Case {
    const char* name;
    const char* content;
    // Null means the start must not save the settings at all.
    const char* printed;
    const char* after;    // settings.json afterwards
    bool setAside;        // the unreadable file is kept as .bad
  };
  // A valid file stays byte for byte as it was. One with version 3 keeps its values, including the
  // version, but is written again with indentation. One that does not parse is replaced by the
  // defaults, its text moving to settings.json.bad.
  const Case cases[] = {
      {"valid", "{\"version\": 4, \"x\": 1}", nullptr, "{\"version\": 4, \"x\": 1}", false},
      {"other version", "{\"version\": 3, \"x\": 1}", "Error -2 when reading Logics settings, standard settings is used!",
       "{\n \"version\": 3,\n \"x\": 1\n}", false},
      {"unparsable", "{\"version\":", "Failed to load Logics settings, standard settings is used!",
       "{\n \"version\": 4\n}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins with an empty folder, so a settings or .bad file from the case before
    // cannot decide the result.
    fs::remove_all(m_Base);
    fs::create_directories(m_Base);
    WriteText(m_Base + "/settings.json", c.content);
    std::string out;
    ASSERT_EQ(Start(&out), 0);
    if (c.printed) {
      EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("settings saved"), std::string::npos) << out;
    }
    EXPECT_EQ(ReadText(m_Base + "/settings.json"), c.after);
    EXPECT_EQ(fs::exists(m_Base + "/settings.json.bad"), c.setAside);
    if (c.setAside) {
      EXPECT_EQ(ReadText(m_Base + "/settings.json.bad"), c.content);
    }
    // Start overwrites m_Logics, so each round must dispose its own service; the null keeps
    // TearDown from disposing the last one twice.
    Logics_Dispose(m_Logics);
    m_Logics = nullptr;
  }
}

// The service and every loaded top-level application run as tasks of the real scheduler
// (not a stand-in record), and stopping the service hands them back for disposal.
TEST_F(Service, ServiceAndApplicationsRunAsSchedulerTasks) {
  fs::create_directories(m_Base + "/apps");
  WriteText(AppPath(U(1)), AppDoc(U(1), "[" + Counter(1, U(11)) + "]"));
  ASSERT_EQ(Start(), 0);
  // Walks the scheduler's own task list and gathers each match instead of stopping at the first,
  // so a task registered twice shows up as a size of 2. Tasks without a name are skipped.
  auto tasksNamed = [](const std::string& name) {
    std::vector<StateMachineTask*> found;
    for (LinkedList_Node* n = g_StateMachineWorker.m_Tasks.m_First; n; n = n->m_Next) {
      auto* t = static_cast<StateMachineTask*>(n->m_Value);
      if (t->m_Name.m_Str && name == t->m_Name.m_Str) found.push_back(t);
    }
    return found;
  };
  std::vector<StateMachineTask*> service = tasksNamed("Logics/Logics");
  std::vector<StateMachineTask*> app = tasksNamed("LogicsApp/" + AppPath(U(1)));
  ASSERT_EQ(service.size(), 1u);
  ASSERT_EQ(app.size(), 1u);
  EXPECT_EQ(service[0]->m_Context, m_Logics);
  LogCapture_Start();
  Logics_Dispose(m_Logics);
  LogCapture_Stop();
  m_Logics = nullptr;
  // The task pointers were taken before the service was disposed and are read after it: stopping
  // marks the tasks for disposal and does not free them on the spot.
  EXPECT_EQ(service[0]->m_Dispose, 1);
  EXPECT_EQ(app[0]->m_Dispose, 1);
}

// Starts on a folder of good, damaged and staged files. A damaged file must cost only its own
// application, and a damaged block only itself.
TEST_F(Service, BadApplicationsAtStartAreReportedAndLeftAlone) {
  fs::create_directories(m_Base + "/apps");
  struct File {
    std::string name;
    std::string content;
    bool loads;
    // Blocks expected in the running application, which can be fewer than the document lists.
    int blocks;
  };
  // The second file is cut after 60 characters and no longer parses; the third has version 2. The
  // fourth uses block id 1 twice and still gets both blocks. The fifth gives a block's type as a
  // string and the sixth has a block with only id and type; each loses that block and keeps the
  // other, hence 1.
  const File files[] = {
      {U(1) + ".wlogic", AppDoc(U(1), "[" + Counter(1, U(11)) + "]"), true, 1},
      {U(2) + ".wlogic", AppDoc(U(2), "[" + Counter(1, U(21)) + "]").substr(0, 60), false, 0},
      {U(3) + ".wlogic", "{\"version\":2,\"file\":{\"uuid\":\"" + U(3) + "\",\"block\":[]}}", false, 0},
      {U(4) + ".wlogic", AppDoc(U(4), "[" + Counter(1, U(41)) + "," + Counter(1, U(42)) + "]"), true, 2},
      {U(5) + ".wlogic", AppDoc(U(5), "[{\"id\":1,\"type\":\"701\",\"uuid\":\"" + U(51) + "\"}," + Counter(2, U(52)) + "]"),
       true, 1},
      {U(6) + ".wlogic", AppDoc(U(6), "[{\"id\":1,\"type\":701}," + Counter(2, U(62)) + "]"), true, 1},
      {U(7) + ".wlogic", AppDoc(U(1), "[]"), false, 0},  // the UUID of the first file again
      {U(8) + ".wlogic.save", AppDoc(U(8), "[]"), false, 0},
      {"x.wlogic.save", AppDoc(U(9), "[]"), false, 0},
  };
  for (const File& f : files) WriteText(m_Base + "/apps/" + f.name, f.content);
  // The duplicate must come after the original in directory order for the test to mean
  // anything; directory order is the system's, so only check what holds either way.
  std::string out;
  ASSERT_EQ(Start(&out), 0);

  int loaded = 0;
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(ReadText(m_Base + "/apps/" + f.name), f.content) << "files are never rewritten on a failed load";
    std::string path = m_Base + "/apps/" + f.name;
    // The closing quote after the path is part of the search, so a message about "x.wlogic.save"
    // could not be taken for one about "x.wlogic".
    bool ok = out.find("wLogicApp \"" + path + "\" loaded from disk") != std::string::npos;
    bool failed = out.find("Failed to initiate wLogicApp \"" + path + "\", errorcode: -1") != std::string::npos;
    if (f.name.find(".save") != std::string::npos) {
      EXPECT_FALSE(ok || failed) << "staged files are not applications";
      continue;
    }
    // Either of the two files sharing a UUID may be read first and win, so neither has a fixed
    // result; whichever loaded adds 1 to the count.
    if (f.name == U(7) + ".wlogic" || f.name == U(1) + ".wlogic") {
      loaded += ok;
      continue;
    }
    EXPECT_EQ(ok, f.loads);
    EXPECT_EQ(failed, !f.loads);
    if (f.loads) {
      ++loaded;
      // A UUID in text form has 36 characters; the rest of the name is the extension.
      std::string id = f.name.substr(0, 36);
      LogicsApp* app = Logics_FindApp(m_Logics, id.c_str());
      ASSERT_NE(app, nullptr);
      EXPECT_EQ(app->m_Blocks.m_Count, f.blocks);
    }
  }
  // Exactly one of the two files with the first UUID is running.
  EXPECT_EQ(m_Logics->m_Apps.m_Count, loaded);
  // One of the pair with the same UUID, plus the fourth, fifth and sixth files.
  EXPECT_EQ(m_Logics->m_Apps.m_Count, 4);
  EXPECT_NE(out.find("Failed to load block type #701 as blockID #1"), std::string::npos);
}

// The service with one application, kApp, already running from disk with a single counting block.
// Tests drive it through Call and check the reply, the running application and the files.
class Methods : public Service {
 protected:
  void SetUp() override {
    // Must come first, since it sets m_Base, which the paths below are built from.
    Service::SetUp();
    fs::create_directories(m_Base + "/apps");
    WriteText(AppPath(kApp), AppDoc(kApp, "[" + Counter(1, U(11)) + "]"));
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(m_Logics->m_Apps.m_Count, 1);
  }
  // Searches again on each use, so no test holds a pointer across a Commit, WPD or Delete that
  // changes or removes the application. Gives null once it is deleted.
  LogicsApp* App() { return Logics_FindApp(m_Logics, kApp.c_str()); }
};

// Sends requests that must be refused, each with its code and exact reply, then checks that they
// left no trace.
TEST_F(Methods, RequestErrors) {
  const std::string v1 = "\"version\":1,";
  const std::string id = "\"uuid\":\"" + kApp + "\"";
  const std::string unknown = "\"uuid\":\"" + U(99) + "\"";
  struct Case {
    const char* method;
    std::string request;
    int code;
    const char* reply;
  };
  // The codes follow the order of the checks: version (-1), uuid present and a string (-2), uuid
  // usable (-3), then what the method itself needs. From -4 on, the meaning depends on the method.
  // SetFileData may create an application, so its -3 means the text is no UUID, while the others
  // report an application not found. RPD gives -5 because no persistent values were stored yet. An
  // unknown method returns 0 without a reply.
  const Case cases[] = {
      {"GetFileData", "{\"version\":2," + id + "}", -1, "\"Unknown request version!\""},
      {"GetFileData", "{\"version\":\"1\"," + id + "}", -1, "\"Unknown request version!\""},
      {"GetFileData", "{" + id + "}", -1, "\"Unknown request version!\""},
      {"GetFileData", "{\"version\":1}", -2, "\"No uuid in request!\""},
      {"GetFileData", "{\"version\":1,\"uuid\":5}", -2, "\"No uuid in request!\""},
      {"GetFileData", "{" + v1 + unknown + "}", -3, "\"Failed to find app!\""},
      {"GetFileData", "{" + v1 + "\"uuid\":\"not-a-uuid\"}", -3, "\"Failed to find app!\""},
      {"GetFileData", "{" + v1 + "\"uuid\":\"" + kApp + "x\"}", -3, "\"Failed to find app!\""},
      {"Commit", "{\"version\":0," + id + "}", -1, "\"Unknown request version!\""},
      {"Commit", "{\"version\":1}", -2, "\"No uuid in request!\""},
      {"Commit", "{" + v1 + unknown + "}", -3, "\"Failed to find app!\""},
      {"Commit", "{" + v1 + id + "}", -4, "\"Failed to commit .save file!\""},
      {"Delete", "{\"version\":2," + id + "}", -1, "\"Unknown request version!\""},
      {"Delete", "{\"version\":1,\"uuid\":[]}", -2, "\"No uuid in request!\""},
      {"Delete", "{" + v1 + unknown + "}", -3, "\"Failed to find app!\""},
      {"RPD", "{\"version\":2," + id + "}", -1, "\"Unknown request version!\""},
      {"RPD", "{\"version\":1}", -2, "\"No uuid in request!\""},
      {"RPD", "{" + v1 + unknown + "}", -3, "\"Failed to find app!\""},
      {"RPD", "{" + v1 + id + "}", -5, "\"Failed to load file from disk!\""},
      {"WPD", "{\"version\":2," + id + ",\"data\":{}}", -1, "\"Unknown request version!\""},
      {"WPD", "{\"version\":1,\"data\":{}}", -2, "\"No uuid in request!\""},
      {"WPD", "{" + v1 + unknown + ",\"data\":{}}", -3, "\"Failed to find app!\""},
      {"WPD", "{" + v1 + id + ",\"data\":[]}", -4, "\"No data node in request!\""},
      {"WPD", "{" + v1 + id + "}", -4, "\"No data node in request!\""},
      {"SetFileData", "{\"version\":3," + id + ",\"file\":{}}", -1, "\"Unknown request version!\""},
      {"SetFileData", "{\"version\":1,\"file\":{}}", -2, "\"No uuid in request!\""},
      {"SetFileData", "{" + v1 + "\"uuid\":\"../../etc/passwd\",\"file\":{}}", -3, "\"Failed to parse appUUID!\""},
      {"SetFileData", "{" + v1 + "\"uuid\":\"" + kApp + "0\",\"file\":{}}", -3, "\"Failed to parse appUUID!\""},
      {"SetFileData", "{" + v1 + id + "}", -4, "\"Failed to read file node from json request!\""},
      {"SetFileData", "{" + v1 + id + ",\"file\":\"x\"}", -4, "\"Failed to read file node from json request!\""},
      {"SetFileData", "{" + v1 + unknown + ",\"file\":{\"version\":2}}", -5, "\"Failed to create app!\""},
      {"Unknown", "{}", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.request);
    std::string reply;
    EXPECT_EQ(Call(c.method, c.request, &reply), c.code);
    EXPECT_EQ(reply, c.reply);
  }
  // m_Printed has only the last call's log, so the unknown method must stay the last case in the
  // table.
  EXPECT_NE(m_Printed.find("Logics_JSONMessageReceived: Unknown"), std::string::npos);
  // None of them changed what runs or what is on disk.
  EXPECT_EQ(m_Logics->m_Apps.m_Count, 1);
  // The full listing also shows that the refused creation of a new application left neither a
  // document nor a .save file behind.
  EXPECT_EQ(Listing(m_Base + "/apps"), std::vector<std::string>{kApp + ".wlogic"});
}

TEST_F(Methods, UpperCaseUuidFindsTheApplication) {
  std::string upper = kApp;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  std::string reply;
  EXPECT_EQ(Call("GetFileData", "{\"version\":1,\"uuid\":\"" + upper + "\"}", &reply), 0);
  // The reply carries the uuid as the document spells it, not as the request did.
  EXPECT_NE(reply.find("\"uuid\":\"" + kApp + "\""), std::string::npos);
}

TEST_F(Methods, DiscoverAndOverview) {
  // Answers two keys and gives null for others; the null for the area turns into the empty string
  // in the reply. The "id" value is sent out under the name "uuid".
  g_LogicsBinding.m_ConfigString = [](const char* key) -> const char* {
    if (std::strcmp(key, "id") == 0) return "dev-1";
    if (std::strcmp(key, "name") == 0) return "Plant";
    return nullptr;
  };
  std::string reply;
  EXPECT_EQ(Call("Discover", "", &reply), 0);
  EXPECT_EQ(reply, "{\"uuid\":\"dev-1\",\"version\":4,\"name\":\"Plant\",\"area\":\"\"}");

  // A second application without a description is left out of the overview.
  WriteText(AppPath(U(2)), "{\"version\":4,\"hash\":{},\"file\":{\"uuid\":\"" + U(2) + "\",\"name\":\"B\",\"block\":[]}}");
  LogicsApp* b = nullptr;
  ASSERT_EQ(LogicsApp_Initialize(m_Logics, AppPath(U(2)).c_str(), nullptr, nullptr, nullptr, nullptr, &b), 0);
  // Initializing an application does not list it with the service, so the test adds it by hand;
  // otherwise its absence from the overview would prove nothing.
  LinkedList_AddLast(&m_Logics->m_Apps, b);
  EXPECT_EQ(Call("GetOverviewData", "", &reply), 0);
  EXPECT_EQ(reply, "{\"apps\":[{\"uuid\":\"" + kApp + "\",\"name\":\"App\",\"description\":\"d\",\"hash\":{\"t\":0,\"h\":\"\","
                   "\"s\":true}}]}");
}

// Follows one document through its whole life: SetFileData puts it beside the running version as
// .save, GetFileData then prefers it, Commit makes it the running one, and Delete removes both
// application and file.
TEST_F(Methods, StageReadCommitAndDelete) {
  const std::string id = "\"version\":1,\"uuid\":\"" + kApp + "\"";
  std::string staged = AppDoc(kApp, "[" + Counter(1, U(11)) + "," + Counter(2, U(12)) + "]");
  std::string reply;
  ASSERT_EQ(Call("SetFileData", "{" + id + ",\"file\":" + staged + "}", &reply), 0);
  EXPECT_EQ(reply, "\"App saved to disk\"");
  EXPECT_EQ(App()->m_Blocks.m_Count, 1) << "staging does not touch the running application";
  EXPECT_EQ(Call("GetFileData", "{" + id + "}", &reply), 0);
  EXPECT_NE(reply.find("\"id\":2"), std::string::npos) << "the staged version is returned";

  ASSERT_EQ(Call("Commit", "{" + id + "}", &reply), 0);
  EXPECT_EQ(reply, "\"OK\"");
  EXPECT_EQ(App()->m_Blocks.m_Count, 2);
  // Commit uses up the staged file, which is why the second Commit below has nothing to work on.
  EXPECT_FALSE(fs::exists(AppPath(kApp) + ".save"));

  // Committing again without a staged document fails and the application keeps running.
  EXPECT_EQ(Call("Commit", "{" + id + "}", &reply), -4);
  // The log shows the inner result, -1, while the caller of the method receives -4.
  EXPECT_NE(m_Printed.find("LogicsApp_Commit: -1"), std::string::npos);
  ASSERT_NE(App(), nullptr);
  EXPECT_EQ(App()->m_Blocks.m_Count, 2);

  ASSERT_EQ(Call("Delete", "{" + id + "}", &reply), 0);
  EXPECT_EQ(App(), nullptr);
  EXPECT_FALSE(fs::exists(AppPath(kApp)));
  EXPECT_EQ(Call("Delete", "{" + id + "}", &reply), -3);
  EXPECT_EQ(reply, "\"Failed to find app!\"");
}

TEST_F(Methods, SetFileDataCreatesANewApplication) {
  const std::string id = "\"version\":1,\"uuid\":\"" + U(5) + "\"";
  std::string reply;
  ASSERT_EQ(Call("SetFileData", "{" + id + ",\"file\":" + AppDoc(U(5), "[" + Counter(3, U(53)) + "]") + "}", &reply), 0);
  EXPECT_EQ(reply, "\"App created on disk\"");
  LogicsApp* app = Logics_FindApp(m_Logics, U(5).c_str());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->m_Blocks.m_Count, 1);
  EXPECT_TRUE(fs::exists(AppPath(U(5))));
  EXPECT_FALSE(fs::exists(AppPath(U(5)) + ".save"));

  // A new document without "hash" cannot be committed: the application stays listed.
  const std::string id6 = "\"version\":1,\"uuid\":\"" + U(6) + "\"";
  // The failure comes at the commit step, after the application was created, so both its list
  // entry and its .save file are still there.
  EXPECT_EQ(Call("SetFileData", "{" + id6 + ",\"file\":" + AppDoc(U(6), "[]", "", false) + "}", &reply), -4);
  EXPECT_EQ(reply, "\"Failed to commit .save file!\"");
  EXPECT_NE(Logics_FindApp(m_Logics, U(6).c_str()), nullptr);
  EXPECT_TRUE(fs::exists(AppPath(U(6)) + ".save"));
}

// The request's uuid names the file; a document naming another application (or none)
// is refused, so one file never runs as two
// applications and the request's uuid always finds what it made.
TEST_F(Methods, SetFileDataRefusesADocumentOfAnotherApplication) {
  struct Case {
    const char* name;
    std::string requestUuid, document;
  } cases[] = {
      {"new, other uuid", U(7), AppDoc(U(8), "[]")},
      {"new, no uuid", U(7), "{\"version\":4,\"hash\":{},\"file\":{\"name\":\"N\",\"block\":[]}}"},
      {"existing, other uuid", kApp, AppDoc(U(8), "[]")},
  };
  const int before = m_Logics->m_Apps.m_Count;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent twice, because a first refusal that left an application or a file behind would send the
    // second request down the path for existing applications.
    for (int repeat = 0; repeat < 2; ++repeat) {
      std::string reply;
      EXPECT_EQ(Call("SetFileData", "{\"version\":1,\"uuid\":\"" + c.requestUuid + "\",\"file\":" + c.document + "}",
                     &reply), -6);
      EXPECT_EQ(reply, "\"File uuid differs from request uuid!\"");
    }
    EXPECT_EQ(m_Logics->m_Apps.m_Count, before);
    EXPECT_EQ(Logics_FindApp(m_Logics, U(8).c_str()), nullptr);
    // The refusal comes before anything is staged, for the existing application as well as for the
    // new ones.
    EXPECT_FALSE(fs::exists(AppPath(c.requestUuid) + ".save"));
  }
  EXPECT_FALSE(fs::exists(AppPath(U(7))));
  EXPECT_FALSE(fs::exists(AppPath(U(8))));
  // Upper-case text of the same uuid is the same application.
  std::string upper = U(9);
  // toupper is defined only for values of unsigned char and EOF, hence the cast of a possibly
  // negative char.
  for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  std::string reply;
  // The request has one spelling and the document the other; they are accepted as equal, and the
  // lookup by the request's spelling finds the application.
  EXPECT_EQ(Call("SetFileData", "{\"version\":1,\"uuid\":\"" + U(9) + "\",\"file\":" + AppDoc(upper, "[]") + "}", &reply),
            0);
  EXPECT_EQ(reply, "\"App created on disk\"");
  EXPECT_NE(Logics_FindApp(m_Logics, U(9).c_str()), nullptr);
  EXPECT_EQ(m_Logics->m_Apps.m_Count, before + 1);
}

TEST_F(Methods, PersistentDataRoundTripRebuildsTheBlocks) {
  // Block 1 takes its Input2 from a persistent constant (default 1).
  const std::string block = "{\"id\":1,\"type\":701,\"uuid\":\"" + U(11) +
                            "\",\"constant\":{\"Type\":0},\"persistent\":{\"Input2\":1},\"input\":[" +
                            Input("DEC", "Input1", 1, "Output") + "]}";
  // Writes the staged file directly and lets Commit pick it up, without going through SetFileData.
  WriteText(AppPath(kApp) + ".save", AppDoc(kApp, "[" + block + "]"));
  const std::string id = "\"version\":1,\"uuid\":\"" + kApp + "\"";
  ASSERT_EQ(Call("Commit", "{" + id + "}"), 0);
  // Steps at 0, 10 and 20: three additions of the default 1 give 3.
  for (uint64_t t = 0; t < 30; t += 10) LogicsApp_Step(App(), t);
  EXPECT_DOUBLE_EQ(DecOut(App(), 1), 3.0);

  std::string reply;
  const std::string data = "{\"block\":[{\"uuid\":\"" + U(11) + "\",\"data\":{\"Input2\":10}}]}";
  ASSERT_EQ(Call("WPD", "{" + id + ",\"data\":" + data + "}", &reply), 0);
  EXPECT_EQ(reply, "\"OK\"");
  // WPD stores the values in the .settings file beside the document, which keeps its own default.
  EXPECT_EQ(ReadText(AppPath(kApp) + ".settings").find("\"Input2\": 10") != std::string::npos, true);
  // Three more steps with Input2 at 10 give 30. Had the block kept its earlier sum of 3, the
  // result would be 33.
  for (uint64_t t = 30; t < 60; t += 10) LogicsApp_Step(App(), t);
  EXPECT_DOUBLE_EQ(DecOut(App(), 1), 30.0) << "rebuilt from zero with the new persistent value";

  EXPECT_EQ(Call("RPD", "{" + id + "}", &reply), 0);
  // RPD returns the same structure that WPD accepts, so a client can read, edit and send it back.
  EXPECT_EQ(reply, data);
}

TEST_F(Methods, HandlesCreateReadAndDestroy) {
  json_t* doc = Parse(AppDoc(U(7), "[" + Counter(1, U(71)) + "]"));
  // A marker that is never dereferenced; being non-null, it lets the check below prove that the
  // call cleared it.
  void* device = reinterpret_cast<void*>(1);
  LogCapture_Start();
  EXPECT_EQ(Logics_CreateHandle(m_Logics, doc, &device), 0);
  // A second handle for a uuid that already runs gives 1, not an error below zero; destroying one
  // that is gone does the same.
  EXPECT_EQ(Logics_CreateHandle(m_Logics, doc, &device), 1);
  LogCapture_Stop();
  EXPECT_EQ(device, nullptr) << "no device manager in this build";
  // The caller gets a reference of its own and must release it. The document differs from the
  // application's m_Doc, so changing it would not touch what runs.
  json_t* copy = Logics_GetHandle(m_Logics, U(7).c_str());
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(copy, "file"), "uuid")), U(7).c_str());
  EXPECT_NE(copy, Logics_FindApp(m_Logics, U(7).c_str())->m_Doc);
  json_decref(copy);
  EXPECT_EQ(Logics_GetHandle(m_Logics, U(8).c_str()), nullptr);
  LogCapture_Start();
  EXPECT_EQ(Logics_DestroyHandle(m_Logics, U(7).c_str()), 0);
  EXPECT_EQ(Logics_DestroyHandle(m_Logics, U(7).c_str()), 1);
  LogCapture_Stop();
  EXPECT_FALSE(fs::exists(AppPath(U(7))));
  // Creating handles did not take over the document; the test still owns it.
  json_decref(doc);
}

// Uses no fixture, because this entry point takes no path: it puts its Logics folder into the
// current directory, so the test moves into a temporary one.
TEST(ServiceNAPP, StartNeedsItsRecordAndStopDisposes) {
  // Holds only while LogicsNAPP_Initialize has not yet run in this process.
  EXPECT_EQ(LogicsNAPP_Start(nullptr), -1) << "no native-application record yet";
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/kivo-logics-napp.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmpl), 0);
  ASSERT_EQ(LogicsNAPP_Initialize(), 0);
  LogCapture_Start();
  EXPECT_EQ(LogicsNAPP_Start(nullptr), 0);
  std::string out = LogCapture_Stop();
  // rfind with position 0 can match only at the start, so this message must be the first thing
  // printed.
  EXPECT_EQ(out.rfind("LogicsNAPP_Start();\r\n", 0), 0u);
  EXPECT_NE(g_LogicsNAPP->m_Logics, nullptr);
  EXPECT_TRUE(fs::is_directory(std::string(tmpl) + "/Logics/apps"));
  LogCapture_Start();
  EXPECT_EQ(LogicsNAPP_Stop(nullptr), 0);
  EXPECT_NE(LogCapture_Stop().find("LogicsNAPP_Stop();\r\n"), std::string::npos);
  EXPECT_EQ(g_LogicsNAPP->m_Logics, nullptr);
  // Goes back before the folder is deleted, so later tests do not run in a directory that no
  // longer exists.
  ASSERT_EQ(chdir(cwd), 0);
  fs::remove_all(tmpl);
}

}  // namespace

// Without "outputs" the reply lists only outputs that some input reads. Block 1 is read by itself
// and by block 2 yet appears once; block 2 appears only when asked for.
TEST_F(Methods, GetValuesReadsConnectedOutputsAndAskedOnes) {
  // Block 1 counts; block 2 reads it (Output + 5); nothing reads block 2.
  const std::string blocks = "[" + Counter(1, U(11)) + "," +
                             MathBlock(2, U(12), 5, "[" + Input("DEC", "Input1", 1, "Output") + "]") + "]";
  WriteText(AppPath(kApp) + ".save", AppDoc(kApp, blocks));
  const std::string id = "\"version\":1,\"uuid\":\"" + kApp + "\"";
  ASSERT_EQ(Call("Commit", "{" + id + "}"), 0);
  // After three steps block 1 holds 3 and block 2 holds 3 + 5 = 8. Block 2 therefore sees the
  // value of the same step; the one before would give 7.
  for (uint64_t t = 0; t < 30; t += 10) LogicsApp_Step(App(), t);

  std::string reply;
  ASSERT_EQ(Call("GetValues", "{" + id + "}", &reply), 0);
  EXPECT_EQ(reply, "{\"uuid\":\"" + kApp + "\",\"pulse\":" + std::to_string(App()->m_PulseCount) +
                       ",\"values\":[{\"block\":1,\"type\":701,\"typename\":\"Math\",\"output\":\"Output\",\"kind\":\"DEC\",\"value\":3.0}],"
                       "\"truncated\":false}")
      << "a value read by two connections is listed once";

  // Asked by type: block 2's output too; unknown names and line kinds give nothing.
  const std::string outputs = ",\"outputs\":[{\"type\":701,\"name\":\"Output\",\"kind\":\"DEC\"},"
                              "{\"type\":701,\"name\":\"Nope\",\"kind\":\"DEC\"},"
                              "{\"type\":701,\"name\":\"Output\",\"kind\":\"NETWORK_LINE\"}]";
  ASSERT_EQ(Call("GetValues", "{" + id + outputs + "}", &reply), 0);
  EXPECT_NE(reply.find("{\"block\":2,\"type\":701,\"typename\":\"Math\",\"output\":\"Output\",\"kind\":\"DEC\",\"value\":8.0}"), std::string::npos)
      << reply;
  EXPECT_EQ(reply.find("Nope"), std::string::npos);

  struct Bad {
    std::string request;
    int code;
  };
  std::string tooMany = ",\"outputs\":[";
  // The loop includes the limit itself, so it builds exactly one entry more than is allowed.
  for (size_t i = 0; i <= kLogicsValuesProbesMax; ++i) tooMany += std::string(i ? "," : "") + "{\"type\":1,\"name\":\"a\",\"kind\":\"DEC\"}";
  tooMany += "]";
  // A malformed entry refuses the whole request with -4, unlike a well-formed one that matches
  // nothing, which is left out above.
  const Bad bad[] = {
      {"{\"version\":2,\"uuid\":\"" + kApp + "\"}", -1},
      {"{\"version\":1,\"uuid\":\"" + U(99) + "\"}", -3},
      {"{" + id + ",\"outputs\":{}}", -4},
      {"{" + id + ",\"outputs\":[{\"type\":\"701\",\"name\":\"Output\",\"kind\":\"DEC\"}]}", -4},
      {"{" + id + ",\"outputs\":[{\"type\":701,\"kind\":\"DEC\"}]}", -4},
      {"{" + id + ",\"outputs\":[{\"type\":-1,\"name\":\"a\",\"kind\":\"DEC\"}]}", -4},
      {"{" + id + tooMany + "}", -4},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.request);
    EXPECT_EQ(Call("GetValues", b.request, &reply), b.code);
  }
}
