/*
 * Publishes clock readings as numbers and formats times as text. Four clock blocks share one
 * struct and one constructor and differ in the clock value that Work puts in m_Time. The two text
 * blocks build their result in a local buffer and replace the output string when the text has
 * changed. Their strings are set up in Initialize and released in Dispose, which also deletes the
 * instance.
 */
#include "logic/blocks/timetext.hpp"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

namespace {

// Shared by three of the clock blocks; SystemMonotonic exposes the same field under another name,
// so it has its own table.
const LogicsPort kTimeOutput[] = {
    {LOGICS_KIND_DEC, "Time", offsetof(LogicsClockBlock, m_Time)},
};
const LogicsPort kMonotonicOutput[] = {
    {LOGICS_KIND_DEC, "Monotonic", offsetof(LogicsClockBlock, m_Time)},
};

const LogicsPort kSecondsInputs[] = {
    {LOGICS_KIND_DEC, "Input", offsetof(LogicsSecondsToString, m_Input)},
};
const LogicsPort kSecondsOutputs[] = {
    {LOGICS_KIND_STRING, "Output", offsetof(LogicsSecondsToString, m_Output)},
};

const LogicsPort kTimeTextInputs[] = {
    {LOGICS_KIND_DEC, "Time", offsetof(LogicsTimeToString, m_TimeIn)},
    {LOGICS_KIND_STRING, "Format", offsetof(LogicsTimeToString, m_Format)},
    {LOGICS_KIND_BOOL, "UTC", offsetof(LogicsTimeToString, m_UTC)},
};
const LogicsPort kTimeTextOutputs[] = {
    {LOGICS_KIND_STRING, "String", offsetof(LogicsTimeToString, m_String)},
};

// The clock blocks have no inputs: whatever the name, the result is 0 and *slot stays untouched.
int NoInput(void*, const char*, const char*, const void***) { return 0; }

int NewClock(LogicsBlock* block, void** instance) {
  auto* c = LogicsBlocks_NewInstance<LogicsClockBlock>(block);
  // *instance is written on success alone, so a caller must test the result before using it.
  if (!c) return -1;
  *instance = c;
  return 0;
}

// Saturating conversion of a time value to time_t (NaN gives 0).
time_t ToTimeT(double v) {
  // A NaN or out-of-range double has no defined conversion to an integer, so these cases are
  // settled before the cast.
  if (std::isnan(v)) return 0;
  // Far beyond what the calendar functions handle; they fail cleanly on these.
  if (v >= 9.0e15) return static_cast<time_t>(9000000000000000LL);
  if (v <= -9.0e15) return static_cast<time_t>(-9000000000000000LL);
  // Fractions go toward zero: 1.9 becomes 1 and -1.9 becomes -1.
  return static_cast<time_t>(std::trunc(v));
}

}  // namespace

// --- Clock outputs ----------------------------------------------------------------------

int Logics_SystemTime_Initialize(LogicsBlock* block, void** instance) { return NewClock(block, instance); }
int Logics_SystemTime_GetInputPtr(void* i, const char* k, const char* n, const void*** s) { return NoInput(i, k, n, s); }
int Logics_SystemTime_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kTimeOutput, std::size(kTimeOutput), instance, kind, name, value);
}
void Logics_SystemTime_Work(void* instance, int32_t, double) {
  // Dividing by 1000.0 keeps the milliseconds: 1500 ms gives 1.5.
  static_cast<LogicsClockBlock*>(instance)->m_Time = static_cast<double>(LogicsBlock_WallClockMS()) / 1000.0;
}
LOGICS_CONTROL_DISPOSE(SystemTime, LogicsClockBlock)

int Logics_SystemMonotonic_Initialize(LogicsBlock* block, void** instance) { return NewClock(block, instance); }
int Logics_SystemMonotonic_GetInputPtr(void* i, const char* k, const char* n, const void*** s) {
  return NoInput(i, k, n, s);
}
int Logics_SystemMonotonic_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kMonotonicOutput, std::size(kMonotonicOutput), instance, kind, name, value);
}
void Logics_SystemMonotonic_Work(void* instance, int32_t, double now) {
  static_cast<LogicsClockBlock*>(instance)->m_Time = now;
}
LOGICS_CONTROL_DISPOSE(SystemMonotonic, LogicsClockBlock)

int Logics_TimeSinceBoot_Initialize(LogicsBlock* block, void** instance) { return NewClock(block, instance); }
int Logics_TimeSinceBoot_GetInputPtr(void* i, const char* k, const char* n, const void*** s) {
  return NoInput(i, k, n, s);
}
int Logics_TimeSinceBoot_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kTimeOutput, std::size(kTimeOutput), instance, kind, name, value);
}
void Logics_TimeSinceBoot_Work(void* instance, int32_t, double now) {
  // Same value as SystemMonotonic, offered under the port name "Time".
  static_cast<LogicsClockBlock*>(instance)->m_Time = now;
}
LOGICS_CONTROL_DISPOSE(TimeSinceBoot, LogicsClockBlock)

int Logics_TimeSinceStart_Initialize(LogicsBlock* block, void** instance) {
  int rc = NewClock(block, instance);
  // Work subtracts this start from the monotonic now, so it must come from the monotonic clock and
  // be in seconds too. Time counts from the creation of this block.
  if (rc == 0)
    static_cast<LogicsClockBlock*>(*instance)->m_Start = static_cast<double>(LogicsBlock_MonotonicMS()) / 1000.0;
  return rc;
}
int Logics_TimeSinceStart_GetInputPtr(void* i, const char* k, const char* n, const void*** s) {
  return NoInput(i, k, n, s);
}
int Logics_TimeSinceStart_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kTimeOutput, std::size(kTimeOutput), instance, kind, name, value);
}
void Logics_TimeSinceStart_Work(void* instance, int32_t, double now) {
  auto* c = static_cast<LogicsClockBlock*>(instance);
  c->m_Time = now - c->m_Start;
}
LOGICS_CONTROL_DISPOSE(TimeSinceStart, LogicsClockBlock)

// --- SecondsToString --------------------------------------------------------------------

void Logics_SecondsToString_Format(double seconds, char* out, size_t size) {
  // Negative and NaN input fail both tests and give "0s". The cap is needed because casting a
  // larger double to unsigned is undefined; capped input reads "49710d 6h 28m 15s".
  unsigned s = 0;
  if (seconds >= 4294967295.0) s = 4294967295u;
  else if (seconds > 0) s = static_cast<unsigned>(seconds);
  // For example, 93784 splits into 1 day and 7384 s, then into 2 h, 3 min and 4 s.
  unsigned days = s / 86400, rest = s % 86400;
  unsigned hours = rest / 3600, minutes = rest % 3600 / 60, secs = rest % 60;
  // The text starts at the largest unit that is not 0, and smaller units are kept even at 0: 3600
  // gives "1h 0m 0s".
  if (days > 0) std::snprintf(out, size, "%ud %uh %um %us", days, hours, minutes, secs);
  else if (hours > 0) std::snprintf(out, size, "%uh %um %us", hours, minutes, secs);
  else if (minutes > 0) std::snprintf(out, size, "%um %us", minutes, secs);
  else std::snprintf(out, size, "%us", secs);
}

int Logics_SecondsToString_Initialize(LogicsBlock* block, void** instance) {
  auto* s = LogicsBlocks_NewInstance<LogicsSecondsToString>(block);
  if (!s) return -1;
  if (wString_Initialize(&s->m_Output, 32) != 0) {
    delete s;
    return -1;
  }
  block->m_PulseDivisor = 1;
  *instance = s;
  return 0;
}

int Logics_SecondsToString_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kSecondsInputs, std::size(kSecondsInputs), instance, kind, name, slot);
}
int Logics_SecondsToString_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kSecondsOutputs, std::size(kSecondsOutputs), instance, kind, name, value);
}

void Logics_SecondsToString_Work(void* instance, int32_t, double) {
  auto* s = static_cast<LogicsSecondsToString*>(instance);
  // While Input is unconnected, the output text stays as it is.
  if (!s->m_Input) return;
  // Days stop at 49710, so no result is longer than 18 characters.
  char text[48];
  Logics_SecondsToString_Format(LogicsSlot_DEC(s->m_Input, 0), text, sizeof text);
  // Input is cut to whole seconds, so passes within the same second produce the same text and skip
  // the write.
  if (std::strcmp(LogicsBlocks_Text(&s->m_Output), text) != 0) wString_Set(&s->m_Output, text);
}

void Logics_SecondsToString_Dispose(void* instance) {
  auto* s = static_cast<LogicsSecondsToString*>(instance);
  wString_Dispose(&s->m_Output);
  delete s;
}

// --- TimeToString -----------------------------------------------------------------------

int Logics_TimeToString_Initialize(LogicsBlock* block, void** instance) {
  auto* t = LogicsBlocks_NewInstance<LogicsTimeToString>(block);
  if (!t) return -1;
  // The steps stop at the first failure, and *instance then stays unwritten.
  if (wString_Initialize(&t->m_String, 32) != 0 || wString_Initialize(&t->m_FormatValue, 32) != 0 ||
      wString_Set(&t->m_FormatValue, LogicsBlocks_ConstSTRING(block, "Format", "")) != 0) {
    wString_Dispose(&t->m_String);
    wString_Dispose(&t->m_FormatValue);
    delete t;
    return -1;
  }
  t->m_UTCValue = LogicsBlocks_ConstBOOL(block, "UTC", 0);
  block->m_PulseDivisor = 1;
  *instance = t;
  return 0;
}

int Logics_TimeToString_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kTimeTextInputs, std::size(kTimeTextInputs), instance, kind, name, slot);
}
int Logics_TimeToString_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kTimeTextOutputs, std::size(kTimeTextOutputs), instance, kind, name, value);
}

void Logics_TimeToString_Work(void* instance, int32_t, double) {
  auto* t = static_cast<LogicsTimeToString*>(instance);
  // Without a connected Time the block shows the current wall-clock time; the integer division
  // drops the milliseconds.
  time_t when = t->m_TimeIn ? ToTimeT(LogicsSlot_DEC(t->m_TimeIn, 0))
                            : static_cast<time_t>(LogicsBlock_WallClockMS() / 1000u);
  // A connected Format replaces the stored constant, so m_FormatValue is the one source for the
  // formatting below.
  if (t->m_Format) {
    const char* f = LogicsSlot_Text(t->m_Format, "");
    if (std::strcmp(f, LogicsBlocks_Text(&t->m_FormatValue)) != 0) wString_Set(&t->m_FormatValue, f);
  }
  // Any nonzero value selects UTC; while unconnected, the constant from Initialize stays in force.
  if (t->m_UTC) t->m_UTCValue = LogicsSlot_BOOL(t->m_UTC) ? 1 : 0;
  // The format is at most 1023 characters; a longer one is cut there.
  char format[1024];
  std::snprintf(format, sizeof format, "%s", LogicsBlocks_Text(&t->m_FormatValue));
  char text[1024];
  // Keeps text a valid empty string when the calendar conversion fails or the format is empty,
  // since strftime is then not called.
  text[0] = 0;
  struct tm parts {};
  // The _r variants fill the local struct instead of static storage shared with other callers.
  bool ok = t->m_UTCValue ? gmtime_r(&when, &parts) != nullptr : localtime_r(&when, &parts) != nullptr;
  // strftime takes no argument list, so a format from the document cannot read past it; a
  // text that does not fit gives 0 and is shown empty.
  if (ok && format[0] && std::strftime(text, sizeof text, format, &parts) == 0) text[0] = 0;
  // With a format such as "%H:%M" the text changes once a minute, and the passes in between leave
  // the output alone.
  if (std::strcmp(LogicsBlocks_Text(&t->m_String), text) != 0) wString_Set(&t->m_String, text);
}

void Logics_TimeToString_Dispose(void* instance) {
  auto* t = static_cast<LogicsTimeToString*>(instance);
  wString_Dispose(&t->m_String);
  wString_Dispose(&t->m_FormatValue);
  delete t;
}
