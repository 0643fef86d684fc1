// Staging blocks: the threshold Sequencer and the timed MultiStage cycler, as tables of
// passes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/block_steps.hpp"

using namespace blocks_test;

namespace {

std::vector<StepOutput> Stages6(int s1, int s2, int s3 = 0, int s4 = 0, int s5 = 0, int s6 = 0) {
  return {OB("Stage1", s1), OB("Stage2", s2), OB("Stage3", s3), OB("Stage4", s4), OB("Stage5", s5),
          OB("Stage6", s6)};
}

std::vector<StepOutput> With(std::vector<StepOutput> a, const std::vector<StepOutput>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Stage i of 8 on alone (0: none), with CurrentStage, TimeToNext and Active.
std::vector<StepOutput> Step8(int on, double current, double toNext, int active = 1) {
  std::vector<StepOutput> v;
  static const char* names[] = {"Stage1", "Stage2", "Stage3", "Stage4", "Stage5", "Stage6", "Stage7", "Stage8"};
  for (int i = 0; i < 8; ++i) v.push_back(OB(names[i], on == i + 1));
  v.push_back(OD("CurrentStage", current));
  v.push_back(OD("TimeToNext", toNext));
  v.push_back(OB("Active", active));
  return v;
}

const char* kTwoStages = R"({"Stage1_ON":10,"Stage1_OFF":5,"Stage2_ON":20,"Stage2_OFF":15})";

TEST(LogicsStages, SequencerTables) {
  RunCases({
      // Stage 1 at once, stage 2 two seconds later (StageDelayOn 2); going down, each stage
      // waits for its MinOn hold and StageDelayOff 1 paces the switch-offs.
      {"input jump 0 -> 25 -> 0", 310, kTwoStages,
       {{100, {D("Input", 0)}, With(Stages6(0, 0), {OB("Enabled", 1), OD("StageCount", 0)})},
        {101, {D("Input", 25)}, With(Stages6(1, 0), {OD("StageCount", 1)})},
        {102, {}, Stages6(1, 0)},
        {102.9, {}, Stages6(1, 0)},
        {103, {}, With(Stages6(1, 1), {OD("StageCount", 2)})},
        {104, {D("Input", 0)}, With(Stages6(0, 1), {OD("StageCount", 1)})},  // stage 2 held by MinOn
        {105, {}, With(Stages6(0, 0), {OD("StageCount", 0)})}}},
      {"hysteresis between the thresholds", 310, kTwoStages,
       {{100, {D("Input", 12)}, Stages6(1, 0)},
        {110, {D("Input", 6)}, Stages6(1, 0)},
        {120, {D("Input", 4.9)}, Stages6(0, 0)},
        {130, {D("Input", 9.9)}, Stages6(0, 0)}}},
      {"falling stage (ON < OFF) and a stage with ON = OFF never switching", 310,
       R"({"Stage1_ON":5,"Stage1_OFF":10,"Stage3_ON":3,"Stage3_OFF":3})",
       {{100, {D("Input", 4)}, Stages6(1, 0, 0)},
        {110, {D("Input", 9)}, Stages6(1, 0, 0)},
        {120, {D("Input", 10)}, Stages6(0, 0, 0)},
        {130, {D("Input", 3)}, Stages6(0, 0, 0)},  // the MinOff hold ends on this pass
        {131, {}, Stages6(1, 0, 0)}}},
      {"Enable 0 clears everything; unconnected Input is inactive", 310, kTwoStages,
       {{100, {D("Input", 25), B("Enable", 1)}, With(Stages6(1, 0), {OB("Enabled", 1)})},
        {103, {}, Stages6(1, 1)},
        {104, {B("Enable", 0)}, With(Stages6(0, 0), {OB("Enabled", 0), OD("StageCount", 0)})},
        // Holds were cleared; the next-on time (103 + 2) still paces stage 2.
        {104.5, {B("Enable", 1)}, With(Stages6(0, 0), {OB("Enabled", 1)})},
        {105, {}, Stages6(1, 0)},
        {107, {}, Stages6(1, 1)}}},
  });
  TempBase base;
  BlockRig rig(base, 310, kTwoStages);
  ASSERT_TRUE(rig.loaded());
  rig.Work(100);
  EXPECT_EQ(rig.Bool("Enabled"), 0) << "Input unconnected";
  EXPECT_FALSE(rig.HasOutput("BOOL", "Stage7"));
  EXPECT_FALSE(rig.HasOutput("BOOL", "Stage0"));
  EXPECT_FALSE(rig.HasOutput("BOOL", "Stage11"));
}

TEST(LogicsStages, MultiStageTables) {
  const char* k131 = R"({"Stage1Time":5,"Stage2Time":0,"Stage3Time":5,"Stage4Time":0,"Stage5Time":0,
                         "Stage6Time":0,"Stage7Time":0,"Stage8Time":0,"Delay":1})";
  RunCases({
      {"steps 1 and 3 with a 1 s pause between", 610, k131,
       {{100, {}, Step8(1, 1, 6)},
        {104, {}, Step8(1, 1, 2)},
        {105, {}, Step8(0, 1, 1)},  // the pause: all off
        {105.5, {}, Step8(0, 1, 0.5)},
        {106, {}, Step8(3, 3, 6)},
        {111, {}, Step8(0, 3, 1)},
        {112, {}, Step8(1, 1, 6)}}},  // wraps to step 1
      {"a single nonzero step alternates with no step (Delay 0)", 610,
       R"({"Stage1Time":0,"Stage2Time":4,"Stage3Time":0,"Stage4Time":0,"Stage5Time":0,"Stage6Time":0,
           "Stage7Time":0,"Stage8Time":0,"Delay":0})",
       {{100, {}, Step8(0, 0, 0)},  // first start tries step 1 only: none, for 1 s
        {101, {}, Step8(2, 2, 4)},
        {105, {}, Step8(0, 0, 0)},
        {109, {}, Step8(2, 2, 4)}}},
      // Without a current step all eight are candidates, so step 8 alone runs as well.
      {"step 8 as the only nonzero step alternates too", 610,
       R"({"Stage1Time":0,"Stage2Time":0,"Stage3Time":0,"Stage4Time":0,"Stage5Time":0,"Stage6Time":0,
           "Stage7Time":0,"Stage8Time":3,"Delay":0})",
       {{100, {}, Step8(0, 0, 0)},
        {101, {}, Step8(8, 8, 3)},
        {104, {}, Step8(0, 0, 0)},
        {107, {}, Step8(8, 8, 3)}}},
      {"Pause freezes the remaining time; NextStage ends the step", 610, k131,
       {{100, {B("Pause", 0), B("NextStage", 0)}, Step8(1, 1, 6)},
        {102, {B("Pause", 1)}, Step8(1, 1, 4)},
        {108, {}, Step8(1, 1, 4)},
        {109, {B("Pause", 0)}, Step8(1, 1, 3)},  // step end 111
        {110, {B("NextStage", 1)}, Step8(0, 1, 1)},  // ended now: the pause between steps
        {111, {}, Step8(3, 3, 6)},
        {112, {}, Step8(3, 3, 5)}}},  // held NextStage is no new edge
      {"Inhibit forces the outputs off and freezes time", 610, k131,
       {{100, {B("Inhibit", 0)}, Step8(1, 1, 6)},
        {101, {B("Inhibit", 1)}, Step8(0, 0, 5, 0)},
        {110, {}, Step8(0, 0, 5, 0)},
        {111, {B("Inhibit", 0)}, Step8(1, 1, 4)}}},  // step end 110 + 4
      {"ForceStage selects a step exactly; Enabled 0 stops", 610, k131,
       {{100, {D("ForceStage", 0)}, Step8(1, 1, 6)},
        {101, {D("ForceStage", 3)}, {OB("Stage3", 1), OB("Stage1", 0), OD("CurrentStage", 3), OD("TimeToNext", 0)}},
        {102, {D("ForceStage", 2.5)}, {OB("Stage2", 0), OB("Stage3", 0), OD("CurrentStage", 2.5)}},
        {103, {D("ForceStage", 9)}, Step8(1, 1, 3)},
        {104, {B("Enabled", 0)}, Step8(0, 0, 0, 0)},
        // Restarted from step 1 as at the very first start.
        {105, {B("Enabled", 1)}, Step8(1, 1, 6)}}},
      {"a negative step time counts as 1 s; step times from inputs", 610,
       R"({"Stage2Time":0,"Stage3Time":0,"Stage4Time":0,"Stage5Time":0,"Stage6Time":0,"Stage7Time":0,
           "Stage8Time":0,"Delay":0})",
       {{100, {D("Stage1Time", -3)}, Step8(1, 1, 1)},
        // Alternates: after step 1 none of the other seven qualifies, so no step for 2 s.
        {101, {D("Stage1Time", 2)}, Step8(0, 0, 0)},
        {103, {}, Step8(1, 1, 2)}}},
  });
}

}  // namespace
