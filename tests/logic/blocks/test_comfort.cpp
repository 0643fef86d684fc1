// Dewpoint and MoldRisk against an independent calculation in Python.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "logic/blocks/comfort.hpp"
#include "tests/support/blocks_harness.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/security_tools.hpp"

using blocks_test::BlockRig;
using blocks_test::TempBase;

namespace {

std::string Reference(const char* mode, const std::string& input) {
  SecTempDir dir(false);
  std::string in = dir.File("in.txt");
  std::ofstream(in) << input;
  SecRunResult r = Sec_Run(std::string("/usr/bin/python3 ") + KIVO_SOURCE_DIR +
                           "/tests/logic/blocks/comfort_reference.py " + mode + " < " + in);
  EXPECT_EQ(r.m_Exit, 0) << r.m_Output;
  return r.m_Output;
}

TEST(Dewpoint, MatchesTheClosedFormOverATable) {
  struct Case {
    double t, rh;
  };
  std::vector<Case> cases = {{20, 50},  {20, 100}, {0, 80},   {-10, 60}, {-30, 90}, {35, 20},  {25, 65.5},
                             {5, 1},    {40, 99},  {18, 0.5}, {20, 0},   {20, -5},  {-40, 100}, {60, 150}};
  std::ostringstream in;
  in.precision(17);
  for (const Case& c : cases) in << c.t << " " << c.rh << "\n";
  std::istringstream out(Reference("dewpoint", in.str()));
  TempBase base;
  BlockRig rig(base, 707);
  ASSERT_TRUE(rig.loaded());
  double now = 0;
  for (const Case& c : cases) {
    double expected = 0;
    std::string buck;
    ASSERT_TRUE(out >> expected >> buck);
    rig.SetDec("Temperature", c.t);
    rig.SetDec("Humidity", c.rh);
    rig.Work(now += 0.1);
    EXPECT_NEAR(rig.Dec("Output"), expected, 1e-12 * (1 + std::fabs(expected))) << c.t << " " << c.rh;
    // And the formula itself against another saturation curve, within the Magnus fit's
    // known accuracy over water (a few tenths of a kelvin from -40 to 60 °C).
    if (buck != "-") {
      EXPECT_NEAR(rig.Dec("Output"), std::stod(buck), 0.4) << c.t << " " << c.rh;
    }
  }
  // The well-known point: 20 °C at 50 % is about 9.3 °C.
  EXPECT_NEAR(Logics_DewpointCompute(20, 50), 9.3, 0.05);
}

TEST(Dewpoint, WaitsForBothInputs) {
  TempBase base;
  BlockRig rig(base, 707);
  rig.SetDec("Temperature", 20);
  rig.Work(1);
  EXPECT_EQ(rig.Dec("Output"), 0);
  rig.SetDec("Humidity", 50);
  rig.Work(2);
  EXPECT_NEAR(rig.Dec("Output"), 9.27, 0.01);
  // A NaN humidity is not a humidity above 0.
  rig.SetDec("Humidity", std::numeric_limits<double>::quiet_NaN());
  rig.Work(3);
  EXPECT_EQ(rig.Dec("Output"), 0);
  rig.SetDec("Humidity", 50);
  rig.Work(4);
  rig.Disconnect("Temperature", "DEC");
  rig.SetDec("Humidity", 90);
  rig.Work(5);
  EXPECT_NEAR(rig.Dec("Output"), 9.27, 0.01);  // kept
}

TEST(MoldRisk, ThresholdsResetAndLogAsTheReferenceSays) {
  // connected reset trig hyst, one pass per line.
  const char* steps[] = {
      "1 0 0 0",    // first pass: the time only
      "1 0 0 0",    // 0 > 0 is false: no alarm
      "1 0 -1 0",   // 0 > -1: on
      "1 0 -1 0",   // stays on, no second log
      "1 0 -0.5 1", // 0 < -1.5 is false: stays on
      "1 0 2 1",    // 0 < 1: off
      "1 0 -3 0",   // on again
      "1 1 -3 0",   // reset: off, all 0
      "1 0 -3 0",   // first pass again: time only
      "1 0 -3 0",   // on
      "0 0 -3 0",   // temperature unconnected: off
  };
  std::string in;
  for (const char* s : steps) in += std::string(s) + "\n";
  std::istringstream ref(Reference("moldrisk", in));

  TempBase base;
  BlockRig rig(base, 1304, R"({"Speed":2})");
  ASSERT_TRUE(rig.loaded());
  ASSERT_TRUE(rig.HasOutput("BOOL", "Alarm"));
  ASSERT_TRUE(rig.HasOutput("BOOL", "AnyNameAtAll"));
  rig.SetDec("Humidity", 95);
  double now = 100;
  for (const char* s : steps) {
    int connected = 0, reset = 0;
    double trig = 0, hyst = 0;
    std::istringstream(s) >> connected >> reset >> trig >> hyst;
    if (connected) {
      rig.SetDec("Temperature", 25);
    } else {
      rig.Disconnect("Temperature", "DEC");
    }
    rig.SetBool("Reset", static_cast<uint8_t>(reset));
    rig.SetDec("TrigThreshold", trig);
    rig.SetDec("TrigHysteresis", hyst);
    LogCapture_Start();
    rig.Work(now += 1);
    std::string log = LogCapture_Stop();
    int alarm = 0;
    double risk = 0, cumulative = 0;
    std::string line;
    ASSERT_TRUE(ref >> alarm >> risk >> cumulative >> line) << s;
    EXPECT_EQ(rig.Bool("Alarm"), alarm) << s;
    EXPECT_EQ(rig.Bool("Flag"), alarm) << s;
    EXPECT_EQ(rig.Dec("Risk"), risk) << s;
    EXPECT_EQ(rig.Dec("Cumulative"), cumulative) << s;
    if (line == "ON") {
      EXPECT_NE(log.find("ALARM ON: 0.00\r\n"), std::string::npos) << s << log;
    } else if (line == "OFF") {
      EXPECT_NE(log.find("ALARM OFF: 0.00\r\n"), std::string::npos) << s << log;
    } else {
      EXPECT_EQ(log.find("ALARM"), std::string::npos) << s << log;
    }
  }
}

TEST(MoldRisk, NonFiniteMeasurementsDoNotPoisonTheValue) {
  TempBase base;
  BlockRig rig(base, 1304, R"({"TrigThreshold":-1})");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  rig.SetDec("Temperature", nan);
  rig.SetDec("Humidity", std::numeric_limits<double>::infinity());
  rig.SetDec("Speed", 1e308);
  rig.Work(1);
  rig.Work(2);
  EXPECT_EQ(rig.Dec("Cumulative"), 0);
  EXPECT_EQ(rig.Bool("Alarm"), 1);
}

}  // namespace
