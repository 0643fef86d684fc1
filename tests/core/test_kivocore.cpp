/*
 * Checks how the device identity, config.json and the device information document are built,
 * repaired and saved. Tests reset the global g_KivoCore with a fixed MAC, run the call with its
 * output captured, and compare the return code, the messages, the file and the document in memory.
 * File names are relative, so a KivoCoreTestDir must exist before config.json is touched. Expected
 * JSON text comes from Python, so the writer is not checked against itself, and a changed inode
 * shows that the file was written again.
 */
#include "core/kivocore.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/kivocore_testdir.hpp"

namespace {

// The six bytes become the last twelve hex digits of the device id, in order: 02 00 00 00 00 01
// gives 020000000001 in kOwnId.
const uint8_t kMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr const char kOwnId[] = "50469327-0000-0000-0000-020000000001";
// The same prefix with other MAC digits, as found in a configuration copied from another device.
constexpr const char kOtherId[] = "50469327-0000-0000-0000-aabbccddeeff";
constexpr const char kNet[] = "UUID(11111111-2222-3333-4444-555555555555)";

// Jansson returns null for a missing member and for one that is not a string. The marker keeps
// both apart from an empty string and avoids building a std::string from null.
std::string Member(const char* key) {
  const char* s = json_string_value(json_object_get(g_KivoCore.m_Config, key));
  return s ? s : "<absent>";
}

// Gives each test a record reset to kMac and disposes of it afterwards. Tests that loop over rows
// or simulate a second start call KivoCore_Reset again themselves.
class KivoCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { KivoCore_Reset(kMac); }
  void TearDown() override { KivoCore_Dispose(); }
};

TEST(KivoCoreIdentity, DeviceIdComesFromTheMac) {
  struct Case {
    uint8_t mac[6];
    const char* text;
  };
  // The digits are lower case and each byte keeps its leading zero, so an all-zero MAC still gives
  // twelve digits.
  const Case cases[] = {
      {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, "50469327-0000-0000-0000-020000000001"},
      {{0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa}, "50469327-0000-0000-0000-ffeeddccbbaa"},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "50469327-0000-0000-0000-000000000000"},
  };
  for (const Case& c : cases) {
    KivoCore_Reset(c.mac);
    EXPECT_STREQ(ComID_ToString(&g_KivoCore.m_DeviceId), c.text);
    EXPECT_EQ(g_KivoCore.m_Network.m_Type, ComValue_Type_NONE);
    // After a reset there is no document yet; the first InitConfig or WriteConfig has to load or
    // create one.
    EXPECT_EQ(g_KivoCore.m_Config, nullptr);
    EXPECT_EQ(g_KivoCore.m_RestartRequested, 0);
    EXPECT_EQ(g_KivoCore.m_ExitDeadline, 0u);
    EXPECT_GT(g_KivoCore.m_StartTime, 0u);
  }
  KivoCore_Dispose();
}

// First start: the default document, written exactly as the reference JSON writer with
// one space of indentation writes it, keys in order, with a fresh random network.
TEST_F(KivoCoreTest, FirstStartWritesTheDefaultDocument) {
  KivoCoreTestDir dir;
  std::string out;
  EXPECT_EQ(KivoCoreTest_CapturedRc([&] { return KivoCore_InitConfig(); }, &out), 0);
  // A missing file is a normal first start, so it must not be reported as a wrong id or a bad
  // network.
  EXPECT_EQ(out.find("Warning!"), std::string::npos) << out;
  EXPECT_NE(out.find("Writing config to file...\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Data: {\"version\":1,\"id\":\"50469327-0000-0000-0000-020000000001\""), std::string::npos)
      << out;

  std::string file;
  ASSERT_TRUE(KivoCoreTest_ReadFile("config.json", &file));
  // The network is random, so the script takes it from the file and checks that the text inside
  // UUID(...) is a version 4 UUID in canonical form. Everything else is rebuilt from fixed values,
  // so the comparison below covers key order, indentation and each remaining member.
  const std::string expected = KivoCoreTest_Python(
      "import json, sys, uuid\n"
      "doc = json.load(open('config.json'))\n"
      "net = doc['network']\n"
      "assert net.startswith('UUID(') and net.endswith(')'), net\n"
      "u = uuid.UUID(net[5:-1])\n"
      "assert str(u) == net[5:-1] and u.version == 4, net\n"
      "exp = {'version': 1, 'id': sys.argv[1], 'network': net, 'name': 'DUC01', 'area': '',\n"
      "       'rights': '00000000-0000-0000-0000-000000000000#LRWCD;', 'location': ''}\n"
      "sys.stdout.write(json.dumps(exp, indent=1))\n",
      {kOwnId});
  EXPECT_EQ(file, expected);

  // The network parsed into the record.
  EXPECT_EQ(g_KivoCore.m_Network.m_Type, ComValue_Type_UUID);
  // The parsed value must print back to exactly the text that was stored.
  EXPECT_EQ(std::string(ComValue_ToString(&g_KivoCore.m_Network)), Member("network"));

  // A second start changes nothing on disk.
  const ino_t inode = KivoCoreTest_Inode("config.json");
  KivoCore_Reset(kMac);
  EXPECT_EQ(KivoCoreTest_CapturedRc([&] { return KivoCore_InitConfig(); }, &out), 0);
  EXPECT_EQ(out.find("Writing config to file"), std::string::npos) << out;
  EXPECT_EQ(KivoCoreTest_Inode("config.json"), inode);
  std::string again;
  ASSERT_TRUE(KivoCoreTest_ReadFile("config.json", &again));
  EXPECT_EQ(again, file);

  // Two devices never draw the same network.
  KivoCoreTestDir other;
  // The MAC is the same as before, so the id is equal too and only the randomly drawn network can
  // make the two files differ.
  KivoCore_Reset(kMac);
  KivoCoreTest_Captured([] { KivoCore_InitConfig(); });
  std::string second;
  ASSERT_TRUE(KivoCoreTest_ReadFile("config.json", &second));
  EXPECT_NE(second, file);
}

TEST_F(KivoCoreTest, ExistingConfigIsRepairedWhereNeeded) {
  struct Case {
    const char* name;
    std::string content;
    bool idWarning;
    int networkWarning;  // 0: none
    const char* network;  // the network value text afterwards
    bool rewritten;
    const char* rights;  // afterwards
  };
  // The id is quoted here, but network and rights are inserted as raw JSON, so a caller brings its
  // own quotes and can also pass a bare 5. A null pointer leaves the member out.
  auto doc = [](const char* id, const char* network, const char* rights) {
    std::string s = std::string("{\"version\": 1, \"id\": \"") + id + "\"";
    if (network) s += std::string(", \"network\": ") + network;
    s += ", \"name\": \"Plant\", \"area\": \"B2\"";
    if (rights) s += std::string(", \"rights\": ") + rights;
    return s + ", \"location\": \"\"}";
  };
  const std::string net = std::string("\"") + kNet + "\"";
  // Members are repaired one by one. A foreign or missing id becomes the device's own, with a
  // warning; an unusable network becomes NONE() and is not replaced by a new UUID; missing or
  // empty rights get the default. Any of these repairs rewrites the file, while a valid STRING
  // network is left as it is.
  const Case cases[] = {
      {"own and complete", doc(kOwnId, net.c_str(), "\"u#R;\""), false, 0, kNet, false, "u#R;"},
      {"from another device", doc(kOtherId, net.c_str(), "\"u#R;\""), true, 0, kNet, true, "u#R;"},
      {"without id", "{\"version\": 1, \"network\": \"" + std::string(kNet) + "\", \"rights\": \"u#R;\"}", true, 0,
       kNet, true, "u#R;"},
      {"string network", doc(kOwnId, "\"STRING(plant-7)\"", "\"u#R;\""), false, 0, "STRING(plant-7)", false, "u#R;"},
      {"without network", doc(kOwnId, nullptr, "\"u#R;\""), false, -1, "NONE()", true, "u#R;"},
      {"network not a string", doc(kOwnId, "5", "\"u#R;\""), false, -1, "NONE()", true, "u#R;"},
      {"broken uuid network", doc(kOwnId, "\"UUID(1234)\"", "\"u#R;\""), false, -30, "NONE()", true, "u#R;"},
      {"network without type", doc(kOwnId, "\"plant\"", "\"u#R;\""), false, -2, "NONE()", true, "u#R;"},
      {"empty rights", doc(kOwnId, net.c_str(), "\"\""), false, 0, kNet, true, KIVOCORE_DEFAULT_RIGHTS},
      {"no rights", doc(kOwnId, net.c_str(), nullptr), false, 0, kNet, true, KIVOCORE_DEFAULT_RIGHTS},
      {"no rights, no network", doc(kOwnId, nullptr, nullptr), false, -1, "NONE()", true, KIVOCORE_DEFAULT_RIGHTS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KivoCoreTestDir dir;
    KivoCore_Reset(kMac);
    ASSERT_TRUE(KivoCoreTest_WriteFile("config.json", c.content));
    // Read after the test's own write, so only a rewrite by InitConfig can change it.
    const ino_t before = KivoCoreTest_Inode("config.json");
    std::string out;
    EXPECT_EQ(KivoCoreTest_CapturedRc([&] { return KivoCore_InitConfig(); }, &out), 0);

    EXPECT_EQ(out.find("Warning! Device ID in config.json does not match the current device ID!\r\n") !=
                  std::string::npos,
              c.idWarning)
        << out;
    // The number is the reason for the rejection: -1 for a missing or non-string member, -2 for
    // text without a type and -30 for the broken UUID. For rows with 0 this text is not used.
    const std::string netWarning = "Warning! Not a valid network id! (" + std::to_string(c.networkWarning) + ")\r\n";
    EXPECT_EQ(out.find("Warning! Not a valid network id!") != std::string::npos, c.networkWarning != 0) << out;
    if (c.networkWarning != 0) {
      EXPECT_NE(out.find(netWarning), std::string::npos) << out;
    }
    EXPECT_STREQ(ComValue_ToString(&g_KivoCore.m_Network), c.network);
    EXPECT_EQ(KivoCoreTest_Inode("config.json") != before, c.rewritten);
    EXPECT_EQ(Member("id"), kOwnId);
    EXPECT_EQ(Member("rights"), c.rights);
    // These files all parse, so repairing them must not set them aside as damaged.
    EXPECT_FALSE(KivoCoreTest_Exists("config.json.bad"));

    // What is on disk is what is in memory.
    json_error_t e;
    json_t* onDisk = json_load_file("config.json", 0, &e);
    ASSERT_NE(onDisk, nullptr) << e.text;
    // json_equal ignores the order of members; the tests that compare file text cover the order.
    EXPECT_TRUE(json_equal(onDisk, g_KivoCore.m_Config));
    json_decref(onDisk);
  }
}

// The corrected id replaces the old one in place; the rest of the document is kept.
TEST_F(KivoCoreTest, CopiedConfigKeepsItsNetworkAndOrder) {
  KivoCoreTestDir dir;
  // The name holds non-ASCII letters and escaped quotes, and "extra" is a member the default
  // document does not have. All of it must survive the change of id.
  const std::string copied = std::string("{\"version\": 1, \"id\": \"") + kOtherId + "\", \"network\": \"" + kNet +
                             "\", \"name\": \"K\u00e4ytt\u00f6 \\\"A\\\"\", \"area\": \"B2\", \"rights\": \"u#R;\", "
                             "\"location\": \"L\", \"extra\": [1, {\"k\": []}]}";
  ASSERT_TRUE(KivoCoreTest_WriteFile("config.json", copied));
  KivoCoreTest_Captured([] { KivoCore_InitConfig(); });
  std::string file;
  ASSERT_TRUE(KivoCoreTest_ReadFile("config.json", &file));
  const std::string expected = KivoCoreTest_Python(
      "import json, sys\n"
      "doc = json.loads(sys.argv[1])\n"
      "doc['id'] = sys.argv[2]\n"
      "sys.stdout.write(json.dumps(doc, indent=1, ensure_ascii=False))\n",
      {copied, kOwnId});
  EXPECT_EQ(file, expected);
}

TEST_F(KivoCoreTest, UnparsableConfigIsSetAside) {
  // A cut-off document, an empty file, valid JSON whose top level is not an object, and control
  // bytes. The escape \x02 ends before "garbage" because g is not a hex digit.
  const char* broken[] = {"{\"version\": 1, \"id\": \"5046", "", "[\"not\", \"an object\"]", "\x01\x02garbage"};
  for (const char* content : broken) {
    SCOPED_TRACE(content);
    KivoCoreTestDir dir;
    KivoCore_Reset(kMac);
    ASSERT_TRUE(KivoCoreTest_WriteFile("config.json", content));
    std::string out;
    EXPECT_EQ(KivoCoreTest_CapturedRc([&] { return KivoCore_InitConfig(); }, &out), 0);
    std::string bad;
    ASSERT_TRUE(KivoCoreTest_ReadFile("config.json.bad", &bad));
    // The damaged bytes are kept unchanged under the new name, so their content can still be
    // recovered by hand.
    EXPECT_EQ(bad, content);
    EXPECT_NE(out.find("config.json does not parse"), std::string::npos) << out;
    EXPECT_NE(out.find("Writing config to file...\r\n"), std::string::npos) << out;
    EXPECT_EQ(Member("id"), kOwnId);
    EXPECT_EQ(Member("name"), "DUC01");
    // The old network cannot be read from a damaged file, so the default document brings a new
    // UUID, unlike the NONE() given to a readable file with a bad network.
    EXPECT_EQ(g_KivoCore.m_Network.m_Type, ComValue_Type_UUID);
    json_error_t e;
    json_t* onDisk = json_load_file("config.json", 0, &e);
    ASSERT_NE(onDisk, nullptr) << e.text;
    EXPECT_TRUE(json_equal(onDisk, g_KivoCore.m_Config));
    json_decref(onDisk);
  }
}

// A damaged file that cannot be moved aside stays as it is; the device runs on the
// default document in memory.
TEST_F(KivoCoreTest, DamagedConfigIsNeverOverwritten) {
  KivoCoreTestDir dir;
  // A plain file cannot be renamed onto a directory, whatever the user's permissions.
  ASSERT_EQ(mkdir("config.json.bad", 0755), 0);
  ASSERT_TRUE(KivoCoreTest_WriteFile("config.json.bad/occupied", "x"));  // rename onto it fails
  ASSERT_TRUE(KivoCoreTest_WriteFile("config.json", "{\"id\": \"50"));
  // The call reports failure although the device has a usable document, so a caller must not take
  // -1 to mean that m_Config is missing.
  EXPECT_EQ(KivoCoreTest_CapturedRc([] { return KivoCore_InitConfig(); }), -1);
  std::string file;
  ASSERT_TRUE(KivoCoreTest_ReadFile("config.json", &file));
  EXPECT_EQ(file, "{\"id\": \"50");
  EXPECT_EQ(Member("id"), kOwnId);
  EXPECT_EQ(g_KivoCore.m_Network.m_Type, ComValue_Type_UUID);
}

// When the file cannot be written the device still runs on the document in memory.
TEST_F(KivoCoreTest, WriteFailureIsReported) {
  KivoCoreTestDir dir;
  // A working directory that no longer exists takes no new files, for root too.
  ASSERT_EQ(rmdir(dir.Path().c_str()), 0);
  std::string out;
  EXPECT_EQ(KivoCoreTest_CapturedRc([&] { return KivoCore_InitConfig(); }, &out), -1);
  EXPECT_NE(out.find("jansson_dump_file: -2\r\n"), std::string::npos) << out;
  // The default document is built before the write is tried, and the failed write must not discard
  // it.
  EXPECT_EQ(Member("id"), kOwnId);
  EXPECT_EQ(g_KivoCore.m_Network.m_Type, ComValue_Type_UUID);
}

// WriteConfig creates the default document only when there is none, and then keeps a
// network that is already a UUID.
TEST_F(KivoCoreTest, WriteConfigDefaultKeepsAUuidNetwork) {
  KivoCoreTestDir dir;
  // SetUp left no document, so WriteConfig has to build the default one and finds this network
  // already in the record. ComValue_Parse gives a positive result on success.
  ASSERT_GT(ComValue_Parse(kNet, &g_KivoCore.m_Network), 0);
  EXPECT_EQ(KivoCoreTest_CapturedRc([&] { return KivoCore_WriteConfig(); }), 0);
  EXPECT_EQ(Member("network"), kNet);

  // Drops the document just created; otherwise the next WriteConfig would save it as it is and
  // never look at the new network.
  KivoCore_Dispose();
  ASSERT_GT(ComValue_Parse("STRING(x)", &g_KivoCore.m_Network), 0);
  EXPECT_EQ(KivoCoreTest_CapturedRc([&] { return KivoCore_WriteConfig(); }), 0);
  EXPECT_NE(Member("network"), "STRING(x)");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(Member("network").rfind("UUID(", 0), 0u);

  // An existing document is written as it is.
  json_object_set_new(g_KivoCore.m_Config, "name", json_string("Renamed"));
  EXPECT_EQ(KivoCoreTest_CapturedRc([&] { return KivoCore_WriteConfig(); }), 0);
  std::string file;
  ASSERT_TRUE(KivoCoreTest_ReadFile("config.json", &file));
  // The line break, single space and trailing comma also pin the indentation and show that name is
  // not the last member.
  EXPECT_NE(file.find("\n \"name\": \"Renamed\",\n"), std::string::npos) << file;
}

// The device information document and the digest of its compact text, checked against an
// independent JSON writer and MD5.
TEST_F(KivoCoreTest, DeviceInformationDocument) {
  struct Case {
    const char* name;
    const char* config;
    const char* network;  // parsed into m_Network, or null for NONE
  };
  const Case cases[] = {
      {"complete", "{\"name\": \"Boiler room\", \"area\": \"B2\", \"rights\": \"u#R;\"}", kNet},
      {"missing texts", "{\"version\": 1}", nullptr},
      {"non-string texts", "{\"name\": 5, \"area\": null, \"rights\": []}", "STRING(plant-7)"},
      {"non-ASCII and quotes", "{\"name\": \"K\\u00e4ytt\\u00f6 \\\"A\\\"\", \"area\": \"\\u20ac\", \"rights\": \"\"}",
       kNet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KivoCore_Reset(kMac);
    json_error_t e;
    // The document is placed in the record directly, without a file, and the record holds the
    // reference from here on, so the test does not release it.
    g_KivoCore.m_Config = json_loads(c.config, 0, &e);
    ASSERT_NE(g_KivoCore.m_Config, nullptr) << e.text;
    if (c.network) {
      ASSERT_GT(ComValue_Parse(c.network, &g_KivoCore.m_Network), 0);
    }
    ASSERT_EQ(KivoCore_BuildDeviceInfo(), 0);
    ASSERT_NE(g_KivoDeviceInfo.m_Document, nullptr);

    char* compact = json_dumps(g_KivoDeviceInfo.m_Document, JSON_COMPACT);
    ASSERT_NE(compact, nullptr);
    // Rebuilds the document without spaces, in the same member order, and hashes its UTF-8 bytes,
    // since the digest covers the exact text. The firmware sum is 131072 + 1024 + 156 = 132252.
    const std::string reference = KivoCoreTest_Python(
        "import hashlib, json, sys\n"
        "cfg = json.loads(sys.argv[1])\n"
        "s = lambda k: cfg.get(k) if isinstance(cfg.get(k), str) else ''\n"
        "doc = {'version': 1, 'device': '50469327-b707-45bf-b54c-c5d8fd31c66c', 'network': sys.argv[2],\n"
        "       'name': s('name'), 'area': s('area'), 'rights': s('rights'), 'firmware': 2*65536 + 4*256 + 156,\n"
        "       'boot': 0, 'localIPs': '', 'publicIP': 0}\n"
        "text = json.dumps(doc, separators=(',', ':'), ensure_ascii=False)\n"
        "sys.stdout.write(text + '\\n' + hashlib.md5(text.encode('utf-8')).hexdigest())\n",
        {c.config, c.network ? c.network : "NONE()"});
    // JSON escapes line breaks inside strings, so the first raw newline separates the document
    // from the digest.
    const size_t nl = reference.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(std::string(compact), reference.substr(0, nl));
    EXPECT_EQ(std::string(g_KivoDeviceInfo.m_Md5Text), reference.substr(nl + 1));
    // json_dumps allocates the text and leaves it to the caller to free.
    free(compact);
  }
}

}  // namespace
