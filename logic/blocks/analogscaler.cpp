/*
 * Turns the curve text into points sorted by x once, at initialization, then maps the input
 * through those points on each step. Between two points the output follows the straight line
 * joining them; outside the curve it holds the nearest end's y and raises a saturation flag. The
 * step code relies on the parser's strictly ascending x, both to find the segment and to avoid
 * dividing by zero.
 */
#include "logic/blocks/analogscaler.hpp"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>

#include "logic/blocks/blockutil.hpp"

namespace {

const LogicsPort kScalerInputs[] = {
    {LOGICS_KIND_DEC, "Input", offsetof(LogicsAnalogScaler, m_Input)},
};
const LogicsPort kScalerOutputs[] = {
    {LOGICS_KIND_DEC, "Output", offsetof(LogicsAnalogScaler, m_Output)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsAnalogScaler, m_Error)},
    {LOGICS_KIND_BOOL, "SaturatedHigh", offsetof(LogicsAnalogScaler, m_SaturatedHigh)},
    {LOGICS_KIND_BOOL, "SaturatedLow", offsetof(LogicsAnalogScaler, m_SaturatedLow)},
};

}  // namespace

int Logics_ParseCurve(const char* text, std::vector<LogicsCurvePoint>* points) {
  points->clear();
  if (!text || !*text) return -1;
  int rc = 0;
  std::string all(text);
  size_t start = 0;
  // The last piece leaves start at size + 1, which ends the loop; a trailing ";" leaves it at
  // size, giving one last empty piece.
  while (start <= all.size()) {
    size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    std::string token = all.substr(start, end - start);
    start = end + 1;
    // Empty pieces (";;" or a trailing ";") separate nothing and are skipped.
    if (token.empty()) continue;
    double x = 0, y = 0;
    // A NaN x would compare false with everything and break the ordering. A rejected piece sets
    // the result to -1 but later pieces are still read.
    if (std::sscanf(token.c_str(), "%lf>%lf", &x, &y) != 2 || std::isnan(x) || std::isnan(y)) {
      rc = -1;
      continue;
    }
    // Keep ascending x: a new point goes before the first point whose x is greater.
    size_t at = 0;
    bool duplicate = false;
    // Because x ascends, an equal x is met before the first greater one, so the early break cannot
    // miss a duplicate.
    for (; at < points->size(); ++at) {
      if ((*points)[at].m_X == x) duplicate = true;
      if ((*points)[at].m_X > x) break;
    }
    if (duplicate) {
      rc = -1;
      continue;
    }
    points->insert(points->begin() + static_cast<std::ptrdiff_t>(at), LogicsCurvePoint{x, y});
  }
  return rc;
}

int Logics_AnalogScaler_Initialize(LogicsBlock* block, void** instance) {
  auto* s = LogicsBlocks_NewInstance<LogicsAnalogScaler>(block);
  if (!s) return -1;
  s->m_Points = new (std::nothrow) std::vector<LogicsCurvePoint>();
  if (!s->m_Points) {
    delete s;
    return -1;
  }
  // Building the string or growing the vector can throw. A malformed curve does not fail
  // initialization; it only sets m_Invalid, which Work reports.
  try {
    s->m_Invalid = Logics_ParseCurve(LogicsBlocks_ConstSTRING(block, "Curve", ""), s->m_Points) != 0;
  } catch (const std::bad_alloc&) {
    delete s->m_Points;
    delete s;
    return -1;
  }
  *instance = s;
  return 0;
}

int Logics_AnalogScaler_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kScalerInputs, std::size(kScalerInputs), instance, kind, name, slot);
}

int Logics_AnalogScaler_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kScalerOutputs, std::size(kScalerOutputs), instance, kind, name, value);
}

void Logics_AnalogScaler_Work(void* instance, int32_t, double) {
  auto* s = static_cast<LogicsAnalogScaler*>(instance);
  if (!s->m_Input) return;
  if (s->m_Invalid) {
    // A bad curve is reported on every step; the output keeps its last value.
    s->m_Error = 1;
    return;
  }
  s->m_Error = s->m_SaturatedHigh = s->m_SaturatedLow = 0;
  const std::vector<LogicsCurvePoint>& pts = *s->m_Points;
  // Text such as ";" parses without an error yet yields no points.
  if (pts.empty()) {
    s->m_Error = 1;
    return;
  }
  double a = LogicsSlot_DEC(s->m_Input, 0);
  for (size_t i = 0; i < pts.size(); ++i) {
    const LogicsCurvePoint& p = pts[i];
    if (!(p.m_X >= a)) continue;
    if (i == 0) {
      s->m_Output = p.m_Y;
      s->m_SaturatedLow = a != p.m_X;
    } else {
      const LogicsCurvePoint& q = pts[i - 1];
      // The previous x is below the input here, so the divisor is positive. With points 0>0 and
      // 10>100, input 2.5 gives 0 + 100 * 2.5 / 10 = 25.
      s->m_Output = q.m_Y + (p.m_Y - q.m_Y) * (a - q.m_X) / (p.m_X - q.m_X);
    }
    return;
  }
  // Reached when no point has x at or above the input; a NaN input ends here too, flagged as high.
  s->m_Output = pts.back().m_Y;
  s->m_SaturatedHigh = a != pts.back().m_X;
}

void Logics_AnalogScaler_Dispose(void* instance) {
  auto* s = static_cast<LogicsAnalogScaler*>(instance);
  if (!s) return;
  delete s->m_Points;
  delete s;
}
