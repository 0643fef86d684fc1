#pragma once
#include <cstdint>

#include "logic/blocks/blockutil.hpp"
#include "logic/engine/block.hpp"

// AnalogFilter (714): adaptive exponential smoothing whose strength drops while the input
// moves away quickly. Runs on every pass; keeps its output in storage "output".

struct LogicsAnalogFilter {
  LogicsBlock* m_Block;
  const void* m_Input;         // DEC "Input"
  const void* m_Bypass;        // BOOL "Bypass"
  LogicsDecInput m_Level;      // "Level" (10)
  LogicsDecInput m_Threshold;  // "Threshold" (10)
  LogicsDecInput m_Aggression; // "Aggression" (10)
  double m_StartupTime;        // "StartupTime" (10 s)
  double m_StartTime;          // first pass + StartupTime
  uint8_t m_Started;           // the start time is set
  uint8_t m_Filtering;         // a filtered pass has run (last time/value are valid)
  double m_LastTime;           // monotonic seconds of the last filtered pass
  double m_LastValue;          // its input
  double m_Stored;             // the value in storage "output"
  uint8_t m_HasStored;         // storage holds m_Stored
  double m_Output;             // "Output"
  double m_Strength;           // "Strength"
};

// One filtered step: the new output for `input` after `elapsed` seconds, with the
// strength into *strength. The elapsed time is scaled by 1/1000, as installed controllers
// do it (tuned applications rely on the resulting strength).
double Logics_AnalogFilterStep(double output, double input, double elapsed, double level, double threshold,
                               double aggression, double* strength);

int Logics_AnalogFilter_Initialize(LogicsBlock* block, void** instance);
int Logics_AnalogFilter_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_AnalogFilter_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_AnalogFilter_Work(void* instance, int32_t pulse, double now);
void Logics_AnalogFilter_Dispose(void* instance);
