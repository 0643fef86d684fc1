// The site's central service (kivoctl serve) as a whole program, on loopback: its own
// simulated controllers (kivoctl simulate) connect to it.
//   - SiteControlCall: a JSON call round trip through the control socket (client -> serve ->
//     controller -> serve -> client), median and p99, next to the in-process figure of
//     `kivoctl call --repeat` without a serve (the call's own service holds the connection);
//   - SiteRelay: "Test" requests from one simulated controller to another through the serve
//     and their answers back, per second, 8 in flight;
//   - SiteServeRSS/N: the serve's resident memory with N simulated controllers connected.
//   - WebPageLoad, WebApi, WebServeCpu: the web page of `serve --http` with 10 simulated
//     controllers: what a browser fetches before the site shows (the page's files, its
//     session and the controller list), the API's latency (list, metrics, a call through
//     to a controller), and the serve's CPU while a page refreshes once a second (its
//     requests stood in for by the list and three calls, the simulated controllers having
//     no logic, alarm or point service), next to the same time without a page.
// KIVO_BENCH_SMOKE=1 shortens every run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <jansson.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_spawn.hpp"

namespace {

// Runs kivoctl as separate processes, a serve and its simulated controllers, and measures them
// from outside: over the control socket, over HTTP, from the figures the tool prints, and from the
// serve's entries in /proc. A Serve object owns the processes and the working folder, and WebSite
// adds the HTTP port and ten controllers to it. Simulate returns before the controllers have
// connected, so WaitFor has to succeed before a measurement that needs them. Samples are gathered
// in milliseconds inside a single benchmark iteration and reduced to medians and p99 values.
const std::string kKivoctl = std::string(KIVO_BINARY_DIR) + "/tools/kivoctl";

bool Smoke() { return std::getenv("KIVO_BENCH_SMOKE") != nullptr; }

// The process id spreads the ports so that two runs at once seldom meet: id 1234 gives 1234 % 400
// = 34, then 19000 + 34 * 4 = 19136 plus the offset. Each benchmark function uses offsets of its
// own.
int Port(int offset) { return 19000 + static_cast<int>(getpid() % 400) * 4 + offset; }


// The last JSON line a command prints holding `key`.
json_t* RunForLine(const std::string& command, const char* key) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return nullptr;
  char line[8192];
  json_t* found = nullptr;
  while (fgets(line, sizeof(line), p) != nullptr) {
    json_error_t e;
    json_t* j = json_loads(line, 0, &e);
    // Lines that are not JSON parse to null and are skipped, as are objects without the key.
    if (j != nullptr && json_object_get(j, key) != nullptr) {
      // An earlier match is released when a later one replaces it; json_decref accepts the initial
      // null. The caller owns the returned object, which is null when no line matched.
      json_decref(found);
      found = j;
    } else {
      json_decref(j);
    }
  }
  pclose(p);
  return found;
}

int Connect(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // snprintf keeps the path within sun_path and always terminates it.
  std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    // -1 tells the caller that nothing accepted the connection, which WaitFor takes as a reason to
    // try again.
    fd = -1;
  }
  return fd;
}

// One request line, one answer line.
std::string Ask(int fd, const std::string& request) {
  std::string r = request + "\n";
  // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would
  // end the benchmark. A short or failed send gives an empty answer.
  if (send(fd, r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size())) return "";
  std::string answer;
  // Reading one byte at a time never takes anything beyond the newline, so the same connection can
  // carry the next request. If the connection ends early, what has arrived so far is returned.
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
  return answer;
}

// Holds one running serve. The constructor returns once the control socket exists or the wait has
// run out, so a serve that failed to start shows up only in later calls such as WaitFor.
class Serve {
 public:
  explicit Serve(int port, std::vector<std::string> extra = {}) : m_Port(port) {
    char dir[] = "/tmp/kivo-bench-site-XXXXXX";
    m_Dir = mkdtemp(dir) ? dir : "/tmp";
    m_Socket = m_Dir + "/keys/kivoctl.sock";
    std::vector<std::string> args = {kKivoctl, "serve", "--listen", Listen(), "--keys", m_Dir + "/keys", "--no-message-log"};
    // Extra options go after the fixed ones; WebSite passes --http this way.
    args.insert(args.end(), extra.begin(), extra.end());
    m_Pid = Bench_Spawn(args);
    // The socket file is the sign that the serve is up. 300 checks 50 ms apart allow about 15 s.
    for (int i = 0; i < 300 && access(m_Socket.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Serve() {
    // The simulators are stopped before the serve they are connected to.
    for (pid_t& p : m_Sims) Bench_Stop(p);
    Bench_Stop(m_Pid);
    std::system(("rm -rf " + m_Dir).c_str());
  }
  std::string Listen() const { return "127.0.0.1:" + std::to_string(m_Port); }
  const std::string& Socket() const { return m_Socket; }
  const std::string& Dir() const { return m_Dir; }
  pid_t Pid() const { return m_Pid; }
  void Simulate(int count, int first) {
    // Every call adds another process, and its id is kept so that the destructor can stop it.
    m_Sims.push_back(Bench_Spawn({kKivoctl, "simulate", "--listen", Listen(), "--controllers=" + std::to_string(count),
                            "--first=" + std::to_string(first)}));
  }
  // Waits until `count` controllers are listed with a heartbeat.
  bool WaitFor(int count) {
    // 600 rounds with pauses of 100 ms, so at least a minute passes before it gives up. Each round
    // opens a new connection, which also covers a serve that is not accepting yet.
    for (int i = 0; i < 600; ++i) {
      int fd = Connect(m_Socket);
      if (fd >= 0) {
        std::string a = Ask(fd, "{\"verb\":\"list\"}");
        close(fd);
        json_error_t e;
        json_t* j = json_loads(a.c_str(), 0, &e);
        // An unreadable answer leaves j null; jansson's lookups and the loop below accept that,
        // and the round counts no controllers.
        json_t* list = json_object_get(j, "controllers");
        int ready = 0;
        size_t k;
        json_t* c;
        // A listed controller counts only once its last_heartbeat is an integer; being in the list
        // is not enough.
        json_array_foreach(list, k, c) ready += json_is_integer(json_object_get(c, "last_heartbeat")) ? 1 : 0;
        json_decref(j);
        if (ready >= count) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // User and system CPU time of the serve so far, in seconds.
  double CpuSeconds() const {
    std::ifstream f("/proc/" + std::to_string(m_Pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The second field of the stat line is the program name in parentheses, which may itself hold
    // spaces or parentheses, so counting starts after the last closing one.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    // The first word after the name is field 3, hence the start value; reading stops after field
    // 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
    // Clock ticks to seconds: with 100 ticks per second, 250 ticks are 2.5 s.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  long RssKiB() const {
    std::ifstream f("/proc/" + std::to_string(m_Pid) + "/status");
    std::string key;
    long value = 0;
    // Reads word by word until the label; the next word is the figure in KiB. -1 means that the
    // file could not be read or has no such entry.
    while (f >> key) {
      if (key == "VmRSS:") {
        f >> value;
        return value;
      }
    }
    return -1;
  }

 private:
  int m_Port;
  std::string m_Dir, m_Socket;
  pid_t m_Pid = -1;
  std::vector<pid_t> m_Sims;
};

// Takes the vector by value, so sorting leaves the caller's order alone. The index is p times the
// count, rounded down and held to the last element: 20 samples give index 10 for 0.5 and index 19
// for 0.99. An empty vector gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_SiteControlCall(benchmark::State& state) {
  Serve serve(Port(0));
  serve.Simulate(1, 0);
  if (!serve.WaitFor(1)) {
    state.SkipWithError("no simulated controller came up");
    return;
  }
  const int rounds = Smoke() ? 20 : 2000;
  std::vector<double> ms;
  for (auto _ : state) {
    // One connection serves all rounds, so the cost of connecting is not in the samples.
    int fd = Connect(serve.Socket());
    for (int i = 0; i < rounds; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      std::string a = Ask(fd, "{\"verb\":\"call\",\"session\":\"Services\",\"method\":\"list\"}");
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      // A bad answer marks the benchmark as failed, but the loop goes on and the sample has
      // already been stored.
      if (a.find("\"code\":0") == std::string::npos) state.SkipWithError(("bad answer: " + a).c_str());
    }
    close(fd);
  }
  // Today's figure: call's own service, the controller connected to it directly.
  const int port = Port(1);
  // The second measurement has its own port and key folder, so it shares neither with the serve
  // that is still running.
  const std::string keys = serve.Dir() + "/own-keys";
  pid_t sim = Bench_Spawn({kKivoctl, "simulate", "--listen", "127.0.0.1:" + std::to_string(port), "--first=1"});
  // The --control path names a socket that nothing here creates, which keeps the call away from
  // the running serve. The same number of rounds is used for both figures.
  json_t* own = RunForLine(kKivoctl + " call --listen 127.0.0.1:" + std::to_string(port) + " --keys " + keys +
                               " --control " + keys + "/none.sock --timeout 120 --repeat " + std::to_string(rounds) +
                               " Services list",
                           "median_ms");
  Bench_Stop(sim);
  state.counters["socket_median_ms"] = Percentile(ms, 0.5);
  state.counters["socket_p99_ms"] = Percentile(ms, 0.99);
  // -1 marks a comparison run that printed no result, so it cannot be mistaken for a measured
  // time.
  state.counters["inprocess_median_ms"] = own ? json_real_value(json_object_get(own, "median_ms")) : -1;
  state.counters["inprocess_p99_ms"] = own ? json_real_value(json_object_get(own, "p99_ms")) : -1;
  json_decref(own);
}
BENCHMARK(BM_SiteControlCall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SiteRelay(benchmark::State& state) {
  Serve serve(Port(2));
  const int requests = Smoke() ? 50 : 20000;
  json_t* asked = nullptr;
  for (auto _ : state) {
    // No WaitFor is needed: this one command brings up both controllers, sends the requests and
    // prints the figures, and RunForLine returns only when it has ended.
    asked = RunForLine(kKivoctl + " simulate --listen " + serve.Listen() + " --controllers=2 --first=10 --ask=11" +
                           " --window=8 --requests=" + std::to_string(requests),
                       "per_second");
  }
  if (asked == nullptr) {
    state.SkipWithError("the asking controller reported nothing");
    return;
  }
  state.counters["relayed_per_second"] = json_real_value(json_object_get(asked, "per_second"));
  state.counters["median_ms"] = json_real_value(json_object_get(asked, "median_ms"));
  state.counters["p99_ms"] = json_real_value(json_object_get(asked, "p99_ms"));
  state.counters["answers"] = static_cast<double>(json_integer_value(json_object_get(asked, "answers")));
  json_decref(asked);
}
BENCHMARK(BM_SiteRelay)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SiteServeRSS(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Serve serve(Port(3));
  // Read before any controller is started, as the baseline for the figure with n connected. Each
  // argument value gets a new serve, so memory from a larger run is not carried over.
  const long idle = serve.RssKiB();
  for (auto _ : state) {
    serve.Simulate(n, 100);
    if (!serve.WaitFor(n)) state.SkipWithError("not every simulated controller came up");
  }
  // Gives the serve 2 s after the last controller appears before its memory is read; a smoke run
  // skips the pause.
  std::this_thread::sleep_for(std::chrono::seconds(Smoke() ? 0 : 2));
  state.counters["controllers"] = n;
  state.counters["rss_idle_MiB"] = static_cast<double>(idle) / 1024.0;
  state.counters["rss_MiB"] = static_cast<double>(serve.RssKiB()) / 1024.0;
}
BENCHMARK(BM_SiteServeRSS)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the web page ----------------------------------------------------------------------------

size_t Collect(char* data, size_t size, size_t n, void* into) {
  // libcurl may deliver one body in several pieces, so each is appended. Returning a size other
  // than the one offered would make it abort the transfer.
  static_cast<std::string*>(into)->append(data, size * n);
  return size * n;
}

// One HTTP client on one kept-alive connection, as a browser holds it.
class Http {
 public:
  explicit Http(std::string base) : m_Base(std::move(base)), m_Curl(curl_easy_init()) {}
  ~Http() {
    curl_slist_free_all(m_Post);
    curl_easy_cleanup(m_Curl);
  }
  // The status (0 on failure); the body in *body.
  long Get(const std::string& path, std::string* body = nullptr) { return Run(path, nullptr, body); }
  long Post(const std::string& path, const std::string& json, std::string* body = nullptr) {
    return Run(path, json.c_str(), body);
  }
  // Appends to the header list, so it is meant to be called once per client. The headers go out
  // with Post requests only.
  void SetToken(const std::string& token) {
    m_Post = curl_slist_append(m_Post, "Content-Type: application/json");
    m_Post = curl_slist_append(m_Post, ("X-Kivo-Token: " + token).c_str());
  }

 private:
  long Run(const std::string& path, const char* json, std::string* body) {
    std::string sink;
    // Clears the options of the previous request, so a Get after a Post is a plain GET again.
    // curl_easy_reset keeps open connections, which is what lets one client reuse its connection.
    curl_easy_reset(m_Curl);
    curl_easy_setopt(m_Curl, CURLOPT_URL, (m_Base + path).c_str());
    curl_easy_setopt(m_Curl, CURLOPT_WRITEFUNCTION, Collect);
    // Without a write target of its own the body would go to standard output, so an unwanted one
    // is collected in `sink`. A body the caller passes is appended to, not replaced.
    curl_easy_setopt(m_Curl, CURLOPT_WRITEDATA, body ? body : &sink);
    curl_easy_setopt(m_Curl, CURLOPT_TIMEOUT, 30L);
    if (json != nullptr) {
      // Setting the fields makes this a POST. libcurl keeps only the pointer, so the text must
      // live until the transfer is over; the caller's string does.
      curl_easy_setopt(m_Curl, CURLOPT_POSTFIELDS, json);
      curl_easy_setopt(m_Curl, CURLOPT_HTTPHEADER, m_Post);
    }
    long status = 0;
    if (curl_easy_perform(m_Curl) == CURLE_OK) curl_easy_getinfo(m_Curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  std::string m_Base;
  CURL* m_Curl;
  curl_slist* m_Post = nullptr;
};

constexpr int kWebControllers = 10;
constexpr const char kWebCall[] = "{\"session\":\"Services\",\"method\":\"list\"}";

// A serve with the page on Port(offset + 1) and ten simulated controllers.
struct WebSite {
  // Two neighbouring ports are used, the first for the controllers and the second for HTTP.
  explicit WebSite(int offset) : m_Serve(Port(offset), {"--http", "127.0.0.1:" + std::to_string(Port(offset + 1))}) {
    m_Serve.Simulate(kWebControllers, 200);
    m_Up = m_Serve.WaitFor(kWebControllers);
    m_Base = "http://127.0.0.1:" + std::to_string(Port(offset + 1));
  }
  // The network identifier of one listed controller, and the page's token.
  bool Prepare(Http& http) {
    std::string body;
    if (http.Get("/api/session", &body) != 200) return false;
    json_t* s = json_loads(body.c_str(), 0, nullptr);
    // The token comes before any Post, whose headers carry it. SetToken builds its own string from
    // the text, so the session object can be released afterwards.
    http.SetToken(json_string_value(json_object_get(s, "token")) ? json_string_value(json_object_get(s, "token")) : "");
    json_decref(s);
    // Get appends, so the session's text has to be removed before the list is read into the same
    // string.
    body.clear();
    if (http.Get("/api/controllers", &body) != 200) return false;
    json_t* list = json_loads(body.c_str(), 0, nullptr);
    const char* n = json_string_value(json_object_get(json_array_get(json_object_get(list, "controllers"), 0), "network"));
    // The text belongs to the list and is copied before the list is released. With no controller
    // or no identifier the name stays empty, and Prepare reports failure.
    m_Network = n ? n : "";
    json_decref(list);
    return !m_Network.empty();
  }
  Serve m_Serve;
  bool m_Up = false;
  std::string m_Base, m_Network;
};

void BM_WebPageLoad(benchmark::State& state) {
  WebSite site(8);
  if (!site.m_Up) return state.SkipWithError("not every simulated controller came up");
  const int rounds = Smoke() ? 5 : 200;
  const char* const page[] = {"/", "/app.css", "/app.js", "/favicon.svg", "/api/session", "/api/controllers"};
  std::vector<double> ms;
  for (auto _ : state) {
    // Six requests, one after another on one connection, make one sample, so the figure is the
    // time for the whole page and not for a single file.
    for (int i = 0; i < rounds; ++i) {
      Http http(site.m_Base);  // a fresh connection, as a new tab opens one
      auto t0 = std::chrono::steady_clock::now();
      for (const char* path : page) {
        if (http.Get(path) != 200) state.SkipWithError((std::string("failed: ") + path).c_str());
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  state.counters["controllers"] = kWebControllers;
  state.counters["page_median_ms"] = Percentile(ms, 0.5);
  state.counters["page_p99_ms"] = Percentile(ms, 0.99);
}
BENCHMARK(BM_WebPageLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WebApi(benchmark::State& state) {
  WebSite site(12);
  Http http(site.m_Base);
  // Prepare runs only when the controllers are up, since it needs at least one in the list.
  if (!site.m_Up || !site.Prepare(http)) return state.SkipWithError("the site did not come up");
  const int rounds = Smoke() ? 10 : 1000;
  std::vector<double> list, metrics, call;
  auto timed = [&](std::vector<double>& into, auto f) {
    auto t0 = std::chrono::steady_clock::now();
    if (f() != 200) state.SkipWithError("an API request failed");
    // The time is stored whether or not the request succeeded; a failure marks the whole benchmark
    // instead.
    into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  };
  const std::string callPath = "/api/controllers/" + site.m_Network + "/call";
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      // The three kinds of request take turns in every round, so a slow spell on the machine
      // touches all three sets of samples.
      timed(list, [&] { return http.Get("/api/controllers"); });
      timed(metrics, [&] { return http.Get("/metrics"); });
      timed(call, [&] { return http.Post(callPath, kWebCall); });
    }
  }
  state.counters["list_median_ms"] = Percentile(list, 0.5);
  state.counters["list_p99_ms"] = Percentile(list, 0.99);
  state.counters["metrics_median_ms"] = Percentile(metrics, 0.5);
  state.counters["call_median_ms"] = Percentile(call, 0.5);
  state.counters["call_p99_ms"] = Percentile(call, 0.99);
}
BENCHMARK(BM_WebApi)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WebServeCpu(benchmark::State& state) {
  WebSite site(16);
  Http http(site.m_Base);
  if (!site.m_Up || !site.Prepare(http)) return state.SkipWithError("the site did not come up");
  const int seconds = Smoke() ? 2 : 30;
  const std::string callPath = "/api/controllers/" + site.m_Network + "/call";
  double idle = 0, page = 0;
  for (auto _ : state) {
    // The quiet stretch is measured first and lasts as long as the one with the page, so the two
    // figures can be compared directly.
    double c0 = site.m_Serve.CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    idle = site.m_Serve.CpuSeconds() - c0;
    c0 = site.m_Serve.CpuSeconds();
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < seconds; ++i) {
      http.Get("/api/controllers");
      for (int k = 0; k < 3; ++k) http.Post(callPath, kWebCall);
      // The deadline moves by exactly one second from the previous deadline, not from the end of
      // the requests. If the four requests take 40 ms, the sleep lasts 960 ms and the rate stays
      // at one refresh per second.
      next += std::chrono::seconds(1);
      std::this_thread::sleep_until(next);
    }
    page = site.m_Serve.CpuSeconds() - c0;
  }
  // Percent of one processor: 0.6 s of processor time in 30 s is 2 percent.
  state.counters["cpu_percent_without_page"] = 100.0 * idle / seconds;
  state.counters["cpu_percent_page_open"] = 100.0 * page / seconds;
}
BENCHMARK(BM_WebServeCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
