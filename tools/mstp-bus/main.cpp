// mstp-bus: a shared RS-485 line made of pseudo-terminals. Every byte written by one
// station reaches all the others, one character time apart at the chosen line speed,
// after an optional wire delay, and optionally with a bit flipped (as noise would). A
// station's far end stays open when the station goes away, so stations can be killed
// and started again on the same path.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_Stop = 0;
void OnSignal(int) { g_Stop = 1; }

void Usage(FILE* to) {
  fprintf(to,
          "usage: mstp-bus --dir DIR [--stations N] [--baud B] [--delay-us US] [--corrupt P] [--seed S]\n"
          "\n"
          "Joins N pseudo-terminals (DIR/0 ... DIR/N-1, symbolic links to the pty slaves) into one\n"
          "shared line: each byte a station writes is delivered to every other station.\n"
          "  --dir DIR       folder for the station links (required; must exist)\n"
          "  --stations N    number of stations, 2 to 32 (default 3)\n"
          "  --baud B        line speed that paces the bytes, 10 bits each (default 115200; 0 = unpaced)\n"
          "  --delay-us US   extra wire delay in microseconds before a byte arrives (default 0)\n"
          "  --corrupt P     probability 0..1 that a byte arrives with one bit flipped (default 0)\n"
          "  --seed S        seed of the corruption generator (default 1)\n"
          "Prints \"ready\" on standard output once the links exist; ends on SIGTERM or SIGINT\n"
          "and removes its links. Totals are printed at the end.\n");
}

struct Pending {
  uint64_t m_AtNs;  // when it arrives (monotonic ns)
  uint8_t m_Byte;
};

struct Station {
  int m_Master = -1;
  int m_Slave = -1;  // kept open: a station closing its end never hangs the line up
  std::string m_Link;
  std::deque<Pending> m_In;  // bytes on their way to this station
  uint64_t m_Written = 0;
};

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int stations = 3;
  long baud = 115200;
  long delayUs = 0;
  double corrupt = 0;
  unsigned long seed = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        fprintf(stderr, "mstp-bus: %s needs a value\n", a.c_str());
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--dir") {
      dir = value();
    } else if (a == "--stations") {
      stations = atoi(value());
    } else if (a == "--baud") {
      baud = atol(value());
    } else if (a == "--delay-us") {
      delayUs = atol(value());
    } else if (a == "--corrupt") {
      corrupt = atof(value());
    } else if (a == "--seed") {
      seed = strtoul(value(), nullptr, 10);
    } else {
      fprintf(stderr, "mstp-bus: unknown argument %s\n", a.c_str());
      Usage(stderr);
      return 2;
    }
  }
  if (dir.empty() || stations < 2 || stations > 32 || baud < 0 || delayUs < 0 || corrupt < 0 || corrupt > 1) {
    Usage(stderr);
    return 2;
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  signal(SIGPIPE, SIG_IGN);

  std::vector<Station> line(static_cast<size_t>(stations));
  for (int i = 0; i < stations; ++i) {
    Station& s = line[static_cast<size_t>(i)];
    termios raw{};
    cfmakeraw(&raw);
    char name[128] = {};
    if (openpty(&s.m_Master, &s.m_Slave, name, &raw, nullptr) != 0) {
      perror("mstp-bus: openpty");
      return 1;
    }
    fcntl(s.m_Master, F_SETFL, fcntl(s.m_Master, F_GETFL) | O_NONBLOCK);
    s.m_Link = dir + "/" + std::to_string(i);
    unlink(s.m_Link.c_str());
    if (symlink(name, s.m_Link.c_str()) != 0) {
      perror("mstp-bus: symlink");
      return 1;
    }
  }
  printf("ready\n");
  fflush(stdout);

  std::mt19937 rng(static_cast<uint32_t>(seed));
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  // Paced in nanoseconds (a character at 115200 baud is 86.8 us) and woken without the
  // kernel's default 50 us of timer slack: the line's timing is what this tool is for.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const uint64_t charNs = baud > 0 ? static_cast<uint64_t>(10000000000LL / baud) : 0;
  const uint64_t delayNs = static_cast<uint64_t>(delayUs) * 1000u;
  uint64_t wireFreeNs = 0;  // the line carries one character at a time
  uint64_t bytes = 0, flipped = 0;
  std::vector<pollfd> fds(static_cast<size_t>(stations));
  while (!g_Stop) {
    uint64_t now = NowNs();
    // Sleep until a station writes or the next byte on its way is due.
    uint64_t waitNs = 50000000;
    for (const Station& s : line)
      if (!s.m_In.empty()) {
        const uint64_t due = s.m_In.front().m_AtNs;
        const uint64_t d = due > now ? due - now : 0;
        if (d < waitNs) waitNs = d;
      }
    for (int i = 0; i < stations; ++i) fds[static_cast<size_t>(i)] = {line[static_cast<size_t>(i)].m_Master, POLLIN, 0};
    timespec ts{static_cast<time_t>(waitNs / 1000000000u), static_cast<long>(waitNs % 1000000000u)};
    ppoll(fds.data(), fds.size(), &ts, nullptr);
    now = NowNs();
    for (int i = 0; i < stations; ++i) {
      if (!(fds[static_cast<size_t>(i)].revents & POLLIN)) continue;
      uint8_t buf[512];
      ssize_t n = read(line[static_cast<size_t>(i)].m_Master, buf, sizeof buf);
      for (ssize_t k = 0; k < n; ++k) {
        uint8_t b = buf[k];
        if (corrupt > 0 && chance(rng) < corrupt) {
          b ^= static_cast<uint8_t>(1u << (rng() % 8));
          ++flipped;
        }
        const uint64_t start = wireFreeNs > now ? wireFreeNs : now;
        wireFreeNs = start + charNs;
        const uint64_t at = wireFreeNs + delayNs;
        for (int j = 0; j < stations; ++j)
          if (j != i) line[static_cast<size_t>(j)].m_In.push_back({at, b});
        ++bytes;
      }
    }
    for (Station& s : line) {
      uint8_t out[512];
      size_t n = 0;
      while (n < sizeof out && n < s.m_In.size() && s.m_In[n].m_AtNs <= now) {
        out[n] = s.m_In[n].m_Byte;
        ++n;
      }
      if (n == 0) continue;
      ssize_t w = write(s.m_Master, out, n);
      if (w < 0 && (errno == EAGAIN || errno == EIO)) {
        // Nobody reads this station's end (or it is full): the bytes are lost, as on a wire.
        w = static_cast<ssize_t>(n);
      }
      for (ssize_t k = 0; k < w; ++k) s.m_In.pop_front();
      s.m_Written += static_cast<uint64_t>(w > 0 ? w : 0);
    }
  }
  for (Station& s : line) {
    unlink(s.m_Link.c_str());
    close(s.m_Master);
    close(s.m_Slave);
  }
  printf("bytes %llu flipped %llu\n", static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(flipped));
  return 0;
}
