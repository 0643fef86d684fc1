// Point changes through the MQTT bridge of kivoctl serve, against a real mosquitto on
// loopback: simulated controllers (kivoctl simulate --points) announce their points' values
// as a point service does, each value being the wall-clock ms of its announcement, so
// every receiver measures the latency of each change. Reported, side by side for one
// subscriber on the broker (topic PREFIX/+/points/+) and for `kivoctl watch` (the control
// socket's point events): changes received per second, median and p99 latency (ms).
// Offered: 1 controller x 50 points x one change each 50 ms = 1000 changes/s.
// KIVO_BENCH_SMOKE=1 shortens the run.
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <mosquitto.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_spawn.hpp"

namespace {

const std::string kKivoctl = std::string(KIVO_BINARY_DIR) + "/tools/kivoctl";
constexpr int kPoints = 50;
constexpr int kChangeMs = 50;

bool Smoke() { return std::getenv("KIVO_BENCH_SMOKE") != nullptr; }
int Port(int offset) { return 21000 + static_cast<int>(getpid() % 400) * 4 + offset; }

// The children's output goes to $KIVO_BENCH_MQTT_LOG when it is set.
pid_t Spawn(const std::vector<std::string>& args) { return Bench_Spawn(args, std::getenv("KIVO_BENCH_MQTT_LOG")); }

int64_t WallMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Latencies of the changes one receiver saw while the clock ran.
struct Receiver {
  std::mutex m_Lock;
  std::vector<double> m_Ms;
  std::atomic<bool> m_Counting{false};
  void Take(double sentMs) {
    if (!m_Counting) return;
    std::lock_guard<std::mutex> g(m_Lock);
    m_Ms.push_back(static_cast<double>(WallMs()) - sentMs);
  }
};

void OnMessage(mosquitto*, void* context, const mosquitto_message* m) {
  json_error_t e;
  json_t* doc = json_loadb(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen), 0, &e);
  const double v = json_number_value(json_object_get(doc, "value"));
  if (v > 0) static_cast<Receiver*>(context)->Take(v);
  json_decref(doc);
}

// The control socket's watch stream, point events only.
void Watch(const std::string& socketPath, Receiver* r, std::atomic<bool>* stop) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", socketPath.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
  const char request[] = "{\"verb\":\"watch\"}\n";
  if (send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL) < 0) return;
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string pending;
  char chunk[65536];
  while (!*stop) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n <= 0) continue;
    pending.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      const size_t at = line.find("\"value\":\"DOUBLE(");
      if (line.find("\"event\":\"point\"") != std::string::npos && at != std::string::npos)
        r->Take(std::atof(line.c_str() + at + 16));
    }
  }
  close(fd);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_MqttPointChanges(benchmark::State& state) {
  char dirTemplate[] = "/tmp/kivo-bench-mqtt-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate) ? dirTemplate : "/tmp";
  const int broker = Port(0), site = Port(1);
  std::ofstream(dir + "/mosquitto.conf") << "listener " << broker << " 127.0.0.1\nallow_anonymous true\n";
  pid_t mq = Spawn({"mosquitto", "-c", dir + "/mosquitto.conf"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pid_t serve = Spawn({kKivoctl, "serve", "--listen", "127.0.0.1:" + std::to_string(site), "--keys", dir + "/keys",
                       "--no-message-log", "--mqtt", "127.0.0.1:" + std::to_string(broker)});
  const int seconds = Smoke() ? 2 : 20;
  // The serve listens before the controller tries (it would wait for its reconnection).
  for (int i = 0; i < 100 && access((dir + "/keys/kivoctl.sock").c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pid_t sim = Spawn({kKivoctl, "simulate", "--listen", "127.0.0.1:" + std::to_string(site), "--controllers=1",
                     "--points=" + std::to_string(kPoints), "--change-ms=" + std::to_string(kChangeMs),
                     "--duration=" + std::to_string(seconds + 8)});
  Receiver viaMqtt, viaWatch;
  mosquitto_lib_init();
  mosquitto* sub = mosquitto_new(nullptr, true, &viaMqtt);
  mosquitto_message_callback_set(sub, OnMessage);
  std::atomic<bool> stop{false};
  std::thread watcher;
  for (int i = 0; i < 100 && mosquitto_connect(sub, "127.0.0.1", broker, 30) != MOSQ_ERR_SUCCESS; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  mosquitto_subscribe(sub, nullptr, "kivo/+/points/+", 0);
  mosquitto_loop_start(sub);
  watcher = std::thread(Watch, dir + "/keys/kivoctl.sock", &viaWatch, &stop);
  // The controller connects, is listed, and its points are on the broker.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  for (auto _ : state) {
    viaMqtt.m_Counting = viaWatch.m_Counting = true;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    viaMqtt.m_Counting = viaWatch.m_Counting = false;
  }
  stop = true;
  watcher.join();
  mosquitto_loop_stop(sub, true);
  mosquitto_destroy(sub);
  Bench_Stop(sim);
  Bench_Stop(serve);
  Bench_Stop(mq);
  std::system(("rm -rf " + dir).c_str());
  if (viaMqtt.m_Ms.empty()) {
    state.SkipWithError("no point change arrived on the broker");
    return;
  }
  state.counters["offered_per_s"] = kPoints * 1000.0 / kChangeMs;
  state.counters["mqtt_per_s"] = static_cast<double>(viaMqtt.m_Ms.size()) / seconds;
  state.counters["mqtt_median_ms"] = Percentile(viaMqtt.m_Ms, 0.5);
  state.counters["mqtt_p99_ms"] = Percentile(viaMqtt.m_Ms, 0.99);
  state.counters["watch_per_s"] = static_cast<double>(viaWatch.m_Ms.size()) / seconds;
  state.counters["watch_median_ms"] = Percentile(viaWatch.m_Ms, 0.5);
  state.counters["watch_p99_ms"] = Percentile(viaWatch.m_Ms, 0.99);
}
BENCHMARK(BM_MqttPointChanges)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
