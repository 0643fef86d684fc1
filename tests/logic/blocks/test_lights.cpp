// RGB (105) against a stand-in for the hardware service's lights, and Window (1201)
// against a second dIde stack playing the remote device: what is sent, when, what a
// confirmation confirms, a lost confirmation, and the device gone and back.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "dide/bus.hpp"
#include "logic/blocks/rgb.hpp"
#include "logic/blocks/window.hpp"
#include "tests/support/blocks_harness.hpp"
#include "tests/support/dide_transport_pair.hpp"

using blocks_test::BlockRig;
using blocks_test::TempBase;
using Bytes = std::vector<uint8_t>;

namespace {

// ---- RGB ----------------------------------------------------------------------------

// The lights of a module as the hardware service would keep them.
struct FakeLights {
  bool m_Present = true;
  std::map<std::string, const void*> m_Owner;  // a light that exists, and who holds it
  std::map<std::string, Bytes> m_Value;
  std::map<std::string, int> m_Changes;        // values taken (each one would be sent)

  // The binding takes plain function pointers, so the static functions reach the current instance
  // through this pointer. Only one FakeLights can therefore be in use at a time.
  static FakeLights* s_Current;
  static int Present() { return s_Current->m_Present ? 1 : 0; }
  // Returns -1 for a light that does not exist and -2 for one held by someone else. Claiming a
  // light again with the same owner succeeds, so a repeated claim does no harm.
  static int Claim(const char* name, const void* owner) {
    auto it = s_Current->m_Owner.find(name);
    if (it == s_Current->m_Owner.end()) return -1;
    if (it->second && it->second != owner) return -2;
    it->second = owner;
    return 0;
  }
  // Returns 1 only when the bytes differ from those kept. The lookup creates an empty entry for a
  // light never written, and empty differs from sixteen zeros, so a first value of all zeros still
  // counts as one change.
  static int SetValue(const char* name, const void* owner, const uint8_t* bytes, uint32_t length) {
    auto it = s_Current->m_Owner.find(name);
    if (it == s_Current->m_Owner.end() || it->second != owner) return -1;
    Bytes v(bytes, bytes + length);
    if (s_Current->m_Value[name] == v) return 0;
    s_Current->m_Value[name] = v;
    ++s_Current->m_Changes[name];
    return 1;
  }
  // A release by anyone but the holder is ignored, so a block that failed to claim a light cannot
  // free it for the real owner.
  static void Release(const char* name, const void* owner) {
    auto it = s_Current->m_Owner.find(name);
    if (it != s_Current->m_Owner.end() && it->second == owner) it->second = nullptr;
  }

  // Construct this before the BlockRig and let it outlive the rig: the destructor clears the
  // binding, and the rig's block still has to release its light through it.
  FakeLights() {
    m_Owner["INT/Logo"] = nullptr;
    m_Owner["INT/Knob"] = nullptr;
    s_Current = this;
    g_LogicsRGBBinding = {Present, Claim, SetValue, Release};
  }
  ~FakeLights() {
    g_LogicsRGBBinding = {};
    s_Current = nullptr;
  }
};
FakeLights* FakeLights::s_Current = nullptr;

// Pads the given leading bytes with zeros to the full value length, so a short list also asserts
// that all the later bytes are zero. The list must not be longer than LogicsRGB_ValueBytes, since
// the index is not checked.
Bytes Value(std::initializer_list<int> head) {
  Bytes v(LogicsRGB_ValueBytes, 0);
  size_t i = 0;
  for (int b : head) v[i++] = static_cast<uint8_t>(b);
  return v;
}

TEST(LogicsRGB, ValueBytesForEffectSpeedBrightnessAndColours) {
  struct Case {
    const char* what;
    const char* constants;
    const char* led1;  // connected "Color_LED1" text, or null
    Bytes expect;
  };
  // The value holds the effect, the speed in milliseconds with the high byte first, the brightness
  // scaled to 255, then three bytes per LED. For example 2.5 s is 2500 = 0x09C4, 50 % is 127.5 cut
  // to 0x7F, and effect 258 = 0x102 leaves 2.
  const Case cases[] = {
      {"effect 3, 2.5 s, 50 %, #FF8000 on LED 1", R"({"Effect":3,"Speed":2.5,"Brightness":50})", "#FF8000",
       Value({3, 0x09, 0xC4, 0x7F, 0xFF, 0x80, 0x00})},
      {"defaults: effect 1, 1 s, 100 %, black", "{}", nullptr, Value({1, 0x03, 0xE8, 0xFF})},
      {"colours from constants, ':' skipped, a bad pair ends the reading",
       R"({"Color_LED1":"#01:02:03","Color_LED2":"#A1B2zz","Color_LED3":"#123456","Color_LED4":"123456#"})",
       nullptr, Value({1, 0x03, 0xE8, 0xFF, 1, 2, 3, 0xA1, 0xB2, 0, 0x12, 0x34, 0x56, 0, 0, 0})},
      {"a connected colour wins over the constant; six characters are too short",
       R"({"Color_LED1":"#FFFFFF"})", "#12345", Value({1, 0x03, 0xE8, 0xFF})},
      {"speed clamped to 60 s, brightness to 100 %, effect keeps its low byte",
       R"({"Effect":258,"Speed":1000,"Brightness":400})", nullptr, Value({2, 0xEA, 0x60, 0xFF})},
      {"negative speed and brightness are 0", R"({"Speed":-3,"Brightness":-1})", nullptr, Value({1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempBase base;
    FakeLights lights;
    BlockRig rig(base, 105, c.constants);
    ASSERT_TRUE(rig.loaded());
    // Connected only when the case has a text; otherwise the colour has to come from the constant.
    // "#12345" must give black and not fall back to the white constant.
    if (c.led1) rig.SetText("Color_LED1", c.led1);
    rig.Work(1);
    EXPECT_EQ(lights.m_Owner["INT/Logo"], rig.block()->m_Instance);
    EXPECT_EQ(lights.m_Value["INT/Logo"], c.expect);
  }
}

TEST(LogicsRGB, SendsOnChangeOnlyAndSaturatesInputs) {
  TempBase base;
  FakeLights lights;
  BlockRig rig(base, 105, R"({"Channel":1})");
  ASSERT_TRUE(rig.loaded());
  // Set before the first pass, so the default effect is never sent and the only value taken is the
  // dark one.
  rig.SetBool("Activate", 0);
  for (int i = 0; i < 5; ++i) rig.Work(i);
  EXPECT_EQ(lights.m_Value["INT/Knob"], Bytes(16, 0));
  EXPECT_EQ(lights.m_Changes["INT/Knob"], 1) << "sixteen zeros once, then nothing while nothing changes";
  EXPECT_EQ(lights.m_Changes["INT/Logo"], 0);

  rig.SetBool("Activate", 1);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct In {
    double effect, speed, brightness;
    Bytes head;
  };
  // Speed 7.5 s becomes 7500 = 0x1D4C, and 33.3 % of 255 is 84.9, cut to 84. The NaN and minus
  // infinity rows give the same bytes, so the second of them must not count as a change.
  const In inputs[] = {
      {inf, inf, inf, Value({0xFF, 0xEA, 0x60, 0xFF})},  // effect saturates at INT32_MAX: low byte 0xFF
      {nan, nan, nan, Value({0, 0, 0, 0})},
      {-inf, -inf, -inf, Value({0x00, 0, 0, 0})},        // INT32_MIN: low byte 0
      {1e300, 7.5, 33.3, Value({0xFF, 0x1D, 0x4C, 84})},
  };
  // Counts on from the dark value sent above. The four rows add three changes, because the third
  // repeats the bytes of the second.
  int changes = lights.m_Changes["INT/Knob"];
  for (const In& in : inputs) {
    Bytes before = lights.m_Value["INT/Knob"];
    rig.SetDec("Effect", in.effect);
    rig.SetDec("Speed", in.speed);
    rig.SetDec("Brightness", in.brightness);
    rig.Work(10);
    rig.Work(11);
    EXPECT_EQ(lights.m_Value["INT/Knob"], in.head) << in.effect << " " << in.speed << " " << in.brightness;
    if (in.head != before) ++changes;  // taken once per change, not once per pass
    EXPECT_EQ(lights.m_Changes["INT/Knob"], changes);
  }
}

TEST(LogicsRGB, ClaimsOnlyAFreeLightOfItsChannelAndGivesItBack) {
  TempBase base;
  FakeLights lights;
  int other = 0;
  // Only the address matters: it stands for an owner that is none of the blocks.
  lights.m_Owner["INT/Logo"] = &other;
  {
    // Block 1 has no Channel and aims at the Logo, which is taken. Block 2 asks for channel 2 and
    // must end up with neither light, leaving the Knob to block 3. The inner scope disposes of the
    // blocks while the lights still exist, so the releases can be checked afterwards.
    BlockRig rig(base, R"([{"id":1,"type":105,"uuid":"11111111-1111-4111-8111-111111111111"},
                           {"id":2,"type":105,"uuid":"22222222-2222-4222-8222-222222222222","constant":{"Channel":2}},
                           {"id":3,"type":105,"uuid":"33333333-3333-4333-8333-333333333333","constant":{"Channel":1}}])");
    ASSERT_TRUE(rig.loaded(3));
    rig.Work(1);
    EXPECT_EQ(lights.m_Owner["INT/Logo"], &other) << "a foreign-owned light is left alone";
    EXPECT_EQ(lights.m_Changes["INT/Logo"], 0);
    EXPECT_EQ(lights.m_Owner["INT/Knob"], rig.block(3)->m_Instance);
    lights.m_Present = false;  // the hardware service stops: nothing is touched
    // Emptied so that any write during the next pass would show up, and so that the later resend
    // is seen as a fresh value.
    lights.m_Value.clear();
    rig.Work(2);
    EXPECT_TRUE(lights.m_Value.empty());
    lights.m_Present = true;
    // With the owner gone, SetValue refuses the block until it claims again. The block must also
    // resend a value that has not changed on its side, because the new records do not hold it.
    lights.m_Owner["INT/Knob"] = nullptr;  // it came back with fresh records
    rig.Work(3);
    EXPECT_EQ(lights.m_Owner["INT/Knob"], rig.block(3)->m_Instance) << "claimed again";
    EXPECT_EQ(lights.m_Value["INT/Knob"], Value({1, 0x03, 0xE8, 0xFF}));
  }
  EXPECT_EQ(lights.m_Owner["INT/Knob"], nullptr) << "released at dispose";
  EXPECT_EQ(lights.m_Owner["INT/Logo"], &other);
}

// ---- Window --------------------------------------------------------------------------

struct Remote {
  std::vector<Bytes> m_Bodies;  // "SET" bodies the remote device took, in order
  std::vector<uint64_t> m_Times;
  bool m_Take = true;
  // Copies the body so it can be compared after the message is gone. Each delivery is kept,
  // repeats included, which is how the lost confirmation test sees the transport send a message
  // twice. The method's string is read only after its type has been checked.
  static int Received(void* context, ComMessage* m, uint64_t now) {
    auto* r = static_cast<Remote*>(context);
    if (!r->m_Take) return 0;
    if (m->method.m_Type == ComValue_Type_STRING && std::strcmp(m->method.m_Value.string, "SET") == 0) {
      r->m_Bodies.emplace_back(m->body.m_ReadPtr, m->body.m_ReadPtr + m->body.m_BytesLeft);
      r->m_Times.push_back(now);
    }
    return 1;
  }
};

dIdeDevice* g_WindowDevice = nullptr;
dIdeDevice* WindowDevice() { return g_WindowDevice; }

// Side a of the pair serves as the block's cloud device and side b as the remote one. A BlockRig
// is local to the test body, so it is gone before TearDown clears the binding and before the pair
// is destroyed.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_WindowDevice = m_Pair.a.m_Device;
    g_LogicsWindowBinding.m_CloudDevice = WindowDevice;
    m_Pair.b.m_Device->m_FuncOut.m_Context = &m_Remote;
    m_Pair.b.m_Device->m_FuncOut.received = Remote::Received;
    m_Pair.b.m_Drop = [this](dide_test::PairSide&, const ComMessage&) { return m_RemoteGone; };
    // While the remote is gone both sides drop everything. Otherwise this side swallows only as
    // many ConfirmAck messages as m_DropConfirmations says, counting down, so the next one gets
    // through.
    m_Pair.a.m_Drop = [this](dide_test::PairSide&, const ComMessage& m) {
      if (m_RemoteGone) return true;
      if (m.type == ComMessage_Type_ConfirmAck && m_DropConfirmations > 0) {
        --m_DropConfirmations;
        return true;
      }
      return false;
    };
  }
  void TearDown() override {
    g_LogicsWindowBinding.m_CloudDevice = nullptr;
    g_WindowDevice = nullptr;
  }

  // The transports count in milliseconds and the block in seconds. Deriving one from the other
  // keeps both on a single clock.
  double Seconds() const { return static_cast<double>(m_Pair.now) / 1000.0; }
  // Passes of the block every 10 ms, with the transports between them.
  void Run(BlockRig& rig, double seconds) {
    uint64_t end = m_Pair.now + static_cast<uint64_t>(seconds * 1000);
    while (m_Pair.now < end) {
      // The block works before the transports step, so a message queued in this pass can travel in
      // the same round.
      rig.Work(Seconds());
      m_Pair.Step(10);
    }
  }
  uint8_t Online(BlockRig& rig) { return rig.Bool("Online"); }

  dide_test::Pair m_Pair;
  Remote m_Remote;
  bool m_RemoteGone = false;
  int m_DropConfirmations = 0;
  TempBase m_Base;
};

// With an Interval of 10 s the block repeats its message every 10 s and may stay online for 40 s
// without a confirmation. The timings in the tests below follow from these two numbers.
constexpr const char* kWindow =
    R"J({"NetworkID":"*","FunctionID":"STRING(WIN)","ChannelID":"STRING(LVL)","Interval":10,
        "Brightness":40.25,"Red":50.7,"Green":50.7,"Blue":100,"Clear":-3})J";

TEST_F(WindowTest, SendsAtStartEveryIntervalAndAtOnceOnAChange) {
  BlockRig rig(m_Base, 1201, kWindow);
  ASSERT_TRUE(rig.loaded());
  Run(rig, 0.5);
  ASSERT_EQ(m_Remote.m_Bodies.size(), 1u);
  // Brightness and Red keep half steps (40.25 -> 80, 50.7 -> 101), Green/Blue/Clear whole
  // steps doubled (50.7 -> 100); Clear -3 is clamped to 0.
  EXPECT_EQ(m_Remote.m_Bodies[0], (Bytes{1, 0, 80, 101, 100, 200, 0}));
  EXPECT_EQ(rig.Bool("Error"), 0);
  EXPECT_EQ(Online(rig), 1);
  Run(rig, 10);
  ASSERT_EQ(m_Remote.m_Bodies.size(), 2u) << "one more after the interval";
  // The 50 ms margin leaves room for the 10 ms steps in which the block and the transports run.
  EXPECT_NEAR(static_cast<double>(m_Remote.m_Times[1] - m_Remote.m_Times[0]), 10000, 50);

  rig.SetBool("Activate", 1);
  // Both inputs change before the same pass, so one message carries them: byte 1 turns to 1 and
  // Red goes from 101 to 40.
  rig.SetDec("Red", 20);
  Run(rig, 0.2);
  ASSERT_EQ(m_Remote.m_Bodies.size(), 3u) << "a change is sent at once";
  EXPECT_EQ(m_Remote.m_Bodies[2], (Bytes{1, 1, 80, 40, 100, 200, 0}));
  Run(rig, 5);
  EXPECT_EQ(m_Remote.m_Bodies.size(), 3u) << "nothing more until the interval";
}

TEST_F(WindowTest, AConfirmationConfirmsWhatWasSentNotWhatChangedSince) {
  BlockRig rig(m_Base, 1201, kWindow);
  ASSERT_TRUE(rig.loaded());
  rig.SetDec("Red", 20);
  // Calls the block directly instead of Run, so the transports do not step and the message stays
  // in flight while Red changes.
  rig.Work(Seconds());  // sent with Red 20; the confirmation is still on its way
  ASSERT_EQ(rig.Bool("Online"), 0);
  // If the confirmation marked the current inputs as delivered, 30 would count as sent and the
  // second body would be missing.
  rig.SetDec("Red", 30);
  Run(rig, 0.5);
  ASSERT_EQ(m_Remote.m_Bodies.size(), 2u) << "the change made while in flight is sent after the confirmation";
  EXPECT_EQ(m_Remote.m_Bodies[0][3], 40);
  EXPECT_EQ(m_Remote.m_Bodies[1][3], 60);
  Run(rig, 5);
  EXPECT_EQ(m_Remote.m_Bodies.size(), 2u);
}

TEST_F(WindowTest, ALostConfirmationIsRepeatedAndTheDeviceGoneAndBack) {
  BlockRig rig(m_Base, 1201, kWindow);
  ASSERT_TRUE(rig.loaded());
  m_DropConfirmations = 1;
  // Three seconds is well below the interval of 10 s, so a second body can only be a repeat of the
  // first.
  Run(rig, 3);
  ASSERT_EQ(m_Remote.m_Bodies.size(), 2u) << "the transport repeated the message once";
  EXPECT_EQ(m_Remote.m_Bodies[0], m_Remote.m_Bodies[1]);
  EXPECT_EQ(rig.Bool("Error"), 0);
  EXPECT_EQ(Online(rig), 1);

  m_RemoteGone = true;
  Run(rig, 12);  // the next interval's message is never confirmed
  EXPECT_EQ(rig.Bool("Error"), 1);
  EXPECT_EQ(Online(rig), 1) << "online until four intervals after the last confirmation";
  // Now 45 s have passed since the start. The last confirmation came within the first 3 s, so the
  // limit of 40 s is over wherever it fell.
  Run(rig, 30);
  EXPECT_EQ(Online(rig), 0);
  EXPECT_EQ(rig.Bool("Error"), 1);

  m_RemoteGone = false;
  size_t before = m_Remote.m_Bodies.size();
  // Slightly more than one interval, so a regular message falls into this time whatever the phase
  // of the block's timer.
  Run(rig, 10.5);
  EXPECT_GT(m_Remote.m_Bodies.size(), before);
  EXPECT_EQ(rig.Bool("Error"), 0);
  EXPECT_EQ(Online(rig), 1);
}

// The times are given by hand and the transports never step. With no confirmation to count from,
// the limit runs from the first pass: 100 + 4 * 10 = 140, where 139.9 is still online and 140 no
// longer is.
TEST_F(WindowTest, OnlineWithoutAnyConfirmation) {
  m_RemoteGone = true;
  BlockRig rig(m_Base, 1201, kWindow);
  ASSERT_TRUE(rig.loaded());
  rig.Work(100);
  EXPECT_EQ(Online(rig), 0) << "first pass";
  rig.Work(100.5);
  EXPECT_EQ(Online(rig), 1) << "from the second pass";
  rig.Work(139.9);
  EXPECT_EQ(Online(rig), 1);
  rig.Work(140);
  EXPECT_EQ(Online(rig), 0) << "four intervals after the first pass";
}

TEST(LogicsWindow, OwnDeviceOnTheBusIsRemovedWithTheBlock) {
  ASSERT_GE(wBusHandler_InitializeGlobal(), 0);
  dIdeTransport* transport = g_BusHandler->m_Bus->m_Transport;
  // Counted after the bus is up, so devices it already has do not disturb the comparison.
  size_t devices = transport->m_Devices.m_Count;
  TempBase base;
  {
    // A concrete network id gives the block a device of its own on the bus transport, unlike the
    // "*" of the tests above. The scope ends with a message still queued, so disposal happens
    // while a callback is pending.
    BlockRig rig(base, 1201, R"J({"NetworkID":"UI32(77)","FunctionID":"STRING(WIN)","ChannelID":"STRING(LVL)"})J");
    ASSERT_TRUE(rig.loaded());
    ASSERT_EQ(transport->m_Devices.m_Count, devices + 1);
    auto* w = static_cast<LogicsWindow*>(rig.block()->m_Instance);
    ASSERT_TRUE(w->m_Session);
    EXPECT_EQ(w->m_Device->id.m_Type, ComValue_Type_UI32);
    EXPECT_EQ(w->m_Device->id.m_Value.ui32, 77u);
    rig.Work(1);  // queued on the bus transport with the window as callback context
  }
  // The block is gone: its device is marked and the queued message calls nobody back.
  dIdeTransport_Work(transport, 100000);
  dIdeTransport_Work(transport, 200000);
  EXPECT_EQ(transport->m_Devices.m_Count, devices);
  TempBase base2;
  // A NetworkID that cannot be read still lets the block load, but it adds no device, so the count
  // must stay where it was.
  BlockRig none(base2, 1201, R"({"NetworkID":"not a value"})");
  ASSERT_TRUE(none.loaded());
  none.Work(1);  // no session: sends nothing, does not crash
  EXPECT_EQ(transport->m_Devices.m_Count, devices);
  wBusHandler_DisposeGlobal();
}

}  // namespace
