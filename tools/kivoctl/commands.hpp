#pragma once
// kivoctl's commands: each file adds its own with KIVOCTL_COMMAND, and main dispatches on
// the table, so a new command needs no edit anywhere else.
#include <map>
#include <string>
#include <vector>

namespace kivoctl {

struct Options {
  std::string m_Listen = "127.0.0.1:8080";
  std::string m_Keys = "kivoctl-keys";
  std::string m_Control;  // empty: beside the keys
  std::string m_Dst;
  std::string m_To;
  int m_Timeout = 60;
  int m_Repeat = 1;
  int m_Id = -1;
  bool m_Verbose = false;
  std::vector<std::string> m_Args;
  // Every word that is not an option all commands share, in its order (--to and its value
  // included), for a command whose words mean different things by position.
  std::vector<std::string> m_Words;
  // --name=value (or --name alone, "1") for options only one command knows.
  std::map<std::string, std::string> m_Extra;

  std::string ControlPath() const;
  std::string Extra(const std::string& name, const std::string& fallback) const {
    auto it = m_Extra.find(name);
    return it == m_Extra.end() ? fallback : it->second;
  }
};

using CommandRun = int (*)(const Options& options);

struct Command {
  const char* m_Name;
  const char* m_Summary;  // one line for the usage text
  const char* m_Help;     // kivoctl help NAME
  CommandRun m_Run;
};

bool Commands_Add(const Command& command);
const std::vector<Command>& Commands_All();
const Command* Commands_Find(const std::string& name);

// Options of one command that take their value as the next word (--name VALUE) as well
// as --name=VALUE; they land in Options::m_Extra.
bool Commands_AddValueOption(const char* name);
bool Commands_TakesValue(const std::string& name);

// Set by SIGINT and SIGTERM; long-running commands end their loop on it.
extern volatile int g_Stop;

}  // namespace kivoctl

#define KIVOCTL_COMMAND(id, ...) \
  static const bool kivoctl_command_##id [[maybe_unused]] = ::kivoctl::Commands_Add(::kivoctl::Command{__VA_ARGS__})
