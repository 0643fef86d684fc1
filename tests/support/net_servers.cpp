/*
 * Starts real servers as child processes, waits for them to come up, and drives the resolver
 * against them. Two clocks are in play: timeouts use steady real time, while the resolver sees a
 * simulated time that moves only with each pump round. A started server can be awaited through its
 * log or its port, and is reaped by whichever call first sees it exit.
 */
#include "tests/support/net_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/dnsclient.hpp"

extern char** environ;

namespace net_test {

namespace {
int64_t RealMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

bool ServerProcess::Start(const std::vector<std::string>& argv, const std::string& logPath) {
  Stop();
  m_LogPath = logPath;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The actions run in order, so descriptor 2 becomes a copy of the log already open on 1.
  // O_APPEND keeps text from an earlier run in the same file, which WaitForLog would also match.
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  m_Pid = pid;
  return true;
}

void ServerProcess::Stop() {
  if (m_Pid <= 0) return;
  kill(m_Pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(m_Pid, &status, WNOHANG) == m_Pid) {
      // Once reaped, the pid may be reused by the system, so it is forgotten at once and not
      // signalled again.
      m_Pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(m_Pid, SIGKILL);
  waitpid(m_Pid, &status, 0);
  m_Pid = -1;
}

// Not a pure query: an exited child is reaped here, and Pid() gives -1 afterwards.
bool ServerProcess::Running() {
  if (m_Pid <= 0) return false;
  int status = 0;
  if (waitpid(m_Pid, &status, WNOHANG) == m_Pid) {
    m_Pid = -1;
    return false;
  }
  return true;
}

std::string ServerProcess::Log() const { return ReadText(m_LogPath); }

bool ServerProcess::WaitForLog(const std::string& text, int timeoutMs) {
  const int64_t end = RealMs() + timeoutMs;
  while (RealMs() < end) {
    if (Log().find(text) != std::string::npos) return true;
    // The log is read once more after the exit, since the text may have been written between the
    // first search and the end of the process.
    if (!Running()) return Log().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

uint16_t FreePort(int type) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  uint16_t port = 0;
  // sin_port is left 0, so the kernel picks the port and getsockname reads it back; 0 is returned
  // if either call fails.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool WaitTcpPort(uint16_t port, int timeoutMs) {
  const int64_t end = RealMs() + timeoutMs;
  while (RealMs() < end) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int Run(const std::string& command, std::string* output) {
  std::string cmd = command + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (output) *output = out;
  // A command ended by a signal gives -1, as does a failed popen.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool Have(const std::string& program) {
  if (!program.empty() && program[0] == '/') return access(program.c_str(), X_OK) == 0;
  return Run("command -v " + program + " >/dev/null") == 0;
}

bool PumpDns(uint64_t& now, const std::function<bool()>& done, int realMs) {
  const int64_t end = RealMs() + realMs;
  for (;;) {
    if (done()) return true;
    if (RealMs() >= end || !g_Kivo_DNSClient) return false;
    pollfd pfd{g_Kivo_DNSClient->socket, POLLIN, 0};
    poll(&pfd, 1, 20);
    // Simulated time outruns real time: with no datagrams a round waits 20 ms but adds 100, so
    // 3000 ms of real time covers about 15 s of resolver time.
    now += Kivo_DNSClient_WorkPeriodMs;
    Kivo_DNSClient_Work(nullptr, now);
  }
}

// If the first call already settles the name, the pump returns before any step. Otherwise each
// round asks again until the result is no longer in progress, and running out of time leaves it in
// progress.
int ResolveThroughPump(const char* name, uint32_t* address, uint64_t& now, int realMs) {
  int rc = Kivo_DNSClient_Internal_Resolve(name, address, now);
  PumpDns(
      now,
      [&] {
        if (rc != Kivo_DNSClient_InProgress) return true;
        rc = Kivo_DNSClient_Internal_Resolve(name, address, now);
        return rc != Kivo_DNSClient_InProgress;
      },
      realMs);
  return rc;
}

}  // namespace net_test
