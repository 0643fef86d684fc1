// Worker processes made by fork() must not share the generator's stream.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "security/comkey.hpp"
#include "security/random.hpp"
#include "tests/support/security_tools.hpp"

namespace {

constexpr size_t kDraw = 32;

// What one worker draws: random bytes and the modulus of a freshly generated key.
std::string WorkerDraw() {
  std::vector<uint8_t> bytes(kDraw);
  if (Random_Bytes(bytes.data(), bytes.size()) != 0) return "";
  ComKey* k = nullptr;
  if (ComKey_InitializePtr(&k) != 0 || ComKey_Generate(k, 1024) != 0) return "";
  std::vector<uint8_t> n(ltc_mp.unsigned_size(k->m_Key.N));
  ltc_mp.unsigned_write(k->m_Key.N, n.data());
  ComKey_DisposePtr(&k);
  return Sec_Hex(bytes) + ":" + Sec_Hex(n);
}

// Forks a worker that optionally reseeds, draws and reports through a pipe.
std::string ForkWorker(bool reseed) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (reseed) Random_ReseedAfterFork();
    std::string s = WorkerDraw();
    ssize_t w = write(fds[1], s.data(), s.size());
    _exit(w == static_cast<ssize_t>(s.size()) && !s.empty() ? 0 : 1);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "worker failed";
  return out;
}

}  // namespace

TEST(RandomAfterFork, WorkersDrawDifferentBytesAndKeys) {
  ASSERT_EQ(LUM_RSA_InitializeLib(), 0);
  uint8_t warm[8];
  ASSERT_EQ(Random_Bytes(warm, sizeof warm), 0);  // the parent's generator is in use
  // With the explicit call (how workers are started) and without it (the pid check).
  for (bool reseed : {true, false}) {
    SCOPED_TRACE(reseed ? "explicit reseed" : "pid check only");
    std::string a = ForkWorker(reseed);
    std::string b = ForkWorker(reseed);
    ASSERT_NE(a.find(':'), std::string::npos) << a;
    ASSERT_NE(b.find(':'), std::string::npos) << b;
    std::string parent = WorkerDraw();
    std::set<std::string> bytes = {a.substr(0, kDraw * 2), b.substr(0, kDraw * 2), parent.substr(0, kDraw * 2)};
    std::set<std::string> keys = {a.substr(kDraw * 2 + 1), b.substr(kDraw * 2 + 1), parent.substr(kDraw * 2 + 1)};
    EXPECT_EQ(bytes.size(), 3u);
    EXPECT_EQ(keys.size(), 3u);
  }
}

// The reseed really changes the stream: a copy of the generator taken before it goes
// on with the old stream; without a reseed the copy and the original agree.
TEST(RandomAfterFork, ReseedDivergesFromCopiedState) {
  ASSERT_EQ(LUM_RSA_InitializeLib(), 0);
  prng_state* live = Random_Prng();
  ASSERT_NE(live, nullptr);
  for (bool reseed : {false, true}) {
    SCOPED_TRACE(reseed);
    prng_state copy;
    memcpy(&copy, live, sizeof copy);
    if (reseed) Random_ReseedAfterFork();
    uint8_t fromLive[kDraw], fromCopy[kDraw];
    ASSERT_EQ(Random_Bytes(fromLive, sizeof fromLive), 0);
    ASSERT_EQ(yarrow_read(fromCopy, sizeof fromCopy, &copy), sizeof fromCopy);
    EXPECT_EQ(memcmp(fromLive, fromCopy, kDraw) != 0, reseed);
  }
}

TEST(RandomSystem, FillsLargeRequests) {
  std::vector<uint8_t> a(100000), b(100000);
  ASSERT_EQ(Random_SystemBytes(a.data(), a.size()), 0);
  ASSERT_EQ(Random_Bytes(b.data(), b.size()), 0);
  EXPECT_NE(a, b);
  // Not a randomness test, only "the whole buffer was written": no long zero run.
  for (const auto* v : {&a, &b}) {
    size_t run = 0, longest = 0;
    for (uint8_t x : *v) longest = std::max(longest, run = x == 0 ? run + 1 : 0);
    EXPECT_LT(longest, 8u);
  }
}
