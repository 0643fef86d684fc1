// kivoctl: a stand-in for the central service and the authentication service behind it,
// for a site's controllers, the bench and the process-level tests. `serve` accepts any
// number of controllers on a TCP port, each on the controller's own dIde stack (link,
// network layer, transport, devices, sessions, encryption) from the project's libraries,
// relays messages between them and offers a control socket; call, list and watch use it.
// Each command lives in its own file and adds itself to the command table.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands.hpp"
#include "common.hpp"

namespace {

using kivoctl::Options;

void OnSignal(int) { kivoctl::g_Stop = 1; }

void Usage(FILE* out) {
  fputs(
      "usage: kivoctl COMMAND [OPTIONS] [ARGS]\n"
      "\n"
      "Plays the central service and the authentication service for the controllers of a\n"
      "site on a TCP port (start each controller with cloud_host=ADDRESS cloud_port=PORT).\n"
      "\n"
      "commands:\n",
      out);
  std::vector<const kivoctl::Command*> sorted;
  for (const kivoctl::Command& c : kivoctl::Commands_All()) sorted.push_back(&c);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return std::string(a->m_Name) < b->m_Name; });
  for (const kivoctl::Command* c : sorted) fprintf(out, "  %-9s%s\n", c->m_Name, c->m_Summary);
  fputs(
      "  help [COMMAND]   this text, or the details of one command\n"
      "\n"
      "common options:\n"
      "  --listen ADDRESS:PORT   where serve listens for controllers (127.0.0.1:8080)\n"
      "  --keys DIR              the service key pair and the controllers' keys (./kivoctl-keys)\n"
      "  --control PATH          serve's control socket (DIR/kivoctl.sock beside the keys)\n"
      "  --verbose               the dIde layers' own log lines on standard error\n"
      "\n"
      "Output is one JSON object per line on standard output.\n",
      out);
}

// Options every command shares take a value; --name=value is kept for one command.
bool Parse(int argc, char** argv, Options& o, std::string& command) {
  command = argc > 1 ? argv[1] : "help";
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        fprintf(stderr, "kivoctl: %s needs a value\n", a.c_str());
        return false;
      }
      into = argv[++i];
      return true;
    };
    auto number = [&](int& into, int low) {
      std::string t;
      if (!value(t)) return false;
      into = std::max(low, atoi(t.c_str()));
      return true;
    };
    bool ok = true;
    if (a == "--listen") {
      ok = value(o.m_Listen);
    } else if (a == "--keys") {
      ok = value(o.m_Keys);
    } else if (a == "--control") {
      ok = value(o.m_Control);
    } else if (a == "--dst") {
      ok = value(o.m_Dst);
    } else if (a == "--to") {
      ok = value(o.m_To);
      if (ok) o.m_Words.insert(o.m_Words.end(), {a, o.m_To});
    } else if (a == "--timeout") {
      ok = number(o.m_Timeout, 1);
    } else if (a == "--repeat") {
      ok = number(o.m_Repeat, 1);
    } else if (a == "--id") {
      ok = number(o.m_Id, 0);
      o.m_Id = std::min(o.m_Id, 65535);
    } else if (a == "--http" || a == "--http-token-file" || a == "--www") {
      std::string v;
      ok = value(v);
      o.m_Extra[a.substr(2)] = v;
    } else if (a == "--verbose") {
      o.m_Verbose = true;
    } else if (a == "--help" || a == "-h") {
      o.m_Args.insert(o.m_Args.begin(), command);
      command = "help";
    } else if (a.rfind("--", 0) == 0 && a.find('=') == std::string::npos && kivoctl::Commands_TakesValue(a.substr(2))) {
      ok = value(o.m_Extra[a.substr(2)]);
    } else if (a.rfind("--", 0) == 0 && a.size() > 2) {
      const size_t eq = a.find('=');
      o.m_Extra[a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2)] =
          eq == std::string::npos ? "1" : a.substr(eq + 1);
      o.m_Words.push_back(a);
    } else {
      o.m_Args.push_back(a);
      o.m_Words.push_back(a);
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string command;
  if (!Parse(argc, argv, options, command)) return 2;
  if (command == "help" || command == "--help" || command == "-h") {
    const kivoctl::Command* c = options.m_Args.empty() ? nullptr : kivoctl::Commands_Find(options.m_Args[0]);
    if (c != nullptr) {
      fputs(c->m_Help, stdout);
    } else {
      Usage(stdout);
    }
    return 0;
  }
  const kivoctl::Command* c = kivoctl::Commands_Find(command);
  if (c == nullptr) {
    Usage(stderr);
    return 2;
  }
  // Our lines keep standard output; the libraries' own log goes to standard error with
  // --verbose and nowhere otherwise.
  kivoctl::g_Out = fdopen(dup(STDOUT_FILENO), "w");
  int sink = options.m_Verbose ? dup(STDERR_FILENO) : open("/dev/null", O_WRONLY);
  fflush(stdout);
  dup2(sink, STDOUT_FILENO);
  close(sink);
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  const int rc = c->m_Run(options);
  fflush(kivoctl::g_Out);
  return rc;
}
