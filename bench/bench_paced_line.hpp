#pragma once
// The paced test line, tools/mstp-bus, for the benchmarks that need real line speed over
// pseudo-terminals (every byte reaches the other ports at the given baud rate).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

// The test line, tools/mstp-bus, with `n` ports in a fresh folder.
class Bus {
 public:
  Bus(int n, long baud) {
    char tmpl[] = "/tmp/kivo_mstp_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return;
    m_Dir = tmpl;
    const std::string tool = std::string(KIVO_BINARY_DIR) + "/tools/mstp-bus", count = std::to_string(n),
                      speed = std::to_string(baud);
    const char* argv[] = {tool.c_str(), "--dir", m_Dir.c_str(), "--stations", count.c_str(), "--baud", speed.c_str(),
                          nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&m_Pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) != 0) m_Pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    struct stat st;
    for (int i = 0; i < 300 && m_Pid > 0 && lstat(Port(n - 1).c_str(), &st) != 0; ++i) usleep(10000);
    m_Ok = m_Pid > 0 && lstat(Port(n - 1).c_str(), &st) == 0;
  }
  ~Bus() {
    if (m_Pid > 0) {
      kill(m_Pid, SIGTERM);
      waitpid(m_Pid, nullptr, 0);
    }
    if (!m_Dir.empty()) rmdir(m_Dir.c_str());
  }
  bool ok() const { return m_Ok; }
  pid_t Pid() const { return m_Pid; }
  std::string Port(int i) const { return m_Dir + "/" + std::to_string(i); }

 private:
  std::string m_Dir;
  pid_t m_Pid = -1;
  bool m_Ok = false;
};

