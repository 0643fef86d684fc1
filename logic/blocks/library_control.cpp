// The factory entries of the regulators, timers, pulses and counters.

#include <iterator>

#include "logic/blocks/counters.hpp"
#include "logic/blocks/library.hpp"
#include "logic/blocks/regulators.hpp"
#include "logic/blocks/stages.hpp"
#include "logic/blocks/timers.hpp"
#include "logic/blocks/timetext.hpp"

// Builds a whole row from one name: (601, Timer) gives the text "Timer" and the functions
// Logics_Timer_Initialize, GetInputPtr, GetOutputPtr, Work and Dispose, in the order of the
// entry's fields. All five must be declared under that name, or the row does not compile. A block
// that borrows a function from another, or has no work step, needs a row written out by hand.
#define LOGICS_CONTROL_ENTRY(type, Name)                                                              \
  {                                                                                                   \
    type, #Name, Logics_##Name##_Initialize, Logics_##Name##_GetInputPtr, Logics_##Name##_GetOutputPtr, \
        Logics_##Name##_Work, Logics_##Name##_Dispose                                                 \
  }

namespace {

// Sorted by type number.
const LogicsBlockType kControlBlocks[] = {
    LOGICS_CONTROL_ENTRY(310, Sequencer),
    LOGICS_CONTROL_ENTRY(501, SecondsToString),
    LOGICS_CONTROL_ENTRY(504, TimeToString),
    LOGICS_CONTROL_ENTRY(601, Timer),
    LOGICS_CONTROL_ENTRY(602, Pulser),
    LOGICS_CONTROL_ENTRY(603, SystemTime),
    LOGICS_CONTROL_ENTRY(604, SystemMonotonic),
    LOGICS_CONTROL_ENTRY(606, PWM),
    LOGICS_CONTROL_ENTRY(607, IncreaseDecrease),
    LOGICS_CONTROL_ENTRY(610, MultiStage),
    LOGICS_CONTROL_ENTRY(611, TimeCounter),
    LOGICS_CONTROL_ENTRY(612, TimeSinceBoot),
    LOGICS_CONTROL_ENTRY(613, TimeSinceStart),
    LOGICS_CONTROL_ENTRY(614, MinOnMinOff),
    LOGICS_CONTROL_ENTRY(706, PulseCounter),
    LOGICS_CONTROL_ENTRY(709, Damper),
    LOGICS_CONTROL_ENTRY(712, InstantaneousCounter),
    LOGICS_CONTROL_ENTRY(713, SineWave),
    LOGICS_CONTROL_ENTRY(1001, Thermostat),
    LOGICS_CONTROL_ENTRY(1002, PIDRegulator),
    LOGICS_CONTROL_ENTRY(1003, PIDRegulatorv2),
};

}  // namespace

// The table is static, so the caller keeps the pointer without owning it. LogicsBlocks_Register
// passes this function to the factory.
const LogicsBlockType* LogicsBlocks_GetControlTypes(uint32_t* count) {
  // A null count is skipped; otherwise it receives the number of rows, 21 at present.
  if (count) *count = static_cast<uint32_t>(std::size(kControlBlocks));
  return kControlBlocks;
}
