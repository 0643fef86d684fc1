// PreheatPlanner: its store file, its refusal when the store cannot be made, and outputs
// that stay at "not active" for any inputs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "tests/support/blocks_harness.hpp"
#include "tests/support/log_capture.hpp"

using blocks_test::BlockRig;
using blocks_test::TempBase;

namespace {

// The store is named relative to the working directory: each test works in its own.
class PreheatPlanner : public ::testing::Test {
 protected:
  // The working directory belongs to the whole process, so the old one is saved before the switch
  // and restored for the tests that follow.
  void SetUp() override {
    m_Old = std::filesystem::current_path();
    std::filesystem::current_path(base.path());
  }
  // Runs before base is destroyed, so the process has left the temporary folder by then.
  void TearDown() override { std::filesystem::current_path(m_Old); }
  TempBase base;
  std::filesystem::path m_Old;
};

TEST_F(PreheatPlanner, MakesItsStoreAndStaysInactive) {
  BlockRig rig(base, 615, R"({"LeadTime":7200,"UseWeatherForecast":true})");
  ASSERT_TRUE(rig.loaded());
  EXPECT_EQ(rig.block()->m_PulseDivisor, 1);
  EXPECT_TRUE(std::filesystem::is_regular_file(std::string("PH/") + blocks_test::kBlockUuid + ".ph"));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Pass {
    double now, indoor, setpoint, outdoor, lead;
    // -1 stands for a pass without a pulse, as at 0.5 s between pulses 1 and 2.
    int pulse;
  } passes[] = {{0, 18, 21, -5, 3600, 1}, {0.5, 18, 21, -5, 3600, -1}, {1, 15, 22, -20, 60, 2},
                {2, 25, 21, 30, 0, 3},    {3, nan, nan, nan, nan, 4},   {4, 1e308, -1e308, 0, -1, 5}};
  // In the last row Setpoint minus IndoorTemp would be -2e308, beyond the range of a double, and
  // the outputs must still read 0.
  for (const Pass& p : passes) {
    rig.SetDec("IndoorTemp", p.indoor);
    rig.SetDec("Setpoint", p.setpoint);
    rig.SetDec("OutdoorTemp", p.outdoor);
    rig.SetDec("LeadTime", p.lead);
    rig.Work(p.now, p.pulse);
    EXPECT_EQ(rig.Bool("Active"), 0) << p.now;
    EXPECT_EQ(rig.Dec("TimeToOn"), 0) << p.now;
  }
}

TEST_F(PreheatPlanner, RefusedWhenTheStoreCannotBeMade) {
  // A plain file takes the name PH, so a folder of that name cannot be created. The temporary
  // stream closes at the end of the statement, before the rig is built.
  std::ofstream("PH") << "not a folder";
  LogCapture_Start();
  bool loaded;
  {
    BlockRig rig(base, 615);
    loaded = rig.loaded();
  }
  std::string out = LogCapture_Stop();
  EXPECT_FALSE(loaded);
  EXPECT_NE(out.find("FileEEPROM_Initialize: -2\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Failed to load block type #615 as blockID #1"), std::string::npos) << out;
}

}  // namespace
