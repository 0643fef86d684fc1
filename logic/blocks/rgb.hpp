#pragma once
#include <cstdint>

#include "foundation/wstring.hpp"
#include "logic/blocks/blockutil.hpp"
#include "logic/engine/block.hpp"

// RGB (105): the I/O module's built-in lights ("INT/Logo" on channel 0, "INT/Knob" on
// channel 1) with an effect, a speed, a brightness and four LED colours, as one 16-byte
// value that the hardware service sends to the module when it changes.

// What the block needs of the hardware service, filled by it when it starts (the service
// sits above the blocks). Lights are named, never held by pointer: a stopped service
// leaves nothing behind for a block to reach.
struct LogicsRGBBinding {
  // 1 while the hardware service runs.
  int (*m_Present)();
  // Claims the light for `owner`: 0 held by it (now or already), -1 no such light, -2
  // owned by another user.
  int (*m_Claim)(const char* name, const void* owner);
  // Gives the light this value when its local value differs (length or bytes): 1 taken
  // (sent at the next opportunity), 0 already equal, negative when `owner` does not hold it.
  int (*m_SetValue)(const char* name, const void* owner, const uint8_t* bytes, uint32_t length);
  // Gives the light up when `owner` holds it.
  void (*m_Release)(const char* name, const void* owner);
};
extern LogicsRGBBinding g_LogicsRGBBinding;

inline constexpr uint32_t LogicsRGB_ValueBytes = 16;
inline constexpr const char* LogicsRGB_LightNames[] = {"INT/Logo", "INT/Knob"};
inline constexpr int LogicsRGB_LEDs = 4;

struct LogicsRGB {
  LogicsBlock* m_Block;
  const void* m_Activate;        // BOOL "Activate"
  const void* m_EffectIn;        // DEC "Effect"
  const void* m_SpeedIn;         // DEC "Speed"
  const void* m_BrightnessIn;    // DEC "Brightness"
  const void* m_ColorIn[LogicsRGB_LEDs];  // STRING "Color_LED1" ... "Color_LED4"
  int32_t m_Channel;
  int32_t m_Effect;
  double m_Speed;                // seconds
  double m_Brightness;           // percent
  wString m_Color[LogicsRGB_LEDs];
  const char* m_Light;           // the claimed light's name, or null
};

// Writes the colour of one LED (three bytes) from the connected `input` text, else from
// `constant`: "#RRGGBB" (more than 6 characters; a ':' before a pair is skipped; a pair
// that does not read gives 0 and ends the reading), anything else black. Returns 3.
int Logics_RGB_SetColor(uint8_t* destination, const wString* input, const wString* constant);
// The 16-byte light value of the block's current settings (all zero when not active).
void Logics_RGB_BuildValue(const LogicsRGB* rgb, uint8_t active, uint8_t out[LogicsRGB_ValueBytes]);

int Logics_RGB_Initialize(LogicsBlock* block, void** instance);
int Logics_RGB_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
// RGB has no outputs: always 0.
int Logics_RGB_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_RGB_Work(void* instance, int32_t pulse, double now);
void Logics_RGB_Dispose(void* instance);
