#pragma once
#include <cstdint>

#include "foundation/comvalue.hpp"
#include "foundation/wstring.hpp"
#include "logic/engine/block.hpp"

// The hardware blocks: 101 DigitalInput, 102 AnalogInput, 103 DigitalOutput,
// 104 AnalogOutput and 106 InternalDigtalOutput. Each claims one peripheral of the I/O
// module (by type, channel and direction; the internal output by its name) and reads its
// reported value or sets the value it should have.
//
// A block holds its peripheral only by id and owner: every access names both, so a
// hardware service that stopped, started again or re-typed its peripherals can never hand
// a block a record that is gone. When the service's generation moves on the block looks
// its peripheral up again.

inline constexpr uint32_t LOGICS_TYPE_DIGITALINPUT = 101;
inline constexpr uint32_t LOGICS_TYPE_ANALOGINPUT = 102;
inline constexpr uint32_t LOGICS_TYPE_DIGITALOUTPUT = 103;
inline constexpr uint32_t LOGICS_TYPE_ANALOGOUTPUT = 104;
inline constexpr uint32_t LOGICS_TYPE_INTERNALDIGTALOUTPUT = 106;

// Peripheral kinds and directions as the module names them.
inline constexpr uint8_t LOGICS_PERIPHERAL_DIGITALINPUT = 2;
inline constexpr uint8_t LOGICS_PERIPHERAL_DIGITALOUTPUT = 3;
inline constexpr uint8_t LOGICS_PERIPHERAL_ANALOGINPUT = 5;
inline constexpr uint8_t LOGICS_PERIPHERAL_ANALOGOUTPUT = 6;
inline constexpr uint8_t LOGICS_PERIPHERAL_IN = 1;
inline constexpr uint8_t LOGICS_PERIPHERAL_OUT = 2;
// The internal output is found by this name, and only for channel 1.
inline constexpr const char* LOGICS_INTERNAL_OUTPUT_NAME = "INT/A5V_OUT_ENABLE";
inline constexpr int32_t LOGICS_INTERNAL_OUTPUT_CHANNEL = 1;

// What the blocks need of the hardware service, filled by it when it starts (the service
// sits above the blocks).
struct LogicsHardwareBinding {
  // 1 while the hardware service runs.
  int (*m_Present)();
  // Moves on whenever peripherals are added, removed or re-typed.
  uint32_t (*m_Generation)();
  // The first peripheral named `name` (when not null), else the first of that type, channel
  // and direction: its id, or -1.
  int (*m_Find)(uint8_t type, uint8_t channel, uint8_t direction, const char* name);
  // 0 held by `owner` (now or already); -1 no such peripheral; -2 another user holds it.
  int (*m_Claim)(uint16_t id, const void* owner);
  // Gives it up when `owner` holds it.
  void (*m_Release)(uint16_t id, const void* owner);
  // The value the module last reported, of a peripheral `owner` holds: 0; -1 not held.
  int (*m_Remote)(uint16_t id, const void* owner, ComValue* value);
  // The value the peripheral should have: 1 changed (sent at the next opportunity), 0 equal,
  // -1 not held.
  int (*m_SetLocal)(uint16_t id, const void* owner, const ComValue* value);
  // The analogue input type the module should measure with: 1 changed (the peripheral is
  // saved and synchronised), 0 already so, -1 the peripheral has no type data, -2 not held.
  int (*m_SetInputType)(uint16_t id, const void* owner, uint8_t inputType);
};
extern LogicsHardwareBinding g_LogicsHardwareBinding;

// Sensor types above this are unknown and measure with input type 0.
inline constexpr int32_t LOGICS_AIN_SENSOR_TYPES = 22;
extern const uint8_t Logics_AIN_STYPE_TO_MTYPE[LOGICS_AIN_SENSOR_TYPES];
inline constexpr int LOGICS_PT1000_POINTS = 170;  // -50 .. 119 degrees C, 1 degree apart
inline constexpr int LOGICS_NI1000_POINTS = 35;   // -50 .. 120 degrees C, 5 degrees apart
extern const float Logics_AnalogInput_PT1000_LookupTable[LOGICS_PT1000_POINTS];
extern const uint16_t Logics_AnalogInput_NI_1000_LG_LookupTable[LOGICS_NI1000_POINTS];

struct LogicsHardwareFamily;

struct LogicsHardwareBlock {
  LogicsBlock* m_Block;
  const void* m_Input;           // outputs: "Input"
  uint8_t m_Bool;                // DigitalInput "Output"; digital outputs "Feedback"
  double m_Dec;                  // AnalogInput "Output"; AnalogOutput "Feedback"
  double m_Raw;                  // AnalogInput "Raw"
  uint8_t m_Overriden;           // never set
  uint8_t m_Error;
  wString m_Description;
  int32_t m_Channel;
  int32_t m_SensorType;          // AnalogInput
  int32_t m_InputType;           // AnalogInput: from the sensor type
  int32_t m_Peripheral;          // the claimed peripheral's id, -1 none
  uint32_t m_Generation;         // the service's generation when it was claimed
  uint8_t m_FreshClaim;          // claimed in this pass
  const LogicsHardwareFamily* m_Family;
};

// The measured value converted by sensor type (single precision where the tables are).
double Logics_AnalogInput_Convert(int32_t sensorType, double raw);
// The input type a sensor type measures with.
uint8_t Logics_AnalogInput_InputType(int32_t sensorType);

// What a hardware block claims: 1 with its peripheral type, channel and direction (and the
// name it is found by, else null); 0 when the block is no hardware block or its channel
// names none.
int LogicsHardware_Target(const LogicsBlock* block, uint8_t* type, uint8_t* channel, uint8_t* direction,
                          const char** name);

// Factory entries: 101 to 104 and 106, sorted by type number.
const LogicsBlockType* LogicsIO_GetHardwareTypes(uint32_t* count);
