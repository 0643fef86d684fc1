#include "alarms.hpp"

#include <algorithm>
#include <string>
#include <vector>

const char kKivoctlAlarmsHelp[] =
    "usage: kivoctl alarms [--to ID|NAME] [--keys DIR | --control PATH] [--timeout S] [--json]\n"
    "\n"
    "Asks a controller's alarm registry (session \"Alarms\", \"GetList\") through the running\n"
    "serve and prints its alarms as a table: title, path, state and counter (how often the\n"
    "condition came back while the alarm was still active). States: idle, delayed, alarming,\n"
    "alarming signed, returned, blocked.\n"
    "  --json        one JSON object per alarm and line instead: the registry's members\n"
    "                (uuid, path, title, description, active, state, signed, blocked, counter)\n"
    "                and \"status\", the state name\n"
    "  --to ID|NAME  the controller (its name, network or device identifier); with one\n"
    "                controller connected it may be left out\n"
    "Exit status: 0 listed; 1 the answer is no list; 2 usage; 3 not connected or no answer\n"
    "in time; 4 no serve runs.\n"
    "Example: kivoctl alarms --to boiler-room\n";

namespace {

// A column never grows beyond this many characters; longer texts end in "...".
constexpr size_t kColumnMax = 40;

size_t Characters(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// At most kColumnMax characters, cut on a character boundary.
std::string Fit(const std::string& s) {
  if (Characters(s) <= kColumnMax) return s;
  size_t chars = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && ++chars > kColumnMax - 3) break;
  }
  return s.substr(0, i) + "...";
}

std::string Padded(const std::string& s, size_t width) {
  const size_t n = Characters(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

std::string Member(json_t* item, const char* key) {
  const char* s = json_string_value(json_object_get(item, key));
  return s ? s : "";
}

bool Flag(json_t* item, const char* key) {
  json_t* v = json_object_get(item, key);
  return json_is_true(v) || (json_is_integer(v) && json_integer_value(v) != 0);
}

const char* StatusOf(json_t* item) {
  return KivoctlAlarms_StateName(Flag(item, "active"), Flag(item, "state"), Flag(item, "signed"), Flag(item, "blocked"));
}

void PrintJson(json_t* list, FILE* out) {
  size_t i;
  json_t* item;
  json_array_foreach(list, i, item) {
    json_t* line = json_deep_copy(item);
    json_object_set_new(line, "status", json_string(StatusOf(item)));
    char* text = json_dumps(line, JSON_COMPACT);
    if (text) fprintf(out, "%s\n", text);
    free(text);
    json_decref(line);
  }
}

void PrintTable(json_t* data, json_t* list, FILE* out) {
  struct Row {
    std::string m_Title, m_Path, m_State, m_Counter;
  };
  std::vector<Row> rows;
  Row head{"TITLE", "PATH", "STATE", "COUNTER"};
  size_t wTitle = head.m_Title.size(), wPath = head.m_Path.size(), wState = head.m_State.size();
  size_t i;
  json_t* item;
  json_array_foreach(list, i, item) {
    Row r{Fit(Member(item, "title")), Fit(Member(item, "path")), StatusOf(item),
          std::to_string(json_integer_value(json_object_get(item, "counter")))};
    wTitle = std::max(wTitle, Characters(r.m_Title));
    wPath = std::max(wPath, Characters(r.m_Path));
    wState = std::max(wState, Characters(r.m_State));
    rows.push_back(r);
  }
  const std::string area = Member(data, "area"), name = Member(data, "name");
  fprintf(out, "%s / %s: %zu alarm%s\n", area.empty() ? "-" : area.c_str(), name.empty() ? "-" : name.c_str(),
          rows.size(), rows.size() == 1 ? "" : "s");
  if (rows.empty()) return;
  auto print = [&](const Row& r) {
    fprintf(out, "%s  %s  %s  %s\n", Padded(r.m_Title, wTitle).c_str(), Padded(r.m_Path, wPath).c_str(),
            Padded(r.m_State, wState).c_str(), r.m_Counter.c_str());
  };
  print(head);
  for (const Row& r : rows) print(r);
}

}  // namespace

const char* KivoctlAlarms_StateName(bool active, bool state, bool signedFlag, bool blocked) {
  if (blocked) return "blocked";
  if (active && signedFlag) return "alarming signed";
  if (active) return state ? "alarming" : "returned";
  return state ? "delayed" : "idle";
}

int KivoctlAlarms_Print(json_t* answer, bool asJson, FILE* out) {
  json_t* data = json_object_get(answer, "data");
  json_t* list = json_object_get(data, "list");
  if (!json_is_array(list)) {
    char* text = json_dumps(answer, JSON_COMPACT | JSON_ENCODE_ANY);
    fprintf(out, "{\"error\":\"no alarm list in the answer\",\"answer\":%s}\n", text ? text : "null");
    free(text);
    return 1;
  }
  if (asJson) PrintJson(list, out);
  else PrintTable(data, list, out);
  fflush(out);
  return 0;
}
