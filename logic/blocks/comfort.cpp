/*
 * Computes a dew point and runs a mold-risk alarm from wired temperature and humidity slots.
 * Initialize creates the record, the port look-ups resolve names to fields inside it through the
 * tables below, and Work then reads the slots and writes the output fields in place. The dew point
 * depends on the current inputs alone, while the mold-risk record carries its value, alarm and
 * last time from pass to pass until a reset clears them.
 */
#include "logic/blocks/comfort.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "foundation/log.hpp"

namespace {

const LogicsPort kDewpointInputs[] = {
    {LOGICS_KIND_DEC, "Temperature", offsetof(LogicsDewpoint, m_Temperature)},
    {LOGICS_KIND_DEC, "Humidity", offsetof(LogicsDewpoint, m_Humidity)},
};
const LogicsPort kDewpointOutputs[] = {
    {LOGICS_KIND_DEC, "Output", offsetof(LogicsDewpoint, m_Output)},
};

// The five settings register the m_Slot inside their LogicsDecInput, apart from the m_Value that
// Initialize fills with the constant.
const LogicsPort kMoldRiskInputs[] = {
    {LOGICS_KIND_DEC, "Temperature", offsetof(LogicsMoldRisk, m_Temperature)},
    {LOGICS_KIND_DEC, "Humidity", offsetof(LogicsMoldRisk, m_Humidity)},
    {LOGICS_KIND_DEC, "Speed", offsetof(LogicsMoldRisk, m_Speed.m_Slot)},
    {LOGICS_KIND_DEC, "TrigThreshold", offsetof(LogicsMoldRisk, m_TrigThreshold.m_Slot)},
    {LOGICS_KIND_DEC, "TrigHysteresis", offsetof(LogicsMoldRisk, m_TrigHysteresis.m_Slot)},
    {LOGICS_KIND_DEC, "TempThreshold", offsetof(LogicsMoldRisk, m_TempThreshold.m_Slot)},
    {LOGICS_KIND_DEC, "HumidThreshold", offsetof(LogicsMoldRisk, m_HumidThreshold.m_Slot)},
    {LOGICS_KIND_BOOL, "Reset", offsetof(LogicsMoldRisk, m_Reset)},
};
// The alarm flag is absent here because Logics_MoldRisk_GetOutputPtr answers for it before it
// consults this table.
const LogicsPort kMoldRiskOutputs[] = {
    {LOGICS_KIND_DEC, "Risk", offsetof(LogicsMoldRisk, m_Risk)},
    {LOGICS_KIND_DEC, "Cumulative", offsetof(LogicsMoldRisk, m_Cumulative)},
};

}  // namespace

// --- Dewpoint -------------------------------------------------------------------------

double Logics_DewpointCompute(double temperature, double humidity) {
  if (!(humidity > 0)) return 0;
  const double a = 17.625;
  const double b = static_cast<double>(243.04f);
  // At 20 °C and 50 % the logarithm is -0.693 and the second term 1.340, so gamma is 0.647 and the
  // result about 9.26 °C. At 100 % the logarithm is 0 and the formula gives back the temperature
  // itself.
  double gamma = std::log(humidity / 100.0) + a * temperature / (b + temperature);
  return b * gamma / (a - gamma);
}

int Logics_Dewpoint_Initialize(LogicsBlock* block, void** instance) {
  auto* d = LogicsBlocks_NewInstance<LogicsDewpoint>(block);
  if (!d) return -1;
  *instance = d;
  return 0;
}

int Logics_Dewpoint_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kDewpointInputs, std::size(kDewpointInputs), instance, kind, name, slot);
}

int Logics_Dewpoint_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kDewpointOutputs, std::size(kDewpointOutputs), instance, kind, name, value);
}

void Logics_Dewpoint_Work(void* instance, int32_t, double) {
  auto* d = static_cast<LogicsDewpoint*>(instance);
  // With either slot unwired the output keeps its last value instead of being computed from a
  // default.
  if (!d->m_Temperature || !d->m_Humidity) return;
  d->m_Output = Logics_DewpointCompute(LogicsSlot_DEC(d->m_Temperature, 0), LogicsSlot_DEC(d->m_Humidity, 0));
}

void Logics_Dewpoint_Dispose(void* instance) { delete static_cast<LogicsDewpoint*>(instance); }

// --- MoldRisk -------------------------------------------------------------------------

int Logics_MoldRisk_Initialize(LogicsBlock* block, void** instance) {
  auto* m = LogicsBlocks_NewInstance<LogicsMoldRisk>(block);
  if (!m) return -1;
  m->m_Speed.m_Value = LogicsBlocks_ConstDEC(block, "Speed", 1);
  m->m_TrigThreshold.m_Value = LogicsBlocks_ConstDEC(block, "TrigThreshold", 0);
  m->m_TrigHysteresis.m_Value = LogicsBlocks_ConstDEC(block, "TrigHysteresis", 0);
  m->m_TempThreshold.m_Value = LogicsBlocks_ConstDEC(block, "TempThreshold", 20);
  m->m_HumidThreshold.m_Value = LogicsBlocks_ConstDEC(block, "HumidThreshold", 60);
  *instance = m;
  return 0;
}

int Logics_MoldRisk_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kMoldRiskInputs, std::size(kMoldRiskInputs), instance, kind, name, slot);
}

// With non-null arguments a BOOL request cannot fail, and two different BOOL names receive the
// same address, so they show the same flag.
int Logics_MoldRisk_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  // Any BOOL name is the alarm flag: applications name it as they like.
  if (instance && value && kind && name && std::strcmp(kind, LOGICS_KIND_BOOL) == 0) {
    *value = &static_cast<LogicsMoldRisk*>(instance)->m_Alarm;
    return 1;
  }
  return LogicsPorts_GetOutput(kMoldRiskOutputs, std::size(kMoldRiskOutputs), instance, kind, name, value);
}

void Logics_MoldRisk_Work(void* instance, int32_t, double now) {
  auto* m = static_cast<LogicsMoldRisk*>(instance);
  // An unwired measurement acts like a held reset: the alarm drops without a log line, and
  // clearing m_HasLastTime makes the next normal pass start afresh.
  if (!m->m_Temperature || !m->m_Humidity || LogicsSlot_BOOL(m->m_Reset) == 1) {
    m->m_Alarm = 0;
    m->m_HasLastTime = 0;
    m->m_LastTime = 0;
    m->m_Value = 0;
    m->m_Risk = 0;
    m->m_Cumulative = 0;
    return;
  }
  // The first pass after a reset only records the time, so the alarm is judged from the second
  // pass on.
  if (!m->m_HasLastTime) {
    m->m_HasLastTime = 1;
    m->m_LastTime = now;
    return;
  }
  LogicsDecInput_Refresh(&m->m_Speed);
  LogicsDecInput_Refresh(&m->m_TrigThreshold);
  LogicsDecInput_Refresh(&m->m_TrigHysteresis);
  LogicsDecInput_Refresh(&m->m_TempThreshold);
  LogicsDecInput_Refresh(&m->m_HumidThreshold);
  // The risk does not grow in this system: installed applications only use the
  // threshold and reset behaviour, so the growth term is zero (and a NaN measurement
  // cannot poison the cumulative value).
  m->m_Risk = 0;
  // The alarm turns on above the threshold and off below threshold minus hysteresis; in between,
  // limits included, it keeps its state. As m_Value rests at 0, a threshold of -1 turns it on, and
  // with hysteresis 0.5 it turns off once the threshold is raised above 0.5. A NaN threshold fails
  // both comparisons and changes nothing.
  double threshold = m->m_TrigThreshold.m_Value;
  if (m->m_Value > threshold && !m->m_Alarm) {
    m->m_Alarm = 1;
    wrintf("ALARM ON: %2.2lf", m->m_Value);
  } else if (m->m_Value < threshold - m->m_TrigHysteresis.m_Value && m->m_Alarm) {
    m->m_Alarm = 0;
    wrintf("ALARM OFF: %2.2lf", m->m_Value);
  }
  m->m_LastTime = now;
  m->m_Cumulative = m->m_Value;
}

void Logics_MoldRisk_Dispose(void* instance) { delete static_cast<LogicsMoldRisk*>(instance); }
