// Resolutions per second: from the cache (a fresh entry, the path every connect step of a
// client takes once the name is known, log line included, written to /dev/null) and from
// unbound on a loopback port (query, reply, parse, cache update; the entry is dropped
// after each answer so every iteration asks the server). The resolver's work function runs
// on a driven clock, so its 100 ms pacing does not limit the figure.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "net/dnsclient.hpp"
#include "runtime/scheduler.hpp"
#include "foundation/log_quiet.hpp"

// POSIX leaves it to the program to declare environ; posix_spawn below passes it on to unbound.
extern char** environ;

namespace {

// Puts a resolved entry into the table by hand, so no server has to listen on the given port. The
// same name is then looked up at a fixed time, which keeps the entry equally fresh in each
// iteration.
void BM_ResolveFromCache(benchmark::State& state) {
  StateMachineWorker_Reset();
  Kivo_DNSClient_Initialize(0x7F000001u, 9);
  Kivo_DNSClient_Entry& e = g_Kivo_DNSClient->entries[5];
  e.name = strdup("cloud.example.test");
  e.state = Kivo_DNSClient_Resolved;
  e.ttl = 3600;
  // The lookup passes 2000 as the time, so the entry is 1000 clock units old, which is below the
  // ttl of 3600 even if both used the same unit.
  e.time = 1000;
  e.address = 0x0A000001;
  uint32_t address = 0;
  {
    LogQuiet quiet;
    for (auto _ : state) {
      int rc = Kivo_DNSClient_Internal_Resolve("cloud.example.test", &address, 2000);
      benchmark::DoNotOptimize(rc);
      if (rc != Kivo_DNSClient_Done) state.SkipWithError("not resolved from the cache");
    }
  }
  state.counters["resolutions_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
  Kivo_DNSClient_Dispose();
}
BENCHMARK(BM_ResolveFromCache);

// Binds to port 0, which lets the kernel choose a free port, and reads the choice back with
// getsockname. The socket is closed again so that unbound can bind the port itself.
uint16_t FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

void BM_ResolveFromUnbound(benchmark::State& state) {
  if (access("/usr/sbin/unbound", X_OK) != 0) {
    state.SkipWithError("unbound is not installed");
    return;
  }
  // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
  char dir[] = "/tmp/kivo-bench-dns-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const uint16_t port = FreeUdpPort();
  const std::string d = dir;
  {
    // The enclosing block closes the stream, which puts the whole configuration on disk before
    // unbound is started. The static zones and the ban on outside addresses make the local-data
    // record the only source of an answer.
    std::ofstream conf(d + "/unbound.conf");
    conf << "server:\n  interface: 127.0.0.1\n  port: " << port
         << "\n  do-ip6: no\n  do-tcp: no\n  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n"
            "  chroot: \"\"\n  username: \"\"\n  directory: \""
         << d << "\"\n  pidfile: \"" << d
         << "/unbound.pid\"\n  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n"
            "  do-not-query-localhost: yes\n  do-not-query-address: 0.0.0.0/0\n"
            "  local-zone: \".\" static\n  local-zone: \"test.\" static\n"
            "  local-data: \"cloud.example.test. 300 IN A 10.0.0.1\"\n"
            "remote-control:\n  control-enable: no\n";
  }
  const std::string confPath = d + "/unbound.conf";
  const std::string logPath = d + "/unbound.log";
  // With -d unbound stays in the foreground, so the spawned pid is the server itself and can be
  // signalled and waited for.
  const char* argv[] = {"/usr/sbin/unbound", "-d", "-c", confPath.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must come after the open above: it copies descriptor 1, which by then is the log file, to
  // descriptor 2.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
    state.SkipWithError("unbound did not start");
    return;
  }
  posix_spawn_file_actions_destroy(&fa);

  StateMachineWorker_Reset();
  Kivo_DNSClient_Initialize(0x7F000001u, port);
  uint64_t now = 1000000;
  uint32_t address = 0;
  // Until unbound listens: ask, wait a little, start over.
  bool up = false;
  {
    LogQuiet quiet;
    // At most 50 waits of 100 ms, about 5 s. The entry is dropped after each attempt so that the
    // next Resolve starts a new query, and the last drop leaves the measured loop without a cached
    // answer.
    for (int attempt = 0; attempt < 50 && !up; ++attempt) {
      Kivo_DNSClient_Internal_Resolve("cloud.example.test", &address, now);
      pollfd pfd{g_Kivo_DNSClient->socket, POLLIN, 0};
      poll(&pfd, 1, 100);
      Kivo_DNSClient_Work(nullptr, now += 100);
      Kivo_DNSClient_Entry* e = Kivo_DNSClient_Find("cloud.example.test");
      up = e && e->state == Kivo_DNSClient_Resolved;
      if (e) Kivo_DNSClient_DisposeItem(e);
    }
  }
  if (!up) state.SkipWithError("unbound does not answer");
  int64_t failures = 0;
  if (up) {
    LogQuiet quiet;
    for (auto _ : state) {
      Kivo_DNSClient_Internal_Resolve("cloud.example.test", &address, now);
      Kivo_DNSClient_Entry* e = Kivo_DNSClient_Find("cloud.example.test");
      // Allows up to 200 * 5 ms = 1 s of real waiting, while the driven clock advances by 200 *
      // 100 = 20,000 ms. Any timeout inside the client follows the second figure.
      for (int i = 0; i < 200 && e && e->state == Kivo_DNSClient_Pending; ++i) {
        pollfd pfd{g_Kivo_DNSClient->socket, POLLIN, 0};
        poll(&pfd, 1, 5);
        Kivo_DNSClient_Work(nullptr, now += 100);
      }
      // A failed iteration does not stop the run and still counts in resolutions_per_s, so that
      // rate has to be read together with the failures counter.
      if (!e || e->state != Kivo_DNSClient_Resolved) ++failures;
      if (e) Kivo_DNSClient_DisposeItem(e);
    }
  }
  state.counters["resolutions_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
  state.counters["failures"] = static_cast<double>(failures);
  Kivo_DNSClient_Dispose();
  // Also reached when unbound never answered, so the child is stopped in that case too. Waiting
  // for it before the folder is removed means it can no longer write there.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::string rm = "rm -rf " + d;
  if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir);
}
// Most of an iteration can be spent waiting in poll, which processor time would leave out; with
// real time the rate counter includes it.
BENCHMARK(BM_ResolveFromUnbound)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
