// kivo-net: the controller's own IP clients from the command line, for bench work and for
// the process-level tests: UDP broadcast and multicast through the UDP client, a name
// through the controller's resolver, the time through its NTP client.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/clock.hpp"
#include "net/dnsclient.hpp"
#include "net/ntpclient.hpp"
#include "net/socket.hpp"
#include "net/udpclient.hpp"
#include "runtime/args.hpp"
#include "runtime/scheduler.hpp"

namespace {

// The numbers in parentheses are the defaults the commands pass to Option; the two places have to
// be changed together.
const char kUsage[] =
    "usage: kivo-net COMMAND ARGS... [OPTIONS]\n"
    "  udp-listen PORT        print each datagram as \"ADDRESS:PORT TEXT\" (bound with address reuse\n"
    "                         and broadcast); --group G --iface A join multicast group G on the\n"
    "                         interface with address A; --count N (1) --timeout S (5)\n"
    "  udp-send ADDRESS PORT TEXT   one datagram; --broadcast allows a broadcast address;\n"
    "                         --iface A sends multicast through that interface; --repeat N (1),\n"
    "                         100 ms apart\n"
    "  resolve NAME           resolve through the controller's resolver; --dns A[:P] (127.0.0.1:53)\n"
    "  ntp HOST[:PORT]        ask an NTP server (port 123), print the time in ms since 1970;\n"
    "                         --dns A[:P] for a host name\n"
    "The clients' log lines go to standard output too; results are the lines \"result: ...\".\n"
    "Exit status 0 on success, 1 on failure or time-out, 2 on a usage error.\n";

// Returns the word after the first occurrence of name. The bound i + 1 < argc means an option
// given as the last word, without a value, falls back to the default. The fallback may be null,
// which callers use to tell "not given".
const char* Option(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (strcmp(argv[i], name) == 0) return argv[i + 1];
  return fallback;
}

bool Flag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], name) == 0) return true;
  return false;
}

// Ends the process with the usage status 2 on bad text, so callers can use the result without a
// check.
uint32_t Address(const char* text) {
  uint32_t a = 0;
  if (Socket_ParseIPv4(text, &a) != 0) {
    fprintf(stderr, "kivo-net: not an IPv4 address: %s\n", text);
    exit(2);
  }
  return a;
}

// Succeeds only when --count datagrams arrived before the deadline. The socket is bound and the
// group joined before the "listening" line is printed, so a test can wait for that line and then
// start sending.
int UdpListen(int argc, char** argv) {
  const int port = atoi(argv[2]);
  const int count = atoi(Option(argc, argv, "--count", "1"));
  const int timeout = atoi(Option(argc, argv, "--timeout", "5"));
  UDPClient* c = nullptr;
  if (UDPClient_InitializePtr("", static_cast<uint16_t>(port), &c) != 0) return 1;
  int rc = UDPClient_Bind(c, 0, static_cast<uint16_t>(port), UDPClient_OptBroadcast | UDPClient_OptReuseAddress);
  if (rc != 0) {
    fprintf(stderr, "kivo-net: UDPClient_Bind: %i\n", rc);
    return 1;
  }
  const char* group = Option(argc, argv, "--group", nullptr);
  if (group && UDPClient_JoinGroup(c, Address(group), Address(Option(argc, argv, "--iface", "0.0.0.0"))) != 0) {
    fprintf(stderr, "kivo-net: UDPClient_JoinGroup failed\n");
    return 1;
  }
  printf("listening %d\n", port);
  fflush(stdout);
  int got = 0;
  // Taken from the monotonic clock, so setting the system time does not stretch or cut the wait.
  const uint64_t end = SystemMonotonicMS(nullptr) + static_cast<uint64_t>(timeout) * 1000;
  while (got < count && SystemMonotonicMS(nullptr) < end) {
    uint8_t buf[1500];
    uint32_t from = 0;
    uint16_t fromPort = 0;
    // One byte is held back for the terminator written below, so at most 1499 bytes of a datagram
    // are received and printed as text.
    int n = UDPClient_ReceiveFrom(c, buf, sizeof(buf) - 1, &from, &fromPort);
    if (n > 0) {
      buf[n] = 0;
      char text[16];
      printf("%s:%u %s\n", Socket_FormatIPv4(from, text), static_cast<unsigned>(fromPort), buf);
      fflush(stdout);
      ++got;
    } else {
      // Nothing was received: a 5 ms pause keeps the polling loop from using a whole processor
      // core.
      usleep(5000);
    }
  }
  UDPClient_DisposePtr(c);
  return got >= count ? 0 : 1;
}

int UdpSend(int argc, char** argv) {
  // main guarantees just one argument after the command; this command needs three, so it checks
  // for itself.
  if (argc < 5) return 2;
  const uint32_t to = Address(argv[2]);
  const int port = atoi(argv[3]);
  const char* text = argv[4];
  const int repeat = atoi(Option(argc, argv, "--repeat", "1"));
  const char* iface = Option(argc, argv, "--iface", nullptr);
  UDPClient* c = nullptr;
  if (UDPClient_InitializePtr("", 0, &c) != 0) return 1;
  const int options = Flag(argc, argv, "--broadcast") ? UDPClient_OptBroadcast : 0;
  if (UDPClient_Bind(c, 0, 0, options) != 0) return 1;
  if (iface && UDPClient_SetMulticast(c, Address(iface), 1, 0) != 0) {
    fprintf(stderr, "kivo-net: UDPClient_SetMulticast failed\n");
    return 1;
  }
  int status = 0;
  for (int i = 0; i < repeat; ++i) {
    int n = UDPClient_SendTo(c, to, static_cast<uint16_t>(port), reinterpret_cast<const uint8_t*>(text),
                             static_cast<int>(strlen(text)));
    // A partly sent datagram counts as a failure too. The length comes from strlen, so the
    // terminator is not transmitted.
    if (n != static_cast<int>(strlen(text))) {
      fprintf(stderr, "kivo-net: UDPClient_SendTo: %i (errno %d)\n", n, c->m_Socket ? c->m_Socket->m_LastError : 0);
      status = 1;
      break;
    }
    // No pause after the last one: --repeat 3 waits twice, 200 ms in all.
    if (i + 1 < repeat) usleep(100000);
  }
  UDPClient_DisposePtr(c);
  return status;
}

// Runs the scheduler (the resolver's and the NTP client's tasks) until done() or 15 s.
template <typename Done>
bool RunTasks(Done done) {
  // done() is tested before the clock, so a result that is already there returns true without a
  // turn of the scheduler. Resolve and Ntp ignore the return value and judge by the state done()
  // looked at.
  const uint64_t end = SystemMonotonicMS(nullptr) + 15000;
  while (!done()) {
    if (SystemMonotonicMS(nullptr) >= end) return false;
    StateMachineWorker_Work();
  }
  return true;
}

// The server is handed over as a "dns=" argument word, just as a setting would be, and has to be
// added before the resolver reads its settings.
void StartResolver(int argc, char** argv) {
  std::string word = std::string("dns=") + Option(argc, argv, "--dns", "127.0.0.1:53");
  Args_AddWord(word.c_str());
  Kivo_DNSClient_InitializeFromSettings();
}

int Resolve(int argc, char** argv) {
  StartResolver(argc, argv);
  uint32_t address = 0;
  int rc = 1;
  RunTasks([&] {
    // Asked again after each turn of the scheduler until the answer is no longer "in progress".
    // When the 15 s run out, rc still holds that value and the command ends with 1.
    rc = Kivo_DNSClient_Resolve(argv[2], &address);
    return rc != Kivo_DNSClient_InProgress;
  });
  char text[16];
  if (rc == Kivo_DNSClient_Done || rc == Kivo_DNSClient_Stale) printf("result: %s %s\n", argv[2], Socket_FormatIPv4(address, text));
  Kivo_DNSClient_Dispose();
  return rc == Kivo_DNSClient_Done || rc == Kivo_DNSClient_Stale ? 0 : 1;
}

struct NtpResult {
  bool m_Done = false;
  // Starts as a failure, so a callback that did not run cannot be taken for success.
  int m_Status = 1;
  uint64_t m_Time = 0;
};

// Writes into the NtpResult on Ntp's stack, passed through user; that object outlives the client,
// which Ntp disposes before returning.
void NtpDone(NTPClient*, uint64_t, int status, void* user, uint64_t timeMs) {
  auto* r = static_cast<NtpResult*>(user);
  r->m_Done = true;
  r->m_Status = status;
  r->m_Time = timeMs;
}

int Ntp(int argc, char** argv) {
  StartResolver(argc, argv);
  std::string word = std::string("ntp=") + argv[2];
  Args_AddWord(word.c_str());
  NTPClient_InitializeGlobal();
  NtpResult r;
  // The scheduler runs only if the request was accepted; otherwise m_Done stays false and the
  // command returns 1 straight away.
  int rc = NTPClient_GetConfigured(NtpDone, &r);
  if (rc == 0) RunTasks([&] { return r.m_Done; });
  if (r.m_Done && r.m_Status == 0) printf("result: %llu\n", static_cast<unsigned long long>(r.m_Time));
  // Shut down in reverse order of the start: the NTP client goes before the resolver it was set up
  // on.
  NTPClient_DisposeGlobal();
  Kivo_DNSClient_Dispose();
  return r.m_Done && r.m_Status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // --help counts anywhere on the line and gives status 0; a missing argument gives 2. Every
  // command can therefore rely on argv[2].
  if (argc < 3 || Flag(argc, argv, "--help")) {
    fputs(kUsage, argc < 2 || Flag(argc, argv, "--help") ? stdout : stderr);
    return Flag(argc, argv, "--help") ? 0 : 2;
  }
  StateMachineWorker_Reset();
  const std::string cmd = argv[1];
  if (cmd == "udp-listen") return UdpListen(argc, argv);
  if (cmd == "udp-send") return UdpSend(argc, argv);
  if (cmd == "resolve") return Resolve(argc, argv);
  if (cmd == "ntp") return Ntp(argc, argv);
  fputs(kUsage, stderr);
  return 2;
}
