#include "foundation/atomic_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>
#include "tests/support/log_capture.hpp"

namespace fs = std::filesystem;

namespace {

// Helper mode: when the test program is started with KIVO_ATOMIC_HELPER_PATH set, it writes
// one file with AtomicFile_Write and exits with the negated result. The strace tests run the
// program this way, so the system calls of exactly one write can be watched and failed.
struct HelperMode {
  // Runs while g_HelperMode is being constructed, before main, so with the variable set GoogleTest
  // does not start and its own file activity stays out of the trace.
  HelperMode() {
    const char* path = getenv("KIVO_ATOMIC_HELPER_PATH");
    if (!path) return;
    static const char kText[] = "written by the helper\n";
    // The minus one drops the terminating zero, so 22 bytes are written, exactly the text that the
    // strace tests look for.
    int rc = AtomicFile_Write(path, kText, sizeof kText - 1, 0640);
    // An exit status cannot carry a negative number, hence the sign change; the caller compares it
    // with the negated error constant. _exit leaves at once, without running static destructors.
    _exit(-rc);
  }
} g_HelperMode;

// Binary mode keeps zeros and \r\n as they are. A file that cannot be opened also gives an empty
// string, so an empty result alone does not prove that the file exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// readlink returns a length and adds no terminator, so the string is built from n. A failed call
// gives an empty string.
std::string SelfExe() {
  char buf[4096] = {};
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a literal.
    char tmpl[] = "/tmp/kivo_atomic_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Directory iteration has no fixed order; sorting lets the tests compare against a literal list.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The mask drops the file-type bits and keeps the permission bits together with setuid, setgid
  // and sticky.
  mode_t ModeOf(const std::string& path) const {
    struct stat st{};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(AtomicFileTest, WritesExactBytesAndModeAndReplacesTheOldFile) {
  // Under 077, a file merely created with 0644 would end up as 0600, so the mode comparisons below
  // notice a writer that relies on the creation mode alone.
  mode_t oldMask = umask(077);  // the mode asked for holds whatever the umask says
  struct Case {
    std::string content;
    mode_t mode;
  } cases[] = {
      {"first version, longer than the next one\n", 0644},
      {"short", 0600},
      {std::string("with\0nul\r\n", 10), 0640},
      {"", 0644},
      {std::string(1 << 20, 'z'), 0600},
  };
  // The cases overwrite one target in turn. Going from the long first text to "short" would show
  // leftover bytes if the old file were written over in place.
  for (const Case& c : cases) {
    ASSERT_EQ(AtomicFile_Write(Path("doc.json").c_str(), c.content.data(), c.content.size(), c.mode), AtomicFile_Ok);
    EXPECT_EQ(ReadAll(Path("doc.json")), c.content);
    EXPECT_EQ(ModeOf(Path("doc.json")), c.mode);
    EXPECT_EQ(Entries(), std::vector<std::string>{"doc.json"});  // no temporary file left
  }
  umask(oldMask);
  // No mode is passed here, so this checks the default argument, with the original umask back in
  // force.
  EXPECT_EQ(AtomicFile_Write(Path("default").c_str(), "x", 1), AtomicFile_Ok);
  EXPECT_EQ(ModeOf(Path("default")), 0644u);
}

TEST_F(AtomicFileTest, FailuresLeaveTheTargetAndNoTemporaryFile) {
  ASSERT_EQ(AtomicFile_Write(Path("keep").c_str(), "old", 3), AtomicFile_Ok);
  EXPECT_EQ(AtomicFile_Write(nullptr, "x", 1), AtomicFile_ErrArgs);
  EXPECT_EQ(AtomicFile_Write(Path("keep").c_str(), nullptr, 4), AtomicFile_ErrArgs);
  // An overlong path is expected to count as a bad argument, not as a failed create.
  EXPECT_EQ(AtomicFile_Write(std::string(1100, 'a').c_str(), "x", 1), AtomicFile_ErrArgs);
  // Missing parent folders are not created; the write fails instead.
  EXPECT_EQ(AtomicFile_Write(Path("no/such/folder").c_str(), "x", 1), AtomicFile_ErrCreate);

  // A folder in the way of the rename.
  fs::create_directory(Path("adir"));
  fs::create_directory(Path("adir/inside"));
  // The temporary file can be made here, since the parent folder is fine, so the failure comes at
  // the last step. The listing at the end shows that it was cleaned up again.
  EXPECT_EQ(AtomicFile_Write(Path("adir").c_str(), "x", 1), AtomicFile_ErrRename);
  EXPECT_TRUE(fs::is_directory(Path("adir/inside")));

  EXPECT_EQ(ReadAll(Path("keep")), "old");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"adir", "keep"}));
}

TEST_F(AtomicFileTest, DiskFullDuringTheWriteKeepsTheOldFile) {
  ASSERT_EQ(AtomicFile_Write(Path("keep").c_str(), "old", 3), AtomicFile_Ok);
  // A child with a 4 KiB file-size limit: the write of 64 KiB fails part-way (EFBIG).
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The default action of SIGXFSZ would kill the child at the limit. With the signal ignored,
    // write returns an error that AtomicFile_Write can handle.
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    std::string big(64 * 1024, 'n');
    // The child reports through its exit status and leaves with _exit. Returning from the test
    // body would run TearDown in the child and delete the folder the parent still checks.
    _exit(AtomicFile_Write(Path("keep").c_str(), big.data(), big.size()) == AtomicFile_ErrWrite ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadAll(Path("keep")), "old");
  EXPECT_EQ(Entries(), std::vector<std::string>{"keep"});
}

// The system calls of one write, in order: data into a temporary file in the same folder,
// fsync of that file, rename over the target, fsync of the folder.
TEST_F(AtomicFileTest, DurabilityOrderSeenWithStrace) {
  if (system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace not installed";
  std::string target = Path("cfg.json");
  std::string log = Path("trace.log");
  // The log lies in the same folder as the target, so TearDown removes it too. It also means that
  // the folder listing is not compared in this test.
  std::string cmd = "KIVO_ATOMIC_HELPER_PATH='" + target + "' strace -f -qq -o '" + log +
                    "' -e trace=openat,write,fsync,fdatasync,rename,renameat,renameat2,close '" + SelfExe() + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  EXPECT_EQ(ReadAll(target), "written by the helper\n");
  EXPECT_EQ(ModeOf(target), 0640u);

  std::string trace = ReadAll(log);
  std::smatch m;
  // Group 1 captures the temporary path, the target plus ".tmp" and six characters, and group 2
  // the descriptor that openat returned.
  std::regex openTemp("openat\\([^\"]*\"(" + target + "\\.tmp[A-Za-z0-9]{6})\"[^)]*\\) = ([0-9]+)");
  ASSERT_TRUE(std::regex_search(trace, m, openTemp)) << trace;
  // Both groups are copied out because m is filled again by the folder search further down.
  std::string temp = m[1];
  std::string fd = m[2];
  size_t openAt = static_cast<size_t>(m.position(0));
  // Each search starts at the previous hit, which is what enforces the order. A miss gives npos,
  // and a search starting at npos gives npos again, so a missing step also fails the checks after
  // it.
  size_t writeAt = trace.find("write(" + fd + ", \"written by the helper", openAt);
  size_t fsyncAt = trace.find("fsync(" + fd + ")", writeAt);
  size_t renameAt = trace.find("rename(\"" + temp + "\", \"" + target + "\")", fsyncAt);
  // The C library may issue renameat or renameat2 instead of rename; those show a folder argument
  // between the two paths.
  if (renameAt == std::string::npos) renameAt = trace.find("\"" + temp + "\", AT_FDCWD, \"" + target + "\"", fsyncAt);
  std::regex openDir("openat\\([^\"]*\"" + dir_ + "\", O_RDONLY[^)]*O_DIRECTORY[^)]*\\) = ([0-9]+)");
  ASSERT_NE(writeAt, std::string::npos) << trace;
  ASSERT_NE(fsyncAt, std::string::npos) << trace;
  ASSERT_NE(renameAt, std::string::npos) << trace;
  // Cutting the trace at the rename means that an earlier open or fsync of the folder cannot
  // satisfy the checks.
  std::string afterRename = trace.substr(renameAt);
  ASSERT_TRUE(std::regex_search(afterRename, m, openDir)) << trace;
  EXPECT_NE(afterRename.find("fsync(" + std::string(m[1]) + ")", static_cast<size_t>(m.position(0))),
            std::string::npos)
      << trace;
}

TEST_F(AtomicFileTest, FailedFsyncIsReportedAndNothingIsReplaced) {
  if (system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace not installed";
  std::string target = Path("cfg.json");
  ASSERT_EQ(AtomicFile_Write(target.c_str(), "old", 3), AtomicFile_Ok);
  // strace makes the first fsync of the helper return EIO without a faulty disk, and passes the
  // helper's exit status on as its own.
  std::string cmd = "KIVO_ATOMIC_HELPER_PATH='" + target + "' strace -f -qq -o /dev/null -e trace=fsync " +
                    "-e inject=fsync:error=EIO:when=1 '" + SelfExe() + "'";
  int status = system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), -AtomicFile_ErrSync);
  EXPECT_EQ(ReadAll(target), "old");
  EXPECT_EQ(Entries(), std::vector<std::string>{"cfg.json"});
}

// A process killed at any moment of a save loop leaves one complete version of the file.
TEST_F(AtomicFileTest, KillNineNeverLeavesATornFile) {
  // The versions differ in length and in their first and last lines, so a truncated or mixed file
  // equals neither of them.
  const std::string versionA = "version A\n" + std::string(256 * 1024, 'a') + "\nend A\n";
  const std::string versionB = "version B\n" + std::string(3000, 'b') + "\nend B\n";
  const std::string target = Path("state.json");
  ASSERT_EQ(AtomicFile_Write(target.c_str(), versionA.data(), versionA.size()), AtomicFile_Ok);

  unsigned seed = static_cast<unsigned>(time(nullptr));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> completed(0, 3);
  std::uniform_int_distribution<int> delayUs(0, 3000);
  int sawA = 0, sawB = 0, interrupted = 0;
  const int rounds = 60;
  for (int round = 0; round < rounds; ++round) {
    // The child sends one byte through this pipe after each save call, which lets the parent count
    // saves instead of guessing from time.
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(done[0]);
      for (unsigned i = 0;; ++i) {
        // Even rounds of the loop write B and odd ones A. The first save after a fork is therefore
        // B, whatever the previous child left behind.
        const std::string& v = (i & 1) ? versionA : versionB;
        AtomicFile_Write(target.c_str(), v.data(), v.size());
        if (write(done[1], "w", 1) != 1) _exit(1);
      }
    }
    // With the parent's copy of the write end closed, a child that dies early shows up as end of
    // file: read returns 0 and the assertion fails.
    close(done[1]);
    // Let a few saves complete (so both versions turn up), then kill somewhere in a later one.
    int wait = completed(rng);
    for (int i = 0; i < wait; ++i) {
      pollfd p{done[0], POLLIN, 0};
      char c;
      // The ten-second limit turns a stuck child into a failure instead of a test that hangs.
      ASSERT_EQ(poll(&p, 1, 10000), 1);
      ASSERT_EQ(read(done[0], &c, 1), 1);
    }
    // Microseconds become nanoseconds; the largest delay, 3000, gives 3000000, well below the
    // one-second limit of this field.
    timespec ts{0, delayUs(rng) * 1000L};
    nanosleep(&ts, nullptr);
    kill(pid, SIGKILL);
    int status = 0;
    // Waiting until the child is gone ensures that nothing still writes to the folder when it is
    // inspected.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(done[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string now = ReadAll(target);
    ASSERT_TRUE(now == versionA || now == versionB)
        << "torn file after round " << round << " (seed " << seed << "), " << now.size() << " bytes";
    (now == versionA ? sawA : sawB)++;
    // Only temporary files of interrupted writes may lie beside it; remove them.
    for (const std::string& name : Entries()) {
      if (name == "state.json") continue;
      EXPECT_TRUE(std::regex_match(name, std::regex("state\\.json\\.tmp[A-Za-z0-9]{6}"))) << name;
      // Entries() returned a separate list of names, so deleting files does not disturb this loop.
      // Without the removal, leftovers would be counted again in the next round.
      fs::remove(Path(name));
      ++interrupted;
    }
  }
  // Both versions must have turned up, or the kills never met a running loop.
  EXPECT_GT(sawA, 0) << "seed " << seed;
  EXPECT_GT(sawB, 0) << "seed " << seed;
  // Leftover temporary files show that kills also landed inside a save.
  EXPECT_GT(interrupted, 0) << "seed " << seed;
  RecordProperty("rounds_killed_inside_a_save", interrupted);
}

TEST_F(AtomicFileTest, SetAsideMovesAnUnparsableFile) {
  std::ofstream(Path("config.json")) << "{ torn";
  LogCapture_Start();
  EXPECT_EQ(AtomicFile_SetAside(Path("config.json").c_str()), 0);
  fflush(stdout);
  std::string out = LogCapture_Stop();
  EXPECT_NE(out.find(Path("config.json.bad")), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(Path("config.json")));
  EXPECT_EQ(ReadAll(Path("config.json.bad")), "{ torn");

  // A second bad file replaces the older one.
  std::ofstream(Path("config.json")) << "second";
  LogCapture_Start();
  EXPECT_EQ(AtomicFile_SetAside(Path("config.json").c_str()), 0);
  LogCapture_Stop();
  EXPECT_EQ(ReadAll(Path("config.json.bad")), "second");

  EXPECT_EQ(AtomicFile_SetAside(Path("config.json").c_str()), 1);  // nothing there
  LogCapture_Start();
  EXPECT_EQ(AtomicFile_SetAside(nullptr), -1);
  LogCapture_Stop();
}

}  // namespace
