#pragma once
// The broker side of the bridge without a broker: topic names, the JSON payloads of the
// state topics and of the results, the value of a point write from a command's JSON, and
// the discovery documents home-automation hubs read.
#include <jansson.h>

#include <string>

namespace kivoctl {

// Longest command payload taken; a longer one is refused before it is parsed.
inline constexpr size_t kMqttCommandPayloadLimit = 4096;

// A prefix is one or more levels of [A-Za-z0-9._-] joined by "/" (no wildcards, no empty
// level, no "..").
bool Mqtt_ValidPrefix(const std::string& prefix);
// A topic level built from a controller's answer: a UUID in canonical lower-case text.
bool Mqtt_IsUuidLevel(const std::string& level);

enum class MqttCommandKind { PointSet, AlarmSign, AlarmBlock, AlarmUnblock };
struct MqttCommand {
  MqttCommandKind m_Kind = MqttCommandKind::PointSet;
  std::string m_Controller;  // the controller's network identifier (UUID text)
  std::string m_Object;      // the point's or the alarm's UUID text
};
// PREFIX/<controller>/points/<uuid>/set and PREFIX/<controller>/alarms/<uuid>/sign|block|unblock.
// false with *error for anything else.
bool Mqtt_ParseCommandTopic(const std::string& prefix, const std::string& topic, MqttCommand* out, std::string* error);
const char* Mqtt_AlarmMethod(MqttCommandKind kind);  // "Sign", "Block", "Unblock"

// A point's value text TYPE(value) as JSON: a boolean, a number, or a string (other types
// keep their value text). Null when the text does not parse. *type gets the type name.
json_t* Mqtt_JsonValue(const char* valueText, std::string* type);
// The value a "set" asks for, as TYPE(value) text of the point's type `type`: a JSON
// boolean for BOOL, a number for the numeric types (integers whole and in range), a string
// for STRING. false with *error otherwise.
bool Mqtt_WriteValue(const std::string& type, const json_t* value, std::string* text, std::string* error);

// The command payload: a bare JSON value, or {"value":V, "time":MS, "id":TEXT}.
struct MqttSetRequest {
  json_t* m_Value = nullptr;  // borrowed from the document
  double m_TimeMs = 0;        // a timed write restores the old value after it
  std::string m_Id;           // the sender's request id: a repeated one runs once
};
bool Mqtt_ParseSet(const json_t* document, MqttSetRequest* out, std::string* error);
// The optional {"id":TEXT} of an alarm command (an empty payload has none).
bool Mqtt_ParseAlarmCommand(const std::string& payload, std::string* id, std::string* error);

// Discovery: the hub's component for a point ("sensor" for a number, "binary_sensor" for a
// boolean, "switch" for a writable boolean; null for the rest) and its document.
const char* Mqtt_DiscoveryComponent(const std::string& type, bool writable);
struct MqttDiscoveryPoint {
  std::string m_Prefix, m_Controller, m_ControllerName, m_Version, m_Point, m_Path, m_Unit, m_Type;
  bool m_Writable = false;
};
json_t* Mqtt_DiscoveryDocument(const MqttDiscoveryPoint& p);

}  // namespace kivoctl
