#include "points.hpp"

#include <jansson.h>

#include <cstring>
#include <ctime>
#include <map>

#include "foundation/buffer.hpp"
#include "foundation/clock.hpp"
#include "foundation/comvalue.hpp"
#include "foundation/uuid.hpp"
#include "points/history/vireveva.hpp"

const char kPointsHelp[] =
    "usage: kivoctl points [--to ID|NAME] [--text] [--keys DIR | --control PATH] [--timeout S]\n"
    "\n"
    "Lists the shared points of a controller (those visible to other controllers), one JSON\n"
    "line each: {\"id\",\"path\",\"dir\":\"output\"|\"input\",\"type\",\"value\",\"unit\",\"writable\",\n"
    "\"bindings\":[{\"id\",\"mode\",\"dynamic\"}]}; --text prints readable columns instead.\n"
    "Asks the running serve (its control socket) to make the requests (\"GetList\",\n"
    "\"GetBindings\").\n"
    "  --to ID|NAME  the controller: its name, network or device identifier (may be left out\n"
    "                with one controller connected)\n"
    "Exit status: 0 listed; 1 refused; 2 usage; 3 not connected or no answer; 4 no serve.\n";

const char kHistoryHelp[] =
    "usage: kivoctl history [--to ID|NAME] POINT --from TIME --to TIME [--step MS]\n"
    "\n"
    "Prints the logged samples of one point (its UUID), one JSON line each\n"
    "{\"time\":MS,\"utc\":\"...Z\",\"value\":TEXT}, read through the controller's history copy\n"
    "(\"GetCDB\") by the running serve. --to before POINT names the controller (name, network\n"
    "or device identifier), after it the end of the range (--until TIME says the same).\n"
    "  TIME     ms since 1970, 2024-01-31T12:00:00Z, now, or back from now: -90m, -2h, -1d\n"
    "  --step   the interval of the copy (default: the point's logging interval); one answer\n"
    "           holds at most 65,535 bytes, so a long range needs a coarser step\n"
    "Exit status: 0 printed; 1 refused (no history, range too large); 2 usage; 3 not connected\n"
    "or no answer; 4 no serve.\n";

namespace {

std::string Line(json_t* j) {
  char* text = json_dumps(j, JSON_COMPACT);
  json_decref(j);
  std::string s = text != nullptr ? text : "";
  free(text);
  return s;
}

// "DOUBLE(21.5000)" -> "DOUBLE", "21.5000".
void SplitValue(const char* text, std::string* type, std::string* value) {
  const char* open = text != nullptr ? std::strchr(text, '(') : nullptr;
  if (open == nullptr) {
    *type = "";
    *value = text != nullptr ? text : "";
    return;
  }
  *type = std::string(text, open);
  std::string v = open + 1;
  if (!v.empty() && v.back() == ')') v.pop_back();
  *value = v;
}

json_t* Parse(const char* text) { return text != nullptr ? json_loads(text, 0, nullptr) : nullptr; }

std::string Utc(uint64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  tm t{};
  gmtime_r(&secs, &t);
  char out[32];
  strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &t);
  return out;
}

const char* Text(json_t* object, const char* key) {
  const char* t = json_string_value(json_object_get(object, key));
  return t != nullptr ? t : "";
}

bool IsUuid(const std::string& s) { return uuid_Validate(s.c_str()) == 1; }

int CodeOf(const uint8_t* body, size_t size, json_t** data) {
  json_t* doc = json_loadb(reinterpret_cast<const char*>(body), size, JSON_DISABLE_EOF_CHECK, nullptr);
  int code = doc != nullptr ? static_cast<int>(json_integer_value(json_object_get(doc, "code"))) : -999;
  if (data != nullptr) *data = json_incref(json_object_get(doc, "data"));
  json_decref(doc);
  return code;
}

class PointsPlan : public KivoctlPlan {
 public:
  PointsPlan(FILE* out, bool text) : m_Text(text) { m_Out = out; }
  bool Next(KivoctlRequest* r) override {
    static const char* const methods[] = {"GetList", "GetBindings"};
    if (m_Step > 1) return false;
    r->m_Method = methods[m_Step];
    r->m_Json = true;
    const char* body = "{}";
    r->m_Body.assign(body, body + 2);
    return true;
  }
  bool Answer(const uint8_t* body, size_t size) override {
    const int step = m_Step++;
    json_t* data = nullptr;
    if (CodeOf(body, size, &data) != 0) {
      m_Status = 1;
      json_decref(data);
      return false;
    }
    char* text = json_dumps(data, JSON_COMPACT);
    json_decref(data);
    (step == 0 ? m_List : m_Bindings) = text != nullptr ? text : "";
    free(text);
    if (step == 1)
      for (const std::string& line : KivoctlPoints_Format(m_List.c_str(), m_Bindings.c_str(), m_Text))
        fprintf(m_Out, "%s\n", line.c_str());
    return true;
  }
  int Status() const override { return m_Status; }

 private:
  bool m_Text;
  int m_Step = 0;
  int m_Status = 0;
  std::string m_List, m_Bindings;
};

class HistoryPlan : public KivoctlPlan {
 public:
  HistoryPlan(FILE* out, std::string point, uint64_t from, uint64_t to, uint64_t step)
      : m_Point(std::move(point)), m_From(from), m_Until(to), m_Interval(step) {
    m_Out = out;
  }
  bool Next(KivoctlRequest* r) override {
    if (m_Step == 1) return GetCDB(r);
    if (m_Step != 0) return false;
    r->m_Method = "GetPoint";
    r->m_Json = true;
    const std::string body = "{\"id\":\"" + m_Point + "\"}";
    r->m_Body.assign(body.begin(), body.end());
    return true;
  }
  bool Answer(const uint8_t* body, size_t size) override {
    const int step = m_Step++;
    if (step == 0) return PointAnswer(body, size);
    return CopyAnswer(body, size);
  }
  int Status() const override { return m_Status; }

 private:
  bool Fail(const char* what, int code) {
    fprintf(m_Out, "%s\n", Line(json_pack("{s:s, s:i}", "error", what, "code", code)).c_str());
    m_Status = 1;
    return false;
  }
  bool PointAnswer(const uint8_t* body, size_t size) {
    json_t* data = nullptr;
    int code = CodeOf(body, size, &data);
    const bool logging = json_is_true(json_object_get(data, "log_enabled"));
    const json_int_t interval = json_integer_value(json_object_get(data, "log_interval"));
    json_decref(data);
    if (code != 0) return Fail("no such point", code);
    if (!logging || interval <= 0) return Fail("the point logs no history", 0);
    if (m_Interval == 0) m_Interval = static_cast<uint64_t>(interval);
    return true;
  }
  bool GetCDB(KivoctlRequest* r) {
    uint8_t id[uuid_OutputSize];
    uuid_Parse(id, m_Point.c_str());
    ComValue v{};
    ComValue_SetUUID(&v, id);
    Buffer b{};
    Buffer_Initialize(&b, -1);
    Buffer_AddUInt8(&b, 1);
    Buffer_AddComValue(&b, &v);
    Buffer_AddUInt8(&b, 1);
    Buffer_AddUInt64(&b, m_From);
    Buffer_AddUInt64(&b, m_Until);
    Buffer_AddUInt64(&b, m_Interval);
    r->m_Method = "GetCDB";
    r->m_Json = false;
    r->m_Body.assign(b.m_Buffer, b.m_Buffer + b.m_DataSize);
    Buffer_Dispose(&b);
    return true;
  }
  bool CopyAnswer(const uint8_t* body, size_t size) {
    if (size < 2 || body[0] != 1) return Fail("answer not understood", 0);
    const int code = static_cast<int8_t>(body[1]);
    if (code != 0) return Fail(code == -6 ? "range too large for one answer (use a coarser --step)" : "refused", code);
    const size_t n = size >= 4 ? (static_cast<size_t>(body[2]) << 8 | body[3]) : 0;
    if (size < 4 || n != size - 4) return Fail("answer cut short", 0);
    std::string error;
    std::vector<std::string> lines = KivoctlHistory_Format(body + 4, n, &error);
    if (!error.empty()) return Fail(error.c_str(), 0);
    for (const std::string& line : lines) fprintf(m_Out, "%s\n", line.c_str());
    return true;
  }

  std::string m_Point;
  uint64_t m_From, m_Until, m_Interval;
  int m_Step = 0;
  int m_Status = 0;
};

}  // namespace

int KivoctlPoints_Handles(const std::string& command) { return command == "points" || command == "history"; }

std::vector<std::string> KivoctlPoints_Format(const char* listJson, const char* bindingsJson, bool text) {
  std::vector<std::string> lines;
  json_t* list = Parse(listJson);
  json_t* bindings = Parse(bindingsJson);
  std::map<std::string, json_t*> byInitiator;
  size_t i;
  json_t* e;
  json_array_foreach(json_object_get(bindings, "list"), i, e) {
    const char* who = json_string_value(json_object_get(e, "initiator"));
    if (who != nullptr) byInitiator[who] = json_object_get(e, "list");
  }
  json_array_foreach(json_object_get(list, "list"), i, e) {
    const char* id = json_string_value(json_object_get(e, "id"));
    std::string type, value;
    SplitValue(json_string_value(json_object_get(e, "value")), &type, &value);
    auto found = id != nullptr ? byInitiator.find(id) : byInitiator.end();
    json_t* b = found != byInitiator.end() ? json_incref(found->second) : json_array();
    const bool output = json_integer_value(json_object_get(e, "dir")) == 0;
    json_t* line = json_pack("{s:s, s:s, s:s, s:s, s:s, s:s, s:b, s:o}", "id", id ? id : "", "path",
                             Text(e, "path"), "dir", output ? "output" : "input",
                             "type", type.c_str(), "value", value.c_str(), "unit",
                             Text(e, "unit"), "writable",
                             json_is_true(json_object_get(e, "writable")), "bindings", b);
    if (!text) {
      lines.push_back(Line(line));
      continue;
    }
    std::string bound;
    size_t k;
    json_t* c;
    json_array_foreach(b, k, c) {
      bound += (bound.empty() ? "" : ",") + std::string(Text(c, "id"));
      if (json_is_true(json_object_get(c, "dynamic"))) bound += "(dynamic)";
    }
    char row[1024];
    snprintf(row, sizeof row, "%-36s %-6s %-6s %-14s %-8s %-24s %s", id ? id : "", output ? "output" : "input",
             type.c_str(), value.c_str(), Text(e, "unit"),
             Text(e, "path"), bound.empty() ? "-" : bound.c_str());
    lines.push_back(row);
    json_decref(line);
  }
  json_decref(list);
  json_decref(bindings);
  return lines;
}

std::vector<std::string> KivoctlHistory_Format(const uint8_t* file, size_t size, std::string* error) {
  std::vector<std::string> lines;
  VireveVA h{};
  if (size < VireveVA_HeaderSize || VireveVA_DecodeHeader(&h, file, size) != 0) {
    *error = "not a history file";
    return lines;
  }
  const int g = VireveVA_GroupSize(h.m_Type);
  if (g <= 0) {
    *error = "history of an unknown type";
    return lines;
  }
  for (size_t at = VireveVA_HeaderSize, group = 0; at + static_cast<size_t>(g) <= size; at += g, ++group) {
    for (uint32_t slot = 0; slot < VireveVA_GroupSamples; ++slot) {
      ComValue v{};
      if (VireveVA_DecodeSlot(h.m_Type, file + at, static_cast<uint32_t>(g), slot, &v) != 0) continue;
      const uint64_t t = h.m_Start + (group * VireveVA_GroupSamples + slot) * h.m_Interval;
      char text[300];
      ComValue_Format(&v, text, sizeof text);
      lines.push_back(Line(json_pack("{s:I, s:s, s:s}", "time", static_cast<json_int_t>(t), "utc", Utc(t).c_str(),
                                     "value", text)));
    }
  }
  return lines;
}

bool KivoctlTime_Parse(const std::string& s, uint64_t nowMs, uint64_t* out) {
  if (s == "now") {
    *out = nowMs;
    return true;
  }
  char* end = nullptr;
  if (!s.empty() && s[0] == '-') {
    const unsigned long long n = strtoull(s.c_str() + 1, &end, 10);
    const uint64_t unit = *end == 's' ? 1000 : *end == 'm' ? 60000 : *end == 'h' ? 3600000 : *end == 'd' ? 86400000 : 0;
    if (end == s.c_str() + 1 || unit == 0 || end[1] != '\0' || n * unit > nowMs) return false;
    *out = nowMs - n * unit;
    return true;
  }
  const unsigned long long ms = strtoull(s.c_str(), &end, 10);
  if (!s.empty() && *end == '\0') {
    *out = ms;
    return true;
  }
  tm t{};
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M", &t);
  if (rest == nullptr) return false;
  if (*rest == ':') rest = strptime(rest, ":%S", &t);
  if (rest == nullptr || std::strcmp(rest, "Z") != 0) return false;
  *out = static_cast<uint64_t>(timegm(&t)) * 1000;
  return true;
}

std::unique_ptr<KivoctlPlan> KivoctlPoints_Plan(const std::string& command, const std::vector<std::string>& args,
                                                FILE* out, std::string* error) {
  std::string to, point, from, until, step;
  bool text = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    bool ok = true;
    if (a == "--to") {
      ok = value(point.empty() ? to : until);
    } else if (a == "--until") {
      ok = value(until);
    } else if (a == "--from") {
      ok = value(from);
    } else if (a == "--step") {
      ok = value(step);
    } else if (a == "--text" && command == "points") {
      text = true;
    } else if (command == "history" && point.empty() && IsUuid(a)) {
      point = a;
    } else {
      ok = false;
    }
    if (!ok) {
      *error = "unexpected argument: " + a;
      return nullptr;
    }
  }
  if (command == "points") {
    auto plan = std::make_unique<PointsPlan>(out, text);
    plan->m_To = to;
    return plan;
  }
  uint64_t now = SystemTimeMS(nullptr), f = 0, u = 0, s = 0;
  if (point.empty() || !KivoctlTime_Parse(from, now, &f) || !KivoctlTime_Parse(until.empty() ? "now" : until, now, &u) ||
      (!step.empty() && (!KivoctlTime_Parse(step, 0, &s) || s == 0)) || u <= f) {
    *error = "history wants POINT (a UUID), --from TIME and --to TIME after it (later than --from)";
    return nullptr;
  }
  auto plan = std::make_unique<HistoryPlan>(out, point, f, u, s);
  plan->m_To = to;
  return plan;
}
