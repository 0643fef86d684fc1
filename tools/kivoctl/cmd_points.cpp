// kivoctl points and history: a controller's shared points and the samples of one point,
// each a plan of several requests to its point service, made through the running serve.
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands.hpp"
#include "common.hpp"
#include "control.hpp"
#include "points.hpp"

namespace kivoctl {
namespace {

// The answer's body as the plan reads it: the JSON document's text, or the binary body.
bool AnswerBytes(json_t* answer, bool binary, std::vector<uint8_t>* out) {
  if (binary) {
    const char* hex = json_string_value(json_object_get(answer, "body_hex"));
    return hex != nullptr && FromHex(hex, std::strlen(hex), out);
  }
  const std::string text = JsonText(answer);
  out->assign(text.begin(), text.end());
  return true;
}

int RunPlan(const Options& o, const char* command, const char* help) {
  std::string error;
  std::unique_ptr<KivoctlPlan> plan = KivoctlPoints_Plan(command, o.m_Words, g_Out, &error);
  if (!plan) {
    fprintf(stderr, "kivoctl %s: %s\n%s", command, error.c_str(), help);
    return kStatusUsage;
  }
  ControlCall call;
  call.m_Session = plan->Session();
  call.m_Timeout = o.m_Timeout;
  // The serve finds the controller by its name or identifiers; one that is not connected
  // is refused there, so the plan needs no name check of its own.
  call.m_To = plan->m_To;
  plan->m_To.clear();
  KivoctlRequest request;
  while (plan->Next(&request)) {
    call.m_Method = request.m_Method;
    call.m_Binary = !request.m_Json;
    call.m_Body = request.m_Body;
    call.m_Argument.assign(request.m_Body.begin(), request.m_Body.end());
    json_t* answer = nullptr;
    const int rc = Control_Call(o.ControlPath(), call, &answer, &error);
    if (answer == nullptr) {
      fprintf(stderr, "kivoctl %s: %s\n", command, error.c_str());
      return rc;
    }
    std::vector<uint8_t> bytes;
    const bool understood = AnswerBytes(answer, call.m_Binary, &bytes);
    json_decref(answer);
    if (!understood) {
      fprintf(stderr, "kivoctl %s: answer not understood\n", command);
      return kStatusCode;
    }
    if (!plan->Answer(bytes.data(), bytes.size())) break;
    request = KivoctlRequest{};
  }
  return plan->Status();
}

int RunPoints(const Options& o) { return RunPlan(o, "points", kPointsHelp); }
int RunHistory(const Options& o) { return RunPlan(o, "history", kHistoryHelp); }

}  // namespace

KIVOCTL_COMMAND(points, "points", "[--to ID|NAME] [--text]   a controller's shared points: value, type, bindings",
                kPointsHelp, RunPoints);
KIVOCTL_COMMAND(history, "history", "[--to ID|NAME] POINT --from TIME --to TIME   the logged samples of a point",
                kHistoryHelp, RunHistory);

}  // namespace kivoctl
