#pragma once
#include <cstdint>

#include "logic/engine/block.hpp"

// Declares the creation function and the four operations of one block type, named
// Logics_<Name>_Initialize, _GetInputPtr, _GetOutputPtr, _Work and _Dispose.
#define LOGICS_CONTROL_BLOCK_OPS(Name)                                                                             \
  int Logics_##Name##_Initialize(LogicsBlock* block, void** instance);                                   \
  int Logics_##Name##_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot); \
  int Logics_##Name##_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);      \
  void Logics_##Name##_Work(void* instance, int32_t pulse, double now);                                  \
  void Logics_##Name##_Dispose(void* instance);


// Defines the port look-ups over the tables `inputs` and `outputs` (LogicsPort arrays) and
// the dispose of a record that owns nothing but itself.
#define LOGICS_CONTROL_PORT_OPS(Name, Record, inputs, outputs)                                              \
  int Logics_##Name##_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) { \
    return LogicsPorts_GetInput(inputs, std::size(inputs), instance, kind, name, slot);                    \
  }                                                                                                         \
  int Logics_##Name##_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {      \
    return LogicsPorts_GetOutput(outputs, std::size(outputs), instance, kind, name, value);                \
  }                                                                                                         \
  LOGICS_CONTROL_DISPOSE(Name, Record)

// The dispose of a record that owns nothing but itself.
#define LOGICS_CONTROL_DISPOSE(Name, Record) \
  void Logics_##Name##_Dispose(void* instance) { delete static_cast<Record*>(instance); }

// Same value, NaN included (a NaN setting that stays NaN is not a change).
inline bool Logics_SameValue(double a, double b) { return a == b || (a != a && b != b); }
