/*
 * Runs a command through Sec_Run and parses its output as JSON. Standard error is merged in, so a
 * warning printed beside the document also fails the parse.
 */
#include "tests/support/script_json.hpp"

#include <gtest/gtest.h>

#include "tests/support/security_tools.hpp"

json_t* Script_RunJson(const std::string& command) {
  SecRunResult r = Sec_Run(command);
  EXPECT_EQ(r.m_Exit, 0) << command << "\n" << r.m_Output;
  if (r.m_Exit != 0) return nullptr;
  json_error_t err;
  json_t* j = json_loads(r.m_Output.c_str(), 0, &err);
  EXPECT_NE(j, nullptr) << err.text << "\n" << r.m_Output;
  return j;
}
