/*
 * Checks how command-line words become name/value entries in the global list g_Args, and how the
 * typed getters turn those texts into integers, booleans, host and port pairs or strings. Words
 * enter through Args_AddWord, which splits them, or through Args_Add, which takes name and value
 * apart. The getters then look an entry up by name and fall back to the caller's default when it
 * is absent or unusable. Table-driven tests empty the list before each row, because the list
 * outlives a single lookup and the first match wins.
 */
#include "runtime/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "tests/support/log_capture.hpp"

namespace {

class ArgsTest : public ::testing::Test {
 protected:
  // The list is global, so it is emptied on both sides of a test; the table loops also call this
  // directly to start each row with no entries.
  void SetUp() override { Args_Dispose(); }
  void TearDown() override { Args_Dispose(); }

  // Walks the linked list from its first node and copies the texts, so the result stays valid
  // after the list is disposed.
  static std::vector<std::pair<std::string, std::string>> All() {
    std::vector<std::pair<std::string, std::string>> out;
    for (LinkedList_Node* n = g_Args.m_First; n; n = n->m_Next) {
      auto* e = static_cast<Args_Entry*>(n->m_Value);
      out.emplace_back(e->m_Name, e->m_Value);
    }
    return out;
  }
  // Runs f with standard output captured; returns the output.
  template <typename F>
  static std::string Captured(F f) {
    // f runs to its end between start and stop, so a lambda capturing by reference can hand its
    // result out while the log text is returned.
    LogCapture_Start();
    f();
    return LogCapture_Stop();
  }
};

TEST_F(ArgsTest, WordsSplitAtTheFirstEqualsElseTheFirstColon) {
  struct Case {
    const char* word;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"cloud_host=127.0.0.1", "cloud_host", "127.0.0.1"},
      {"dns:127.0.0.1:5353", "dns", "127.0.0.1:5353"},
      {"a:b=c", "a:b", "c"},  // '=' wins even after a ':'
      {"a=b:c", "a", "b:c"},
      {"a=b=c", "a", "b=c"},
      {"daemon", "daemon", ""},
      {"=x", "", "x"},
      {"x=", "x", ""},
      {"", "", ""},
      {"./dir=1/KivoController", "./dir", "1/KivoController"},
  };
  for (const Case& c : cases) {
    SetUp();
    ASSERT_EQ(Args_AddWord(c.word), 0);
    ASSERT_EQ(g_Args.m_Count, 1);
    auto* e = static_cast<Args_Entry*>(g_Args.m_First->m_Value);
    EXPECT_STREQ(e->m_Name, c.name) << c.word;
    EXPECT_STREQ(e->m_Value, c.value) << c.word;
  }
}

TEST_F(ArgsTest, EntryIsOneBlockWithItsTexts) {
  ASSERT_EQ(Args_Add("name", "value"), 0);
  ASSERT_EQ(Args_Add("empty", nullptr), 0);
  auto* e = static_cast<Args_Entry*>(g_Args.m_First->m_Value);
  // The texts lie directly behind the entry: "name" and its terminator take 5 bytes, so the value
  // starts at m_Name + 5.
  EXPECT_EQ(e->m_Name, reinterpret_cast<char*>(e + 1));
  EXPECT_EQ(e->m_Value, e->m_Name + 5);
  EXPECT_STREQ(e->m_Value, "value");
  EXPECT_STREQ(Args_Get("empty"), "");
}

TEST_F(ArgsTest, LookupIsExactAndTheFirstMatchWins) {
  for (const char* w : {"app_path=./KivoController", "./KivoController", "dns2=1.1.1.1", "dns=127.0.0.1",
                        "dns=127.0.0.2", "DNS=x", "daemon"})
    ASSERT_EQ(Args_AddWord(w), 0);
  EXPECT_STREQ(Args_Get("dns"), "127.0.0.1");
  EXPECT_STREQ(Args_Get("app_path"), "./KivoController");
  // An entry without a value yields an empty text, whereas an absent name yields null; callers can
  // tell the two apart.
  EXPECT_STREQ(Args_Get("daemon"), "");
  EXPECT_EQ(Args_Has("daemon"), 1);
  EXPECT_EQ(Args_Get("dn"), nullptr);
  EXPECT_EQ(Args_Get("cloud_host"), nullptr);
  EXPECT_EQ(Args_Has("Daemon"), 0);
  EXPECT_EQ(Args_Get(nullptr), nullptr);
  EXPECT_EQ(g_Args.m_Count, 7);
  // Order is the command line's.
  EXPECT_EQ(All()[3], (std::pair<std::string, std::string>{"dns", "127.0.0.1"}));
  EXPECT_EQ(All()[4], (std::pair<std::string, std::string>{"dns", "127.0.0.2"}));
}

TEST_F(ArgsTest, IntegerSettings) {
  struct Case {
    const char* word;  // null: absent
    int64_t expected;
    bool logged;
  };
  const Case cases[] = {
      {nullptr, 8080, false},
      {"cloud_port=9000", 9000, false},
      {"cloud_port=0080", 80, false},  // decimal, not octal
      {"cloud_port=65535", 65535, false},
      {"cloud_port=65536", 8080, true},
      {"cloud_port=0", 8080, true},
      {"cloud_port=-1", 8080, true},
      {"cloud_port=80x", 8080, true},
      {"cloud_port= 80", 8080, true},
      {"cloud_port=", 8080, true},
      {"cloud_port=99999999999999999999999", 8080, true},
  };
  for (const Case& c : cases) {
    // Without emptying the list, the first row's cloud_port would shadow those of all later rows.
    SetUp();
    if (c.word) Args_AddWord(c.word);
    int64_t v = 0;
    std::string out = Captured([&] { v = Args_GetInteger("cloud_port", 8080, 1, 65535); });
    SCOPED_TRACE(c.word ? c.word : "(absent)");
    EXPECT_EQ(v, c.expected);
    if (c.logged) {
      // "cloud_port=" is 11 characters long, so word + 11 is the rejected value as typed.
      std::string expected = std::string("Invalid setting cloud_port=") + (c.word + 11) + "\r\n";
      EXPECT_NE(out.find(expected), std::string::npos) << out;
    } else {
      // An absent or valid setting must print nothing at all.
      EXPECT_EQ(out, "");
    }
  }
}

TEST_F(ArgsTest, BoolSettings) {
  struct Case {
    const char* value;
    int def;
    int expected;
    bool logged;
  };
  const Case cases[] = {{"1", 0, 1, false},   {"true", 0, 1, false}, {"ON", 0, 1, false}, {"0", 1, 0, false},
                        {"off", 1, 0, false}, {"No", 1, 0, false},   {"2", 1, 1, true},   {"", 0, 0, true},
                        {"maybe", 0, 0, true}};
  for (const Case& c : cases) {
    SetUp();
    Args_Add("set_clock", c.value);
    int v = -1;
    std::string out = Captured([&] { v = Args_GetBool("set_clock", c.def); });
    EXPECT_EQ(v, c.expected) << c.value;
    EXPECT_EQ(out.find("Invalid setting set_clock=") != std::string::npos, c.logged) << c.value << out;
  }
  // With the entry gone, the default comes back.
  SetUp();
  EXPECT_EQ(Args_GetBool("set_clock", 1), 1);
}

TEST_F(ArgsTest, HostPortSettings) {
  struct Case {
    const char* value;  // null: absent
    const char* host;
    uint16_t port;
    int rc;
  };
  const Case cases[] = {
      {nullptr, "127.0.0.1", 53, 1},
      {"127.0.0.2", "127.0.0.2", 53, 0},
      {"127.0.0.2:5353", "127.0.0.2", 5353, 0},
      {"localhost:1", "localhost", 1, 0},
      {"[::1]:5353", "::1", 5353, 0},
      {"[::1]", "::1", 53, 0},
      {"::1", "::1", 53, 0},
      {":53", "127.0.0.1", 53, 1},
      {"", "127.0.0.1", 53, 1},
      {"host:0", "127.0.0.1", 53, 1},
      {"host:65536", "127.0.0.1", 53, 1},
      {"host:5x", "127.0.0.1", 53, 1},
      {"[::1", "127.0.0.1", 53, 1},
      {"[::1]x", "127.0.0.1", 53, 1},
      {"a-host-name-that-is-far-too-long-for-the-buffer:53", "127.0.0.1", 53, 1},
  };
  for (const Case& c : cases) {
    SetUp();
    if (c.value) Args_Add("dns", c.value);
    // The prefilled host and zero port show that the defaults are written even when 1 is returned.
    // The buffer holds 31 characters and a terminator, too few for the 47-character name in the
    // last row.
    char host[32] = "unchanged";
    uint16_t port = 0;
    int rc = 0;
    std::string out = Captured([&] { rc = Args_GetHostPort("dns", "127.0.0.1", 53, host, sizeof host, &port); });
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    EXPECT_EQ(rc, c.rc);
    EXPECT_STREQ(host, c.host);
    EXPECT_EQ(port, c.port);
    // Present but unusable: reported once.
    EXPECT_EQ(out.find("Invalid setting dns=") != std::string::npos, c.value && c.rc == 1) << out;
  }
}

TEST_F(ArgsTest, StringSettingsFallBackWhenEmpty) {
  Args_AddWord("hardware_port=");
  Args_AddWord("vuzuvove_port=/tmp/pty1");
  // An empty value counts as unset here, unlike in Args_Get, which returns the empty text.
  EXPECT_STREQ(Args_GetString("hardware_port", "/dev/ttyUSB4"), "/dev/ttyUSB4");
  EXPECT_STREQ(Args_GetString("vuzuvove_port", "/dev/ttyUSB0"), "/tmp/pty1");
  EXPECT_STREQ(Args_GetString("ca_bundle", "/etc/ssl/certs/ca-certificates.crt"),
               "/etc/ssl/certs/ca-certificates.crt");
}

}  // namespace
