// The application document and the files beside it: read, load, save, commit, delete,
// template import.

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "engine_fixture.hpp"
#include "foundation/clock.hpp"
#include "logic/engine/docio.hpp"
#include "tests/support/log_capture.hpp"

using namespace logictest;

namespace {

// The tests write a document for this one identifier, load it through the engine, call the
// operation under test and then compare return codes, fields of the loaded application, captured
// log text and the files on disk. The active document is AppPath(kApp). Beside it the engine uses
// names built from the same path: ".save" for the staged document, ".tmp", and ".<seconds>.commit"
// or ".<seconds>.delete" for documents moved aside. Since the tests share the identifier, a test
// that loads repeatedly must clear what its previous round left behind.
const std::string kApp = U(1);

// Builds the JSON text of a "block" array with ids 1 and 2. Tests that expect m_Blocks.m_Count to
// be 2 after a refused commit depend on this number.
std::string TwoBlocks() {
  return "[" + MathBlock(1, U(11), 1, "[" + Input("DEC", "Input1", 1, "Output") + "]") + "," +
         MathBlock(2, U(12), 0, "[" + Input("DEC", "Input1", 1, "Output") + "]") + "]";
}

class Files : public LogicsFolder {
 protected:
  // Overwrites the active document and loads it. An empty string selects the two-block default, so
  // an empty file cannot be tested through here. A staged ".save" is left alone. The return code
  // is checked with EXPECT, which does not stop the test, so callers check the pointer for null
  // themselves.
  LogicsApp* Fresh(const std::string& doc = "") {
    WriteText(AppPath(kApp), doc.empty() ? AppDoc(kApp, TwoBlocks()) : doc);
    int rc = 0;
    LogicsApp* app = Load(AppPath(kApp), &rc);
    EXPECT_EQ(rc, 0);
    return app;
  }
};

TEST_F(Files, ReadResultsByDocumentShape) {
  LogicsApp* app = Fresh();
  ASSERT_NE(app, nullptr);
  LogicsApp_Unload(app);  // the blocks borrow the document that the cases replace
  struct Case {
    const char* name;
    std::string doc;
    int rc;
    // Compared only when rc is 0; the refused rows carry -1 and a null name as fillers.
    int enabled;
    const char* appName;
  };
  const std::string blocks = "\"block\":[]";
  // The codes tell which part was refused: -2 for the version, -3 for "file", -4 for "block". Only
  // the JSON literal false disables an application. With "enabled":0 the value is a number, so the
  // application stays enabled and a missing block array gives -4, while "enabled":false gives 0
  // without any blocks.
  const Case cases[] = {
      {"version 2 refused", "{\"version\":2,\"file\":{" + blocks + "}}", -2, -1, nullptr},
      {"version 3 accepted", "{\"version\":3,\"file\":{" + blocks + "}}", 0, 1, "NoName!"},
      {"version 4 accepted", "{\"version\":4,\"file\":{\"name\":\"A\"," + blocks + "}}", 0, 1, "A"},
      {"version as text refused", "{\"version\":\"4\",\"file\":{" + blocks + "}}", -2, -1, nullptr},
      {"no version", "{\"file\":{" + blocks + "}}", -2, -1, nullptr},
      {"top level without file", "{\"version\":4," + blocks + "}", -3, -1, nullptr},
      {"file not an object", "{\"version\":4,\"file\":[]}", -3, -1, nullptr},
      {"enabled without block array", "{\"version\":4,\"file\":{\"block\":{}}}", -4, -1, nullptr},
      {"disabled needs no blocks", "{\"version\":4,\"file\":{\"enabled\":false}}", 0, 0, "NoName!"},
      {"enabled 0 stays enabled", "{\"version\":4,\"file\":{\"enabled\":0," + blocks + "}}", 0, 1, "NoName!"},
      {"enabled 0 still needs blocks", "{\"version\":4,\"file\":{\"enabled\":0}}", -4, -1, nullptr},
      {"name not a string", "{\"version\":4,\"file\":{\"name\":5," + blocks + "}}", 0, 1, "NoName!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The application holds a reference to its document, so the old one is released before the
    // pointer is replaced. LogicsApp_Read works on m_Doc alone, which lets the cases run without
    // touching the disk.
    json_decref(app->m_Doc);
    app->m_Doc = Parse(c.doc);
    EXPECT_EQ(LogicsApp_Read(app), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(app->m_Enabled, c.enabled);
      EXPECT_STREQ(app->m_Name.m_Str, c.appName);
    }
  }
  // The pointer is cleared after the release, both to reach the -1 result for a missing document
  // and to leave no dangling pointer in the application.
  json_decref(app->m_Doc);
  app->m_Doc = nullptr;
  EXPECT_EQ(LogicsApp_Read(app), -1);
}

TEST_F(Files, IntervalsUuidAndHashAreRead) {
  // The third argument is text spliced in among the members of "file", which is why it ends with a
  // comma.
  LogicsApp* app = Fresh(AppDoc(kApp, "[]", "\"pulseInterval\":2.5,\"storageInterval\":7,"));
  ASSERT_NE(app, nullptr);
  EXPECT_STREQ(app->m_UuidText, kApp.c_str());
  EXPECT_DOUBLE_EQ(app->m_PulseInterval, 2.5);
  EXPECT_DOUBLE_EQ(app->m_StorageInterval, 7.0);
  EXPECT_TRUE(json_is_object(app->m_Hash));

  // An unreadable uuid gets a random one each load, and the document keeps its text.
  LogicsApp_Unload(app);
  app->m_Doc = Parse("{\"version\":4,\"file\":{\"uuid\":\"nope\",\"block\":[]}}");
  ASSERT_EQ(LogicsApp_Read(app), 0);
  std::string first = app->m_UuidText;
  // The second read uses the same document, so a different identifier can only come from a newly
  // generated one.
  ASSERT_EQ(LogicsApp_Read(app), 0);
  EXPECT_NE(first, app->m_UuidText);
  uint8_t raw[16];
  // The generated text must itself be a readable UUID.
  EXPECT_EQ(LogicsUuid_Parse(first.c_str(), raw), 0);
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(app->m_Doc, "file"), "uuid")), "nope");
  // The earlier read left 2.5 and 7 in these fields. A document without intervals must bring back
  // the defaults of 1 and 60 instead of keeping the old values.
  EXPECT_DOUBLE_EQ(app->m_PulseInterval, 1.0);
  EXPECT_DOUBLE_EQ(app->m_StorageInterval, 60.0);
}

TEST_F(Files, ChildUsesRootScopeAndParentIntervals) {
  LogicsApp* parent = Fresh(AppDoc(kApp, "[]", "\"pulseInterval\":3,\"storageInterval\":9,\"name\":\"P\","));
  ASSERT_NE(parent, nullptr);
  // A page has its "block" array at the top level, with no "file" around it. That shape is
  // accepted only when a parent is passed, as the two Initialize calls below show.
  json_t* page = Parse("{\"version\":4,\"block\":[" + MathBlock(5, U(50), 2) + "]}");
  LogicsApp* child = nullptr;
  // The path is null because the document is handed over already parsed. The test keeps its own
  // reference to the page, uses it again for the second call and releases it once at the end.
  ASSERT_EQ(LogicsApp_Initialize(m_Logics, nullptr, page, nullptr, parent, "Page", &child), 0);
  EXPECT_DOUBLE_EQ(child->m_PulseInterval, 3.0);
  EXPECT_DOUBLE_EQ(child->m_StorageInterval, 9.0);
  EXPECT_EQ(child->m_Blocks.m_Count, 1);
  EXPECT_EQ(child->m_Task, nullptr);
  // The full name joins the parent's name and the child's own with a slash: "P" and "Page" give
  // "P/Page".
  EXPECT_STREQ(LogicsApp_GetFullName(child), "P/Page");
  LogicsApp_Dispose(child);

  // The same page as a top-level document has no "file" and is refused.
  LogicsApp* top = nullptr;
  EXPECT_EQ(LogicsApp_Initialize(m_Logics, nullptr, page, nullptr, nullptr, nullptr, &top), -3);
  // A refused document must not leave a half-built application in the output pointer.
  EXPECT_EQ(top, nullptr);
  json_decref(page);
}

TEST_F(Files, LoadReportsParseErrorsAndMissingFiles) {
  LogicsApp* app = Fresh();
  ASSERT_NE(app, nullptr);
  struct Case {
    const char* name;
    const char* content;  // null: no file
    int rc;
    const char* printed;
  };
  // A file that cannot be parsed gives -1, a file that is not there gives -2. The truncated row
  // pins only the start of the message, while "hello" also pins the error number and the line.
  const Case cases[] = {
      {"truncated", "{\"version\":4,\"file\":{\"block\":[", -1, "! Error "},
      {"not json", "hello", -1, "! Error 8 in line: 1 > "},
      {"missing", nullptr, -2, "! jansson_load_file returned NULL\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = m_Base + "/apps/case.wlogic";
    // Removes the file of the previous row; otherwise the "missing" row would find "hello" still
    // in place.
    unlink(p.c_str());
    if (c.content) WriteText(p, c.content);
    wString_Set(&app->m_Path, p.c_str());
    LogCapture_Start();
    int rc = LogicsApp_Load(app);
    std::string out = LogCapture_Stop();
    EXPECT_EQ(rc, c.rc);
    EXPECT_NE(out.find("Failed to load \"" + p + "\"" + c.printed), std::string::npos) << out;
    // Fresh had loaded a document into this application, so a failed load has to leave the pointer
    // null rather than pointing at the earlier one.
    EXPECT_EQ(app->m_Doc, nullptr);
  }
}

TEST_F(Files, SaveCountsVersionAndHashesTheFileObject) {
  LogicsApp* app = Fresh();
  ASSERT_NE(app, nullptr);
  // Read before saving so that the stored time "t" can be checked against a range instead of one
  // exact second.
  uint32_t before = SystemTime();
  ASSERT_EQ(LogicsApp_Save(app), 0);
  // Two saves raise the counter inside "file" from 0 through 1 to 2. The "version" at the top
  // level is the format number and stays 4.
  ASSERT_EQ(LogicsApp_Save(app), 0);
  std::string text = ReadText(AppPath(kApp));
  EXPECT_NE(text.find("\n \"version\": 4"), std::string::npos) << "one-space indentation";

  json_t* doc = LoadJson(AppPath(kApp));
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(json_integer_value(json_object_get(json_object_get(doc, "file"), "version")), 2);
  json_t* hash = json_object_get(doc, "hash");
  json_int_t t = json_integer_value(json_object_get(hash, "t"));
  EXPECT_GE(t, before);
  EXPECT_LE(t, SystemTime());
  json_decref(doc);

  // An independent digest of the compact "file" text.
  std::string cmd = "/usr/bin/python3 -c 'import json,hashlib,sys; d=json.load(open(sys.argv[1]));"
                    " print(hashlib.md5(json.dumps(d[\"file\"],separators=(\",\",\":\")).encode()).hexdigest())' " +
                    AppPath(kApp);
  // Python parses the saved file and writes "file" again without spaces, then takes its MD5.
  // Python keeps the order of object members, so the digests agree only if the engine hashes the
  // members in the order in which it saves them.
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char md5[64] = {0};
  ASSERT_NE(fgets(md5, sizeof md5, p), nullptr);
  pclose(p);
  // Cuts the newline that print adds, since the stored digest has none.
  md5[std::strcspn(md5, "\n")] = 0;
  // An MD5 digest is 32 hex digits; any other length means the script printed something else.
  ASSERT_EQ(std::strlen(md5), 32u);
  EXPECT_STREQ(json_string_value(json_object_get(app->m_Hash, "h")), md5);
}

TEST_F(Files, SaveRefusals) {
  // The last argument leaves "hash" out of the document.
  LogicsApp* app = Fresh(AppDoc(kApp, "[]", "", false));
  ASSERT_NE(app, nullptr);
  // Without "hash" the document is saved as it is, with no digest added.
  ASSERT_EQ(LogicsApp_Save(app), 0);
  json_t* doc = LoadJson(AppPath(kApp));
  EXPECT_EQ(json_object_get(doc, "hash"), nullptr);
  json_decref(doc);

  // A bare file name with no folder in it gives -6, whereas a path into a folder that does not
  // exist gives -1 and a log line.
  wString_Set(&app->m_Path, "nowhere.wlogic");
  EXPECT_EQ(LogicsApp_Save(app), -6);
  wString_Set(&app->m_Path, (m_Dir + "/missing-folder/x.wlogic").c_str());
  LogCapture_Start();
  EXPECT_EQ(LogicsApp_Save(app), -1);
  EXPECT_NE(LogCapture_Stop().find("LogicsApp_Save("), std::string::npos);
  json_object_del(app->m_Doc, "file");
  EXPECT_EQ(LogicsApp_Save(app), -1);
}

// The edit counter comes from outside: a value at or beyond the integer range saturates
// instead of overflowing or turning negative.
TEST_F(Files, SaveCounterStaysInRange) {
  const json_int_t kMax = std::numeric_limits<json_int_t>::max();
  struct Case {
    const char* text;
    json_int_t expected;
  } cases[] = {
      {"41", 42},
      {"3.7", 4},
      {"9223372036854775806", kMax},
      {"9223372036854775807", kMax},
      {"1e300", kMax},
      {"-1e300", std::numeric_limits<json_int_t>::min() + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string doc = AppDoc(kApp, "[]");
    // The search text is 11 characters long, and its 0 makes it match the counter inside "file"
    // rather than the format version 4 at the top level.
    doc.replace(doc.find("\"version\":0"), 11, std::string("\"version\":") + c.text);
    LogicsApp* app = Fresh(doc);
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(LogicsApp_Save(app), 0);
    json_t* saved = LoadJson(AppPath(kApp));
    ASSERT_NE(saved, nullptr);
    json_t* v = json_object_get(json_object_get(saved, "file"), "version");
    // A counter that came in as a real number, such as 3.7 or 1e300, must be written back as an
    // integer.
    EXPECT_TRUE(json_is_integer(v));
    EXPECT_EQ(json_integer_value(v), c.expected);
    json_decref(saved);
    // The application leaves the list before it is disposed, so the list never holds a freed
    // pointer when the next round loads the same identifier.
    LinkedList_Remove(&m_Logics->m_Apps, app);
    LogicsApp_Dispose(app);
  }
}

TEST_F(Files, CommitPutsStagedDocumentInPlaceWithBackup) {
  LogicsApp* app = Fresh();
  ASSERT_NE(app, nullptr);
  std::string oldText = ReadText(AppPath(kApp));
  // The staged document differs from the running one in its name, its block count and its block
  // id, so the checks at the end can tell which of the two is loaded.
  json_t* staged = Parse(AppDoc(kApp, "[" + MathBlock(7, U(17), 4) + "]"));
  json_object_set_new(json_object_get(staged, "file"), "name", json_string("Second"));
  ASSERT_EQ(LogicsApp_SetFileData(app, staged), 0);
  // SetFileData leaves the caller's reference with the caller, so the test releases it.
  json_decref(staged);

  // The backup name contains the second of the commit. Reading the clock before and after gives a
  // range to search, because the second may change during the call.
  uint32_t t0 = SystemTime();
  LogCapture_Start();
  ASSERT_EQ(LogicsApp_Commit(app), 0);
  std::string out = LogCapture_Stop();
  uint32_t t1 = SystemTime();
  EXPECT_NE(out.find("LogicsApp_Commit(" + kApp + "): \"" + AppPath(kApp) + "\";\r\n"), std::string::npos);

  std::string backup;
  for (uint32_t t = t0; t <= t1; ++t) {
    std::string b = AppPath(kApp) + "." + std::to_string(t) + ".commit";
    if (fs::exists(b)) backup = b;
  }
  ASSERT_FALSE(backup.empty());
  // The backup must hold the old document byte for byte, not a newly formatted copy.
  EXPECT_EQ(ReadText(backup), oldText);
  EXPECT_FALSE(fs::exists(AppPath(kApp) + ".save"));
  EXPECT_FALSE(fs::exists(AppPath(kApp) + ".tmp"));

  json_t* doc = LoadJson(AppPath(kApp));
  ASSERT_NE(doc, nullptr);
  EXPECT_TRUE(json_is_false(json_object_get(json_object_get(doc, "hash"), "s")));
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(doc, "file"), "name")), "Second");
  json_decref(doc);
  // A commit also reloads the running application: the new name and the single block 7 replace
  // "App" and its two blocks.
  EXPECT_STREQ(app->m_Name.m_Str, "Second");
  ASSERT_EQ(app->m_Blocks.m_Count, 1);
  EXPECT_NE(LogicsApp_FindBlock(app, 7), nullptr);
}

TEST_F(Files, InvalidStagedDocumentChangesNothing) {
  struct Case {
    const char* name;
    const char* save;  // null: no staged file
    int rc;
  };
  // A staged file that is missing or cannot be parsed gives -1 and a log line. One that parses but
  // lacks the needed shape gives -2. "hash" is required here, although LogicsApp_Read accepts a
  // document without it.
  const Case cases[] = {
      {"no staged file", nullptr, -1},
      {"not json", "{\"version\":4,", -1},
      {"not an object", "[1,2]", -2},
      {"no hash", "{\"version\":4,\"file\":{\"block\":[]}}", -2},
      {"hash not an object", "{\"version\":4,\"hash\":1,\"file\":{\"block\":[]}}", -2},
      {"version 2", "{\"version\":2,\"hash\":{},\"file\":{\"block\":[]}}", -2},
      {"no file", "{\"version\":4,\"hash\":{},\"block\":[]}", -2},
      {"blocks not an array", "{\"version\":4,\"hash\":{},\"file\":{\"block\":7}}", -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogicsApp* app = Fresh();
    ASSERT_NE(app, nullptr);
    std::string active = ReadText(AppPath(kApp));
    // Fresh rewrites only the active document, so the staged file of the previous row has to be
    // removed here.
    unlink((AppPath(kApp) + ".save").c_str());
    if (c.save) WriteText(AppPath(kApp) + ".save", c.save);
    // Taken after staging, so the comparison below shows both that no backup or temporary file was
    // added and that the staged file was not removed.
    std::vector<std::string> before = Listing(m_Base + "/apps");
    LogCapture_Start();
    int rc = LogicsApp_Commit(app);
    std::string out = LogCapture_Stop();
    EXPECT_EQ(rc, c.rc);
    if (c.rc == -1) {
      EXPECT_NE(out.find("\" for commit! Error "), std::string::npos) << out;
    }
    EXPECT_EQ(ReadText(AppPath(kApp)), active);
    EXPECT_EQ(Listing(m_Base + "/apps"), before);
    EXPECT_EQ(app->m_Blocks.m_Count, 2) << "the running application keeps its blocks";
    LinkedList_Remove(&m_Logics->m_Apps, app);
    LogicsApp_Dispose(app);
  }
}

TEST_F(Files, CommitWhoseBackupCannotBeMadeKeepsTheOldDocument) {
  LogicsApp* app = Fresh();
  ASSERT_NE(app, nullptr);
  std::string active = ReadText(AppPath(kApp));
  WriteText(AppPath(kApp) + ".save", AppDoc(kApp, "[]"));
  // Non-empty folders at every backup name this commit can pick.
  uint32_t now = SystemTime();
  // A file cannot be renamed onto a folder, so the backup step must fail. Five consecutive seconds
  // are blocked because the clock may move on before the commit picks its name.
  for (uint32_t t = now; t < now + 5; ++t) {
    std::string b = AppPath(kApp) + "." + std::to_string(t) + ".commit";
    fs::create_directories(b);
    WriteText(b + "/keep", "x");
  }
  LogCapture_Start();
  int rc = LogicsApp_Commit(app);
  std::string out = LogCapture_Stop();
  EXPECT_EQ(rc, LOGICSAPP_COMMIT_RENAME_FAILED);
  EXPECT_NE(out.find("Rename failed: "), std::string::npos);
  EXPECT_EQ(ReadText(AppPath(kApp)), active);
  // The staged document survives the failure, while the temporary file is cleaned up.
  EXPECT_TRUE(fs::exists(AppPath(kApp) + ".save"));
  EXPECT_FALSE(fs::exists(AppPath(kApp) + ".tmp"));
  EXPECT_EQ(app->m_Blocks.m_Count, 2);
  // And the old document still loads.
  LogicsApp* again = nullptr;
  // Loads from the path into a second application, which the test disposes itself.
  EXPECT_EQ(LogicsApp_Initialize(m_Logics, AppPath(kApp).c_str(), nullptr, nullptr, nullptr, nullptr, &again), 0);
  EXPECT_EQ(again->m_Blocks.m_Count, 2);
  LogicsApp_Dispose(again);
}

TEST_F(Files, CommitInTheSameSecondReplacesTheBackup) {
  LogicsApp* app = Fresh();
  ASSERT_NE(app, nullptr);
  std::string active = ReadText(AppPath(kApp));
  uint32_t now = SystemTime();
  // Occupies the backup names of the next five seconds with ordinary files, which a rename can
  // replace, unlike the folders in the test before.
  for (uint32_t t = now; t < now + 5; ++t) WriteText(AppPath(kApp) + "." + std::to_string(t) + ".commit", "earlier");
  WriteText(AppPath(kApp) + ".save", AppDoc(kApp, "[]"));
  ASSERT_EQ(LogicsApp_Commit(app), 0);
  int replaced = 0;
  for (uint32_t t = now; t < now + 5; ++t) {
    std::string b = AppPath(kApp) + "." + std::to_string(t) + ".commit";
    if (ReadText(b) == active) ++replaced;
  }
  // Exactly one name may now hold the old document; the other four must still read "earlier".
  EXPECT_EQ(replaced, 1);
}

TEST_F(Files, DeleteMovesTheDocumentAside) {
  LogicsApp* app = Fresh();
  ASSERT_NE(app, nullptr);
  std::string active = ReadText(AppPath(kApp));
  WriteText(AppPath(kApp) + ".save", AppDoc(kApp, "[]"));
  uint32_t t0 = SystemTime();
  // A successful delete takes the application out of the engine's list, renames its document to a
  // ".delete" name and removes the staged file. The test does not use the pointer after this call.
  ASSERT_EQ(LogicsApp_Delete(app), 0);
  uint32_t t1 = SystemTime();
  EXPECT_EQ(m_Logics->m_Apps.m_Count, 0);
  EXPECT_FALSE(fs::exists(AppPath(kApp)));
  EXPECT_FALSE(fs::exists(AppPath(kApp) + ".save"));
  int found = 0;
  for (uint32_t t = t0; t <= t1; ++t)
    if (ReadText(AppPath(kApp) + "." + std::to_string(t) + ".delete") == active) ++found;
  EXPECT_EQ(found, 1);

  // A failed rename keeps the application and its staged document.
  LogicsApp* other = Fresh();
  ASSERT_NE(other, nullptr);
  WriteText(AppPath(kApp) + ".save", "staged");
  // With the active document gone there is nothing to rename, which forces the failure.
  unlink(AppPath(kApp).c_str());
  LogCapture_Start();
  EXPECT_EQ(LogicsApp_Delete(other), -1);
  EXPECT_NE(LogCapture_Stop().find("Rename failed: "), std::string::npos);
  // The count is 1 because the first application has already left the list.
  EXPECT_EQ(m_Logics->m_Apps.m_Count, 1);
  EXPECT_EQ(ReadText(AppPath(kApp) + ".save"), "staged");
}

TEST_F(Files, ActiveTemplateIsImportedUnderNewIdentifiers) {
  // The first block has an identifier that must be replaced; the second has none and must receive
  // one. The counter starts at 3 so that the save made by the import shows as 4.
  std::string doc = "{\"version\":4,\"hash\":{},\"template\":{\"active\":true,\"uuid\":\"tmpl-1\"},\"file\":{\"uuid\":\"" +
                    kApp + "\",\"version\":3,\"block\":[" + MathBlock(1, U(11), 1) + "," +
                    "{\"id\":2,\"type\":701,\"constant\":{}}]}}";
  WriteText(AppPath(kApp), doc);
  LogCapture_Start();
  int rc = 0;
  LogicsApp* app = Load(AppPath(kApp), &rc);
  std::string out = LogCapture_Stop();
  ASSERT_EQ(rc, 0);
  EXPECT_NE(out.find("Found logic template. Importing from \"tmpl-1\"..."), std::string::npos);
  EXPECT_NE(app->m_UuidText, kApp);
  // The import moves the document: the file under the old identifier disappears and m_Path points
  // to one named after the new identifier.
  EXPECT_FALSE(fs::exists(AppPath(kApp)));
  EXPECT_EQ(std::string(app->m_Path.m_Str), AppPath(app->m_UuidText));
  EXPECT_EQ(app->m_ImportTemplate, 0);
  // A block without a uuid is accepted while importing.
  EXPECT_EQ(app->m_Blocks.m_Count, 2);

  json_t* saved = LoadJson(AppPath(app->m_UuidText));
  ASSERT_NE(saved, nullptr);
  // Clearing "active" in the saved file is what keeps the next load from importing again and
  // changing the identifiers once more.
  EXPECT_TRUE(json_is_false(json_object_get(json_object_get(saved, "template"), "active")));
  json_t* file = json_object_get(saved, "file");
  EXPECT_STREQ(json_string_value(json_object_get(file, "uuid")), app->m_UuidText);
  EXPECT_EQ(json_integer_value(json_object_get(file, "version")), 4);
  size_t i;
  json_t* b;
  // The loop hands out borrowed references, so the blocks are not released one by one; releasing
  // the whole document below frees them.
  json_array_foreach(json_object_get(file, "block"), i, b) {
    const char* u = json_string_value(json_object_get(b, "uuid"));
    ASSERT_NE(u, nullptr);
    EXPECT_NE(std::string(u), U(11));
    EXPECT_NE(std::string(u), app->m_UuidText);
  }
  json_decref(saved);

  // Loading the saved file again imports nothing more.
  std::string path = app->m_Path.m_Str;
  std::string id = app->m_UuidText;
  LogicsApp* again = nullptr;
  ASSERT_EQ(LogicsApp_Initialize(m_Logics, path.c_str(), nullptr, nullptr, nullptr, nullptr, &again), 0);
  EXPECT_STREQ(again->m_UuidText, id.c_str());
  LogicsApp_Dispose(again);
}

TEST_F(Files, FileDataPrefersTheStagedDocument) {
  LogicsApp* app = Fresh();
  ASSERT_NE(app, nullptr);
  // The caller owns the returned document and releases it after each use. With no staged file, the
  // active document is returned.
  json_t* d = LogicsApp_GetFileData(app);
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(d, "file"), "name")), "App");
  json_decref(d);
  WriteText(AppPath(kApp) + ".save", "{\"version\":4,\"file\":{\"name\":\"Staged\"}}");
  d = LogicsApp_GetFileData(app);
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(d, "file"), "name")), "Staged");
  json_decref(d);
  WriteText(AppPath(kApp) + ".save", "{broken");
  // A damaged staged file gives null. There is no fallback to the active document, which is still
  // present and readable.
  EXPECT_EQ(LogicsApp_GetFileData(app), nullptr);
}

TEST_F(Files, BlockStorageFiles) {
  json_t* doc = Parse("{\"value\":3}");
  LogCapture_Start();
  EXPECT_EQ(LogicsApp_SetBlockStorage(m_Logics, U(30).c_str(), doc), 0);
  EXPECT_NE(LogCapture_Stop().find("LogicsApp_SetBlockStorage(" + StoragePath(U(30)) + ")"),
            std::string::npos);
  json_t* back = LogicsApp_GetBlockStorage(m_Logics, U(30).c_str());
  // Compares the parsed values, so formatting in the file does not matter.
  EXPECT_TRUE(json_equal(back, doc));
  json_decref(back);
  EXPECT_EQ(LogicsApp_GetBlockStorage(m_Logics, U(31).c_str()), nullptr);
  // Names that are not UUIDs never become paths.
  EXPECT_EQ(LogicsApp_SetBlockStorage(m_Logics, "../../escape", doc), -1);
  EXPECT_FALSE(fs::exists(m_Dir + "/escape.json"));
  // Without the storage folder the file cannot be created, which gives the -1 and the log line
  // checked below.
  fs::remove_all(m_Base + "/storage");
  LogCapture_Start();
  EXPECT_EQ(LogicsApp_SetBlockStorage(m_Logics, U(30).c_str(), doc), -1);
  EXPECT_NE(LogCapture_Stop().find("jansson_dump_file(" + StoragePath(U(30)) + "): "),
            std::string::npos);
  json_decref(doc);
}

// A damaged storage file is kept as .bad: the next save would otherwise replace the
// block's stored values without a trace.
TEST_F(Files, DamagedBlockStorageIsSetAside) {
  // Cut off in the middle of a key, like a write that was interrupted.
  const std::string damaged = "{\"hours\": 1234.5, \"sta";
  WriteText(StoragePath(U(30)), damaged);
  EXPECT_EQ(LogicsApp_GetBlockStorage(m_Logics, U(30).c_str()), nullptr);
  // The damaged file is moved, not copied, so its normal name is free for the next save.
  EXPECT_FALSE(fs::exists(StoragePath(U(30))));
  EXPECT_EQ(ReadText(StoragePath(U(30)) + ".bad"), damaged);

  json_t* doc = Parse("{\"hours\":0}");
  EXPECT_EQ(LogicsApp_SetBlockStorage(m_Logics, U(30).c_str(), doc), 0);
  json_decref(doc);
  // Saving new values must leave the set-aside file as it was, so the old hours of 1234.5 can
  // still be read from it.
  EXPECT_EQ(ReadText(StoragePath(U(30)) + ".bad"), damaged);
  // A missing file is simply missing: nothing is set aside.
  EXPECT_EQ(LogicsApp_GetBlockStorage(m_Logics, U(31).c_str()), nullptr);
  EXPECT_FALSE(fs::exists(StoragePath(U(31)) + ".bad"));
  // Valid JSON that is not an object is no storage either.
  WriteText(StoragePath(U(32)), "[1,2]");
  EXPECT_EQ(LogicsApp_GetBlockStorage(m_Logics, U(32).c_str()), nullptr);
  EXPECT_EQ(ReadText(StoragePath(U(32)) + ".bad"), "[1,2]");
}

}  // namespace
