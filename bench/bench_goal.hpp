#pragma once
// One line per benchmark goal, in one shape so that `./kivo bench` can gather them into
// its closing summary:
//   goal <name>: <figure> (goal <relation> <target>: met|not met) -- <detail>
// <figure> is what the goal is stated in (a ratio to a bound, a time, a rate).
#include <cstdio>
#include <string>

enum class Bench_GoalIs { AtMost, AtLeast };

inline bool Bench_GoalMet(double figure, Bench_GoalIs is, double target) {
  return is == Bench_GoalIs::AtMost ? figure <= target : figure >= target;
}

// Prints the goal line and returns whether it was met; figure and target are shown with
// `decimals` digits after the point and then `unit` (e.g. 3, "x" or 2, " ms").
inline bool Bench_Goal(const std::string& name, double figure, int decimals, const char* unit, Bench_GoalIs is,
                       double target, const std::string& detail) {
  char fig[64], tgt[64];
  std::snprintf(fig, sizeof fig, "%.*f%s", decimals, figure, unit);
  std::snprintf(tgt, sizeof tgt, "%.*f%s", decimals, target, unit);
  const bool met = Bench_GoalMet(figure, is, target);
  std::printf("goal %s: %s (goal %s %s: %s) -- %s\n", name.c_str(), fig, is == Bench_GoalIs::AtMost ? "<=" : ">=",
              tgt, met ? "met" : "not met", detail.c_str());
  std::fflush(stdout);
  return met;
}
