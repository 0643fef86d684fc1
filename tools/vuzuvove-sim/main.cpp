// vuzuvove-sim: VuzuvOve devices on a pseudo-terminal, for the controller's "vuzuvove_port".
#include <fcntl.h>
#include <jansson.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/clock.hpp"
#include "foundation/log.hpp"
#include "foundation/serialport.hpp"
#include "hardware/vuzuvove/sim.hpp"

namespace {

const char kHelp[] =
    "usage: vuzuvove-sim [--devices N] [--peripherals N] [--function TEXT] [--channel TEXT]\n"
    "                    [--seed N] [--link PATH] [--toggle MS]\n"
    "VuzuvOve devices on a pseudo-terminal: each binds itself to the controller (\"Bind\"),\n"
    "reports its BOOL peripherals (\"Peripheral\", on change and every 60 s), sends a\n"
    "\"Heartbeat\" every 10 s and takes the values the controller sends to its odd peripherals.\n"
    "  --devices N       devices on the line (default 1, at most 256)\n"
    "  --peripherals N   peripherals per device (default 2, at most 128)\n"
    "  --function TEXT   the devices' dIde function (default VZ-RELAY); --channel TEXT (default A)\n"
    "  --seed N          device and peripheral UUIDs are made from it (default 1)\n"
    "  --link PATH       a symbolic link to the terminal, removed at the end\n"
    "  --toggle MS       every MS flip peripheral 0 of every device (a value source)\n"
    "Standard input, one JSON object per line:\n"
    "  {\"cmd\":\"set\",\"device\":0,\"peripheral\":0,\"value\":true}  a value at the device\n"
    "  {\"cmd\":\"unplug\",\"on\":true}   the line goes silent (false: back)\n"
    "  {\"cmd\":\"status\"}  {\"cmd\":\"quit\"}\n"
    "Events on standard output: ready (with \"port\"), bound, value (from the controller),\n"
    "status, error.\n";

volatile sig_atomic_t g_Stop = 0;
void OnSignal(int) { g_Stop = 1; }
FILE* g_Out = nullptr;

void Print(const std::string& line) {
  fputs(line.c_str(), g_Out);
  fputc('\n', g_Out);
  fflush(g_Out);
}

void OnEvent(void*, const std::string& json) { Print(json); }

struct Options {
  long m_Devices = 1, m_Peripherals = 2, m_Seed = 1, m_Toggle = 0;
  std::string m_Function = "VZ-RELAY", m_Channel = "A", m_Link;
};

bool Number(const char* text, long lo, long hi, long* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != 0 || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// 0 run; 1 help printed; 2 bad arguments.
int ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(kHelp, stdout);
      return 1;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "vuzuvove-sim: %s wants a value (see --help)\n", a.c_str());
      return 2;
    }
    const char* v = argv[++i];
    bool ok = true;
    if (a == "--devices") ok = Number(v, 1, 256, &o->m_Devices);
    else if (a == "--peripherals") ok = Number(v, 1, 128, &o->m_Peripherals);
    else if (a == "--seed") ok = Number(v, 0, 0x7fffffff, &o->m_Seed);
    else if (a == "--toggle") ok = Number(v, 10, 3600000, &o->m_Toggle);
    else if (a == "--function") o->m_Function = v;
    else if (a == "--channel") o->m_Channel = v;
    else if (a == "--link") o->m_Link = v;
    else ok = false;
    if (!ok) {
      fprintf(stderr, "vuzuvove-sim: bad argument %s %s (see --help)\n", a.c_str(), v);
      return 2;
    }
  }
  return 0;
}

void Status(VuzuvOveSim* sim) {
  int bound = 0;
  for (VuzuvOveSim_Device* d : sim->m_Devices) bound += d->m_Bound;
  Print("{\"event\":\"status\",\"devices\":" + std::to_string(sim->m_Devices.size()) + ",\"bound\":" +
        std::to_string(bound) + ",\"values_in\":" + std::to_string(sim->m_ValuesIn) + ",\"values_out\":" +
        std::to_string(sim->m_ValuesOut) + "}");
}

// false: quit.
bool Command(VuzuvOveSim* sim, const std::string& line) {
  json_error_t e;
  json_t* j = json_loads(line.c_str(), 0, &e);
  const char* cmd = json_string_value(json_object_get(j, "cmd"));
  bool go = true;
  if (cmd == nullptr) {
    Print("{\"event\":\"error\",\"error\":\"not a command\"}");
  } else if (std::strcmp(cmd, "quit") == 0) {
    go = false;
  } else if (std::strcmp(cmd, "status") == 0) {
    Status(sim);
  } else if (std::strcmp(cmd, "unplug") == 0) {
    sim->m_Unplugged = json_is_true(json_object_get(j, "on")) ? 1 : 0;
  } else if (std::strcmp(cmd, "set") == 0) {
    json_int_t dev = json_integer_value(json_object_get(j, "device"));
    json_int_t per = json_integer_value(json_object_get(j, "peripheral"));
    ComValue v{};
    ComValue_SetBool(&v, json_is_true(json_object_get(j, "value")) ? 1 : 0);
    if (dev < 0 || dev >= static_cast<json_int_t>(sim->m_Devices.size()) || per < 0 ||
        VuzuvOveSim_SetValue(sim->m_Devices[static_cast<size_t>(dev)], static_cast<uint32_t>(per), &v) != 0)
      Print("{\"event\":\"error\",\"error\":\"no such peripheral\"}");
  } else {
    Print("{\"event\":\"error\",\"error\":\"unknown command\"}");
  }
  json_decref(j);
  return go;
}

void Toggle(VuzuvOveSim* sim) {
  for (VuzuvOveSim_Device* d : sim->m_Devices) {
    ComValue v{};
    ComValue_SetBool(&v, d->m_Peripherals[0].m_Local.m_Value.boolean ? 0 : 1);
    VuzuvOveSim_SetValue(d, 0, &v);
  }
}

void Run(VuzuvOveSim* sim, int fd, long toggle) {
  std::string input;
  bool stdinOpen = true;
  uint64_t nextToggle = SystemMonotonicMS(nullptr) + static_cast<uint64_t>(toggle);
  while (!g_Stop) {
    pollfd p[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, static_cast<short>(stdinOpen ? POLLIN : 0), 0}};
    poll(p, 2, 5);
    const uint64_t now = SystemMonotonicMS(nullptr);
    VuzuvOveSim_Work(sim, now);
    if (toggle > 0 && now >= nextToggle) {
      Toggle(sim);
      nextToggle = now + static_cast<uint64_t>(toggle);
    }
    if (!stdinOpen || !(p[1].revents & (POLLIN | POLLHUP))) continue;
    char buf[4096];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      stdinOpen = false;
      continue;
    }
    input.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = input.find('\n')) != std::string::npos) {
      std::string line = input.substr(0, nl);
      input.erase(0, nl + 1);
      if (!line.empty() && !Command(sim, line)) g_Stop = 1;
    }
    if (input.size() > 65536) input.clear();  // a line that never ends is dropped
  }
}

void DiscardLog(void*, const char*, size_t) {}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int rc = ParseArgs(argc, argv, &o);
  if (rc != 0) return rc == 1 ? 0 : 2;
  char path[256];
  int fd = SerialPort_OpenPseudoTerminal(path, sizeof path);
  if (fd < 0) {
    fprintf(stderr, "vuzuvove-sim: no pseudo-terminal\n");
    return 1;
  }
  if (!o.m_Link.empty()) {
    unlink(o.m_Link.c_str());
    if (symlink(path, o.m_Link.c_str()) != 0) fprintf(stderr, "vuzuvove-sim: cannot link %s\n", o.m_Link.c_str());
  }
  g_Out = stdout;
  // Standard output carries our events; the libraries' log goes nowhere.
  Log_SetSink(DiscardLog, nullptr);
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  auto* sim = new VuzuvOveSim;
  sim->m_Event = OnEvent;
  VuzuvOveSim_Initialize(sim, fd, SystemMonotonicMS(nullptr));
  for (long i = 0; i < o.m_Devices; ++i) {
    ComValue id{};
    VuzuvOveSim_DeviceId(static_cast<uint32_t>(o.m_Seed), static_cast<uint32_t>(i), &id);
    VuzuvOveSim_AddDevice(sim, &id, o.m_Function.c_str(), o.m_Channel.c_str(), static_cast<uint32_t>(o.m_Seed),
                          static_cast<uint32_t>(i), static_cast<uint32_t>(o.m_Peripherals));
  }
  Print(std::string("{\"event\":\"ready\",\"port\":\"") + path + "\",\"devices\":" + std::to_string(o.m_Devices) + "}");
  Run(sim, fd, o.m_Toggle);
  Status(sim);
  VuzuvOveSim_Dispose(sim);
  delete sim;
  if (!o.m_Link.empty()) unlink(o.m_Link.c_str());
  close(fd);
  return 0;
}
