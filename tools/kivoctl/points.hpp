#pragma once
// Commands of kivoctl that take several requests to a controller's point service: "points"
// (the points with value, type, direction and bindings) and "history" (the samples of one
// point). A plan hands out its requests one after the other's answer and prints the result.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct KivoctlRequest {
  std::string m_Method;
  bool m_Json = true;           // JSON text (NUL added), else binary
  std::vector<uint8_t> m_Body;
};

class KivoctlPlan {
 public:
  virtual ~KivoctlPlan() = default;
  // The session the requests go to (value texts "FUNCTION)/CHANNEL" as for `call`).
  virtual const char* Session() const { return "STRING(Z2UR)/UI8(1)"; }
  // The next request; false when the plan is finished.
  virtual bool Next(KivoctlRequest* out) = 0;
  // The answer body of the last request. false stops the plan (Status() tells why).
  virtual bool Answer(const uint8_t* body, size_t size) = 0;
  // Exit status: 0 done, 1 the controller refused or gave what the plan cannot use.
  virtual int Status() const = 0;
  // --to: the controller (name, network or device identifier), found by the serve.
  std::string m_To;
  FILE* m_Out = stdout;  // where the result goes
};

extern const char kPointsHelp[];
extern const char kHistoryHelp[];

// The plan of "points" or "history" with its own arguments (the ones kivoctl did not
// take), printing to `out`. Null with *error set when they are wrong.
std::unique_ptr<KivoctlPlan> KivoctlPoints_Plan(const std::string& command, const std::vector<std::string>& args,
                                                FILE* out, std::string* error);
// 1 for a command this file handles.
int KivoctlPoints_Handles(const std::string& command);

// Formatting shared with the tests: one JSON line per point from the answers of "GetList"
// and "GetBindings" (their "data" objects); readable columns with text = true.
std::vector<std::string> KivoctlPoints_Format(const char* listJson, const char* bindingsJson, bool text);
// One JSON line per present sample of a history file's bytes; an empty vector and *error
// for bytes that are no history file.
std::vector<std::string> KivoctlHistory_Format(const uint8_t* file, size_t size, std::string* error);
// "1700000000000", "2024-01-31T12:00:00Z", "2024-01-31T12:00Z", "now", "-90m", "-2h", "-1d".
// false for anything else.
bool KivoctlTime_Parse(const std::string& text, uint64_t nowMs, uint64_t* out);
