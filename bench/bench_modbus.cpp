// Modbus RTU transactions per second over a socat pty pair against one libmodbus slave:
// our link (read holding registers, 10 registers) as a priority task of the whole
// controller with its pause settled (the time the settling took is reported), at 115200
// and 9600 baud; the same link stepped by a bare loop; a libmodbus master doing the same
// against the same slave. Bounds: on a real line each transaction costs the request and
// the answer bytes plus two 50-character gaps (the one our link keeps after sending and
// the silence that ends the answer); a pty moves the bytes at once, so there the two gaps
// alone bound the rate, and the settled figure is given as a ratio to that bound (goal:
// at least 0.97 at 115200, 0.99 at 9600). Also the cost of one link step while the line
// is idle, and what that is at the scheduler's pass rates.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fieldbus/library.hpp"
#include "fieldbus/modbusmaster.hpp"
#include "fieldbus/modbusrtu.hpp"
#include "fieldbus/serialcarrier.hpp"
#include "logic/blocks/library.hpp"
#include "logic/engine/app.hpp"
#include "logic/engine/engine.hpp"
#include "logic/engine/service.hpp"
#include "foundation/clock.hpp"
#include "foundation/serialport.hpp"
#include "tests/support/modbus_peers.hpp"
#include "bench_controller.hpp"
#include "bench_goal.hpp"
#include "foundation/log_quiet.hpp"

namespace {

constexpr int kBaud = 115200;
constexpr int kRegisters = 10;

bool Smoke() { return getenv("KIVO_BENCH_SMOKE") != nullptr; }

struct Upper {
  int answers = 0;
  bool pending = false;
  uint16_t id = 0;
  static int Next(void* c, ComMessage* m, uint64_t) {
    auto* u = static_cast<Upper*>(c);
    if (u->pending) return 0;
    m->type = ComMessage_Type_Request;
    ComValue_SetUInt8(&m->dst, 1);
    ComValue_SetUInt8(&m->method, 3);
    ComValue_SetUInt16(&m->id, ++u->id);
    m->timeout = 500;
    const uint8_t body[] = {0x00, 0x00, 0x00, kRegisters};
    for (uint8_t b : body) Buffer_AddUInt8(&m->body, b);
    u->pending = true;
    return 1;
  }
  static int Received(void* c, ComMessage* m, uint64_t) {
    auto* u = static_cast<Upper*>(c);
    if (m->type == ComMessage_Type_Response) {
      ++u->answers;
      u->pending = false;
    }
    return 1;
  }
};

struct Rig {
  char dir[64] = "/tmp/kivo-bench-modbus-XXXXXX";
  std::unique_ptr<SocatPair> pair;
  std::unique_ptr<LibmodbusSlave> slave;
  explicit Rig(int baud = kBaud) {
    if (!mkdtemp(dir)) return;
    pair = std::make_unique<SocatPair>(dir);
    if (pair->ok()) slave = std::make_unique<LibmodbusSlave>(pair->m_A, baud);
  }
  ~Rig() {
    slave.reset();
    pair.reset();
    std::string cmd = std::string("rm -rf ") + dir;
    if (system(cmd.c_str()) != 0) {
    }
  }
  bool ok() const { return slave && slave->ok(); }
};

double CharacterSeconds() { return 10.0 / kBaud; }

// Our link on the rig's far end with the polling upper layer above it.
void BindLink(SerialPort* port, ModbusRTU* link, Upper* upper, const Rig& rig, int baud) {
  SerialPort_Initialize(port, rig.pair->m_B.c_str(), baud, 'n', 8, 1);
  ModbusRTU_Initialize(link, nullptr);
  link->m_Carrier = SerialCarrier_Line(port);
  ComMessage_FuncOut_Bind(&link->m_Upper, upper, Upper::Next, Upper::Received);
}

void BM_OurLinkReadHoldingRegisters(benchmark::State& state) {
  Rig rig;
  if (!rig.ok()) {
    state.SkipWithError("no socat pair or libmodbus slave");
    return;
  }
  SerialPort port{};
  ModbusRTU link;
  Upper upper;
  BindLink(&port, &link, &upper, rig, kBaud);
  const double seconds = Smoke() ? 0.2 : 3.0;
  for (auto _ : state) {
    const uint64_t start = SystemMonotonicMS(nullptr);
    const int before = upper.answers;
    while (SystemMonotonicMS(nullptr) - start < static_cast<uint64_t>(seconds * 1000)) {
      ModbusRTU_StepNs(&link, SystemMonotonicNS());
      timespec pause{0, 50000};  // a bare loop stepping far more often than a settled controller
      nanosleep(&pause, nullptr);
    }
    const double elapsed = static_cast<double>(SystemMonotonicMS(nullptr) - start) / 1000.0;
    state.counters["transactions_per_s"] = (upper.answers - before) / elapsed;
  }
  // Request 8 bytes, answer 5 + 2 n bytes, two gaps of 50 characters (a real line).
  const double perTransaction = (8 + 5 + 2 * kRegisters + 2 * ModbusRTU_GapCharacters) * CharacterSeconds();
  state.counters["line_bound_per_s"] = 1.0 / perTransaction;
  // A pty moves bytes at once: there the two gaps alone bound the rate.
  state.counters["pty_bound_per_s"] = 1.0 / (2 * ModbusRTU_GapCharacters * CharacterSeconds());
  SerialPort_Dispose(&port);
}
BENCHMARK(BM_OurLinkReadHoldingRegisters)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The link as the controller runs it: its own priority task among the controller's
// tasks, the pause settled, the scheduler's wait woken by the line and by the gaps.
void BM_SettledControllerReadHoldingRegisters(benchmark::State& state) {
  const int baud = static_cast<int>(state.range(0));
  if (!BenchController_Init()) {
    state.SkipWithError("no working directory");
    return;
  }
  Rig rig(baud);
  if (!rig.ok()) {
    state.SkipWithError("no socat pair or libmodbus slave");
    return;
  }
  const double settledIn = BenchController_Settle(Smoke() ? 2.0 : 10.0);
  SerialPort port{};
  ModbusRTU link;
  Upper upper;
  BindLink(&port, &link, &upper, rig, baud);
  StateMachineTask* task = StateMachineWorker_CreatePrio(&link, Logics_ModbusRTU_TaskWork);
  const double seconds = Smoke() ? 0.5 : (baud < 19200 ? 10.0 : 5.0);
  BenchController_Run(0.2);  // open the line, first transactions
  for (auto _ : state) {
    const int before = upper.answers;
    const double t0 = Bench_MonoSeconds();
    BenchController_Run(seconds);
    state.counters["transactions_per_s"] = (upper.answers - before) / (Bench_MonoSeconds() - t0);
  }
  task->m_Dispose = 1;
  KivoCore_Work();
  SerialPort_Dispose(&port);
  const double character = 10.0 / baud;
  const double ptyBound = 1.0 / (2 * ModbusRTU_GapCharacters * character);
  const double lineBound = 1.0 / ((8 + 5 + 2 * kRegisters + 2 * ModbusRTU_GapCharacters) * character);
  const double rate = state.counters["transactions_per_s"];
  state.counters["pty_bound_per_s"] = ptyBound;
  state.counters["line_bound_per_s"] = lineBound;
  state.counters["ratio_to_pty_bound"] = rate / ptyBound;
  state.counters["settled_in_s"] = settledIn;
  state.counters["pause_us"] = g_StateMachineWorker.m_SleepUs;
  char name[64], detail[200];
  snprintf(name, sizeof name, "modbus %d baud, settled, rate to the two-gap bound", baud);
  snprintf(detail, sizeof detail, "%.1f transactions/s, pty bound %.1f/s (pause %u us, settled in %.1f s); on a real "
           "line the bytes add to %.1f/s", rate, ptyBound, g_StateMachineWorker.m_SleepUs, settledIn, lineBound);
  Bench_Goal(name, rate / ptyBound, 3, "x", Bench_GoalIs::AtLeast, baud >= 115200 ? 0.97 : 0.99, detail);
}
BENCHMARK(BM_SettledControllerReadHoldingRegisters)
    ->Arg(115200)
    ->Arg(9600)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_LibmodbusMasterReadHoldingRegisters(benchmark::State& state) {
  Rig rig;
  if (!rig.ok()) {
    state.SkipWithError("no socat pair or libmodbus slave");
    return;
  }
  modbus_t* ctx = modbus_new_rtu(rig.pair->m_B.c_str(), kBaud, 'N', 8, 1);
  if (!ctx || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
    state.SkipWithError("libmodbus master did not open the line");
    if (ctx) modbus_free(ctx);
    return;
  }
  uint16_t regs[kRegisters];
  const double seconds = Smoke() ? 0.2 : 3.0;
  for (auto _ : state) {
    const uint64_t start = SystemMonotonicMS(nullptr);
    int done = 0;
    while (SystemMonotonicMS(nullptr) - start < static_cast<uint64_t>(seconds * 1000))
      if (modbus_read_registers(ctx, 0, kRegisters, regs) == kRegisters) ++done;
    const double elapsed = static_cast<double>(SystemMonotonicMS(nullptr) - start) / 1000.0;
    state.counters["transactions_per_s"] = done / elapsed;
  }
  modbus_close(ctx);
  modbus_free(ctx);
}
BENCHMARK(BM_LibmodbusMasterReadHoldingRegisters)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One link step on a quiet open line (the read that finds nothing and the write phase
// that finds nothing to send), in CPU time, and what it costs at the scheduler's rates.
void BM_IdleLinkStep(benchmark::State& state) {
  Rig rig;
  if (!rig.pair || !rig.pair->ok()) {
    state.SkipWithError("no socat pair");
    return;
  }
  SerialPort port{};
  SerialPort_Initialize(&port, rig.pair->m_B.c_str(), kBaud, 'n', 8, 1);
  ModbusRTU link;
  ModbusRTU_Initialize(&link, nullptr);
  link.m_Carrier = SerialCarrier_Line(&port);
  uint64_t now = 1;
  for (int i = 0; i < 10; ++i) ModbusRTU_Step(&link, now++);
  timespec c0{}, c1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  uint64_t steps = 0;
  for (auto _ : state) {
    ModbusRTU_Step(&link, now++);
    ++steps;
  }
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  const double perStep = ((c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) / 1e9) / (steps ? steps : 1);
  // The scheduler runs a priority task on every pass: about 300 passes/s once its pause
  // has settled, about 3500/s from a fresh start.
  state.counters["cpu_percent_at_300_passes"] = perStep * 300 * 100;
  state.counters["cpu_percent_at_3500_passes"] = perStep * 3500 * 100;
  SerialPort_Dispose(&port);
}
BENCHMARK(BM_IdleLinkStep);

// ModbusMaster blocks polling 10 holding registers each through one link at 115200 baud:
// polls answered per second for 1 and 8 blocks. Every poll is one transaction of the link,
// so the link's bound above holds for the sum over the blocks.
void BM_MasterBlocksPolling(benchmark::State& state) {
  Rig rig;
  if (!rig.ok()) {
    state.SkipWithError("no socat pair or libmodbus slave");
    return;
  }
  LogicsBlocks_Register();
  LogicsFieldbus_Register();
  const int blocks = static_cast<int>(state.range(0));
  std::string doc = std::string("{\"version\":4,\"file\":{\"uuid\":\"9a000000-0000-4000-8000-000000000001\",") +
                    "\"name\":\"bench\",\"block\":[{\"id\":1,\"type\":1101,\"uuid\":\"9a000000-0000-4000-8000-000000000101\"," +
                    "\"constant\":{\"Port\":\"" + rig.pair->m_B + "\",\"Baud\":" + std::to_string(kBaud) +
                    "}},{\"id\":2,\"type\":1115,\"uuid\":\"9a000000-0000-4000-8000-000000000102\",\"input\":[{\"type\":" +
                    "\"CARRIER_LINE\",\"name\":\"Carrier\",\"output\":\"Carrier\",\"block\":1}]}";
  for (int i = 0; i < blocks; ++i) {
    char uuid[40];
    snprintf(uuid, sizeof uuid, "9a000000-0000-4000-8000-%012d", 200 + i);
    doc += ",{\"id\":" + std::to_string(10 + i) + ",\"type\":9001,\"uuid\":\"" + uuid +
           "\",\"constant\":{\"Count\":8,\"Interval\":10},\"input\":[{\"type\":\"NETWORK_LINE\",\"name\":" +
           "\"Network\",\"output\":\"Network\",\"block\":2}]}";
  }
  doc += "]}}";
  json_error_t err;
  json_t* document = json_loads(doc.c_str(), 0, &err);
  Logics* logics = Logics_Create(rig.dir);
  LogicsApp* app = nullptr;
  LogQuiet quiet;
  int rc = (document && logics) ? LogicsApp_Initialize(logics, nullptr, document, nullptr, nullptr, nullptr, &app) : -1;
  json_decref(document);
  if (rc != 0 || !app) {
    state.SkipWithError("the application did not build");
  } else {
    auto* link = &static_cast<LogicsModbusRTU*>(LogicsApp_FindBlock(app, 2)->m_Instance)->m_Link;
    const double seconds = Smoke() ? 0.3 : 3.0;
    for (auto _ : state) {
      auto answered = [&] {
        uint64_t n = 0;
        for (int i = 0; i < blocks; ++i) {
          auto* m = static_cast<LogicsModbusMaster*>(LogicsApp_FindBlock(app, 10 + i)->m_Instance);
          n += m->m_LastGoodMs;  // changes on every good answer
        }
        return n;
      };
      const uint64_t start = SystemMonotonicMS(nullptr);
      uint64_t polls = 0, last = answered(), nextCycle = 0;
      while (SystemMonotonicMS(nullptr) - start < static_cast<uint64_t>(seconds * 1000)) {
        const uint64_t now = SystemMonotonicMS(nullptr);
        if (now >= nextCycle) {
          LogicsApp_Work(app, -1, static_cast<double>(now) / 1000.0);
          nextCycle = now + 10;
        }
        ModbusRTU_Step(link, now);
        const uint64_t a = answered();
        if (a != last) ++polls;
        last = a;
        timespec pause{0, 50000};
        nanosleep(&pause, nullptr);
      }
      const double elapsed = static_cast<double>(SystemMonotonicMS(nullptr) - start) / 1000.0;
      state.counters["polls_per_s"] = polls / elapsed;
    }
    state.counters["pty_bound_per_s"] = 1.0 / (2 * ModbusRTU_GapCharacters * CharacterSeconds());
    LogicsApp_Dispose(app);
  }
  if (logics) Logics_Dispose(logics);
}
BENCHMARK(BM_MasterBlocksPolling)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
