// The smart-plug integration on loopback:
//  - BM_CallbackToPoint: a switch's callback, from connect to the button point moved by the
//    server's task (the answer read back), per callback;
//  - BM_PlugSwitchRoundTrip: a relay request started by the plug's work step until the
//    plug's 200 has been taken, against shelly-sim as the plug (another process).
// The log is off while timing; the server runs in passes without the scheduler's pause.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/clock.hpp"
#include "foundation/log_quiet.hpp"
#include "runtime/scheduler.hpp"
#include "tests/support/kivocore_testdir.hpp"
#include "virtual/shelly.hpp"
#include "virtual/virtual.hpp"

// Times a switch callback and a plug relay request against one shared rig, which opens the server
// on loopback, adds a switch and a plug, and starts a simulator process to answer as the plug. The
// benchmarks run the server's work step themselves on the calling thread, so nothing in the server
// moves while they block. The callback benchmark acts as the switch over a real socket, while the
// plug benchmark changes the output point and runs passes until the request has ended. Both give
// up with an error if the rig did not come up.
extern char** environ;

namespace {

// Host byte order: socket addresses need htonl around it, while Shelly2Server_Open is handed the
// value as it is.
constexpr uint32_t kLoopback = 0x7f000001;
constexpr char kI4[] = "5e11e000-0000-4000-8000-0000000000a4";
constexpr char kPlug[] = "5e11e000-0000-4000-8000-00000000005a";

// The constructor stops at the first step that fails and leaves m_Ok false, so a benchmark must
// test m_Ok before it uses the devices.
struct Rig {
  KivoCoreTestDir m_Dir;
  VirtualManager m_M{};
  Shelly2Server m_S{};
  Shelly2Device* m_I4 = nullptr;
  Shelly2Device* m_Plug = nullptr;
  pid_t m_Sim = -1;
  int m_SimIn = -1;
  bool m_Ok = false;

  Rig() {
    LogQuiet quiet;
    StateMachineWorker_Reset();
    // The wait hook returns at once, so a scheduler pass never sleeps and no pause enters the
    // timings.
    g_StateMachineWorker.m_Hooks.m_Wait = [](pollfd*, int, uint64_t) { return 0; };
    if (VirtualManager_Open(&m_M, nullptr, nullptr) != 0) return;
    if (Shelly2Server_Open(&m_S, &m_M, nullptr, kLoopback, 0) != 0) return;
    m_I4 = Add(std::string(R"({"id":")") + kI4 + R"(","name":"Hall","type":"SNSN-0024X","ip":"127.0.0.1"})");
    m_Plug = Add(std::string(R"({"id":")") + kPlug + R"(","name":"Desk","type":"SHPLG-S","ip":"127.0.0.1"})");
    // The simulator is started only when both devices were added.
    m_Ok = m_I4 && m_Plug && StartSim();
  }
  ~Rig() {
    // The child is stopped and reaped first. The server goes before the manager it was opened on,
    // and the scheduler is reset last.
    if (m_Sim > 0) {
      kill(m_Sim, SIGTERM);
      waitpid(m_Sim, nullptr, 0);
    }
    if (m_SimIn >= 0) close(m_SimIn);
    LogQuiet quiet;
    Shelly2Server_Dispose(&m_S);
    VirtualManager_Dispose(&m_M);
    StateMachineWorker_Reset();
  }
  Shelly2Device* Add(const std::string& json) {
    json_t* data = json_loads(json.c_str(), 0, nullptr);
    // Stays null unless AddDevice fills it in, and the constructor takes null as failure.
    Shelly2Device* d = nullptr;
    Shelly2Server_AddDevice(&m_S, data, &d);
    json_decref(data);
    return d;
  }
  // shelly-sim as the plug on a free loopback port; its stdin stays open while it runs.
  bool StartSim() {
    // Finds a free port: binding with port 0 lets the kernel choose, getsockname reads the choice,
    // and the probe is closed so that the simulator can bind the same port.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    socklen_t len = sizeof a;
    bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    uint16_t port = ntohs(a.sin_port);
    close(probe);
    int p[2];
    if (pipe(p) != 0) return false;
    std::string sim = std::string(KIVO_BINARY_DIR) + "/tools/shelly-sim";
    std::string plug = "127.0.0.1:" + std::to_string(port);
    const char* argv[] = {sim.c_str(), "--plug", plug.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&m_Sim, sim.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[0]);
    // The write end is kept in the rig and closed by the destructor. This happens before the spawn
    // result is tested, so the descriptor is also owned when the spawn failed.
    m_SimIn = p[1];
    if (rc != 0) return false;
    m_S.m_RelayPort = port;
    // Up to 200 attempts 10 ms apart, about 2 s. Each attempt uses a new socket, since one whose
    // connect failed cannot be relied on for another try.
    for (int i = 0; i < 200; ++i) {  // until it listens
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      a.sin_port = htons(port);
      bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (up) return true;
      usleep(10000);
    }
    return false;
  }
};

Rig& TheRig() {
  // Built on first use and kept until the program exits, so both benchmarks share it and its
  // startup stays outside their timed loops.
  static Rig rig;
  return rig;
}

void BM_CallbackToPoint(benchmark::State& state) {
  Rig& r = TheRig();
  if (!r.m_Ok) return state.SkipWithError("rig");
  LogQuiet quiet;
  VirtualPoint* button = VirtualDevice_GetPoint(&r.m_I4->m_VirtualDevice->m_Points, "Button1");
  const std::string request = "GET /shelly/Hall?button=1&event=single_push HTTP/1.1\r\nHost: c\r\n\r\n";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kLoopback);
  a.sin_port = htons(r.m_S.m_Port);
  for (auto _ : state) {
    // Each callback is expected to flip the button, so the old value is read before sending and
    // the loop below waits for a different one.
    int before = ComValue_ToBool(&button->m_Value);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return state.SkipWithError("connect");
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // One deadline of 2 s covers both waits, the point's change and the answer.
    uint64_t limit = SystemMonotonicMS(nullptr) + 2000;
    while (ComValue_ToBool(&button->m_Value) == before && SystemMonotonicMS(nullptr) < limit)
      Shelly2Server_Work(&r.m_S, SystemMonotonicMS(nullptr));
    char answer[256];
    // Non-blocking from here on: the same thread has to run the server, so a blocking recv would
    // wait for an answer that nothing could produce.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    while (recv(fd, answer, sizeof answer, 0) <= 0 && SystemMonotonicMS(nullptr) < limit)
      Shelly2Server_Work(&r.m_S, SystemMonotonicMS(nullptr));
    close(fd);
    if (SystemMonotonicMS(nullptr) >= limit) return state.SkipWithError("no answer within 2 s");
  }
  // Let the server close its ends (drained) before the next benchmark.
  for (uint64_t end = SystemMonotonicMS(nullptr) + 1500; SystemMonotonicMS(nullptr) < end;)
    Shelly2Server_Work(&r.m_S, SystemMonotonicMS(nullptr));
  state.counters["callbacks/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CallbackToPoint)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PlugSwitchRoundTrip(benchmark::State& state) {
  Rig& r = TheRig();
  if (!r.m_Ok) return state.SkipWithError("rig");
  LogQuiet quiet;
  // The cast relies on m_Plug having been added with the plug's type.
  auto* plug = static_cast<Shelly2PlugS*>(r.m_Plug->m_State);
  VirtualPoint* output = VirtualDevice_GetPoint(&r.m_Plug->m_VirtualDevice->m_Points, "Output");
  uint32_t failed = 0;
  for (auto _ : state) {
    // Asking for the opposite of the present output gives every iteration a real change to send.
    bool on = !ComValue_ToBool(&output->m_Value);
    ComValue v{};
    ComValue_SetBool(&v, on);
    VirtualPoint_ReceivedValue(output, &v);
    plug->m_NextWork = 0;  // the work step now, not at its next second
    // The counters are read before the work step, so a higher m_Sent proves that this step started
    // a request.
    uint32_t done = plug->m_Done, sent = plug->m_Sent;
    Shelly2Server_Work(&r.m_S, SystemMonotonicMS(nullptr));
    if (plug->m_Sent == sent) return state.SkipWithError("no request");
    while (plug->m_Request) StateMachineWorker_Pass(SystemMonotonicMS(nullptr), 0);
    // The request has ended, but without m_Done moving it did not complete; it is counted as
    // failed and its time stays in the result.
    if (plug->m_Done == done) failed++;
  }
  state.counters["switches/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["failed"] = failed;
}
BENCHMARK(BM_PlugSwitchRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
