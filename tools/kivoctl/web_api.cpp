// The page's JSON API: every input checked before anything reaches a controller, every
// failure a JSON {"error","status"} with its status code.
#include <cmath>
#include <cstring>

#include "alarms.hpp"
#include "common.hpp"
#include "foundation/buffer.hpp"
#include "foundation/clock.hpp"
#include "foundation/uuid.hpp"
#include "points.hpp"
#include "web_state.hpp"

namespace kivoctl {

namespace {

// GetList, GetPoint and GetCDB are all asked through this one session, so the point UUIDs the list
// gives the page are looked up in the same place later.
constexpr const char kPointSession[] = "STRING(Z2UR)/UI8(1)";
// Counts bytes, not characters. ApiCall also uses it to bound the session text.
constexpr size_t kControllerNameMax = 128;
constexpr size_t kMethodNameMax = 64;
constexpr uint64_t kHourMs = 3600000;

// One output to ask for: the block type it belongs to, its name and its value kind. The whole
// table goes out with each application's GetValues request.
struct Probe {
  int m_Type;
  const char* m_Name;
  const char* m_Kind;
};
// Outputs nothing may be connected to but the page shows: a schedule's state, an alarm's.
constexpr Probe kProbes[] = {
    {801, "Active", "BOOL"},      {801, "NextTitle", "STRING"}, {801, "NextStart", "DEC"}, {801, "NextEnd", "DEC"},
    {801, "TimeToNext", "DEC"},   {801, "TimeToEnd", "DEC"},    {801, "Output1", "BOOL"},  {801, "Output2", "BOOL"},
    {801, "Output3", "BOOL"},     {801, "Output4", "BOOL"},     {801, "Output5", "BOOL"},  {801, "Output6", "BOOL"},
    {801, "Output7", "BOOL"},     {801, "Output8", "BOOL"},     {502, "Active", "BOOL"},   {502, "Signed", "BOOL"},
    {502, "Blocked", "BOOL"},     {502, "Counter", "DEC"},
};
// Must stay equal to the type of the schedule rows in kProbes, because AddSchedules picks schedule
// values out of the answers by this number.
constexpr int kScheduleType = 801;

// Maps the last path segment of an alarm request to the controller's method. A word not in the
// table ends in a 404, so text from the URL never becomes a method name.
struct AlarmAction {
  const char* m_Path;
  const char* m_Method;
};
constexpr AlarmAction kAlarmActions[] = {{"sign", "Sign"}, {"unsign", "Unsign"}, {"block", "Block"}, {"unblock", "Unblock"}};

// Refuses empty text, control characters and DEL. Bytes from 0x80 up pass, so UTF-8 names work;
// read as signed char they would be negative and fail the 0x20 test.
bool Printable(const std::string& s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// ASCII-style identifiers only. The cast matters because isalnum is undefined for negative values,
// which a plain char above 0x7F can be.
bool MethodName(const std::string& s) {
  if (s.empty() || s.size() > kMethodNameMax) return false;
  for (char c : s) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// Decimal digits only: no sign, space or empty text. Fifteen digits stay below 10^15, so the value
// can overflow neither uint64_t nor the signed JSON integer it is later returned as. *out is
// untouched on failure.
bool Digits(const std::string& s, uint64_t* out) {
  if (s.empty() || s.size() > 15) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  *out = strtoull(s.c_str(), nullptr, 10);
  return true;
}

// Returns a new reference that the caller's json_pack takes over with "o", so each request gets
// its own list.
json_t* Probes() {
  json_t* list = json_array();
  for (const Probe& p : kProbes)
    json_array_append_new(list, json_pack("{s:i, s:s, s:s}", "type", p.m_Type, "name", p.m_Name, "kind", p.m_Kind));
  return list;
}

// The "data" of a {"code":0,"data":...} answer (borrowed), or null.
json_t* DataOf(json_t* answer) {
  // Jansson's getters accept null and give null back, so a missing answer, code or data all come
  // out as null and callers need one check only. The result lives only as long as the answer: take
  // a reference to keep it.
  json_t* code = json_object_get(answer, "code");
  return json_is_integer(code) && json_integer_value(code) == 0 ? json_object_get(answer, "data") : nullptr;
}

// One schedule block's state from an application's values.
json_t* ScheduleOf(json_t* app, json_t* values, json_int_t block) {
  // "O" takes an extra reference to the uuid and name, which the application's entry goes on
  // owning; "o" hands over the new array.
  json_t* s = json_pack("{s:O, s:O, s:I, s:o}", "app", json_object_get(app, "uuid"), "app_name",
                        json_object_get(app, "name"), "block", block, "outputs", json_array());
  size_t i;
  json_t* v;
  json_array_foreach(values, i, v) {
    if (json_integer_value(json_object_get(v, "block")) != block) continue;
    const char* out = json_string_value(json_object_get(v, "output"));
    json_t* value = json_object_get(v, "value");
    if (out == nullptr) continue;
    // Output1 to Output8 are gathered in one array, in the order the values arrive. "Output3"
    // passes as out[6] is '3' and out[7] ends the text; "Output12" fails on out[7]. Other names,
    // such as "NextStart", become members of their own.
    if (std::strncmp(out, "Output", 6) == 0 && out[6] >= '1' && out[6] <= '8' && out[7] == '\0') {
      json_array_append(json_object_get(s, "outputs"), value);
    } else {
      json_object_set(s, out, value);
    }
  }
  return s;
}

// Runs once all applications have answered. A schedule block comes back as up to 14 values, one
// per probed output, so the first one seen builds the entry and the rest are skipped.
void AddSchedules(json_t* work) {
  json_t* schedules = json_object_get(work, "schedules");
  size_t i, j;
  json_t *app, *v;
  json_array_foreach(json_object_get(work, "apps"), i, app) {
    json_t* values = json_object_get(app, "values");
    // Kept per application: the same block number in two applications gives two schedules.
    std::vector<json_int_t> seen;
    json_array_foreach(values, j, v) {
      const json_int_t block = json_integer_value(json_object_get(v, "block"));
      if (json_integer_value(json_object_get(v, "type")) != kScheduleType ||
          std::find(seen.begin(), seen.end(), block) != seen.end())
        continue;
      seen.push_back(block);
      json_array_append_new(schedules, ScheduleOf(app, values, block));
    }
  }
}

// Builds the binary GetCDB request; the order of the Add calls is the wire layout. The point must
// already have passed uuid_Validate, since the result of uuid_Parse is not looked at here.
std::vector<uint8_t> CopyRequest(const std::string& point, uint64_t from, uint64_t to, uint64_t step) {
  uint8_t id[uuid_OutputSize];
  uuid_Parse(id, point.c_str());
  ComValue v{};
  ComValue_SetUUID(&v, id);
  Buffer b{};
  Buffer_Initialize(&b, -1);
  Buffer_AddUInt8(&b, 1);  // version
  Buffer_AddComValue(&b, &v);
  Buffer_AddUInt8(&b, 1);  // mode 1: a resampled copy of the range
  Buffer_AddUInt64(&b, from);
  Buffer_AddUInt64(&b, to);
  Buffer_AddUInt64(&b, step);
  // Copied out first, because Buffer_Dispose releases the bytes b points to.
  std::vector<uint8_t> out(b.m_Buffer, b.m_Buffer + b.m_DataSize);
  Buffer_Dispose(&b);
  return out;
}

// "DOUBLE(21.5000)" -> 21.5, "BOOL(1)" -> 1; null for texts.
json_t* Number(const char* text) {
  const char* open = text ? std::strchr(text, '(') : nullptr;
  if (open == nullptr) return json_null();
  char* end = nullptr;
  const double d = strtod(open + 1, &end);
  // The number must fill the brackets completely: for "DOUBLE(21.5000)" strtod stops at ')'. For
  // "BOOL(true)" it reads nothing, so the two truth words are tried next. NaN and infinity become
  // null, as JSON cannot hold them.
  if (end == open + 1 || *end != ')' || !std::isfinite(d)) {
    if (std::strcmp(open, "(true)") == 0) return json_integer(1);
    if (std::strcmp(open, "(false)") == 0) return json_integer(0);
    return json_null();
  }
  return json_real(d);
}

// The samples of a GetCDB answer: [[time, value], ...], or null and *error.
json_t* Samples(const std::vector<uint8_t>& body, std::string* error, int* code) {
  *code = body.size() >= 2 ? static_cast<int8_t>(body[1]) : 0;
  if (body.size() < 2 || body[0] != 1) {
    *error = "the controller's answer is not understood";
    return nullptr;
  }
  // Tested before the length, so a refusal of only two bytes is reported as a refusal and not as a
  // short answer.
  if (*code != 0) {
    *error = *code == -6 ? "the range holds too many samples for one answer" : "the controller refused the history";
    return nullptr;
  }
  // The length must match the rest exactly: bytes 01 00 01 2C announce 300 bytes, so the body must
  // be 304 long.
  const size_t n = body.size() >= 4 ? (static_cast<size_t>(body[2]) << 8 | body[3]) : 0;
  if (body.size() < 4 || n != body.size() - 4) {
    *error = "the controller's answer is cut short";
    return nullptr;
  }
  std::vector<std::string> lines = KivoctlHistory_Format(body.data() + 4, n, error);
  // Failure is told by the text alone, so *error must be empty when Samples is called.
  if (!error->empty()) return nullptr;
  json_t* samples = json_array();
  for (const std::string& line : lines) {
    // Each formatted line is a JSON object of its own; only its time and value are kept, the value
    // turned from text into a number.
    json_t* s = json_loads(line.c_str(), 0, nullptr);
    json_array_append_new(samples, json_pack("[O, o]", json_object_get(s, "time"),
                                             Number(json_string_value(json_object_get(s, "value")))));
    json_decref(s);
  }
  return samples;
}

}  // namespace

// ---- routes --------------------------------------------------------------------------------

void WebState::Route(const WebRequestPtr& r, const std::vector<std::string>& p) {
  // Whatever is not a POST is treated as a read, HEAD included.
  const bool get = r->m_Method != "POST";
  const size_t n = p.size();
  // Gives true if the method fits. Otherwise it has already answered 405 with the Allow header, so
  // the caller must do nothing more with the request.
  auto want = [&](bool post) {
    if (post == !get) return true;
    r->m_Headers.push_back({MHD_HTTP_HEADER_ALLOW, post ? "POST" : "GET"});
    Error(r, 405, post ? "this endpoint takes POST" : "this endpoint takes GET");
    return false;
  };
  if (n == 1 && p[0] == "metrics") {
    if (want(false)) Text(r, 200, "text/plain; version=0.0.4; charset=utf-8", Metrics());
    return;
  }
  if (n < 2 || p[0] != "api") return Error(r, 404, "no such page or endpoint");
  if (n == 2 && p[1] == "session") return want(false) ? ApiSession(r) : void();
  if (p[1] != "controllers") return Error(r, 404, "no such endpoint");
  if (n == 2) return want(false) ? ApiControllers(r) : void();
  const std::string& c = p[2];
  // Checked once here, so the handlers below can rely on a non-empty, bounded name.
  if (!Printable(c, kControllerNameMax)) return Error(r, 400, "the controller is named by its name, network or device");
  if (n == 4 && p[3] == "apps") return want(false) ? ApiApps(r, c) : void();
  if (n == 4 && p[3] == "alarms") return want(false) ? ApiAlarms(r, c) : void();
  // For /api/controllers/NAME/alarms/UUID/sign, n is 6, p[4] is the UUID and p[5] the action.
  if (n == 6 && p[3] == "alarms") return want(true) ? ApiAlarmAction(r, c, p[4], p[5]) : void();
  if (n == 4 && p[3] == "points") return want(false) ? ApiPoints(r, c) : void();
  if (n == 6 && p[3] == "points" && p[5] == "history") return want(false) ? ApiHistory(r, c, p[4]) : void();
  if (n == 4 && p[3] == "call") return want(true) ? ApiCall(r, c) : void();
  Error(r, 404, "no such endpoint");
}

void WebState::ApiSession(const WebRequestPtr& r) {
  // "bearer" tells the page only whether a bearer token is set, never the token itself.
  Json(r, 200, json_pack("{s:s, s:b, s:i}", "token", m_Csrf.c_str(), "bearer", !m_Bearer.empty(), "refresh_ms", 1000));
}

void WebState::ApiControllers(const WebRequestPtr& r) {
  Refresh(NowMs());
  Json(r, 200, json_pack("{s:o, s:I}", "controllers", ControllerList(), "time", static_cast<json_int_t>(WallSeconds())));
}

// ---- applications, their values and schedules -------------------------------------------

void WebState::ApiApps(const WebRequestPtr& r, const std::string& c) {
  // On null the handler returns without answering: Link is given the request so that it can answer
  // itself.
  if (Link(r, c) == nullptr) return;
  Call(c, "WLOG", "GetOverviewData", nullptr, [this, r, c](json_t* answer, const std::string& error) {
    // No answer at all is a 504; an answer without the expected content is a 502. The other
    // handlers keep to the same split.
    if (answer == nullptr) return Error(r, 504, error);
    json_t* apps = json_object_get(DataOf(answer), "apps");
    if (!json_is_array(apps)) return Error(r, 502, "the controller gave no application list");
    ApiAppValues(r, c, apps);
  });
}

void WebState::ApiAppValues(const WebRequestPtr& r, const std::string& c, json_t* apps) {
  r->m_Work = json_pack("{s:[], s:[]}", "apps", "schedules");
  // Each application costs one controller call, so their number is capped and "truncated" tells
  // the page that some were left out.
  const size_t n = std::min(json_array_size(apps), kWebAppsPerAnswer);
  if (n < json_array_size(apps)) json_object_set_new(r->m_Work, "truncated", json_true());
  // Set to the full count before the first call goes out, so an answer arriving during the loop
  // cannot finish the request early.
  r->m_Waiting = static_cast<int>(n);
  if (n == 0) return Json(r, 200, json_incref(r->m_Work));
  for (size_t i = 0; i < n; ++i) {
    json_t* a = json_array_get(apps, i);
    json_t* entry = json_pack("{s:O, s:O, s:O, s:[]}", "uuid", json_object_get(a, "uuid"), "name",
                              json_object_get(a, "name"), "description", json_object_get(a, "description"), "values");
    // Added before the call is made, so the list keeps the controller's order whichever answer
    // comes first. The array owns entry; the callback's pointer stays good because r holds m_Work.
    json_array_append_new(json_object_get(r->m_Work, "apps"), entry);
    json_t* request = json_pack("{s:i, s:O, s:o}", "version", 1, "uuid", json_object_get(a, "uuid"), "outputs", Probes());
    Call(c, "WLOG", "GetValues", request, [this, r, entry](json_t* answer, const std::string& error) {
      json_t* data = DataOf(answer);
      if (json_is_array(json_object_get(data, "values"))) {
        json_object_set(entry, "values", json_object_get(data, "values"));
        json_object_set(entry, "pulse", json_object_get(data, "pulse"));
      } else {
        // One failing application does not fail the page: its entry keeps the empty values, gains
        // an error text, and the whole answer is still a 200.
        json_object_set_new(entry, "error", json_string(answer ? "the controller gave no values" : error.c_str()));
      }
      // Only the last answer to arrive goes on, since the schedules are drawn from all
      // applications' values.
      if (--r->m_Waiting > 0) return;
      AddSchedules(r->m_Work);
      // Json takes over a reference, and m_Work keeps its own, hence the incref.
      Json(r, 200, json_incref(r->m_Work));
    });
  }
}

// ---- alarms --------------------------------------------------------------------------------

void WebState::ApiAlarms(const WebRequestPtr& r, const std::string& c) {
  if (Link(r, c) == nullptr) return;
  Call(c, "Alarms", "GetList", nullptr, [this, r, c](json_t* answer, const std::string& error) {
    if (answer == nullptr) return Error(r, 504, error);
    json_t* data = DataOf(answer);
    json_t* list = json_object_get(data, "list");
    if (!json_is_array(list)) return Error(r, 502, "the controller gave no alarm list");
    size_t i;
    json_t* a;
    json_array_foreach(list, i, a) {
      auto flag = [a](const char* k) { return json_is_true(json_object_get(a, k)); };
      // Written into the controller's own answer, so TakeAlarms and the page both get the status.
      // A missing flag counts as false.
      json_object_set_new(a, "status",
                          json_string(KivoctlAlarms_StateName(flag("active"), flag("state"), flag("signed"), flag("blocked"))));
    }
    // The link is looked up again by name instead of being held across the wait. Passing null for
    // the request keeps the lookup from answering it, as that is done below.
    TakeAlarms(Link(nullptr, c), data);
    Json(r, 200, json_incref(data));
  });
}

void WebState::ApiAlarmAction(const WebRequestPtr& r, const std::string& c, const std::string& alarm,
                              const std::string& action) {
  const AlarmAction* a = nullptr;
  for (const AlarmAction& x : kAlarmActions) a = action == x.m_Path ? &x : a;
  if (a == nullptr) return Error(r, 404, "the actions are sign, unsign, block and unblock");
  if (uuid_Validate(alarm.c_str()) != 1) return Error(r, 400, "an alarm is named by its UUID");
  // The body is optional and nothing in it is used, but if present it must be an object: "{}"
  // passes, "[]" gives a 400.
  if (!r->m_Body.empty()) {
    json_t* body = json_loadb(r->m_Body.data(), r->m_Body.size(), 0, nullptr);
    const bool object = json_is_object(body);
    json_decref(body);
    if (!object) return Error(r, 400, "the body is not a JSON object");
  }
  if (Link(r, c) == nullptr) return;
  Call(c, "Alarms", a->m_Method, json_pack("{s:s}", "uuid", alarm.c_str()),
       [this, r, c](json_t* answer, const std::string& error) {
         if (answer == nullptr) return Error(r, 504, error);
         // Done for any answer, before the page gets its reply. The answer is then passed on
         // whole, so a non-zero code reaches the page with status 200.
         AlarmsChanged(Link(nullptr, c), 0);
         Json(r, 200, json_incref(answer));
       });
}

// ---- points and history -------------------------------------------------------------------

void WebState::ApiPoints(const WebRequestPtr& r, const std::string& c) {
  if (Link(r, c) == nullptr) return;
  Call(c, kPointSession, "GetList", nullptr, [this, r](json_t* answer, const std::string& error) {
    if (answer == nullptr) return Error(r, 504, error);
    json_t* list = json_object_get(DataOf(answer), "list");
    if (!json_is_array(list)) return Error(r, 502, "the controller gave no point list");
    // "O" takes a reference of its own, as the list belongs to the answer.
    Json(r, 200, json_pack("{s:O}", "points", list));
  });
}

void WebState::ApiHistory(const WebRequestPtr& r, const std::string& c, const std::string& point) {
  if (uuid_Validate(point.c_str()) != 1) return Error(r, 400, "a point is named by its UUID");
  const uint64_t now = SystemTimeMS(nullptr);
  uint64_t from = 0, to = now;
  auto range = r->m_Query.find("range");
  // Either one selects this form, but both are then needed: a missing one reads as empty text,
  // which Digits refuses. Giving range as well is a 400.
  const bool explicitRange = r->m_Query.count("from") || r->m_Query.count("to");
  if (explicitRange) {
    if (range != r->m_Query.end() || !Digits(r->m_Query["from"], &from) || !Digits(r->m_Query["to"], &to) || from >= to ||
        to - from > kWebHistoryRangeMaxMs)
      return Error(r, 400, "from and to are ms since 1970, from before to, at most 31 days apart (or range=)");
  } else {
    const std::string span = range == r->m_Query.end() ? "hour" : range->second;
    // An unknown word gives 0, which is refused below. No range at all means the last hour.
    const uint64_t ms = span == "hour" ? kHourMs : span == "day" ? 24 * kHourMs : span == "week" ? 168 * kHourMs : 0;
    if (ms == 0) return Error(r, 400, "range is hour, day or week");
    from = now - ms;
  }
  if (Link(r, c) == nullptr) return;
  json_t* ask = json_pack("{s:s}", "id", point.c_str());
  Call(c, kPointSession, "GetPoint", ask, [this, r, c, point, from, to](json_t* answer, const std::string& error) {
    if (answer == nullptr) return Error(r, 504, error);
    json_t* data = DataOf(answer);
    if (data == nullptr) return Error(r, 404, "no such point on the controller");
    const json_int_t interval = json_integer_value(json_object_get(data, "log_interval"));
    // A missing interval reads as 0 and is refused too, which also keeps the step calculation
    // below from dividing by zero.
    if (!json_is_true(json_object_get(data, "log_enabled")) || interval <= 0)
      return Error(r, 409, "the point logs no history");
    const uint64_t i = static_cast<uint64_t>(interval);
    // The smallest multiple of the logging interval that keeps the range within kWebHistorySamples
    // steps, rounded up. With an interval of 60000 ms and, say, a limit of 1000, a week of
    // 604800000 ms gives a factor of 11: a step of 660000 ms and about 916 samples. An hour keeps
    // the factor 1.
    const uint64_t step = i * std::max<uint64_t>(1, (to - from + i * kWebHistorySamples - 1) / (i * kWebHistorySamples));
    CallRaw(c, kPointSession, "GetCDB", CopyRequest(point, from, to, step),
            [this, r, point, from, to, step, i](const std::vector<uint8_t>* body, const std::string& why) {
              if (body == nullptr) return Error(r, 504, why);
              std::string error;
              int code = 0;
              json_t* samples = Samples(*body, &error, &code);
              // Too many samples is a 413, which a shorter range can cure; other failures are the
              // controller's, a 502.
              if (samples == nullptr) return Error(r, code == -6 ? 413 : 502, error);
              Json(r, 200, json_pack("{s:s, s:I, s:I, s:I, s:I, s:o}", "id", point.c_str(), "from",
                                     static_cast<json_int_t>(from), "to", static_cast<json_int_t>(to), "step",
                                     static_cast<json_int_t>(step), "interval", static_cast<json_int_t>(i), "samples",
                                     samples));
            });
  });
}

// ---- any method --------------------------------------------------------------------------------

void WebState::ApiCall(const WebRequestPtr& r, const std::string& c) {
  json_error_t jerror;
  json_t* body = json_loadb(r->m_Body.data(), r->m_Body.size(), 0, &jerror);
  // Harmless before the object check below: on a body that failed to parse these all give null.
  const char* session = json_string_value(json_object_get(body, "session"));
  const char* method = json_string_value(json_object_get(body, "method"));
  json_t* args = json_object_get(body, "args");
  // Filled by ParseSession only to prove that the session text parses; Call is given the text
  // itself.
  ComValue f{}, ch{};
  std::string problem;
  if (!json_is_object(body)) problem = "the body is not a JSON object";
  else if (session == nullptr || !Printable(session, kControllerNameMax)) problem = "session is missing or not a text";
  else if (!ParseSession(session, &f, &ch)) problem = "unknown session";
  else if (method == nullptr || !MethodName(method)) problem = "method is missing or not a method name";
  else if (args != nullptr && !json_is_object(args)) problem = "args is not an object";
  if (!problem.empty()) {
    json_decref(body);
    return Error(r, 400, problem);
  }
  // session and method point into body, so they are copied before it is released. args gets its
  // own reference for the same reason; null is fine for both calls.
  const std::string s = session, m = method;
  json_incref(args);
  json_decref(body);
  // Call takes over args, so it must be released here when no call is made.
  if (Link(r, c) == nullptr) return json_decref(args);
  Call(c, s, m, args, [this, r](json_t* answer, const std::string& error) {
    if (answer == nullptr) return Error(r, 504, error);
    Json(r, 200, json_incref(answer));
  });
}

}  // namespace kivoctl
