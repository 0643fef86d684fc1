/*
 * Drives one built-in light from block settings. Initialize loads the constants, and each Work
 * pass checks that the service is present, claims the light if it is not held, refreshes the
 * settings from connected inputs, packs them into a fixed-size value and hands that over. The
 * claim in m_Light carries over between passes, and losing it simply makes a later pass claim
 * again. All contact with the service goes through the shared g_LogicsRGBBinding.
 */
#include "logic/blocks/rgb.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>

// Starts with null function pointers, so each use tests the pointer before calling it.
LogicsRGBBinding g_LogicsRGBBinding{};

namespace {

const LogicsPort kRGBInputs[] = {
    {LOGICS_KIND_BOOL, "Activate", offsetof(LogicsRGB, m_Activate)},
    {LOGICS_KIND_DEC, "Effect", offsetof(LogicsRGB, m_EffectIn)},
    {LOGICS_KIND_DEC, "Speed", offsetof(LogicsRGB, m_SpeedIn)},
    {LOGICS_KIND_DEC, "Brightness", offsetof(LogicsRGB, m_BrightnessIn)},
    {LOGICS_KIND_STRING, "Color_LED1", offsetof(LogicsRGB, m_ColorIn) + 0 * sizeof(const void*)},
    {LOGICS_KIND_STRING, "Color_LED2", offsetof(LogicsRGB, m_ColorIn) + 1 * sizeof(const void*)},
    {LOGICS_KIND_STRING, "Color_LED3", offsetof(LogicsRGB, m_ColorIn) + 2 * sizeof(const void*)},
    {LOGICS_KIND_STRING, "Color_LED4", offsetof(LogicsRGB, m_ColorIn) + 3 * sizeof(const void*)},
};
const char* const kColorNames[LogicsRGB_LEDs] = {"Color_LED1", "Color_LED2", "Color_LED3", "Color_LED4"};

constexpr double kMaxSpeed = 60;  // seconds
constexpr double kMaxBrightness = 100;

// NaN needs its own test: it compares false with both bounds and would otherwise be returned
// unchanged.
double Clamp(double v, double hi) {
  if (std::isnan(v) || v < 0) return 0;
  return v > hi ? hi : v;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Saturating truncation into the low bits the wire keeps.
uint32_t LowBits(double v, uint32_t mask) { return static_cast<uint32_t>(Logics_DoubleToInt32(v)) & mask; }

// A non-null m_Light means already claimed, so repeated calls cost nothing. On failure it stays
// null and the next pass tries again; a channel outside the name table can never succeed.
bool Claim(LogicsRGB* rgb) {
  if (rgb->m_Light) return true;
  if (rgb->m_Channel < 0 || rgb->m_Channel >= static_cast<int32_t>(std::size(LogicsRGB_LightNames))) return false;
  const char* name = LogicsRGB_LightNames[rgb->m_Channel];
  if (!g_LogicsRGBBinding.m_Claim || g_LogicsRGBBinding.m_Claim(name, rgb) != 0) return false;
  rgb->m_Light = name;
  return true;
}

// A connected input overwrites the stored setting, while an unconnected one leaves the constant
// loaded by Initialize in force.
void RefreshSettings(LogicsRGB* rgb) {
  if (rgb->m_EffectIn) rgb->m_Effect = Logics_DoubleToInt32(LogicsSlot_DEC(rgb->m_EffectIn, 0));
  if (rgb->m_SpeedIn) rgb->m_Speed = LogicsSlot_DEC(rgb->m_SpeedIn, 0);
  rgb->m_Speed = Clamp(rgb->m_Speed, kMaxSpeed);
  if (rgb->m_BrightnessIn) rgb->m_Brightness = LogicsSlot_DEC(rgb->m_BrightnessIn, 0);
  rgb->m_Brightness = Clamp(rgb->m_Brightness, kMaxBrightness);
}

}  // namespace

int Logics_RGB_SetColor(uint8_t* destination, const wString* input, const wString* constant) {
  std::memset(destination, 0, 3);
  const wString* source = input ? input : constant;
  const char* text = source && source->m_Str ? source->m_Str : "";
  size_t length = source ? source->m_Length : 0;
  if (length <= 6 || text[0] != '#') return 3;
  size_t at = 1;
  for (int i = 0; i < 3; ++i) {
    // The separator is optional before each pair: "#FF:80:00" and "#FF8000" both give 255, 128, 0,
    // while "#12GG56" stops at the second pair and gives 18, 0, 0.
    if (at < length && text[at] == ':') ++at;
    int hi = at < length ? HexDigit(text[at]) : -1;
    int lo = at + 1 < length ? HexDigit(text[at + 1]) : -1;
    if (hi < 0 || lo < 0) break;  // this and the following channels stay 0
    destination[i] = static_cast<uint8_t>(hi * 16 + lo);
    at += 2;
  }
  return 3;
}

void Logics_RGB_BuildValue(const LogicsRGB* rgb, uint8_t active, uint8_t out[LogicsRGB_ValueBytes]) {
  std::memset(out, 0, LogicsRGB_ValueBytes);
  if (!active) return;
  // The 60 s clamp keeps this at 60000 or less, so the mask loses nothing. 1.5 s becomes 1500,
  // sent high byte first as 5 and 220.
  uint32_t speedMs = LowBits(rgb->m_Speed * 1000, 0xFFFF);
  // The effect is not clamped, only cut to its low byte: 257 goes out as 1.
  out[0] = static_cast<uint8_t>(LowBits(rgb->m_Effect, 0xFF));
  out[1] = static_cast<uint8_t>(speedMs >> 8);
  out[2] = static_cast<uint8_t>(speedMs);
  // Percent scales to 0...255 with the fraction dropped, so 50 gives 127.
  out[3] = static_cast<uint8_t>(LowBits(rgb->m_Brightness / 100 * 255, 0xFF));
  for (int led = 0; led < LogicsRGB_LEDs; ++led) {
    // Colours start at bytes 4, 7, 10 and 13, so the last one ends exactly at the 16-byte limit.
    Logics_RGB_SetColor(out + 4 + 3 * led, LogicsSlot_STRING(rgb->m_ColorIn[led]), &rgb->m_Color[led]);
  }
}

int Logics_RGB_Initialize(LogicsBlock* block, void** instance) {
  auto* rgb = LogicsBlocks_NewInstance<LogicsRGB>(block);
  if (!rgb) return -1;
  rgb->m_Channel = Logics_DoubleToInt32(LogicsBlocks_ConstDEC(block, "Channel", 0));
  rgb->m_Effect = Logics_DoubleToInt32(LogicsBlocks_ConstDEC(block, "Effect", 1));
  rgb->m_Speed = Clamp(LogicsBlocks_ConstDEC(block, "Speed", 1.0), kMaxSpeed);
  rgb->m_Brightness = Clamp(LogicsBlocks_ConstDEC(block, "Brightness", 100.0), kMaxBrightness);
  for (int led = 0; led < LogicsRGB_LEDs; ++led) {
    wString_Initialize(&rgb->m_Color[led], 8);
    wString_Set(&rgb->m_Color[led], LogicsBlocks_ConstSTRING(block, kColorNames[led], ""));
  }
  *instance = rgb;
  return 0;
}

int Logics_RGB_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kRGBInputs, std::size(kRGBInputs), instance, kind, name, slot);
}

int Logics_RGB_GetOutputPtr(void*, const char*, const char*, void**) { return 0; }

void Logics_RGB_Work(void* instance, int32_t /*pulse*/, double /*now*/) {
  auto* rgb = static_cast<LogicsRGB*>(instance);
  if (!g_LogicsRGBBinding.m_Present || !g_LogicsRGBBinding.m_Present()) {
    rgb->m_Light = nullptr;  // a stopped service has forgotten every claim
    return;
  }
  if (!Claim(rgb)) return;
  // An unconnected "Activate" counts as on. When it is off, the light stays claimed and receives
  // the all-zero value.
  uint8_t active = rgb->m_Activate ? LogicsSlot_BOOL(rgb->m_Activate) : 1;
  RefreshSettings(rgb);
  uint8_t value[LogicsRGB_ValueBytes];
  Logics_RGB_BuildValue(rgb, active, value);
  if (!g_LogicsRGBBinding.m_SetValue ||
      g_LogicsRGBBinding.m_SetValue(rgb->m_Light, rgb, value, LogicsRGB_ValueBytes) < 0) {
    rgb->m_Light = nullptr;  // no longer ours (the module changed): claim again next pass
  }
}

void Logics_RGB_Dispose(void* instance) {
  auto* rgb = static_cast<LogicsRGB*>(instance);
  // The release must come before the delete, because the instance address identifies the owner.
  if (rgb->m_Light && g_LogicsRGBBinding.m_Release) g_LogicsRGBBinding.m_Release(rgb->m_Light, rgb);
  for (wString& s : rgb->m_Color) wString_Dispose(&s);
  delete rgb;
}
