#pragma once
// Loopback servers and the driving loop shared by the HTTP client tests.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "foundation/clock.hpp"
#include "runtime/args.hpp"
#include "runtime/scheduler.hpp"
#include "tests/support/tempdir.hpp"

namespace httptest {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// The same bytes the server's /blob sends.
inline std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// A test CA, a server certificate for 127.0.0.1 signed by it, and a second CA that
// signed nothing here. Made with openssl at test time; true when all files exist.
inline bool MakeCertificates(const std::string& dir) {
  const std::string ext = dir + "/server.ext";
  WriteFile(ext,
            "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string q = " 2>/dev/null >/dev/null";
  std::string cmd = "cd '" + dir + "' && openssl req -x509" + ec +
                    " -keyout ca.key -out ca.crt -days 2 -subj '/CN=Kivo Test CA'"
                    " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" + q +
                    " && openssl req -x509" + ec + " -keyout other.key -out other.crt -days 2 -subj '/CN=Other CA'" +
                    q + " && openssl req" + ec + " -keyout server.key -out server.csr -subj '/CN=127.0.0.1'" + q +
                    " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt"
                    " -days 2 -extfile server.ext" + q;
  return system(cmd.c_str()) == 0 && FileExists(dir + "/server.crt") && FileExists(dir + "/other.crt");
}

// tests/net/http_testserver.py on a loopback port chosen by the kernel, stopped by pid.
class Server {
 public:
  ~Server() { Stop(); }
  // idleSeconds > 0: the server drops a kept connection that stays idle that long.
  bool Start(const std::string& dir, bool tls, double idleSeconds = 0) {
    const std::string portFile = dir + (tls ? "/port.tls" : "/port.plain");
    const std::string script = std::string(KIVO_SOURCE_DIR) + "/tests/net/http_testserver.py";
    m_Pid = fork();
    if (m_Pid < 0) return false;
    if (m_Pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a crashed test
      if (tls) {
        const std::string cert = dir + "/server.crt", key = dir + "/server.key";
        execl("/usr/bin/python3", "python3", script.c_str(), "--port-file", portFile.c_str(), "--record", dir.c_str(),
              "--cert", cert.c_str(), "--key", key.c_str(), static_cast<char*>(nullptr));
      } else if (idleSeconds > 0) {
        const std::string idle = std::to_string(idleSeconds);
        execl("/usr/bin/python3", "python3", script.c_str(), "--port-file", portFile.c_str(), "--record", dir.c_str(),
              "--idle", idle.c_str(), static_cast<char*>(nullptr));
      } else {
        execl("/usr/bin/python3", "python3", script.c_str(), "--port-file", portFile.c_str(), "--record", dir.c_str(),
              static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    for (int i = 0; i < 1000; ++i) {
      std::string text = ReadFile(portFile);
      if (!text.empty()) {
        m_Port = atoi(text.c_str());
        return m_Port > 0;
      }
      int status = 0;
      if (waitpid(m_Pid, &status, WNOHANG) == m_Pid) {
        m_Pid = -1;
        return false;
      }
      usleep(10000);
    }
    return false;
  }
  void Stop() {
    if (m_Pid > 0) {
      kill(m_Pid, SIGTERM);
      waitpid(m_Pid, nullptr, 0);
    }
    m_Pid = -1;
  }
  int Port() const { return m_Port; }
  std::string Url(const std::string& path, bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_Port) + path;
  }

 private:
  pid_t m_Pid = -1;
  int m_Port = 0;
};

// Tasks not yet marked for disposal (a marked task is freed at its next visit).
inline int LiveTasks() {
  int n = 0;
  for (LinkedList_Node* node = g_StateMachineWorker.m_Tasks.m_First; node; node = node->m_Next)
    if (!static_cast<StateMachineTask*>(node->m_Value)->m_Dispose) ++n;
  return n;
}

// Runs scheduler passes on the real monotonic clock (plus `skewMs`) until done() or the
// real-time limit; true when done() became true.
inline bool Drive(const std::function<bool()>& done, uint64_t limitMs, uint64_t skewMs = 0) {
  const uint64_t start = SystemMonotonicMS(nullptr);
  while (!done()) {
    const uint64_t now = SystemMonotonicMS(nullptr);
    if (now - start > limitMs) return false;
    StateMachineWorker_Pass(now + skewMs, SystemTimeMS(nullptr));
    usleep(200);
  }
  return true;
}

}  // namespace httptest
