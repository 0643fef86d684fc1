/*
 * Maps a block type number to its name through a constant table, and to its implementation through
 * an array with the same indexes. Both go through one binary search. The array starts empty and is
 * filled by the providers, so they have to be added before blocks are built; until then each
 * look-up of an implementation gives null and the engine refuses the block.
 */
#include "logic/engine/factory.hpp"

#include <algorithm>
#include <array>
#include <cstring>


namespace {

// Rows must stay in ascending type order, because IndexOf searches by halving; a row out of place
// could make itself or others unfindable. A null name marks a number that is known but can't be
// given an implementation.
constexpr LogicsFactoryEntry kTable[] = {
    {0, "InlinePage"},
    {1, nullptr},  // known and always refused
    {2, "BooleanInput"},
    {3, "BooleanOutput"},
    {4, "DecimalInput"},
    {5, "DecimalOutput"},
    {6, "StringInput"},
    {7, "StringOutput"},
    {101, "DigitalInput"},
    {102, "AnalogInput"},
    {103, "DigitalOutput"},
    {104, "AnalogOutput"},
    {105, "RGB"},
    {106, "InternalDigtalOutput"},
    {201, "AND"},
    {202, "OR"},
    {203, "XOR"},
    {204, "NOT"},
    {301, "ToggleSwitch"},
    {302, "DecimalSelector"},
    {303, "StringSelector"},
    {304, "Inverter"},
    {305, "BinaryAlarm"},
    {306, "BinarySequencer"},
    {307, "Dimmer"},
    {308, "OnOff"},
    {309, "16Bitstate"},
    {310, "Sequencer"},
    {311, "Hand0Auto"},
    {501, "SecondsToString"},
    {502, "Alarm"},
    {503, "Converter"},
    {504, "TimeToString"},
    {505, "Memory"},
    {506, "StringConcat"},
    {601, "Timer"},
    {602, "Pulser"},
    {603, "SystemTime"},
    {604, "SystemMonotonic"},
    {606, "PWM"},
    {607, "IncreaseDecrease"},
    {608, "TaviBokning"},
    {609, "Solar"},
    {610, "MultiStage"},
    {611, "TimeCounter"},
    {612, "TimeSinceBoot"},
    {613, "TimeSinceStart"},
    {614, "MinOnMinOff"},
    {615, "PreheatPlanner"},
    {701, "Math"},
    {702, "If"},
    {703, "Span"},
    {704, "Min"},
    {705, "MAX"},
    {706, "PulseCounter"},
    {707, "Dewpoint"},
    {708, "Constant"},
    {709, "Damper"},
    {710, "AnalogScaler"},
    {711, "Average"},
    {712, "InstantaneousCounter"},
    {713, "SineWave"},
    {714, "AnalogFilter"},
    {801, "ScheduleV2"},
    {1001, "Thermostat"},
    {1002, "PIDRegulator"},
    {1003, "PIDRegulatorv2"},
    {1101, "SerialCarrier"},
    {1102, "TCPCarrier"},
    {1111, "MSTPDataLink"},
    {1112, "dIdeDataLink"},
    {1113, "ASCIIDataLink"},
    {1114, "UDPDataLink"},
    {1115, "ModbusRTU"},
    {1121, "dIdeNetwork"},
    {1201, "Window"},
    {1303, "AnalogAlarm"},
    {1304, "MoldRisk"},
    {1401, "Spotprice"},
    {1402, "SpotpriceDisplacement"},
    {1403, "SpotpriceSelector"},
    {1501, "NeuralNetwork"},
    // Types from 9000 up are this project's own.
    {9001, "ModbusMaster"},
};
constexpr uint32_t kCount = sizeof(kTable) / sizeof(kTable[0]);
// 81 block types, the refused type 1 and this project's own types.
static_assert(kCount == 83, "every type number the documents may name");

// Implementations by table index, filled by the block libraries' providers.
struct Resolved {
  // Slot i belongs to kTable[i] and starts null. The pointers lead into the provider's own array,
  // which therefore has to outlive every use.
  std::array<const LogicsBlockType*, kCount> m_Impl{};
  void Add(LogicsFactory_Provider provider) {
    // Stays 0 if the provider does not set it, so nothing is added; a null array is skipped as
    // well.
    uint32_t n = 0;
    const LogicsBlockType* types = provider(&n);
    for (uint32_t i = 0; types && i < n; ++i) {
      int idx = IndexOf(types[i].m_Type);
      // A type outside the table, type 1, or a second provider for the same number is ignored.
      if (idx < 0 || kTable[idx].m_Name == nullptr || m_Impl[idx] || !types[i].m_Initialize) continue;
      m_Impl[idx] = &types[i];
    }
  }
  // lower_bound finds the first row not below the number, so equality must still be checked: 605
  // lands on the row of 606 and gives -1, and 9002 runs off the end and gives -1 too.
  static int IndexOf(uint32_t type) {
    const LogicsFactoryEntry* end = kTable + kCount;
    const LogicsFactoryEntry* it =
        std::lower_bound(kTable, end, type, [](const LogicsFactoryEntry& e, uint32_t t) { return e.m_Type < t; });
    return it != end && it->m_Type == type ? static_cast<int>(it - kTable) : -1;
  }
};

// Built at the first call, so a provider added during static initialisation of another source file
// still finds it ready. Adding and finding take no lock, so providers should be in place before
// other threads build blocks.
Resolved& Impl() {
  static Resolved r;
  return r;
}

}  // namespace

void LogicsFactory_AddProvider(LogicsFactory_Provider provider) {
  if (provider) Impl().Add(provider);
}

const LogicsFactoryEntry* LogicsFactory_Table(uint32_t* count) {
  if (count) *count = kCount;
  return kTable;
}

// Type 1 gives null just like an unknown number; only the table itself tells the two apart.
const char* LogicsFactory_Name(uint32_t type) {
  int idx = Resolved::IndexOf(type);
  return idx < 0 ? nullptr : kTable[idx].m_Name;
}

const LogicsBlockType* LogicsFactory_Find(uint32_t type) {
  int idx = Resolved::IndexOf(type);
  return idx < 0 ? nullptr : Impl().m_Impl[idx];
}
