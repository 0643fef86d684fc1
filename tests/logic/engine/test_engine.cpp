// Blocks: the factory, building, constants, connections, execution order, pulses,
// storage saves and the display page.

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>

#include "engine_fixture.hpp"
#include "foundation/log_quiet.hpp"
#include "logic/engine/binding.hpp"
#include "logic/engine/docio.hpp"
#include "logic/engine/factory.hpp"
#include "tests/support/log_capture.hpp"

using namespace logictest;

namespace {

// Loads small JSON applications into the logic engine and checks return codes, printed messages,
// block outputs and files. Fixture tests go through FromText, then call LogicsApp_Step with
// hand-picked times in milliseconds, so nothing waits on a real clock. Results are read with
// DecOut, or recorded by Probe records appended to the application's block list. This one uuid
// names both the application file and the display page. The display tests also share static tables
// and the global g_LogicsBinding, which their teardown clears.
const std::string kApp = U(1);

class Engine : public LogicsFolder {
 protected:
  // Overwrites the file of kApp, loads it and leaves the application in the service's list. The
  // log is captured around the load and handed back through printed when given. A nonzero code
  // fails the test without stopping it, so callers still assert the pointer before using it.
  LogicsApp* FromText(const std::string& doc, std::string* printed = nullptr) {
    WriteText(AppPath(kApp), doc);
    LogCapture_Start();
    int rc = 0;
    LogicsApp* app = Load(AppPath(kApp), &rc);
    std::string out = LogCapture_Stop();
    if (printed) *printed = out;
    EXPECT_EQ(rc, 0) << out;
    return app;
  }
};

// ---- factory and building ------------------------------------------------------------

TEST(Factory, KnowsEveryTypeNumberAndTheOrdinaryBlocks) {
  // A plain TEST has no LogicsFolder set-up to register the blocks, so it is done here.
  LogicsBlocks_Register();
  uint32_t n = 0;
  const LogicsFactoryEntry* t = LogicsFactory_Table(&n);
  ASSERT_EQ(n, 83u);
  // The strict comparison also rules out a type number entered twice.
  for (uint32_t i = 1; i < n; ++i) EXPECT_LT(t[i - 1].m_Type, t[i].m_Type) << "sorted for the look-up";
  struct Case {
    uint32_t type;
    const char* name;
    bool available;
  };
  // A null name stands for a number that is not in the table.
  const Case cases[] = {
      {201, "AND", true},      {204, "NOT", true},       {309, "16Bitstate", true}, {506, "StringConcat", true},
      {701, "Math", true},     {708, "Constant", true},  {711, "Average", true},    {1, nullptr, false},
      {605, nullptr, false},   {99999, nullptr, false},  {106, "InternalDigtalOutput", false /* not in this build yet */},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    if (c.name) {
      EXPECT_STREQ(LogicsFactory_Name(c.type), c.name);
    } else {
      EXPECT_EQ(LogicsFactory_Name(c.type), nullptr);
    }
    // A row with a name but available false, such as type 106, skips this check, so the test holds
    // whether or not that type can be found. A number without a name must find nothing.
    if (c.available || !c.name) {
      EXPECT_EQ(LogicsFactory_Find(c.type) != nullptr, c.available);
    }
  }
}

TEST_F(Engine, BlockObjectsThatAreRefusedOrAccepted) {
  LogicsApp* app = FromText(AppDoc(kApp, "[]"));
  ASSERT_NE(app, nullptr);
  struct Case {
    const char* name;
    std::string block;
    int rc;
    uint32_t id;
    // Null means the text of U(3) is expected.
    const char* uuid;  // expected text when accepted
  };
  // Numeric fields are lenient where missing or wrongly typed ones are not: id 7.9 becomes 7 and
  // type 701.2 becomes 701, but type "701" is refused. Likewise a uuid that is text but does not
  // parse still gives a block, with the nil uuid, while an absent or numeric uuid refuses it.
  const Case cases[] = {
      {"valid", "{\"id\":3,\"type\":701,\"uuid\":\"" + U(3) + "\"}", 0, 3, nullptr},
      {"real id and type truncated", "{\"id\":7.9,\"type\":701.2,\"uuid\":\"" + U(3) + "\"}", 0, 7, nullptr},
      {"upper-case uuid read", "{\"id\":3,\"type\":701,\"uuid\":\"ABCDEF00-0000-4000-8000-000000000003\"}", 0, 3,
       "abcdef00-0000-4000-8000-000000000003"},
      {"unparsable uuid gives nil", "{\"id\":3,\"type\":701,\"uuid\":\"x\"}", 0, 3,
       "00000000-0000-0000-0000-000000000000"},
      {"type as text", "{\"id\":3,\"type\":\"701\",\"uuid\":\"" + U(3) + "\"}", -2, 0, nullptr},
      {"no id", "{\"type\":701,\"uuid\":\"" + U(3) + "\"}", -2, 0, nullptr},
      {"no uuid", "{\"id\":3,\"type\":701}", -2, 0, nullptr},
      {"uuid not text", "{\"id\":3,\"type\":701,\"uuid\":5}", -2, 0, nullptr},
      {"type 605", "{\"id\":3,\"type\":605,\"uuid\":\"" + U(3) + "\"}", -2, 0, nullptr},
      {"type 1", "{\"id\":3,\"type\":1,\"uuid\":\"" + U(3) + "\"}", -2, 0, nullptr},
      {"not an object", "17", -2, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json_t* j = Parse(c.block);
    LogicsBlock* b = nullptr;
    LogCapture_Start();
    int rc = LogicsBlock_Initialize(app, j, &b);
    std::string out = LogCapture_Stop();
    EXPECT_EQ(rc, c.rc);
    // Searching backwards from position 0 can match only at the very start, so the prefix has to
    // be the first thing printed.
    EXPECT_EQ(out.rfind(c.rc == 0 ? "Loaded block type #" : "Failed to load block type #", 0), 0u) << out;
    if (rc == 0) {
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->m_BlockId, c.id);
      EXPECT_EQ(b->m_Type, 701u);
      EXPECT_STREQ(b->m_UuidText, c.uuid ? c.uuid : U(3).c_str());
      EXPECT_NE(b->m_Instance, nullptr);
      EXPECT_EQ(LogicsBlock_FromInstance(b->m_Instance), b) << "the instance points back";
      LogicsBlock_Dispose(b);
    } else {
      EXPECT_EQ(b, nullptr);
    }
    json_decref(j);
  }
}

// Four entries go in and two blocks come out. The load itself still returns 0, which FromText
// checks, so one bad entry does not cost the user the other blocks.
TEST_F(Engine, RefusedBlocksAreSkippedAndTheRestLoads) {
  std::string out;
  LogicsApp* app = FromText(
      AppDoc(kApp, "[" + MathBlock(1, U(11), 1) + ",{\"id\":2,\"type\":605,\"uuid\":\"" + U(12) + "\"}," +
                       "{\"id\":3,\"type\":701}," + MathBlock(4, U(14), 2) + "]"),
      &out);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->m_Blocks.m_Count, 2);
  EXPECT_NE(LogicsApp_FindBlock(app, 1), nullptr);
  EXPECT_NE(LogicsApp_FindBlock(app, 4), nullptr);
  EXPECT_NE(out.find("Failed to load block type #605 as blockID #2 into 0x"), std::string::npos) << out;
  EXPECT_NE(out.find("Failed to load block type #701 as blockID #3 into 0x"), std::string::npos) << out;

  // A disabled application without blocks says so and runs nothing.
  LogicsApp* off = nullptr;
  json_t* doc = Parse("{\"version\":4,\"file\":{\"enabled\":false}}");
  LogCapture_Start();
  // Called directly with a parsed document and no path. Unlike Load, this does not put the
  // application into m_Apps, so the test disposes of it itself.
  ASSERT_EQ(LogicsApp_Initialize(m_Logics, nullptr, doc, nullptr, nullptr, nullptr, &off), 0);
  EXPECT_NE(LogCapture_Stop().find("LogicsApp_ReadBlocks() no blocks"), std::string::npos);
  EXPECT_EQ(off->m_Blocks.m_Count, 0);
  LogicsApp_Dispose(off);
  json_decref(doc);
}

// ---- constants and storage -------------------------------------------------------------

TEST_F(Engine, ConstantLookupAndTypedConversions) {
  // The single settings entry carries U(20), so it belongs to block a. Block b has the same
  // constants but uuid U(21) and finds no entry.
  json_t* settings = Parse("{\"block\":[{\"uuid\":\"" + U(20) + "\",\"data\":{\"p\":9}}]}");
  LogicsApp* app = nullptr;
  json_t* doc = Parse(AppDoc(kApp, "[]"));
  ASSERT_EQ(LogicsApp_Initialize(m_Logics, nullptr, doc, settings, nullptr, nullptr, &app), 0);
  const std::string consts =
      "\"constant\":{\"a\":true,\"f\":false,\"n\":3.7,\"s\":\"12.5\",\"bad\":\"12s\",\"i\":2,\"neg\":-1,"
      "\"str\":\"x\",\"zero\":0,\"big\":1e20,\"hex\":\"0x10\",\"nan\":\"nan\",\"p\":1},"
      "\"persistent\":{\"p\":5,\"q\":\"d\"}";
  json_t* withEntry = Parse("{\"id\":1,\"type\":701,\"uuid\":\"" + U(20) + "\"," + consts + "}");
  json_t* noEntry = Parse("{\"id\":2,\"type\":701,\"uuid\":\"" + U(21) + "\"," + consts + "}");
  LogicsBlock* a = nullptr;
  LogicsBlock* b = nullptr;
  ASSERT_EQ(LogicsBlock_Initialize(app, withEntry, &a), 0);
  ASSERT_EQ(LogicsBlock_Initialize(app, noEntry, &b), 0);
  EXPECT_NE(a->m_SettingsEntry, nullptr);
  EXPECT_EQ(b->m_SettingsEntry, nullptr);

  struct Raw {
    LogicsBlock* block;
    const char* name;
    int code;
    const char* json;  // compact text of the value found
  };
  // The code names the source: 1 constant, 2 persistent, 3 settings entry, 0 not found. The name p
  // exists in all three with values 1, 5 and 9: block a gets 9 and block b gets 5, so the constant
  // is the last resort. For block a, q gives 0 although persistent holds it, because a block with
  // a settings entry does not fall back to its persistent defaults.
  const Raw raws[] = {
      {a, "a", 1, "true"}, {a, "p", 3, "9"},  {a, "q", 0, nullptr}, {a, "none", 0, nullptr},
      {b, "p", 2, "5"},    {b, "q", 2, "\"d\""},
  };
  for (const Raw& r : raws) {
    SCOPED_TRACE(r.name);
    json_t* v = nullptr;
    EXPECT_EQ(LogicsBlock_GetConstant(r.block, r.name, &v), r.code);
    if (r.json) {
      // JSON_ENCODE_ANY is needed because the values are bare scalars, which json_dumps otherwise
      // refuses. The returned text belongs to the caller.
      char* text = json_dumps(v, JSON_ENCODE_ANY);
      EXPECT_STREQ(text, r.json);
      free(text);
    } else {
      EXPECT_EQ(v, nullptr);
    }
  }

  // One constant read as three kinds. For n = 3.7 the results are true, 3 by truncation, and 3.7.
  // The number -1 reads as false, and 1e20 is clamped to INT32_MAX as an enum. Text converts only
  // to a decimal, and only when all of it is a plain number: "12.5" passes, "12s", "0x10" and
  // "nan" do not.
  struct Typed {
    const char* name;
    int boolCode;
    uint8_t boolValue;
    int enumCode;
    int32_t enumValue;
    int decCode;
    double decValue;
  };
  // Defaults the calls start from: bool 7, enum -99, dec -1 (kept when not found).
  const Typed typed[] = {
      {"a", 1, 1, 0, -99, 0, -1},     {"f", 1, 0, 0, -99, 0, -1},          {"n", 1, 1, 1, 3, 1, 3.7},
      {"i", 1, 1, 1, 2, 1, 2},        {"neg", 1, 0, 1, -1, 1, -1},         {"zero", 1, 0, 1, 0, 1, 0},
      {"s", 0, 7, 0, -99, 1, 12.5},   {"bad", 0, 7, 0, -99, 0, -1},        {"hex", 0, 7, 0, -99, 0, -1},
      {"nan", 0, 7, 0, -99, 0, -1},   {"big", 1, 1, 1, INT32_MAX, 1, 1e20}, {"missing", 0, 7, 0, -99, 0, -1},
  };
  for (const Typed& t : typed) {
    SCOPED_TRACE(t.name);
    // Set anew for each row, so a failed look-up that wrote to its target would show. For neg the
    // decimal found equals the default -1, and only the code tells them apart.
    uint8_t bv = 7;
    int32_t ev = -99;
    double dv = -1;
    EXPECT_EQ(LogicsBlock_GetConstant_BOOL(a, t.name, &bv), t.boolCode);
    EXPECT_EQ(bv, t.boolValue);
    EXPECT_EQ(LogicsBlock_GetConstant_ENUM(a, t.name, &ev), t.enumCode);
    EXPECT_EQ(ev, t.enumValue);
    EXPECT_EQ(LogicsBlock_GetConstant_WLDEC(a, t.name, &dv), t.decCode);
    EXPECT_DOUBLE_EQ(dv, t.decValue);
  }
  const char* sv = "default";
  EXPECT_EQ(LogicsBlock_GetConstant_STRING(a, "str", &sv), 1);
  EXPECT_STREQ(sv, "x");
  // Put back because the call above replaced it; otherwise the old "x" could not be told from an
  // untouched default.
  sv = "default";
  EXPECT_EQ(LogicsBlock_GetConstant_STRING(a, "n", &sv), 0);
  EXPECT_STREQ(sv, "default");
  EXPECT_EQ(LogicsBlock_GetConstant_STRING(b, "q", &sv), 2);
  EXPECT_STREQ(sv, "d");

  LogicsBlock_Dispose(a);
  LogicsBlock_Dispose(b);
  json_decref(withEntry);
  json_decref(noEntry);
  LogicsApp_Dispose(app);
  json_decref(doc);
  json_decref(settings);
}

// Separates the ways a stored value can be unavailable: -1 without a file, -2 when the file lacks
// the name, -3 when the value is no number. The target keeps its -1 through all three. Text such
// as "4.25" is converted.
TEST_F(Engine, StorageValuesAreReadAndRefused) {
  LogicsApp* app = FromText(AppDoc(kApp, "[" + MathBlock(1, U(11), 0) + "," + MathBlock(2, U(12), 0) + "]"));
  ASSERT_NE(app, nullptr);
  LogicsBlock* b1 = LogicsApp_FindBlock(app, 1);
  LogicsBlock* b2 = LogicsApp_FindBlock(app, 2);
  // Written after the application was loaded, so storage has to be read when a value is asked for,
  // not while loading.
  WriteText(StoragePath(U(12)), "{\"value\":\"4.25\",\"word\":\"x\"}");

  double v = -1;
  LogCapture_Start();
  EXPECT_EQ(LogicsBlock_GetStorage_WLDEC(b1, "value", &v), -1);  // no file
  EXPECT_EQ(LogicsBlock_GetStorage_WLDEC(b2, "other", &v), -2);
  std::string out = LogCapture_Stop();
  EXPECT_NE(out.find("LogicsBlock_GetStorageValue: -1"), std::string::npos);
  EXPECT_NE(out.find("LogicsBlock_GetStorageValue: -2"), std::string::npos);
  EXPECT_EQ(LogicsBlock_GetStorage_WLDEC(b2, "word", &v), -3);
  EXPECT_DOUBLE_EQ(v, -1);
  EXPECT_EQ(LogicsBlock_GetStorage_WLDEC(b2, "value", &v), 0);
  EXPECT_DOUBLE_EQ(v, 4.25);

  // A name that is not UTF-8 is refused and marks nothing.
  EXPECT_EQ(LogicsBlock_SetStorageValue(b1, "bad\xff", json_integer(1), 0), -1);
  EXPECT_EQ(b1->m_StorageDirty, 0);
  // The last argument asks for a save at the next chance instead of at the interval, and shows up
  // as m_StorageSaveNow.
  EXPECT_EQ(LogicsBlock_SetStorageValue(b1, "value", json_real(2.5), 1), 0);
  EXPECT_EQ(b1->m_StorageDirty, 1);
  EXPECT_EQ(b1->m_StorageSaveNow, 1);
  // No pass has run and the block is still dirty, so this reads the pending value from memory.
  EXPECT_EQ(LogicsBlock_GetStorage_WLDEC(b1, "value", &v), 0);
  EXPECT_DOUBLE_EQ(v, 2.5);
}

TEST_F(Engine, BlockByTypeAndName) {
  // The name goes in as raw JSON, so the caller supplies the quotes. That lets block 1 have the
  // number 5 as its Name.
  auto named = [](int id, const std::string& uuid, const std::string& name) {
    return "{\"id\":" + std::to_string(id) + ",\"type\":701,\"uuid\":\"" + uuid + "\",\"constant\":{\"Name\":" + name +
           "}}";
  };
  LogicsApp* app = FromText(
      AppDoc(kApp, "[" + named(1, U(11), "5") + "," + named(2, U(12), "\"b\"") + "," + named(3, U(13), "\"b\"") + "]"));
  ASSERT_NE(app, nullptr);
  // Blocks 2 and 3 are both called "b"; the first in document order is returned, as its instance
  // and not its block record.
  EXPECT_EQ(LogicsApp_GetBlockByTypeAndName(&app->m_Blocks, 701, "b"), LogicsApp_FindBlock(app, 2)->m_Instance);
  EXPECT_EQ(LogicsApp_GetBlockByTypeAndName(&app->m_Blocks, 702, "b"), nullptr);
  EXPECT_EQ(LogicsApp_GetBlockByTypeAndName(&app->m_Blocks, 701, "5"), nullptr) << "a number is not a name";
}

// ---- connections and order ---------------------------------------------------------------

TEST_F(Engine, ConnectionOutcomes) {
  // Block 1 counts (its Input1 reads its own output, Input2 is 1); the others read block 1.
  const std::string inputs = "[" + Input("DEC", "Input1", 1, "Output") + "," +   // connected
                             Input("DEC", "Input2", 42, "Output") + "," +        // no block 42: silent
                             "{\"type\":\"DEC\",\"name\":\"Input2\",\"block\":\"1\",\"output\":\"Output\"}," +
                             "7]";
  // Two refusals from different sides: here the source exists but Input1 does not take a BOOL,
  // while badOutput names an output the source does not have. The messages tell them apart as
  // GetInput and GetOutput.
  const std::string badKind = "[" + Input("BOOL", "Input1", 1, "Output") + "]";
  const std::string badOutput = "[" + Input("DEC", "Input1", 1, "Nothing") + "]";
  std::string out;
  LogicsApp* app = FromText(AppDoc(kApp, "[" + MathBlock(1, U(11), 1, "[" + Input("DEC", "Input1", 1, "Output") + "]") +
                                             "," + MathBlock(2, U(12), 100, inputs) + "," +
                                             MathBlock(3, U(13), 100, badKind) + "," +
                                             MathBlock(4, U(14), 100, badOutput) + "]"),
                            &out);
  ASSERT_NE(app, nullptr);
  EXPECT_NE(out.find("Failed to connect output \"Output\" from block #1 to input \"Input1\" of block #3 (GetInput "
                     "returned False)\r\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Failed to connect output \"Nothing\" from block #1 to input \"Input1\" of block #4 (GetOutput "
                     "returned False)\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("block #42"), std::string::npos);
  // Block 2 has three entries that do not connect, yet none is reported. A missing source and
  // malformed entries are counted only.
  EXPECT_EQ(out.find("of block #2"), std::string::npos);
  // Connecting again counts what stayed unconnected: block 2's missing source, its two
  // malformed entries, and the refused input of blocks 3 and 4.
  {
    // The load already printed these refusals; connecting again would repeat them in the test
    // output.
    LogQuiet q;
    EXPECT_EQ(LogicsApp_ConnectBlocks(app), 5);
    const int perBlock[] = {0, 3, 1, 1};
    for (uint32_t id = 1; id <= 4; ++id)
      EXPECT_EQ(LogicsApp_ConnectBlock(app, LogicsApp_FindBlock(app, id)), perBlock[id - 1]) << "block " << id;
  }

  // Block 1 adds 1 to its own output in each pass and so reaches 3. Block 2 runs after it and sees
  // that 3 in the same pass, which gives 3 + 100.
  for (int pass = 0; pass < 3; ++pass) LogicsApp_Step(app, static_cast<uint64_t>(pass) * 10);
  EXPECT_DOUBLE_EQ(DecOut(app, 1), 3.0);
  EXPECT_DOUBLE_EQ(DecOut(app, 2), 103.0) << "connected Input1 plus constant Input2";
  EXPECT_DOUBLE_EQ(DecOut(app, 3), 100.0) << "refused input keeps the constant";
  EXPECT_DOUBLE_EQ(DecOut(app, 4), 100.0) << "unknown output leaves the input unconnected";
}

// Connecting the whole application uses the entries read once from the document; connecting
// one block reads its entries afresh. Both must reach the same sources (the first block of
// an id, whatever the uuids), print the same messages in the same order and count the same.
TEST_F(Engine, ConnectingFromTheIndexMatchesTheDocument) {
  const std::string source10 = MathBlock(1, U(11), 10);
  const std::string readsBlock1 = "[" + Input("DEC", "Input1", 1, "Output") + "]";
  // Three entries that all fail, of which only the last prints a message: no block 9, an entry
  // that is not an object, and a kind the input does not take.
  const std::string refusals = "[" + Input("DEC", "Input1", 9, "Output") + ",7," + Input("BOOL", "Input1", 1, "Output") +
                               "]";
  struct Case {
    const char* name;
    std::string blocks;
    uint32_t reader;
    double readerValue;  // after two passes (every source is steady after one)
    int unconnected;
    std::string messages;
  };
  // The self-reading block adds 1 per pass and holds 2 after two. With the source placed after its
  // reader, the first pass still reads the old output, so the second pass is needed to see 10. In
  // the last row block 5 fails three times and block 6 once, making 4, but only two of those
  // print.
  const Case cases[] = {
      {"an id used twice reaches its first block",
       "[" + source10 + "," + MathBlock(1, U(12), 20) + "," + MathBlock(3, U(13), 0, readsBlock1) + "]", 3, 10, 0, ""},
      {"a shared uuid: the id decides",
       "[" + source10 + "," + MathBlock(2, U(11), 20) + "," +
           MathBlock(3, U(13), 0, "[" + Input("DEC", "Input1", 2, "Output") + "]") + "]",
       3, 20, 0, ""},
      {"a later block", "[" + MathBlock(3, U(13), 0, readsBlock1) + "," + source10 + "]", 3, 10, 0, ""},
      {"the block itself", "[" + MathBlock(4, U(14), 1, "[" + Input("DEC", "Input1", 4, "Output") + "]") + "]", 4, 2, 0,
       ""},
      {"missing block, malformed entry, wrong kind and unknown port, in order",
       "[" + source10 + "," + MathBlock(5, U(15), 7, refusals) + "," +
           MathBlock(6, U(16), 8, "[" + Input("DEC", "Input1", 1, "Nothing") + "]") + "]",
       5, 7, 4,
       "Failed to connect output \"Output\" from block #1 to input \"Input1\" of block #5 (GetInput returned False)\r\n"
       "Failed to connect output \"Nothing\" from block #1 to input \"Input1\" of block #6 (GetOutput returned False)\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogicsApp* app = FromText(AppDoc(kApp, c.blocks));
    ASSERT_NE(app, nullptr);
    LogCapture_Start();
    int oneByOne = 0;
    // Walks the blocks in list order, since the message order is compared as well.
    for (LinkedList_Node* n = app->m_Blocks.m_First; n; n = n->m_Next)
      oneByOne += LogicsApp_ConnectBlock(app, static_cast<LogicsBlock*>(n->m_Value));
    std::string fromDocument = LogCapture_Stop();
    LogCapture_Start();
    int whole = LogicsApp_ConnectBlocks(app);
    std::string fromIndex = LogCapture_Stop();
    EXPECT_EQ(whole, c.unconnected);
    EXPECT_EQ(oneByOne, c.unconnected);
    // Both captures are held against the same expected text, which also proves them equal to each
    // other.
    EXPECT_EQ(fromIndex, c.messages);
    EXPECT_EQ(fromDocument, c.messages);
    for (int pass = 0; pass < 2; ++pass) LogicsApp_Step(app, static_cast<uint64_t>(pass));
    EXPECT_DOUBLE_EQ(DecOut(app, c.reader), c.readerValue);
    // Taken off the service's list before disposal, so the list never points to a freed
    // application. The next row loads under the same uuid and file.
    LinkedList_Remove(&m_Logics->m_Apps, app);
    LogicsApp_Dispose(app);
  }
}

// A reload reads the index again even when the new document has as many blocks: the reader
// follows the block that now has the id.
TEST_F(Engine, ReloadReadsTheConnectionsAgain) {
  // The reader asks for id 1 in both documents. The source with uuid U(11) and value 10 has id 1
  // at first and id 2 after the reload, so a connection kept by uuid or by position would still
  // give 10.
  const std::string reader = MathBlock(3, U(13), 0, "[" + Input("DEC", "Input1", 1, "Output") + "]");
  LogicsApp* app = FromText(AppDoc(kApp, "[" + MathBlock(1, U(11), 10) + "," + MathBlock(2, U(12), 20) + "," + reader + "]"));
  ASSERT_NE(app, nullptr);
  for (int pass = 0; pass < 2; ++pass) LogicsApp_Step(app, static_cast<uint64_t>(pass));
  EXPECT_DOUBLE_EQ(DecOut(app, 3), 10);
  WriteText(AppPath(kApp), AppDoc(kApp, "[" + MathBlock(2, U(11), 10) + "," + MathBlock(1, U(12), 20) + "," + reader + "]"));
  {
    LogQuiet q;
    ASSERT_EQ(LogicsApp_Reload(app), 0);
    EXPECT_EQ(LogicsApp_ConnectBlocks(app), 0);
  }
  // Time runs on from the passes before the reload instead of starting over.
  for (int pass = 2; pass < 4; ++pass) LogicsApp_Step(app, static_cast<uint64_t>(pass) * 1000);
  EXPECT_DOUBLE_EQ(DecOut(app, 3), 20);
}

TEST_F(Engine, BlocksRunInDocumentOrderWithOnePassLag) {
  const std::string counter = MathBlock(1, U(11), 1, "[" + Input("DEC", "Input1", 1, "Output") + "]");
  const std::string reader = MathBlock(2, U(12), 0, "[" + Input("DEC", "Input1", 1, "Output") + "]");
  struct Case {
    const char* name;
    std::string blocks;
    double readerAfter5;
  };
  // The counter stands at 5 after five passes. A reader placed ahead of it runs first in the fifth
  // pass and finds the 4 left by the fourth.
  const Case cases[] = {
      {"reader after its source", "[" + counter + "," + reader + "]", 5.0},
      {"reader before its source sees the previous pass", "[" + reader + "," + counter + "]", 4.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogicsApp* app = FromText(AppDoc(kApp, c.blocks));
    ASSERT_NE(app, nullptr);
    for (int pass = 0; pass < 5; ++pass) LogicsApp_Step(app, static_cast<uint64_t>(pass));
    EXPECT_DOUBLE_EQ(DecOut(app, 1), 5.0);
    EXPECT_DOUBLE_EQ(DecOut(app, 2), c.readerAfter5);
    LinkedList_Remove(&m_Logics->m_Apps, app);
    LogicsApp_Dispose(app);
  }
}

// ---- pulses ------------------------------------------------------------------------------

struct Probe {
  // Filled in by AddProbe, so that a hook can reach the block it runs for.
  LogicsBlock* m_Block;
  // One entry per call: the pulse number, or -1 when the pass is no pulse for it, and the time in
  // seconds.
  std::vector<std::pair<int32_t, double>> m_Calls;
  // Optional; runs after the call has been recorded.
  std::function<void(Probe*, int32_t, double)> m_Hook;
};

// Work function with the signature the engine calls; the instance pointer is the Probe set in
// AddProbe.
void ProbeWork(void* instance, int32_t pulse, double now) {
  Probe* p = static_cast<Probe*>(instance);
  p->m_Calls.push_back({pulse, now});
  if (p->m_Hook) p->m_Hook(p, pulse, now);
}

// A block record driven by the test: it shows what the engine calls and when.
LogicsBlock* AddProbe(LogicsApp* app, Probe* probe, int32_t divisor, uint32_t id, const std::string& uuid) {
  // Zeroed memory means clean storage, no settings entry and no handler except the work function
  // set below. The probe is only pointed to, so it must outlive the last pass.
  LogicsBlock* b = static_cast<LogicsBlock*>(calloc(1, sizeof(LogicsBlock)));
  b->m_App = app;
  b->m_BlockId = id;
  b->m_PulseDivisor = divisor;
  b->m_Instance = probe;
  b->m_WorkFn = ProbeWork;
  // Both forms of the uuid are filled in; storage tests look for the block's file under this uuid.
  LogicsUuid_Parse(uuid.c_str(), b->m_Uuid);
  LogicsUuid_Text(b->m_Uuid, b->m_UuidText);
  probe->m_Block = b;
  LinkedList_AddLast(&app->m_Blocks, b);
  return b;
}

// Passes come every 10 ms with a pulse every 2 s. Divisor 0 is called on every pass, divisor 1 on
// every pulse and divisor 3 on every third pulse.
TEST_F(Engine, PulseDivisorsOnASimulatedClock) {
  LogicsApp* app = FromText(AppDoc(kApp, "[]", "\"pulseInterval\":2,"));
  ASSERT_NE(app, nullptr);
  Probe every, pulses, third;
  AddProbe(app, &every, 0, 1, U(11));
  AddProbe(app, &pulses, 1, 2, U(12));
  AddProbe(app, &third, 3, 3, U(13));
  for (uint64_t t = 0; t <= 12000; t += 10) LogicsApp_Step(app, t);

  // From 0 to 12000 in steps of 10, both ends included, makes 1201 passes.
  EXPECT_EQ(every.m_Calls.size(), 1201u);
  std::vector<double> pulseTimes;
  for (auto& [pulse, now] : pulses.m_Calls) pulseTimes.push_back(now);
  EXPECT_EQ(pulseTimes, (std::vector<double>{0, 2, 4, 6, 8, 10, 12}));
  for (size_t i = 0; i < pulses.m_Calls.size(); ++i) EXPECT_EQ(pulses.m_Calls[i].first, static_cast<int32_t>(i + 1));
  ASSERT_EQ(third.m_Calls.size(), 2u);
  // Pulses are numbered from 1 and the first falls at time 0, so pulse 3 comes at 4 s and pulse 6
  // at 10 s. The number passed on is the pulse count, not the count of calls to this block.
  EXPECT_EQ(third.m_Calls[0], (std::pair<int32_t, double>{3, 4.0}));
  EXPECT_EQ(third.m_Calls[1], (std::pair<int32_t, double>{6, 10.0}));
  int nonPulse = 0;
  for (auto& c : every.m_Calls) nonPulse += c.first == -1;
  // Seven of the passes are pulses, at 0, 2 and so on up to 12 s; the others pass -1.
  EXPECT_EQ(nonPulse, 1201 - 7);

  // A late pass gives one pulse, not the missed ones.
  pulses.m_Calls.clear();
  // The last pulse was at 12 s, so 24 more would have come due by 60 s. One call arrives, numbered
  // 8, and the pass 10 ms later brings no catch-up pulse.
  LogicsApp_Step(app, 60000);
  LogicsApp_Step(app, 60010);
  ASSERT_EQ(pulses.m_Calls.size(), 1u);
  EXPECT_EQ(pulses.m_Calls[0].first, 8);
}

// ---- storage saves -------------------------------------------------------------------------

TEST_F(Engine, ChangedStorageWaitsForTheInterval) {
  LogicsApp* app = FromText(AppDoc(kApp, "[]"));
  ASSERT_NE(app, nullptr);
  Probe p;
  // Changes the value from inside a pass, without asking for an immediate save. Comparing with
  // 10.0 is exact because a pass runs at precisely 10000 ms.
  p.m_Hook = [](Probe* self, int32_t, double now) {
    if (now == 10.0) LogicsBlock_SetStorageValue(self->m_Block, "v", json_real(2.0), 0);
  };
  AddProbe(app, &p, 0, 1, U(11));
  // Reads the file afresh each time, so it shows what has been written and not what the block
  // holds in memory. It gives -1 when there is no file; json_decref accepts null.
  auto stored = [&]() {
    json_t* d = LoadJson(StoragePath(U(11)));
    double v = d ? json_number_value(json_object_get(d, "v")) : -1;
    json_decref(d);
    return v;
  };
  // A change made before the first pass is saved by it: the first save is due at once.
  ASSERT_EQ(LogicsBlock_SetStorageValue(p.m_Block, "v", json_real(1.0), 0), 0);
  EXPECT_EQ(stored(), -1);
  LogicsApp_Step(app, 0);
  EXPECT_EQ(stored(), 1.0);
  for (uint64_t t = 10; t < 60000; t += 10) {
    LogicsApp_Step(app, t);
    ASSERT_EQ(stored(), 1.0) << "t=" << t;
  }
  // Still marked since the change at 10 s; the mark goes only once the save has been made.
  EXPECT_EQ(p.m_Block->m_StorageDirty, 1);
  LogicsApp_Step(app, 60000);
  EXPECT_EQ(stored(), 2.0);
  EXPECT_EQ(p.m_Block->m_StorageDirty, 0);
}

TEST_F(Engine, FailedSaveNowRetriesAtTheIntervalAndUnloadFlushes) {
  LogicsApp* app = FromText(AppDoc(kApp, "[]", "\"storageInterval\":5,"));
  ASSERT_NE(app, nullptr);
  Probe p;
  AddProbe(app, &p, 0, 1, U(11));
  ASSERT_EQ(LogicsBlock_SetStorageValue(p.m_Block, "v", json_integer(1), 1), 0);
  // Without the folder the file cannot be written, so the save asked for above fails.
  fs::remove_all(m_Base + "/storage");

  LogCapture_Start();
  // The attempt in the first pass fails. Although the save was asked for at once, the next try
  // waits for the 5 s interval, so a broken folder does not cause a write and a message every 10
  // ms.
  for (uint64_t t = 0; t < 5000; t += 10) LogicsApp_Step(app, t);
  std::string out = LogCapture_Stop();
  size_t attempts = 0;
  for (size_t pos = 0; (pos = out.find("LogicsApp_SetBlockStorage(", pos)) != std::string::npos; ++pos) ++attempts;
  EXPECT_EQ(attempts, 1u) << "one attempt per interval, not per pass";
  EXPECT_EQ(p.m_Block->m_StorageDirty, 1);

  fs::create_directories(m_Base + "/storage");
  // The interval is over and the folder is back; the value kept in memory is written without being
  // set again.
  LogicsApp_Step(app, 5000);
  EXPECT_TRUE(fs::exists(StoragePath(U(11))));
  EXPECT_EQ(p.m_Block->m_StorageDirty, 0);

  // A change that has not reached its save time yet is written by the unload.
  ASSERT_EQ(LogicsBlock_SetStorageValue(p.m_Block, "v", json_integer(2), 0), 0);
  // The save at 5000 moved the next one to 10000, so this pass leaves the new value unwritten and
  // the 2 found below must come from the unload.
  LogicsApp_Step(app, 5010);
  LogicsApp_Unload(app);
  json_t* d = LoadJson(StoragePath(U(11)));
  EXPECT_EQ(json_integer_value(json_object_get(d, "v")), 2);
  json_decref(d);
}

// ---- display page --------------------------------------------------------------------------

struct FakeDisplays {
  // Each entry owns one reference to its page, given up in Remove or in the fixture's teardown.
  // The table is static because the binding takes plain functions, which have no object to keep
  // state in.
  static inline std::map<std::string, json_t*> pages;
  static inline std::vector<std::string> removed;
  static int Exists(const char* uuid) { return pages.count(uuid) ? 1 : 0; }
  static int Add(json_t* page) {
    // Takes a reference of its own, so the page stays readable for the test whatever the caller
    // does with its reference.
    pages[json_string_value(json_object_get(page, "uuid"))] = json_incref(page);
    return 0;
  }
  static void Remove(const char* uuid) {
    // Noted even when no such page exists, so a test can also prove that no removal was asked for.
    removed.push_back(uuid);
    auto it = pages.find(uuid);
    if (it != pages.end()) {
      json_decref(it->second);
      pages.erase(it);
    }
  }
  static const char* Config(const char* key) { return std::strcmp(key, "name") == 0 ? "Boiler room" : nullptr; }
  static const char* Network() { return "UI32(77)"; }
};

class Display : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    g_LogicsBinding.m_DisplayExists = FakeDisplays::Exists;
    g_LogicsBinding.m_DisplayAdd = FakeDisplays::Add;
    g_LogicsBinding.m_DisplayRemove = FakeDisplays::Remove;
    g_LogicsBinding.m_ConfigString = FakeDisplays::Config;
    g_LogicsBinding.m_CloudNetworkText = FakeDisplays::Network;
  }
  // The base teardown runs first, while the fakes are still bound, so calls made as the
  // applications go away reach them. Only then are the pages released and the binding reset;
  // otherwise the next test would start with leftover pages or functions.
  void TearDown() override {
    Engine::TearDown();
    for (auto& [k, v] : FakeDisplays::pages) json_decref(v);
    FakeDisplays::pages.clear();
    FakeDisplays::removed.clear();
    g_LogicsBinding = LogicsBinding{};
  }
};

TEST_F(Display, PageIsRegisteredOnceAndRemovedOnUnload) {
  LogicsApp* app = FromText(AppDoc(kApp, "[]", "\"display\":{\"list\":[{\"w\":1}]},"));
  ASSERT_NE(app, nullptr);
  // A single pass is enough to register the page. Its device comes from the bound configuration
  // text, its path from the application's name and its network from the bound network text.
  LogicsApp_Step(app, 0);
  ASSERT_EQ(FakeDisplays::pages.count(kApp), 1u);
  json_t* page = FakeDisplays::pages[kApp];
  EXPECT_STREQ(json_string_value(json_object_get(page, "device")), "Boiler room");
  EXPECT_STREQ(json_string_value(json_object_get(page, "path")), "App");
  EXPECT_STREQ(json_string_value(json_object_get(page, "network")), "UI32(77)");
  EXPECT_TRUE(json_is_false(json_object_get(page, "editable")));
  EXPECT_EQ(app->m_DisplayRegistered, 1);
  LogicsApp_Unload(app);
  // Comparing the whole list proves exactly one removal, for this uuid.
  EXPECT_EQ(FakeDisplays::removed, std::vector<std::string>{kApp});
  EXPECT_EQ(app->m_DisplayRegistered, 0);
}

TEST_F(Display, EmptyListOrTakenPage) {
  LogicsApp* empty = FromText(AppDoc(kApp, "[]", "\"display\":{\"list\":[]},"));
  ASSERT_NE(empty, nullptr);
  // With an empty list no page is added, however many passes run.
  for (uint64_t t = 0; t < 100; t += 10) LogicsApp_Step(empty, t);
  EXPECT_TRUE(FakeDisplays::pages.empty());
  LinkedList_Remove(&m_Logics->m_Apps, empty);
  LogicsApp_Dispose(empty);

  // The map owns this object like any added page. Its presence makes Exists answer 1, so the
  // application finds its uuid taken.
  FakeDisplays::pages[kApp] = json_object();  // someone else holds the page
  LogicsApp* app = FromText(AppDoc(kApp, "[]", "\"display\":{\"list\":[1]},"));
  ASSERT_NE(app, nullptr);
  LogCapture_Start();
  for (uint64_t t = 0; t < 1000; t += 10) LogicsApp_Step(app, t);
  std::string out = LogCapture_Stop();
  size_t lines = 0;
  for (size_t pos = 0; (pos = out.find("Displays_RegisterDisplay: 1", pos)) != std::string::npos; ++pos) ++lines;
  // A hundred passes print the refusal once, so a taken page does not flood the log.
  EXPECT_EQ(lines, 1u);
  EXPECT_EQ(app->m_DisplayRegistered, 0);
  LogicsApp_Unload(app);
  EXPECT_TRUE(FakeDisplays::removed.empty()) << "a page we never registered is not removed";
}

}  // namespace
