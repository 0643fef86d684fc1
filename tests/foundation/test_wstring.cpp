/*
 * Checks the growable string: how its capacity grows, how text is added, formatted and escaped,
 * and how it is loaded from and saved to files. Most tests build a string through a guard that
 * disposes of it, run one operation, compare the text and then check the storage as a whole.
 * Expected capacities are exact, so a change to the growth rule shows up here even when the text
 * is still right. The file tests work in a temporary folder and tell failures apart by their
 * negative result codes.
 */
#include "foundation/wstring.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include "tests/support/log_capture.hpp"

namespace {

// The storage must hold capacity + 1 bytes, the text, and zeros beyond it.
void ExpectSound(const wString& s) {
  ASSERT_NE(s.m_Data, nullptr);
  // Both pointers must follow the storage, which may move when it grows; a stale one would point
  // at freed memory.
  EXPECT_EQ(s.m_Str, s.m_Data);
  EXPECT_EQ(s.m_Cursor, s.m_Data);
  EXPECT_LE(s.m_Length, s.m_Capacity);
  EXPECT_EQ(s.m_Length64, s.m_Length);
  // Runs up to and including m_Capacity, because the storage has one byte more than the capacity.
  // With capacity 16 and length 10, bytes 10 to 16 must be zero, which covers the terminator too.
  for (uint32_t i = s.m_Length; i <= s.m_Capacity; ++i) {
    if (s.m_Data[i] != 0) {
      ADD_FAILURE() << "non-zero byte at " << i;
      return;
    }
  }
}

struct StringGuard {
  wString s{};
  // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot be
  // used in a constructor.
  explicit StringGuard(uint32_t capacity) { EXPECT_EQ(wString_Initialize(&s, capacity), 0); }
  ~StringGuard() { wString_Dispose(&s); }
  // Built from the stored length, so zero bytes inside the text are kept and compared.
  std::string Text() const { return std::string(s.m_Data, s.m_Length); }
};

TEST(wString, InitializeSetsStep) {
  struct Case {
    // The step equals the starting capacity, except that 0 gives 1; a step of 0 could never grow
    // the string.
    uint32_t capacity, step;
  } cases[] = {{16, 16}, {1, 1}, {0, 1}, {1000, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    StringGuard g(c.capacity);
    EXPECT_EQ(g.s.m_Capacity, c.capacity);
    EXPECT_EQ(g.s.m_StepSize, c.step);
    EXPECT_EQ(g.s.m_Length, 0u);
    ExpectSound(g.s);
  }
}

// Nothing happens while the free space is at least n + 2. Otherwise the capacity grows by step *
// (n / step + 1) with integer division, which is a single step whenever n is below the step.
TEST(wString, ExtendBufferRule) {
  struct Case {
    uint32_t capacity, length, n, after;
  } cases[] = {
      {16, 10, 10, 32},  // one step
      {16, 10, 40, 64},  // 16 + 16 * (40 / 16 + 1)
      {16, 10, 4, 16},   // 6 free >= 4 + 2: nothing happens
      {16, 10, 5, 32},   // 6 free < 5 + 2
      {16, 0, 16, 48},   // n == step: 16 * (1 + 1)
      {16, 14, 0, 16},   // exactly the two spare bytes left
      {16, 14, 1, 32},
      {0, 0, 3, 4},      // capacity 0 grows by a step of 1: 1 * (3 + 1)
      {0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.length << " +" << c.n);
    StringGuard g(c.capacity);
    ASSERT_EQ(wString_Append(&g.s, std::string(c.length, 'q').c_str(), c.length), 0);
    // The setup text must fit without growth, or the case would start from another capacity. The
    // tightest is 14 characters in 16, which leaves exactly the two spare bytes.
    ASSERT_EQ(g.s.m_Capacity, c.capacity);
    ASSERT_EQ(wString_ExtendBuffer(&g.s, c.n), 0);
    EXPECT_EQ(g.s.m_Capacity, c.after);
    EXPECT_EQ(g.Text(), std::string(c.length, 'q'));
    ExpectSound(g.s);
  }
}

TEST(wString, AppendAndSet) {
  StringGuard g(4);
  // A count of 0 means the whole text up to its terminator; the next call gives 2 and so takes
  // just "de".
  ASSERT_EQ(wString_Append(&g.s, "abc", 0), 0);
  ASSERT_EQ(wString_Append(&g.s, "defgh", 2), 0);
  EXPECT_EQ(g.Text(), "abcde");
  // A null text is accepted and changes nothing, even with a count.
  ASSERT_EQ(wString_Append(&g.s, nullptr, 5), 0);
  EXPECT_EQ(g.Text(), "abcde");
  ASSERT_EQ(wString_Append(&g.s, std::string(300, 'z').c_str(), 0), 0);
  EXPECT_EQ(g.s.m_Length, 305u);
  ExpectSound(g.s);

  ASSERT_EQ(wString_Set(&g.s, "xy"), 0);
  EXPECT_EQ(g.Text(), "xy");
  ExpectSound(g.s);  // the old, longer text is wiped
  ASSERT_EQ(wString_Set(&g.s, nullptr), 0);
  EXPECT_EQ(g.Text(), "xy");
  // A text from the string's own storage survives the clear and any growth.
  ASSERT_EQ(wString_Set(&g.s, g.s.m_Str + 1), 0);
  EXPECT_EQ(g.Text(), "y");
  ASSERT_EQ(wString_Append(&g.s, "0123456789", 0), 0);
  // The source is the string itself, so its 11 characters must be added once, giving 22, though
  // the append overwrites the terminator that marked their end.
  ASSERT_EQ(wString_Append(&g.s, g.s.m_Str, 0), 0);
  EXPECT_EQ(g.Text(), "y0123456789y0123456789");
  ExpectSound(g.s);
}

// Formatting needs room for the text and its zero only, not the two spare bytes of
// wString_ExtendBuffer: 16 characters in an empty string of capacity 16 stay at 16 here, where
// extending by 16 gives 48.
TEST(wString, SprintfGrowsOnce) {
  struct Case {
    uint32_t capacity;
    const char* before;
    int width;  // formatted text is a zero-padded number of this width
    uint32_t after;
  } cases[] = {
      {16, "", 16, 16},      // 16 characters and the zero fit capacity + 1
      {16, "a", 16, 48},     // one more does not: 16 + 16 * (16 / 16 + 1)
      {8, "abc", 40, 56},    // 8 + 8 * (40 / 8 + 1)
      {8, "abcdef", 3, 16},  // short text: one step
      {0, "", 5, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    StringGuard g(c.capacity);
    ASSERT_EQ(wString_Append(&g.s, c.before, 0), 0);
    // The width comes from the argument list, so width 5 gives "00007".
    ASSERT_EQ(wString_sprintf(&g.s, "%0*d", c.width, 7), 0);
    EXPECT_EQ(g.Text(), std::string(c.before) + std::string(c.width - 1, '0') + "7");
    EXPECT_EQ(g.s.m_Capacity, c.after);
    ExpectSound(g.s);
  }
  StringGuard g(2);
  ASSERT_EQ(wString_sprintf(&g.s, "%s-%u-%.2f", "id", 12u, 0.5), 0);
  EXPECT_EQ(g.Text(), "id-12-0.50");
}

TEST(wString, ToJSONSafe) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text 123", "plain text 123"},
      {"a\"b/c", "a\\\"b\\/c"},
      {"back\\slash", "back\\\\slash"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string("\x01\x7f\xc3\xa9", 4), std::string("\x01\x7f\xc3\xa9", 4)},  // copied unchanged
      {"", ""},
      {std::string(40, '"'), [] {
         // Each quote becomes two characters, so 40 grow to 80 and the string of capacity 8 has to
         // grow on the way.
         std::string s;
         for (int i = 0; i < 40; ++i) s += "\\\"";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    StringGuard g(8);
    // For the empty case the count is 0, which means the whole text, and that is empty as well.
    ASSERT_EQ(wString_Append(&g.s, c.in.data(), static_cast<uint32_t>(c.in.size())), 0);
    ASSERT_EQ(wString_ToJSONSafe(&g.s), 0);
    EXPECT_EQ(g.Text(), c.out);
    ExpectSound(g.s);
  }
}

class wStringFiles : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kivo_wstring_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  static void Write(const std::string& path, const std::string& content) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
    fclose(f);
  }
  static std::string Read(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    // A marker instead of an empty text, so a file that was not created differs from one that is
    // empty.
    if (!f) return "<missing>";
    std::string out;
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
    fclose(f);
    return out;
  }
  std::string dir_;
};

TEST_F(wStringFiles, ReadFromFile) {
  std::string content(5000, 'a');
  content[17] = '\0';  // binary content is kept whole
  // A distinct last byte shows that the read reached the end of the file.
  content[4999] = 'Z';
  Write(Path("big"), content);
  Write(Path("empty"), "");
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    int result;
  } cases[] = {
      {Path("big"), 0},
      {Path("empty"), -2},
      {Path("missing"), -1},
      {dir_, -1},                       // a folder cannot be opened for update
      {Path("fifo"), -3},               // opens, but cannot be measured or read back
      {std::string(1100, 'p'), -1},     // longer than the shared path buffer: refused
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 60));
    StringGuard g(16);
    EXPECT_EQ(wString_ReadFromFile(&g.s, c.path.c_str(), 2), c.result);
    if (c.result == 0) {
      EXPECT_EQ(g.Text(), content);
      // Sized from the file in one growth: 16 + 16 * (5000 / 16 + 1).
      EXPECT_EQ(g.s.m_Capacity, 5024u);
    } else {
      // A failed read must leave the string empty and, by the check below, still sound.
      EXPECT_EQ(g.s.m_Length, 0u);
    }
    ExpectSound(g.s);
  }
}

TEST_F(wStringFiles, ReadFromReadOnlyFileFails) {
  Write(Path("ro"), "data");
  ASSERT_EQ(chmod(Path("ro").c_str(), 0444), 0);
  // mkdtemp makes the folder accessible to its owner alone. Without this the unprivileged child
  // could not reach the file at all, and the expected -1 would come from the folder rather than
  // the file's mode.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  // Root may open any file for update, so the read runs as an unprivileged user.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is changed first, because after giving up root the process may no longer change
    // it.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    wString s{};
    if (wString_Initialize(&s, 16) != 0) _exit(101);
    int r = wString_ReadFromFile(&s, Path("ro").c_str(), 2);
    // The child reports by exit code: 0 for the expected refusal, 100 and 101 for a failed setup,
    // 102 for a wrong result.
    _exit(r == -1 && s.m_Length == 0 ? 0 : 102);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(wStringFiles, SaveAndAppend) {
  StringGuard g(8);
  ASSERT_EQ(wString_Set(&g.s, "first line\n"), 0);
  ASSERT_EQ(wString_SaveToFile(&g.s, Path("f").c_str()), 0);
  ASSERT_EQ(wString_AppendToFile(&g.s, Path("f").c_str()), 0);
  EXPECT_EQ(Read(Path("f")), "first line\nfirst line\n");
  ASSERT_EQ(wString_Set(&g.s, "x"), 0);
  ASSERT_EQ(wString_SaveToFile(&g.s, Path("f").c_str()), 0);  // truncates
  EXPECT_EQ(Read(Path("f")), "x");

  StringGuard back(0);
  ASSERT_EQ(wString_ReadFromFile(&back.s, Path("f").c_str(), 2), 0);
  EXPECT_EQ(back.Text(), "x");
}

TEST_F(wStringFiles, SaveFailures) {
  StringGuard g(8);
  ASSERT_EQ(wString_Set(&g.s, "payload"), 0);
  EXPECT_EQ(wString_SaveToFile(&g.s, Path("no/such/dir").c_str()), -2);
  // An over-long path gives the same code as a file that cannot be opened.
  EXPECT_EQ(wString_SaveToFile(&g.s, std::string(1100, 'p').c_str()), -2);
  LogCapture_Start();
  EXPECT_EQ(wString_AppendToFile(&g.s, Path("no/such/dir").c_str()), -2);
  std::string out = LogCapture_Stop();
  EXPECT_NE(out.find("wString_AppendToFile(" + Path("no/such/dir") + "): -2\r\n"), std::string::npos) << out;
  // A device that accepts the open but not the data: the loss must not be reported as 0.
  if (access("/dev/full", W_OK) == 0) {
    // Writes to /dev/full fail for lack of space, so -3 stands for lost data, apart from the -2 of
    // a failed open.
    EXPECT_EQ(wString_SaveToFile(&g.s, "/dev/full"), -3);
  }
}

}  // namespace
