#include "foundation/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "foundation/clock.hpp"
#include "foundation/log_quiet.hpp"
#include "tests/support/log_capture.hpp"

namespace {

std::string Log(const char* format, const char* arg = nullptr) {
  LogCapture_Start();
  if (arg)
    wrintf(format, arg);
  else
    wrintf(format, 0);
  return LogCapture_Stop();
}

const std::regex kStamp("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}: ");

TEST(Wrintf, LineEndings) {
  struct Case {
    // A line end is added to texts of two or more characters that do not already end in "\r\n". A
    // lone "\n" or "\r" at the end does not count, so "newline only\n" becomes "newline
    // only\n\r\n".
    const char* format;
    const char* body;  // what follows the stamp
  };
  const Case cases[] = {
      {"plain", "plain\r\n"},
      {"ends itself\r\n", "ends itself\r\n"},  // once, not twice
      {"x", "x"},                              // one character: nothing added
      {"\n", "\n"},
      {"", ""},
      {"newline only\n", "newline only\n\r\n"},
      {"cr only\r", "cr only\r\r\n"},
      {"ab", "ab\r\n"},
  };
  for (const Case& c : cases) {
    std::string out = Log(c.format);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, kStamp)) << out;
    EXPECT_EQ(out.substr(m.length()), c.body) << '"' << c.format << '"';
  }
}

TEST(Wrintf, ArgumentsAreNotFormats) {
  // The percent signs arrive through the argument and must come out unchanged, which shows that
  // the finished text is not formatted a second time.
  std::string out = Log("Invalid setting %s\r\n", "dns=%s%n%x");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, kStamp));
  EXPECT_EQ(out.substr(m.length()), "Invalid setting dns=%s%n%x\r\n");
}

TEST(Wrintf, LongMessagesAreCutToTheBuffer) {
  std::string big(5000, 'a');
  // The stamp takes 21 characters, so 2026 of the 5000 letters are left: 21 + 2026 = 2047, and the
  // line end brings the total to 2049.
  std::string out = Log("%s", big.c_str());
  // 2048 bytes with the terminator, then the line end the format asks for.
  ASSERT_EQ(out.size(), 2047u + 2u);
  EXPECT_EQ(out.substr(out.size() - 4), "aa\r\n");
  EXPECT_TRUE(std::regex_search(out, kStamp));
}

TEST(Wrintf, StampIsUtc) {
  // A zone far from UTC: the stamp must still be the UTC time.
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  // In this notation the sign is reversed: JST-9 is nine hours ahead of UTC, so a local time stamp
  // could not match.
  setenv("TZ", "JST-9", 1);
  tzset();
  for (int attempt = 0; attempt < 3; ++attempt) {
    time_t before = time(nullptr);
    std::string out = Log("stamp");
    time_t after = time(nullptr);
    // The stamp could belong to either second, so the comparison is made only when both readings
    // agree.
    if (before != after) continue;  // crossed a second; try again
    tm utc{};
    gmtime_r(&before, &utc);
    char expected[32];
    strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S: ", &utc);
    EXPECT_EQ(out.substr(0, strlen(expected)), expected);
    break;
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(LogSink, LoggedAndPrintedTextShareTheSinkAndQuietDropsBoth) {
  std::string seen;
  auto sink = [](void* c, const char* text, size_t n) { static_cast<std::string*>(c)->append(text, n); };
  Log_SetSink(sink, &seen);
  EXPECT_EQ(Log_Printf("plain %d|", 7), 8);
  Log_Puts("puts|");
  Log_Write("raw\0bytes", 9);
  std::string big(3000, 'b');  // printing is never cut, unlike a logged line
  Log_Printf("%s", big.c_str());
  wrintf("logged");
  std::smatch m;
  const std::string head = "plain 7|puts|" + std::string("raw\0bytes", 9) + big;
  ASSERT_EQ(seen.substr(0, head.size()), head);
  std::string rest = seen.substr(head.size());
  ASSERT_TRUE(std::regex_search(rest, m, kStamp)) << rest;
  EXPECT_EQ(rest.substr(m.length()), "logged\r\n");

  seen.clear();
  {
    LogQuiet quiet;
    EXPECT_TRUE(Log_IsQuiet());
    EXPECT_EQ(wrintf("dropped %s", "x"), 0);
    EXPECT_EQ(Log_Printf("dropped"), 0);
    Log_Puts("dropped");
    Log_Write("dropped", 7);
    {
      LogQuiet nested;
    }
    EXPECT_TRUE(Log_IsQuiet()) << "a nested guard restores what it found";
  }
  EXPECT_FALSE(Log_IsQuiet());
  EXPECT_EQ(seen, "");
  Log_SetSink(nullptr, nullptr);

  // Without a sink the text goes to standard output again.
  testing::internal::CaptureStdout();
  Log_Printf("to stdout");
  Log_Flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout");
  EXPECT_EQ(seen, "");
}

TEST(Clocks, Units) {
  uint64_t ms = 0;
  uint64_t r = SystemTimeMS(&ms);
  EXPECT_EQ(r, ms);
  uint32_t s = SystemTime();
  // SystemTime is read after the milliseconds, so it may already be one second further but not
  // behind.
  EXPECT_LE(ms / 1000, static_cast<uint64_t>(s));
  EXPECT_LE(static_cast<uint64_t>(s) - ms / 1000, 1u);
  uint64_t mono = 0;
  EXPECT_EQ(SystemMonotonicMS(&mono), mono);
  EXPECT_EQ(SystemMonotonicMS(nullptr) / 1000 - SystemMonotonic() <= 1, true);
}

}  // namespace
