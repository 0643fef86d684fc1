/*
 * Starts helper programs with posix_spawn and reaps them again, and ties the life of one of them,
 * the bus, to an object. The constructor makes the folder, spawns the program and waits for its
 * last port to appear, so a test checks ok() before it uses a Port(). The destructor stops the
 * process first and then removes the folder.
 */
#pragma once
// The shared test line (tools/mstp-bus) and the independent master (mstp_master.py) as
// child processes of a test.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

inline pid_t MSTPSpawn(const std::vector<std::string>& args, int stdoutFd = -1) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Resets the caller's pid to -1 so that a second call does nothing. The guard also keeps kill()
// from ever getting 0 or -1, which would signal a whole group of processes.
inline void MSTPStop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// mstp-bus with `stations` ports DIR/0 ... in a fresh temporary folder.
class MSTPTestBus {
 public:
  MSTPTestBus(int stations, long baud, long delayUs = 0, double corrupt = 0) {
    char tmpl[] = "/tmp/kivo_mstp_bus_XXXXXX";
    if (!mkdtemp(tmpl)) return;
    m_Dir = tmpl;
    m_Pid = MSTPSpawn({std::string(KIVO_BINARY_DIR) + "/tools/mstp-bus", "--dir", m_Dir, "--stations",
                       std::to_string(stations), "--baud", std::to_string(baud), "--delay-us",
                       std::to_string(delayUs), "--corrupt", std::to_string(corrupt)});
    struct stat st;
    // Waits up to about 3 s (300 times 10 ms) for the last port only.
    for (int i = 0; i < 300 && lstat(Port(stations - 1).c_str(), &st) != 0; ++i) usleep(10000);
    m_Ok = m_Pid > 0 && lstat(Port(stations - 1).c_str(), &st) == 0;
  }
  ~MSTPTestBus() {
    MSTPStop(m_Pid);
    if (!m_Dir.empty()) rmdir(m_Dir.c_str());
  }
  MSTPTestBus(const MSTPTestBus&) = delete;
  MSTPTestBus& operator=(const MSTPTestBus&) = delete;
  bool ok() const { return m_Ok; }
  std::string Port(int i) const { return m_Dir + "/" + std::to_string(i); }

 private:
  std::string m_Dir;
  pid_t m_Pid = -1;
  bool m_Ok = false;
};
