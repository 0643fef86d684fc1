/*
 * Exercises the serial port functions against a pseudo-terminal, with socat passing bytes between
 * its two ends. The fixture starts socat and prepares the port without opening it, so a test
 * decides itself when to call Serial_Open. Bytes written at one end pass through another process
 * before the other end sees them, so the tests poll with a time limit. Line settings are read back
 * with stty, which asks the terminal rather than the port's fields. The safe write is tried on
 * plain pipes, with a counting handler to show whether SIGPIPE got out.
 */
#include "foundation/serialport.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>
#include "tests/support/log_capture.hpp"

namespace fs = std::filesystem;

namespace {

// A real pseudo-terminal pair made by socat: the port under test opens end "a", the test
// plays the far end on "b".
class PtyPair {
 public:
  // Forks socat and returns true once both links exist. If socat cannot run, the child exits, the
  // links stay missing and the result is false after about five seconds (500 waits of 10 ms). The
  // pid is kept even then, so Stop still reaps the child.
  bool Start(const std::string& dir) {
    a_ = dir + "/a";
    b_ = dir + "/b";
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      std::string ea = "pty,raw,echo=0,link=" + a_;
      std::string eb = "pty,raw,echo=0,link=" + b_;
      execlp("socat", "socat", ea.c_str(), eb.c_str(), static_cast<char*>(nullptr));
      // Reached only when execlp fails. Using _exit keeps the child from running the test
      // program's exit handlers or flushing its copied stdio buffers.
      _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(a_) && fs::exists(b_)) return true;
      usleep(10000);
    }
    return false;
  }
  // Waits for socat to exit, so its ends of the terminals are closed when this returns; the
  // hang-up test depends on that. Clearing the pid makes a second call, from TearDown or the
  // destructor, do nothing.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  ~PtyPair() { Stop(); }
  const std::string& A() const { return a_; }
  const std::string& B() const { return b_; }

 private:
  pid_t pid_ = -1;
  std::string a_, b_;
};

// Returns what the command wrote to standard output. The exit status is dropped, so a failed
// command shows up as text the caller does not find.
std::string Shell(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// True also when poll reports a hang-up or error on the descriptor, so a true result does not
// promise that bytes are waiting. A timeout and a failed poll both give false.
bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// Reads from the port until n bytes came or a second passed.
std::string ReadPort(SerialPort* port, size_t n) {
  std::string got;
  for (int i = 0; i < 100 && got.size() < n; ++i) {
    if (!WaitReadable(port->m_Descriptor, 10)) continue;
    uint8_t buf[64];
    int r = Serial_Read(port, buf, sizeof buf);
    // A failed read ends the wait early, and the bytes collected so far are returned for the
    // caller to compare.
    if (r < 0) break;
    got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(r));
  }
  return got;
}

class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp at once, but googletest still runs TearDown. That is why far_ starts at
    // -1 and dir_ empty: both are tested there before anything is closed or removed.
    if (system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "socat not installed";
    char tmpl[] = "/tmp/kivo_serial_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(pty_.Start(dir_));
    ASSERT_EQ(SerialPort_Initialize(&port_, pty_.A().c_str(), 115200, 'n', 8, 1), 0);
  }
  void TearDown() override {
    SerialPort_Dispose(&port_);
    if (far_ >= 0) close(far_);
    pty_.Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void OpenFarEnd() {
    // Non-blocking, so a wake-up without data cannot hang ReadFar.
    far_ = open(pty_.B().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(far_, 0);
  }
  // Reads with plain read() rather than Serial_Read, so what the port wrote is judged without the
  // code under test. It gives up after about one second and returns what came.
  std::string ReadFar(size_t n) {
    std::string got;
    for (int i = 0; i < 100 && got.size() < n; ++i) {
      if (!WaitReadable(far_, 10)) continue;
      char buf[64];
      ssize_t r = read(far_, buf, sizeof buf);
      if (r > 0) got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

  std::string dir_;
  PtyPair pty_;
  SerialPort port_{};
  int far_ = -1;
};

TEST_F(SerialPortTest, OpenSetsRawNonBlockingLine) {
  ASSERT_EQ(Serial_Open(&port_), 0);
  EXPECT_EQ(port_.m_Open, 1);
  ASSERT_GE(port_.m_Descriptor, 0);
  int fl = fcntl(port_.m_Descriptor, F_GETFL);
  EXPECT_TRUE(fl & O_NONBLOCK);
  EXPECT_TRUE(fcntl(port_.m_Descriptor, F_GETFD) & FD_CLOEXEC);

  // The settings belong to the terminal, not to one descriptor, so a separate stty process sees
  // what Serial_Open set.
  std::string stty = Shell("stty -a -F " + pty_.A());
  std::istringstream words(stty);
  std::vector<std::string> tokens;
  for (std::string w; words >> w;) tokens.push_back(w);
  // Compares whole words, because a substring search for "cread" would also accept "-cread", the
  // opposite setting.
  auto has = [&](const std::string& t) { return std::find(tokens.begin(), tokens.end(), t) != tokens.end(); };
  for (const char* flag : {"-brkint", "-ignbrk", "-parmrk", "-inpck", "-istrip", "-inlcr", "-igncr", "-icrnl", "-ixon",
                           "-ixoff", "-ixany", "-opost", "-isig", "-icanon", "-echo", "-iexten", "cs8", "-parenb",
                           "-cstopb", "-crtscts", "cread", "clocal"})
    EXPECT_TRUE(has(flag)) << flag << "\n" << stty;
  EXPECT_NE(stty.find("min = 1;"), std::string::npos) << stty;
  EXPECT_NE(stty.find("time = 1;"), std::string::npos) << stty;
}

TEST_F(SerialPortTest, EverySupportedRateIsTheLineSpeed) {
  for (int baud : {50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200,
                   230400, 460800, 500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000,
                   3500000, 4000000}) {
    // The rate is changed in the struct between a close and the next open, so Serial_Open has to
    // apply the current field and not the 115200 given at initialization.
    port_.m_BaudRate = baud;
    ASSERT_EQ(Serial_Open(&port_), 0) << baud;
    EXPECT_EQ(Serial_GetBaudRate(&port_), baud);
    std::string stty = Shell("stty -F " + pty_.A());
    // The words around the number keep one rate from matching inside another: 50 is not found in
    // "speed 150 baud;".
    EXPECT_NE(stty.find("speed " + std::to_string(baud) + " baud;"), std::string::npos) << baud << ": " << stty;
    EXPECT_EQ(Serial_Close(&port_), 1);
  }
}

TEST_F(SerialPortTest, UnsupportedRateFailsTheOpenWithALogLine) {
  // 38401 lies one above a supported rate, so it shows that a rate is refused rather than rounded
  // to the nearest one.
  for (int baud : {0, -9600, 12345, 38401}) {
    port_.m_BaudRate = baud;
    LogCapture_Start();
    EXPECT_EQ(Serial_Open(&port_), -3) << baud;
    fflush(stdout);
    std::string out = LogCapture_Stop();
    EXPECT_NE(out.find("unsupported baud rate " + std::to_string(baud)), std::string::npos) << out;
    EXPECT_EQ(port_.m_Descriptor, -1);
    EXPECT_EQ(port_.m_Open, 0);
  }
  // A failed open may simply be retried.
  port_.m_BaudRate = 9600;
  EXPECT_EQ(Serial_Open(&port_), 0);
}

TEST_F(SerialPortTest, MissingDeviceFailsAndPrints) {
  wString_Set(&port_.m_Path, (dir_ + "/ttyUSB9").c_str());
  LogCapture_Start();
  EXPECT_EQ(Serial_Open(&port_), -1);
  fflush(stdout);
  // The whole output is compared, so the message must come alone and without a line end.
  EXPECT_EQ(LogCapture_Stop(), "Opening of the serialport \"" + dir_ + "/ttyUSB9\" failed!");
  EXPECT_EQ(port_.m_Descriptor, -1);
  EXPECT_EQ(port_.m_Open, 0);
}

TEST_F(SerialPortTest, BytesFlowBothWaysAndAnEmptyLineReadsZero) {
  OpenFarEnd();
  ASSERT_EQ(Serial_Open(&port_), 0);
  uint8_t buf[16];
  EXPECT_EQ(Serial_Read(&port_, buf, sizeof buf), 0);  // nothing waiting: 0, at once

  // The explicit length 7 keeps the leading zero byte, which would otherwise end the literal; with
  // "binary" 13 bytes are sent. \x11 and \x13 are the XON and XOFF characters, which software flow
  // control would swallow.
  const std::string toPort = std::string("\x00\x11\r\n\x13\x7f\xff", 7) + "binary";
  ASSERT_EQ(write(far_, toPort.data(), toPort.size()), static_cast<ssize_t>(toPort.size()));
  EXPECT_EQ(ReadPort(&port_, toPort.size()), toPort);  // raw: no translation, no flow control

  // On a terminal in cooked mode the first three bytes would mean interrupt, end of file and
  // suspend. Here they must arrive as data.
  const std::string fromPort = std::string("\x03\x04\x1a\r", 4) + "out";
  EXPECT_EQ(Serial_Write(&port_, reinterpret_cast<const uint8_t*>(fromPort.data()), static_cast<int32_t>(fromPort.size())),
            static_cast<int>(fromPort.size()));
  EXPECT_EQ(ReadFar(fromPort.size()), fromPort);
  EXPECT_EQ(Serial_Read(&port_, buf, sizeof buf), 0);
}

TEST_F(SerialPortTest, OpenAndFlushRXDiscardWaitingInput) {
  OpenFarEnd();
  ASSERT_EQ(Serial_Open(&port_), 0);
  uint8_t buf[16];
  ASSERT_EQ(write(far_, "stale", 5), 5);
  // The bytes must have reached the port's queue before the flush. Flushing earlier would miss
  // them, and they would turn up in a later read.
  ASSERT_TRUE(WaitReadable(port_.m_Descriptor, 1000));
  EXPECT_EQ(Serial_FlushRX(&port_), 0);
  EXPECT_EQ(Serial_Read(&port_, buf, sizeof buf), 0);
  ASSERT_EQ(write(far_, "fresh", 5), 5);
  EXPECT_EQ(ReadPort(&port_, 5), "fresh");  // the line still works, and only new bytes come

  // Input waiting when the port is opened is dropped. A second descriptor keeps the line
  // open (and its input queue alive) across the reopen.
  int keep = open(pty_.A().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(keep, 0);
  ASSERT_EQ(write(far_, "before-open", 11), 11);
  // Waiting on the second descriptor works because both refer to the same terminal and share its
  // input queue.
  ASSERT_TRUE(WaitReadable(keep, 1000));
  ASSERT_EQ(Serial_Open(&port_), 0);
  EXPECT_EQ(Serial_Read(&port_, buf, sizeof buf), 0);
  ASSERT_EQ(write(far_, "after", 5), 5);
  EXPECT_EQ(ReadPort(&port_, 5), "after");
  EXPECT_EQ(Serial_FlushTX(&port_), 0);
  close(keep);
}

TEST_F(SerialPortTest, HangUpOfTheFarEndClosesThePort) {
  ASSERT_EQ(Serial_Open(&port_), 0);
  uint8_t buf[16];
  EXPECT_EQ(Serial_Read(&port_, buf, sizeof buf), 0);
  pty_.Stop();  // socat goes away: the far side of our pty is closed
  int r = 0;
  // Polls for up to about a second, since reads may still give 0 before the hang-up is noticed.
  // The first non-zero result ends the loop.
  for (int i = 0; i < 200 && (r = Serial_Read(&port_, buf, sizeof buf)) == 0; ++i) usleep(5000);
  EXPECT_EQ(r, -1);
  // The failing read itself has closed the port; no Serial_Close was called.
  EXPECT_EQ(port_.m_Open, 0);
  EXPECT_EQ(port_.m_Descriptor, -1);
  EXPECT_EQ(Serial_Read(&port_, buf, sizeof buf), -1);
}

TEST_F(SerialPortTest, OperationsOnAClosedPort) {
  uint8_t b = 0;
  EXPECT_EQ(Serial_Read(&port_, &b, 1), -1);
  EXPECT_EQ(Serial_Write(&port_, &b, 1), -1);
  EXPECT_EQ(Serial_FlushRX(&port_), -1);
  EXPECT_EQ(Serial_FlushTX(&port_), -1);
  EXPECT_EQ(Serial_Close(&port_), 1);
  EXPECT_EQ(Serial_Close(&port_), 1);
  // An open port whose descriptor was taken away: writes do nothing, reads fail.
  port_.m_Open = 1;
  port_.m_Descriptor = -1;
  EXPECT_EQ(Serial_Write(&port_, &b, 1), 0);
  EXPECT_EQ(Serial_Read(&port_, &b, 1), -1);
  // Puts the port back to closed before TearDown disposes of it.
  port_.m_Open = 0;
}

TEST_F(SerialPortTest, TheOperationTableDrivesThePort) {
  OpenFarEnd();
  const SerialPortOperations& ops = g_SerialPortOperations;
  void* ctx = &port_;
  ASSERT_EQ(ops.m_Open(ctx), 0);
  EXPECT_EQ(ops.m_GetBaudRate(ctx), 115200);
  EXPECT_EQ(ops.m_Write(ctx, reinterpret_cast<const uint8_t*>("ping"), 4), 4);
  EXPECT_EQ(ReadFar(4), "ping");
  ASSERT_EQ(write(far_, "pong", 4), 4);
  std::string got;
  for (int i = 0; i < 100 && got.size() < 4; ++i) {
    // The result can be ignored: if nothing came, the read gives 0 and the loop goes round again.
    WaitReadable(port_.m_Descriptor, 10);
    uint8_t buf[8] = {};
    int r = ops.m_Read(ctx, buf, sizeof buf);
    ASSERT_GE(r, 0);
    got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(r));
  }
  EXPECT_EQ(got, "pong");
  EXPECT_EQ(ops.m_FlushRX(ctx), 0);
  EXPECT_EQ(ops.m_FlushTX(ctx), 0);
  EXPECT_EQ(ops.m_Close(ctx), 1);
  EXPECT_EQ(port_.m_Open, 0);
}

// Without O_NOCTTY a process with no controlling terminal would adopt the line as one.
TEST_F(SerialPortTest, TheLineNeverBecomesTheControllingTerminal) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A new session starts without a controlling terminal, the state in which opening a terminal
    // could acquire one. This runs in a child so that the test program keeps its own session.
    if (setsid() < 0) _exit(2);
    SerialPort p{};
    if (SerialPort_Initialize(&p, pty_.A().c_str(), 9600, 'n', 8, 1) != 0 || Serial_Open(&p) != 0) _exit(3);
    // /dev/tty opens only for a process that has a controlling terminal, so failure is the wanted
    // result and gives exit code 0. Codes 2 and 3 mark a failed setup.
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
    _exit(tty < 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

int g_SigpipeCount = 0;
void CountSigpipe(int) { ++g_SigpipeCount; }

TEST(SerialSafeWrite, BrokenPipeGivesMinusOneAndNoSignal) {
  struct sigaction sa{}, old{};
  // A counting handler makes a stray SIGPIPE visible. The default action would kill the test
  // program, and ignoring the signal would hide it.
  sa.sa_handler = CountSigpipe;
  sigaction(SIGPIPE, &sa, &old);
  g_SigpipeCount = 0;

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);  // the reader is gone
  errno = 0;
  EXPECT_EQ(Serial_safe_write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(g_SigpipeCount, 0);
  sigset_t pending;
  sigpending(&pending);
  // The signal raised by the failed write must have been consumed, not just left blocked, or it
  // would strike once the mask is lifted.
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE));  // the mask is restored

  // A SIGPIPE that was already pending belongs to someone else and stays.
  sigset_t pipeOnly, before;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  // Blocked first, so that the raised signal stays pending instead of running the handler.
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &before);
  raise(SIGPIPE);
  EXPECT_EQ(Serial_safe_write(fds[1], "x", 1), -1);
  sigpending(&pending);
  EXPECT_TRUE(sigismember(&pending, SIGPIPE));
  pthread_sigmask(SIG_SETMASK, &before, nullptr);  // delivered now
  // One delivery, from the raise above; the failed write adds none of its own.
  EXPECT_EQ(g_SigpipeCount, 1);

  // A working pipe just writes.
  int ok[2];
  ASSERT_EQ(pipe(ok), 0);
  EXPECT_EQ(Serial_safe_write(ok[1], "abc", 3), 3);
  char back[3];
  EXPECT_EQ(read(ok[0], back, 3), 3);
  close(ok[0]);
  close(ok[1]);
  close(fds[1]);
  sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
