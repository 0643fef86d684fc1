#pragma once
// The log switched off for the life of the guard. Fuzz targets hold one for the whole run
// and benchmarks around what they time: the stacks report every frame, block and
// connection, and building those lines would be most of what is measured.
#include "foundation/log.hpp"

class LogQuiet {
 public:
  LogQuiet() : m_Was(Log_IsQuiet()) { Log_SetQuiet(true); }
  ~LogQuiet() { Log_SetQuiet(m_Was); }
  LogQuiet(const LogQuiet&) = delete;
  LogQuiet& operator=(const LogQuiet&) = delete;

 private:
  bool m_Was;
};
