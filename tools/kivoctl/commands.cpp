#include "commands.hpp"

#include "control.hpp"

namespace kivoctl {

volatile int g_Stop = 0;

std::string Options::ControlPath() const { return m_Control.empty() ? Control_DefaultPath(m_Keys) : m_Control; }

namespace {
std::vector<Command>& Table() {
  static std::vector<Command> table;
  return table;
}
}  // namespace

std::vector<std::string>& ValueOptions() {
  static std::vector<std::string> names;
  return names;
}

bool Commands_AddValueOption(const char* name) {
  ValueOptions().push_back(name);
  return true;
}

bool Commands_TakesValue(const std::string& name) {
  for (const std::string& n : ValueOptions()) {
    if (n == name) return true;
  }
  return false;
}

bool Commands_Add(const Command& command) {
  Table().push_back(command);
  return true;
}

const std::vector<Command>& Commands_All() { return Table(); }

const Command* Commands_Find(const std::string& name) {
  for (const Command& c : Table()) {
    if (name == c.m_Name) return &c;
  }
  return nullptr;
}

}  // namespace kivoctl
