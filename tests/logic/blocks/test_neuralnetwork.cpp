// NeuralNetwork: learning with a fixed seed against a plain Python re-implementation of
// the same back-propagation, and the size limits.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "logic/blocks/neuralnetwork.hpp"
#include "logic/engine/binding.hpp"
#include "tests/support/blocks_harness.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/security_tools.hpp"

using blocks_test::BlockRig;
using blocks_test::TempBase;

namespace {

// Feeds one list of passes to the block through BlockRig and to a Python script, then compares
// output, error and learning flag pass by pass. RunBlock and Reference each turn the Pass list
// into a Result list, and ExpectSame pairs them by index. Both sides must start from the same
// seed: the fixture serves it to the block as the wall clock, and Reference puts it on the
// script's command line. The remaining tests do without the script and check non-finite samples,
// size limits, the sigmoid and the weight count.
constexpr uint32_t kSeed = 1700000000;
// The cast widens before the multiplication: 1700000000 * 1000 does not fit in 32 bits and would
// wrap.
uint64_t SeedClock() { return static_cast<uint64_t>(kSeed) * 1000; }

class NeuralNetwork : public ::testing::Test {
 protected:
  // The binding is global to the process, so the previous clock is saved first and TearDown puts
  // it back. SetUp runs before the test body, so each rig built there already sees the fixed
  // clock.
  void SetUp() override { m_Old = g_LogicsBinding.m_WallClockMS; g_LogicsBinding.m_WallClockMS = SeedClock; }
  void TearDown() override { g_LogicsBinding.m_WallClockMS = m_Old; }
  uint64_t (*m_Old)() = nullptr;
  TempBase base;
};

struct Pass {
  int learn;
  // RunBlock merely skips the write for NaN. Once a pass has set "Expected", a later NaN pass
  // leaves that number in place, so NaN passes belong at the start of a list.
  double expected;  // NaN: "Expected" unconnected
  double in[8];
};

struct Result {
  double output, error;
  int learning;
};

// Writes one line per pass, for example "0 20 0 0 0.5 1 0 0 0 0" for the first sample, and reads
// back three numbers per pass. The checks are EXPECT because ASSERT needs a function that returns
// void.
std::vector<Result> Reference(int layers, int size, int iterations, double rate, double threshold,
                              const std::vector<Pass>& passes) {
  SecTempDir dir(false);
  std::string in = dir.File("passes.txt");
  {
    std::ofstream f(in);
    // 17 significant digits let a double survive the trip through text unchanged; fewer would give
    // the script slightly different inputs.
    f.precision(17);
    for (const Pass& p : passes) {
      f << p.learn << " ";
      if (std::isnan(p.expected)) f << "-"; else f << p.expected;
      for (double v : p.in) f << " " << v;
      f << "\n";
    }
  }
  std::ostringstream cmd;
  cmd.precision(17);
  cmd << "/usr/bin/python3 " << KIVO_SOURCE_DIR << "/tests/logic/blocks/neural_reference.py " << kSeed << " " << layers
      << " " << size << " " << iterations << " " << rate << " " << threshold << " < " << in;
  SecRunResult r = Sec_Run(cmd.str());
  EXPECT_EQ(r.m_Exit, 0) << r.m_Output;
  std::vector<Result> out;
  std::istringstream s(r.m_Output);
  Result res{};
  while (s >> res.output >> res.error >> res.learning) out.push_back(res);
  EXPECT_EQ(out.size(), passes.size()) << r.m_Output;
  return out;
}

std::vector<Result> RunBlock(BlockRig& rig, const std::vector<Pass>& passes) {
  std::vector<Result> out;
  double now = 10;
  for (const Pass& p : passes) {
    for (int i = 0; i < 8; ++i) rig.SetDec(("Input" + std::to_string(i + 1)).c_str(), p.in[i]);
    if (!std::isnan(p.expected)) rig.SetDec("Expected", p.expected);
    rig.SetBool("Learn", static_cast<uint8_t>(p.learn));
    rig.Work(now += 0.01);
    out.push_back({rig.Dec("Output"), rig.Dec("Error"), rig.Bool("Learning")});
  }
  return out;
}

void ExpectSame(const std::vector<Result>& ours, const std::vector<Result>& ref) {
  ASSERT_EQ(ours.size(), ref.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    // A small tolerance, since the two implementations may round differently in the last digits.
    EXPECT_NEAR(ours[i].output, ref[i].output, 1e-9) << "pass " << i;
    EXPECT_NEAR(ours[i].error, ref[i].error, 1e-9) << "pass " << i;
    EXPECT_EQ(ours[i].learning, ref[i].learning) << "pass " << i;
  }
}

// A small data set, shown one sample per pass: a 2-2 hidden network learns it.
const Pass kSamples[] = {
    {0, 20, {0, 0, 0.5, 1, 0, 0, 0, 0}},
    {0, 80, {1, 0, 0.5, 0, 0, 0, 0, 1}},
    {0, 60, {0, 1, 0.5, 0, 1, 0, 0, 0}},
    {0, 35, {1, 1, 0.5, 1, 0, 1, 0, 0}},
};

TEST_F(NeuralNetwork, LearningReducesTheErrorAsTheReferenceDoes) {
  BlockRig rig(base, 1501,
               R"({"HiddenLayers":2,"HiddenSize":3,"LearnIterations":20,"LearningRate":0.5,"AutoLearnThreshold":1e-9})");
  ASSERT_TRUE(rig.loaded());
  std::vector<Pass> passes;
  const int cycles = 60;
  for (int c = 0; c < cycles; ++c)
    for (const Pass& s : kSamples) {
      Pass p = s;
      p.learn = passes.empty() ? 1 : 0;  // one Learn pulse starts auto-learning
      passes.push_back(p);
    }
  std::vector<Result> ours = RunBlock(rig, passes);
  std::vector<Result> ref = Reference(2, 3, 20, 0.5, 1e-9, passes);
  ExpectSame(ours, ref);
  // The mean |Error| over a cycle falls: from the second cycle (the first pass reports no
  // error) to the last, by a large factor.
  auto cycleError = [&](int c) {
    double sum = 0;
    // Four samples make a cycle, so cycle 1 covers passes 4 to 7 and cycle 59 passes 236 to 239.
    for (int i = 0; i < 4; ++i) sum += std::fabs(ours[static_cast<size_t>(c * 4 + i)].error);
    return sum / 4;
  };
  double first = cycleError(1), last = cycleError(cycles - 1);
  printf("mean |Error|: cycle 2 %.4f, cycle %d %.4f\n", first, cycles, last);
  EXPECT_GT(first, 1.0);
  EXPECT_LT(last, first / 5);
  // Learning must still be on at the end. Had it stopped, the later passes would report an error
  // of 0 and the fall checked above would prove nothing.
  EXPECT_EQ(ours.back().learning, 1);
}

TEST_F(NeuralNetwork, OneLearnPulseKeepsTrainingUntilTheThreshold) {
  // The defaults: one hidden layer of 2, 50 iterations, rate 0.1, threshold 0.01.
  BlockRig rig(base, 1501, "{}");
  ASSERT_TRUE(rig.loaded());
  std::vector<Pass> passes;
  for (int i = 0; i < 400; ++i) passes.push_back({i == 0 ? 1 : 0, 80, {0.2, 0.4, 0, 0, 0, 0, 0, 1}});
  std::vector<Result> ours = RunBlock(rig, passes);
  std::vector<Result> ref = Reference(1, 2, 50, 0.1, 0.01, passes);
  ExpectSame(ours, ref);
  // The edge pass trains and reports no error; later passes train and report it until
  // |Error| <= 0.01, after which the block only computes.
  ASSERT_GE(ours.size(), 2u);
  EXPECT_EQ(ours[0].error, 0);
  EXPECT_EQ(ours[0].learning, 1);
  size_t stop = 0;
  for (size_t i = 1; i < ours.size(); ++i)
    if (!ours[i].learning) {
      stop = i;
      break;
    }
  // Also catches a stop that was never found, which leaves 0. A stop of at least 2 makes stop - 1
  // a pass that reports its error, not the edge pass, whose error is 0.
  ASSERT_GT(stop, 1u) << "auto-learning should stop within the passes";
  EXPECT_LE(std::fabs(ours[stop].error), 0.01);
  EXPECT_GT(std::fabs(ours[stop - 1].error), 0.01);
  EXPECT_NEAR(ours[stop].output, 80, 0.01);
  // Outputs are compared with the first pass after the stop, not with the stop pass itself. If the
  // stop is the last pass, the loop does not run and stop + 1 is not read.
  for (size_t i = stop + 1; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i].error, 0);
    EXPECT_EQ(ours[i].output, ours[stop + 1].output);  // no more training
  }
  printf("auto-learning stopped after %zu passes\n", stop);
}

TEST_F(NeuralNetwork, TrainsOnlyOnRisingEdgesWithExpectedConnected) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  BlockRig rig(base, 1501, R"({"HiddenLayers":0,"AutoLearnThreshold":0,"LearningRate":2})");
  ASSERT_TRUE(rig.loaded());
  // The inputs are the same in each pass, so a changed output can come only from training.
  const double x[8] = {1, 0.5, 0, 0, 0, 0, 0, 0.25};
  std::vector<Pass> passes;
  auto add = [&](int learn, double expected) {
    Pass p{learn, expected, {}};
    std::copy(x, x + 8, p.in);
    passes.push_back(p);
  };
  add(1, nan);   // no "Expected": no training, and the edge is used up
  add(1, 90);    // held: no edge
  add(0, 90);
  add(1, 90);    // an edge: trains, Learning on; threshold 0: no auto-learning
  add(1, 90);
  add(0, 90);
  add(1, 10);    // another edge
  std::vector<Result> ours = RunBlock(rig, passes);
  // The size given to the script is 0 because it has no effect without hidden layers; 50 is the
  // block's default number of iterations.
  ExpectSame(ours, Reference(0, 0, 50, 2, 0, passes));
  EXPECT_EQ(ours[2].learning, 0);
  EXPECT_EQ(ours[3].learning, 1);
  EXPECT_EQ(ours[0].output, ours[2].output);
  EXPECT_NE(ours[3].output, ours[2].output);
  EXPECT_EQ(ours[4].output, ours[3].output);
  EXPECT_LT(ours[6].output, ours[5].output);
}

TEST_F(NeuralNetwork, NonFiniteSamplesAreNotLearnt) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const char* constants = R"({"AutoLearnThreshold":1e-12})";
  BlockRig clean(base, 1501, constants);
  // Both rigs get the same seed and thus the same starting weights; clean is the control that
  // never sees a bad pass.
  BlockRig dirty(base, 1501, constants);
  Pass good{1, 70, {0.3, 0.6, 0, 0, 0, 0, 0, 0}};
  RunBlock(clean, {good});
  RunBlock(dirty, {good});
  // Learn goes low, so the later good passes train through auto-learning and not through a new
  // edge.
  good.learn = 0;
  // While auto-learning: NaN and infinite targets, inputs of inf and NaN.
  struct Bad {
    double expected, in1;
  } bad[] = {{nan, 0.3}, {inf, 0.3}, {-inf, 0.3}, {70, inf}, {70, nan}};
  double now = 100;
  for (const Bad& p : bad) {
    dirty.SetDec("Expected", p.expected);
    dirty.SetDec("Input1", p.in1);
    dirty.Work(now += 1);
    EXPECT_EQ(dirty.Dec("Error"), 0) << p.expected << " " << p.in1;
  }
  std::vector<Result> c = RunBlock(clean, {good, good});
  std::vector<Result> d = RunBlock(dirty, {good, good});
  // Nothing of the bad passes reached the weights: both blocks agree exactly.
  EXPECT_EQ(d[0].output, c[0].output);
  EXPECT_EQ(d[1].output, c[1].output);
  EXPECT_EQ(d[1].error, c[1].error);
  // Huge finite inputs may push the weights far, but never to inf or NaN.
  auto* n = static_cast<LogicsNeuralNetwork*>(dirty.block()->m_Instance);
  // A weight above about 1.8 times 1e308 already exceeds the range of a double, so unchecked sums
  // would turn into inf and then NaN.
  for (double big : {1e308, -1e308, 1e300}) {
    dirty.SetDec("Input1", big);
    dirty.SetDec("Input2", -big);
    dirty.Work(now += 1);
    for (size_t i = 0; i < n->m_Net.m_WeightCount; ++i) ASSERT_TRUE(std::isfinite(n->m_Net.m_Weights[i])) << big;
  }
}

TEST_F(NeuralNetwork, SizeLimitsRefuseTheBlock) {
  struct Case {
    const char* constants;
    bool loads;
  } cases[] = {
      {R"({"HiddenLayers":8,"HiddenSize":64})", true},
      {R"({"HiddenLayers":0,"HiddenSize":1000})", false},  // the size is checked even without layers
      {R"({"HiddenLayers":9})", false},
      {R"({"HiddenSize":65})", false},
      {R"({"HiddenLayers":-1})", false},
      {R"({"HiddenSize":-3})", false},
      {R"({"HiddenLayers":4294967297})", false},  // saturates, does not wrap to 1
      {R"({"HiddenSize":1e300})", false},
      {R"({"HiddenLayers":"2","HiddenSize":"64"})", true},
      {R"({"HiddenLayers":1,"HiddenSize":0})", true},
  };
  for (const Case& c : cases) {
    // Capture starts before the rig is built, as the refusal is logged during construction, and
    // ends after the inner scope has destroyed it.
    LogCapture_Start();
    bool loaded;
    {
      BlockRig rig(base, 1501, c.constants);
      loaded = rig.loaded();
      if (loaded) {
        rig.SetDec("Input1", 1);
        rig.SetDec("Expected", 50);
        rig.SetBool("Learn", 1);
        rig.Work(1);
        rig.Work(2);
        EXPECT_TRUE(std::isfinite(rig.Dec("Output"))) << c.constants;
      }
    }
    std::string out = LogCapture_Stop();
    EXPECT_EQ(loaded, c.loads) << c.constants;
    // Compares two booleans: the message must appear when the block is refused and be absent when
    // it loads.
    EXPECT_EQ(out.find("Failed to load block type #1501 as blockID #1") != std::string::npos, !c.loads)
        << c.constants << "\n" << out;
  }
}

TEST(NeuralNet, SigmoidAndLayout) {
  EXPECT_EQ(LogicsNeuralNet_Sigmoid(-45.5), 0);
  EXPECT_EQ(LogicsNeuralNet_Sigmoid(45.5), 1);
  EXPECT_NEAR(LogicsNeuralNet_Sigmoid(0), 0.5, 1e-15);
  // The true value is about 2.9e-20, so a tolerance such as 1e-15 would also accept 0. At -45 the
  // formula still applies, while -45.5 gives exactly 0.
  EXPECT_NEAR(LogicsNeuralNet_Sigmoid(-45), 1 / (1 + std::exp(45.0)), 1e-30);
  LogicsNeuralNet net{};
  ASSERT_EQ(LogicsNeuralNet_Create(&net, 2, 3), 0);
  // Each node has one weight more than it has inputs: 3 * (8 + 1) + 3 * (3 + 1) + (3 + 1) = 43.
  // Without layers the output node alone remains, 8 + 1 = 9, whatever the size.
  EXPECT_EQ(net.m_WeightCount, 3u * 9 + 3u * 4 + 4u);
  LogicsNeuralNet_Dispose(&net);
  ASSERT_EQ(LogicsNeuralNet_Create(&net, 0, 5), 0);
  EXPECT_EQ(net.m_WeightCount, 9u);
  LogicsNeuralNet_Dispose(&net);
  EXPECT_EQ(LogicsNeuralNet_Create(&net, 9, 1), -1);
}

}  // namespace
