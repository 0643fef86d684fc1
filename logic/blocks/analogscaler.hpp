#pragma once
#include <cstdint>
#include <vector>

#include "logic/engine/block.hpp"

// AnalogScaler (710): a piecewise-linear curve given as text, "x>y;x>y;...".

struct LogicsCurvePoint {
  double m_X;
  double m_Y;
};

// Parsed curve. 0 when every point was read, -1 when the text is empty, a token does not
// give two numbers, a coordinate is NaN or two points share an x (the later one is dropped).
// `points` receives what could be read, in ascending order of x.
int Logics_ParseCurve(const char* text, std::vector<LogicsCurvePoint>* points);

struct LogicsAnalogScaler {
  LogicsBlock* m_Block;
  const void* m_Input;  // DEC "Input"
  std::vector<LogicsCurvePoint>* m_Points;  // ascending x (owned)
  uint8_t m_Invalid;    // the curve text was empty or malformed
  double m_Output;
  uint8_t m_Error;
  uint8_t m_SaturatedHigh;
  uint8_t m_SaturatedLow;
};

int Logics_AnalogScaler_Initialize(LogicsBlock* block, void** instance);
int Logics_AnalogScaler_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_AnalogScaler_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_AnalogScaler_Work(void* instance, int32_t pulse, double now);
void Logics_AnalogScaler_Dispose(void* instance);
