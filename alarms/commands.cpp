// The registry's JSON methods on its session "Alarms": Discover, GetList, GetAlarm, Sign,
// Unsign, Block, Unblock.
#include <cstdlib>
#include <cstring>
#include <string>

#include <jansson.h>

#include "alarms/alarms.hpp"
#include "foundation/log.hpp"
#include "foundation/uuid.hpp"

namespace {

// Lies outside the values 0, 1 and 2 that Filter gives for a number.
constexpr int kNoFilter = -1;

// json_stringn returns null for text that is not valid UTF-8. The empty string takes its place
// because json_object_set_new refuses a null value, and the member would be missing from the
// answer.
json_t* Text(const std::string& s) {
  json_t* v = json_stringn(s.data(), s.size());
  return v ? v : json_string("");
}

// Returns a new reference that the caller must pass on or release. The set_new calls take over the
// values, so nothing is released here.
json_t* Describe(const wAlarm* a) {
  json_t* o = json_object();
  json_object_set_new(o, "uuid", json_string(a->m_UuidText));
  json_object_set_new(o, "path", Text(a->m_Path));
  json_object_set_new(o, "title", Text(a->m_Title));
  json_object_set_new(o, "description", Text(a->m_Description));
  json_object_set_new(o, "active", json_boolean(a->m_Active));
  json_object_set_new(o, "state", json_boolean(a->m_State));
  json_object_set_new(o, "signed", json_boolean(a->m_Signed));
  json_object_set_new(o, "blocked", json_boolean(a->m_Blocked));
  json_object_set_new(o, "counter", json_integer(a->m_Counter));
  return o;
}

// An integer, a real (truncated) or a string that is wholly a number; other kinds and
// absent members mean no filter.
int Filter(json_t* request, const char* key) {
  json_t* v = json_object_get(request, key);
  // The result 2 stands for a number that matches neither flag value: "active": 5 therefore gives
  // an empty list, not an unfiltered one.
  if (json_is_integer(v)) return json_integer_value(v) == 0 ? 0 : json_integer_value(v) == 1 ? 1 : 2;
  if (json_is_real(v)) {
    const double d = json_real_value(v);
    // 0.7 becomes 0 and 1.9 becomes 1. A negative number, even -0.5, becomes 2 and matches
    // nothing.
    return d >= 0 && d < 1 ? 0 : d >= 1 && d < 2 ? 1 : 2;
  }
  if (json_is_string(v)) {
    const char* s = json_string_value(v);
    char* end = nullptr;
    const double d = std::strtod(s, &end);
    // end == s means that no number was found, as in an empty string; a character left over, as in
    // "1x", also drops the filter instead of using the leading 1.
    if (end == s || *end != '\0') return kNoFilter;
    return d >= 0 && d < 1 ? 0 : d >= 1 && d < 2 ? 1 : 2;
  }
  return kNoFilter;
}

// Flags hold 0 or 1, so a filter of 2 fails for both.
bool Passes(int filter, uint8_t flag) { return filter == kNoFilter || filter == flag; }

int GetList(wAlarms* r, json_t* request, json_t** out) {
  const int active = Filter(request, "active"), state = Filter(request, "state"), sign = Filter(request, "signed"),
            blocked = Filter(request, "blocked");
  wrintf("active: %i, state: %i, signed: %i, blocked: %i\r\n", active, state, sign, blocked);
  json_t* list = json_array();
  for (LinkedList_Node* n = r->m_Alarms.m_First; n != nullptr; n = n->m_Next) {
    auto* a = static_cast<wAlarm*>(n->m_Value);
    // The four filters are joined by "and": an alarm is listed only if it passes each one that was
    // given.
    if (Passes(active, a->m_Active) && Passes(state, a->m_State) && Passes(sign, a->m_Signed) &&
        Passes(blocked, a->m_Blocked)) {
      json_array_append_new(list, Describe(a));
    } else {
      wrintf("Alarm \"%s\" is ignored\r\n", a->m_Title.c_str());
    }
  }
  *out = json_object();
  json_object_set_new(*out, "area", Text(r->m_Area));
  json_object_set_new(*out, "name", Text(r->m_Name));
  // The array's reference moves into *out here, so it must not be released separately.
  json_object_set_new(*out, "list", list);
  return 0;
}

// The alarm a request names. 0 with *alarm; BadUuid; Unknown.
int Named(wAlarms* r, json_t* request, wAlarm** alarm) {
  const char* text = json_string_value(json_object_get(request, "uuid"));
  uint8_t parsed[uuid_OutputSize];
  // The exact length is required, so a UUID with further text behind it is refused. The parsed
  // bytes serve only as a check; the lookup below uses the text.
  if (text == nullptr || std::strlen(text) != static_cast<size_t>(uuid_TextLength) || uuid_Parse(parsed, text) != 0)
    return wAlarms_Code_BadUuid;
  *alarm = wAlarms_Find(r, text);
  return *alarm ? 0 : wAlarms_Code_Unknown;
}

// Who asked, for the log, when the request was signed by a key we know.
std::string Requester(const ComMessage* m) {
  // The signer is read only when the signature was validated. Otherwise the empty result makes
  // Change leave out its log line.
  if (!m->cryptography.RSA_Validated) return "";
  char text[uuid_TextLength + 1];
  uuid_ToString(m->signer, text);
  return text;
}

// Relies on the caller having limited method to the four names, since whatever is not Sign, Unsign
// or Block is carried out as Unblock. Once the alarm is found, *out is set whatever the change
// answered: a refused signing returns 2 together with the document.
int Change(wAlarms* r, ComMessage* m, const char* method, json_t* request, json_t** out) {
  wAlarm* a = nullptr;
  int rc = Named(r, request, &a);
  if (rc != 0) return rc;
  const std::string who = Requester(m);
  if (!who.empty()) wrintf("wAlarms: %s \"%s\" by %s\r\n", method, a->m_Title.c_str(), who.c_str());
  if (std::strcmp(method, "Sign") == 0) rc = wAlarm_SetSigned(a, 1);
  else if (std::strcmp(method, "Unsign") == 0) rc = wAlarm_SetSigned(a, 0);
  else rc = wAlarm_SetBlocked(a, std::strcmp(method, "Block") == 0 ? 1 : 0, wAlarms_NowSeconds());
  *out = json_pack("{s:i}", "version", 1);
  return rc;
}

}  // namespace

int wAlarms_JSONMessageReceived(void* context, ComMessage* message, json_t* document, json_t** out) {
  auto* r = static_cast<wAlarms*>(context);
  *out = nullptr;
  ComMessage_Print("wAlarms_JSONMessageReceived", message);
  // The method value is a tagged one, so its type must be checked before the string is read.
  // Without a registry or a string method the answer is 0 and *out stays null.
  if (r == nullptr || message->method.m_Type != ComValue_Type_STRING) return 0;
  const char* method = message->method.m_Value.string;
  if (std::strcmp(method, "Discover") == 0) {
    *out = json_object();
    json_object_set_new(*out, "uuid", json_string(r->m_DeviceUuidText));
    json_object_set_new(*out, "area", Text(r->m_Area));
    json_object_set_new(*out, "name", Text(r->m_Name));
    return 0;
  }
  if (std::strcmp(method, "GetList") == 0) return GetList(r, document, out);
  if (std::strcmp(method, "GetAlarm") == 0) {
    wAlarm* a = nullptr;
    int rc = Named(r, document, &a);
    // The new reference passes to the caller through *out; on an error code *out remains null.
    if (rc == 0) *out = Describe(a);
    return rc;
  }
  if (std::strcmp(method, "Sign") == 0 || std::strcmp(method, "Unsign") == 0 || std::strcmp(method, "Block") == 0 ||
      std::strcmp(method, "Unblock") == 0)
    return Change(r, message, method, document, out);
  // An unknown method is not reported as an error: the code is 0, and only the null *out shows
  // that nothing was answered.
  return 0;
}
