/*
 * Translates between MQTT topics with JSON payloads and the typed value texts of the points. For a
 * command, Mqtt_ParseCommandTopic finds the object and the action, Mqtt_ParseSet or
 * Mqtt_ParseAlarmCommand unpacks the payload, and Mqtt_WriteValue builds the text to write. In the
 * other direction Mqtt_JsonValue turns a value text into JSON, and Mqtt_DiscoveryDocument
 * describes a point to a home automation hub. The functions keep no state between calls.
 */
#include "mqtt_payload.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include "common.hpp"
#include "foundation/comvalue.hpp"
#include "foundation/uuid.hpp"

namespace kivoctl {

namespace {

// Empty levels are kept: "a//b" gives "a", "" and "b", and a trailing slash gives a last empty
// level. The callers rely on this to refuse such topics.
std::vector<std::string> Levels(const std::string& topic) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = topic.find('/', start);
    out.push_back(topic.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// The short list of characters also keeps out the MQTT wildcards + and #. The unsigned char
// matters: std::isalnum is undefined for negative values.
bool PlainLevel(const std::string& level) {
  if (level.empty() || level == "." || level == "..") return false;
  for (unsigned char c : level) {
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// The range test relies on the integer types standing together in the enum, from UI8 to I64.
bool IsNumericType(uint8_t t) {
  return (t >= ComValue_Type_UI8 && t <= ComValue_Type_I64) || t == ComValue_Type_FLOAT || t == ComValue_Type_DOUBLE;
}

// The match is exact, case included. An unknown name gives -1, so callers test t > 0 before the
// cast to uint8_t, which would turn -1 into 255.
int TypeNumber(const std::string& name) {
  for (int t = 0; t < ComValue_Type_Count; ++t) {
    if (name == ComValue_Type_PRI[t]) return t;
  }
  return -1;
}

// The parse is the range check, since the callers check only the kind of JSON value. Writing the
// parsed value out again gives the text its usual form; on failure out stays as it was.
bool Formatted(const std::string& text, std::string* out, std::string* error) {
  ComValue v{};
  if (ComValue_Parse(text.c_str(), &v) <= 0) {
    *error = "the value is out of the point's range";
    return false;
  }
  *out = ValueText(&v);
  return true;
}

}  // namespace

// Several levels are allowed, as in "site/kivo"; "", "/kivo" and "kivo/" fail on their empty
// level.
bool Mqtt_ValidPrefix(const std::string& prefix) {
  for (const std::string& level : Levels(prefix)) {
    if (!PlainLevel(level)) return false;
  }
  return true;
}

bool Mqtt_IsUuidLevel(const std::string& level) {
  if (!uuid_Validate(level.c_str())) return false;
  uint8_t bytes[uuid_OutputSize];
  // uuid_Parse leaves the normal text form after the 16 binary bytes. Comparing with it accepts a
  // single spelling, so one object cannot be addressed by two different topics.
  return uuid_Parse(bytes, level.c_str()) == 0 && level == reinterpret_cast<const char*>(bytes + 16);
}

bool Mqtt_ParseCommandTopic(const std::string& prefix, const std::string& topic, MqttCommand* out, std::string* error) {
  // The size test comes first so that the index is in range. The slash test keeps prefix "kivo"
  // from matching "kivo2/...".
  if (topic.size() <= prefix.size() + 1 || topic.compare(0, prefix.size(), prefix) != 0 || topic[prefix.size()] != '/') {
    *error = "not under the bridge's prefix";
    return false;
  }
  // With prefix "kivo", the topic "kivo/C/points/P/set" leaves the four levels C, points, P and
  // set; C and P must be UUIDs.
  const std::vector<std::string> l = Levels(topic.substr(prefix.size() + 1));
  if (l.size() != 4 || (l[1] != "points" && l[1] != "alarms")) {
    *error = "not a command topic";
    return false;
  }
  if (!Mqtt_IsUuidLevel(l[0]) || !Mqtt_IsUuidLevel(l[2])) {
    *error = "the controller and the object must be UUIDs in lower-case text";
    return false;
  }
  // Filled before the command word is checked, so a false result can leave these two fields
  // changed.
  out->m_Controller = l[0];
  out->m_Object = l[2];
  if (l[1] == "points" && l[3] == "set") {
    out->m_Kind = MqttCommandKind::PointSet;
  } else if (l[1] == "alarms" && l[3] == "sign") {
    out->m_Kind = MqttCommandKind::AlarmSign;
  } else if (l[1] == "alarms" && l[3] == "block") {
    out->m_Kind = MqttCommandKind::AlarmBlock;
  } else if (l[1] == "alarms" && l[3] == "unblock") {
    out->m_Kind = MqttCommandKind::AlarmUnblock;
  } else {
    *error = "unknown command " + l[3];
    return false;
  }
  return true;
}

const char* Mqtt_AlarmMethod(MqttCommandKind kind) {
  switch (kind) {
    case MqttCommandKind::AlarmSign: return "Sign";
    case MqttCommandKind::AlarmBlock: return "Block";
    case MqttCommandKind::AlarmUnblock: return "Unblock";
    default: return "";
  }
}

// Returns a new reference that the caller releases, or a null pointer when the text cannot be
// parsed or converted. The type is set as soon as the parse succeeds, even if the conversion then
// fails.
json_t* Mqtt_JsonValue(const char* valueText, std::string* type) {
  ComValue v{};
  if (valueText == nullptr || ComValue_Parse(valueText, &v) <= 0) return nullptr;
  *type = ComValue_Type_PRI[v.m_Type];
  char text[300];
  switch (v.m_Type) {
    case ComValue_Type_BOOL: return json_boolean(v.m_Value.boolean == 1);
    case ComValue_Type_FLOAT: return json_real(static_cast<double>(v.m_Value.f));
    // JSON has no infinity or NaN, so these become a JSON null, which is not the null pointer of a
    // failure.
    case ComValue_Type_DOUBLE: return std::isfinite(v.m_Value.d) ? json_real(v.m_Value.d) : json_null();
    case ComValue_Type_STRING: return json_string(v.m_Value.string);
    // Jansson integers are signed 64-bit: a larger value is published as 9223372036854775807
    // instead of wrapping to a negative number.
    case ComValue_Type_UI64: return json_integer(static_cast<json_int_t>(v.m_Value.ui64 > INT64_MAX ? INT64_MAX : v.m_Value.ui64));
    default:
      if (IsNumericType(v.m_Type)) {
        if (ComValue_FormatValue(&v, text, sizeof text) < 0) return nullptr;
        return json_integer(std::strtoll(text, nullptr, 10));
      }
      if (ComValue_FormatValue(&v, text, sizeof text) < 0) return nullptr;
      return json_string(text);
  }
}

// The point's type decides which JSON kind is accepted, and nothing is converted between kinds: 1
// is refused for a BOOL, and "5" for a number.
bool Mqtt_WriteValue(const std::string& type, const json_t* value, std::string* text, std::string* error) {
  const int t = TypeNumber(type);
  char number[64];
  if (t == ComValue_Type_BOOL) {
    if (!json_is_boolean(value)) {
      *error = "a BOOL point takes true or false";
      return false;
    }
    return Formatted(json_is_true(value) ? "BOOL(true)" : "BOOL(false)", text, error);
  }
  if (t == ComValue_Type_FLOAT || t == ComValue_Type_DOUBLE) {
    if (!json_is_number(value) || !std::isfinite(json_number_value(value))) {
      *error = "a " + type + " point takes a number";
      return false;
    }
    // 17 significant digits are enough to bring a double back unchanged.
    std::snprintf(number, sizeof number, "%s(%.17g)", type.c_str(), json_number_value(value));
    return Formatted(number, text, error);
  }
  if (t > 0 && IsNumericType(static_cast<uint8_t>(t))) {
    // Jansson reads 5.0 as a real, so it is refused here while 5 passes.
    if (!json_is_integer(value)) {
      *error = "a " + type + " point takes a whole number";
      return false;
    }
    std::snprintf(number, sizeof number, "%s(%lld)", type.c_str(), static_cast<long long>(json_integer_value(value)));
    return Formatted(number, text, error);
  }
  if (t == ComValue_Type_STRING) {
    // Lengths are in bytes, not characters. The strlen comparison refuses a text with a zero byte
    // inside, which would be cut short as a C string.
    if (!json_is_string(value) || json_string_length(value) > static_cast<size_t>(ComValue_MaxWireStringLength) ||
        std::strlen(json_string_value(value)) != json_string_length(value)) {
      *error = "a STRING point takes a text of at most 127 bytes";
      return false;
    }
    ComValue v{};
    // Set directly rather than through a parsed text, so no character of the string can be taken
    // for syntax.
    ComValue_SetString(&v, json_string_value(value), 0);
    *text = ValueText(&v);
    return true;
  }
  *error = "points of type " + type + " are not written through the bridge";
  return false;
}

// Takes a bare value such as 21.5, or an object such as {"value":21.5,"id":"a"}. m_Value is
// borrowed from the document and is valid only as long as it. The bare form leaves the time and id
// in out untouched.
bool Mqtt_ParseSet(const json_t* document, MqttSetRequest* out, std::string* error) {
  if (!json_is_object(document)) {
    out->m_Value = const_cast<json_t*>(document);
    return true;
  }
  json_t* value = json_object_get(document, "value");
  json_t* time = json_object_get(document, "time");
  json_t* id = json_object_get(document, "id");
  if (value == nullptr) {
    *error = "the object has no value";
    return false;
  }
  // A member that is present but null is not absent: {"value":1,"id":null} is refused.
  if ((time != nullptr && (!json_is_number(time) || json_number_value(time) < 0)) ||
      (id != nullptr && (!json_is_string(id) || json_string_length(id) > 128))) {
    *error = "\"time\" must be a number of ms and \"id\" a text of at most 128 bytes";
    return false;
  }
  out->m_Value = value;
  out->m_TimeMs = time != nullptr ? json_number_value(time) : 0;
  out->m_Id = id != nullptr ? json_string_value(id) : "";
  return true;
}

bool Mqtt_ParseAlarmCommand(const std::string& payload, std::string* id, std::string* error) {
  id->clear();
  if (payload.empty()) return true;
  json_error_t e;
  // JSON_DECODE_ANY lets a bare 5 parse, so it gets the message about the expected form and not
  // "not JSON". Jansson accepts a null doc in the calls below.
  json_t* doc = json_loadb(payload.data(), payload.size(), JSON_DECODE_ANY, &e);
  json_t* i = json_object_get(doc, "id");
  const bool ok = json_is_object(doc) && (i == nullptr || (json_is_string(i) && json_string_length(i) <= 128));
  // Copied now, because json_decref frees the document's string.
  if (ok && i != nullptr) *id = json_string_value(i);
  if (!ok) *error = doc == nullptr ? "not JSON" : "an alarm command takes nothing or {\"id\":TEXT}";
  json_decref(doc);
  return ok;
}

// A null pointer means the type has no discovery entry. Numeric points are sensors even when
// writable.
const char* Mqtt_DiscoveryComponent(const std::string& type, bool writable) {
  const int t = TypeNumber(type);
  if (t == ComValue_Type_BOOL) return writable ? "switch" : "binary_sensor";
  if (t > 0 && IsNumericType(static_cast<uint8_t>(t))) return "sensor";
  return nullptr;
}

json_t* Mqtt_DiscoveryDocument(const MqttDiscoveryPoint& p) {
  const char* component = Mqtt_DiscoveryComponent(p.m_Type, p.m_Writable);
  if (component == nullptr) return nullptr;
  const std::string base = p.m_Prefix + "/" + p.m_Controller;
  // This value_template belongs to the availability entry and reads the status topic; the point's
  // own template is set below. The unique_id is built from the ids, so a changed path does not
  // alter it.
  json_t* doc = json_pack("{s:s, s:s, s:s, s:[{s:s, s:s}]}", "name", p.m_Path.empty() ? p.m_Point.c_str() : p.m_Path.c_str(),
                          "unique_id", ("kivo_" + p.m_Controller + "_" + p.m_Point).c_str(), "state_topic",
                          (base + "/points/" + p.m_Point).c_str(), "availability", "topic", (base + "/status").c_str(),
                          "value_template", "{{ value_json.state }}");
  // All points of a controller carry the same identifier, which lets the hub group them as one
  // device.
  json_object_set_new(doc, "device",
                      json_pack("{s:[s], s:s, s:s, s:s}", "identifiers", ("kivo_" + p.m_Controller).c_str(), "name",
                                p.m_ControllerName.empty() ? p.m_Controller.c_str() : p.m_ControllerName.c_str(),
                                "model", "KivoCore", "sw_version", p.m_Version.c_str()));
  if (std::strcmp(component, "sensor") == 0) {
    json_object_set_new(doc, "value_template", json_string("{{ value_json.value }}"));
    if (!p.m_Unit.empty()) json_object_set_new(doc, "unit_of_measurement", json_string(p.m_Unit.c_str()));
  } else {
    // The hub compares texts: the point's JSON boolean becomes "true"/"false" both ways.
    json_object_set_new(doc, "value_template", json_string("{{ 'true' if value_json.value else 'false' }}"));
    json_object_set_new(doc, "payload_on", json_string("true"));
    json_object_set_new(doc, "payload_off", json_string("false"));
  }
  if (std::strcmp(component, "switch") == 0) {
    // The topic has the form Mqtt_ParseCommandTopic accepts. The payload true is a bare JSON
    // boolean, which Mqtt_ParseSet takes as the value and Mqtt_WriteValue turns into BOOL(true).
    json_object_set_new(doc, "command_topic", json_string((base + "/points/" + p.m_Point + "/set").c_str()));
    json_object_set_new(doc, "state_on", json_string("true"));
    json_object_set_new(doc, "state_off", json_string("false"));
  }
  return doc;
}

}  // namespace kivoctl
