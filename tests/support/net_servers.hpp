#pragma once
// Helpers for the network client tests: real server programs on loopback ports, started
// by the test and stopped by their pid, and a pump that runs the resolver on a driven
// clock while real datagrams arrive.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace net_test {

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Runs argv[0] (looked up on PATH) with its output (both streams) going to logPath.
  bool Start(const std::vector<std::string>& argv, const std::string& logPath);
  // SIGTERM, SIGKILL after 2 s; waits for the process. Nothing when not running.
  void Stop();
  bool Running();
  pid_t Pid() const { return m_Pid; }
  std::string Log() const;
  // Waits (at most timeoutMs of real time) until the log holds `text`.
  bool WaitForLog(const std::string& text, int timeoutMs);

 private:
  pid_t m_Pid = -1;
  std::string m_LogPath;
};

// A port on 127.0.0.1 that was free a moment ago (SOCK_STREAM or SOCK_DGRAM).
uint16_t FreePort(int type);
// Waits until a TCP connect to 127.0.0.1:port succeeds.
bool WaitTcpPort(uint16_t port, int timeoutMs);
// Shell command (paths made by the test only); its exit status, output into *output.
int Run(const std::string& command, std::string* output = nullptr);
void WriteText(const std::string& path, const std::string& text);
std::string ReadText(const std::string& path);
bool Have(const std::string& program);  // on PATH or an absolute path that exists

// Runs the resolver's work function on the driven clock `now` (100 ms a step), waiting
// for its socket between steps, until done() holds or realMs of real time have passed.
bool PumpDns(uint64_t& now, const std::function<bool()>& done, int realMs = 3000);
// Resolves `name` through the pump: the last Kivo_DNSClient_Internal_Resolve result
// other than 1, or 1 when realMs ran out.
int ResolveThroughPump(const char* name, uint32_t* address, uint64_t& now, int realMs = 3000);

}  // namespace net_test
