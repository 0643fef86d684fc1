#include "mqtt_bridge.hpp"

#include <sys/resource.h>

#include <cstring>
#include <fstream>

#include "alarms.hpp"
#include "central.hpp"
#include "commands.hpp"
#include "common.hpp"
#include "foundation/uuid.hpp"

namespace kivoctl {

namespace {

constexpr int kStateQos = 1;
constexpr int kCommandQos = 2;  // a QoS 2 sender's command arrives exactly once
// Status fields of a controller (its counters change with every message: not state).
constexpr const char* kCounterKeys[] = {"messages_in", "messages_out", "relayed_to", "relay_dropped"};

int64_t WallMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string Text(json_t* doc) {
  std::string s = JsonText(doc);
  json_decref(doc);
  return s;
}

const char* StringOf(const json_t* o, const char* key) {
  const json_t* v = json_object_get(o, key);
  return json_is_string(v) ? json_string_value(v) : nullptr;
}

bool FlagOf(const json_t* o, const char* key) {
  const json_t* v = json_object_get(o, key);
  return json_is_true(v) || (json_is_integer(v) && json_integer_value(v) != 0);
}

std::string ClientId(const std::string& prefix) {
  std::string id = "kivoctl-" + prefix;
  for (char& ch : id) ch = ch == '/' ? '_' : ch;
  return id;
}

const char* WriteError(int code) {
  switch (code) {
    case -1: case -2: case -3: return "the point service did not take the request";
    case -4: return "no such point on the controller";
    case -5: return "the point is known on its controller only";
    case -6: return "not writable now, or already that value";
    case -123: return "the service's key may not write here (the controller's \"rights\")";
    default: return "refused by the point service";
  }
}

// The broker's links must see a file descriptor each beside the controllers'.
void RaiseDescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace

// ---- options --------------------------------------------------------------------------------

bool MqttBridge_Options(const Options& o, MqttBridgeOptions* out, bool* wanted) {
  const std::string broker = o.Extra("mqtt", "");
  *wanted = !broker.empty();
  if (!*wanted) return true;
  const size_t colon = broker.rfind(':');
  const int port = colon == std::string::npos ? 0 : atoi(broker.c_str() + colon + 1);
  if (colon == std::string::npos || colon == 0 || port <= 0 || port > 65535) {
    fprintf(stderr, "kivoctl: --mqtt wants HOST:PORT, not %s\n", broker.c_str());
    return false;
  }
  out->m_Broker.m_Host = broker.substr(0, colon);
  out->m_Broker.m_Port = port;
  out->m_Prefix = o.Extra("mqtt-prefix", "kivo");
  if (!Mqtt_ValidPrefix(out->m_Prefix)) {
    fprintf(stderr, "kivoctl: --mqtt-prefix %s: levels of [A-Za-z0-9._-] joined by /\n", out->m_Prefix.c_str());
    return false;
  }
  out->m_Broker.m_User = o.Extra("mqtt-user", "");
  const std::string passwordFile = o.Extra("mqtt-password-file", "");
  if (!passwordFile.empty()) {
    std::ifstream f(passwordFile);
    if (!f || !std::getline(f, out->m_Broker.m_Password)) {
      fprintf(stderr, "kivoctl: cannot read the password file %s\n", passwordFile.c_str());
      return false;
    }
    if (!out->m_Broker.m_Password.empty() && out->m_Broker.m_Password.back() == '\r') out->m_Broker.m_Password.pop_back();
  }
  out->m_Broker.m_CaFile = o.Extra("mqtt-tls-ca", "");
  const std::string discovery = o.Extra("mqtt-discovery", "");
  out->m_Discovery = !discovery.empty();
  if (discovery != "1" && !discovery.empty()) out->m_DiscoveryPrefix = discovery;
  if (out->m_Discovery && !Mqtt_ValidPrefix(out->m_DiscoveryPrefix)) {
    fprintf(stderr, "kivoctl: --mqtt-discovery=%s is not a topic prefix\n", out->m_DiscoveryPrefix.c_str());
    return false;
  }
  out->m_Broker.m_ClientId = ClientId(out->m_Prefix);
  // The broker keeps the bridge's subscriptions and the commands sent while it is away.
  out->m_Broker.m_CleanSession = false;
  out->m_Broker.m_WillTopic = out->m_Prefix + "/bridge/status";
  out->m_Broker.m_WillPayload = "{\"state\":\"offline\"}";
  return true;
}

// ---- life ---------------------------------------------------------------------------------

MqttBridge::MqttBridge(Site& site, MqttBridgeOptions options) : m_Site(site), m_Options(std::move(options)) {}

MqttBridge::~MqttBridge() {
  m_Site.RemoveObserver(this);
  for (auto& entry : m_Controllers) {
    Controller* c = entry.second.get();
    if (c->m_Link != nullptr) OnGone(c);
    json_decref(c->m_Status);
  }
  if (m_Main) {
    Publish(m_Options.m_Prefix + "/bridge/status", "{\"state\":\"offline\"}", true);
    m_Main->Close();
  }
}

bool MqttBridge::Start() {
  RaiseDescriptorLimit();
  m_Main = std::make_unique<MqttLink>(m_Options.m_Broker, "bridge");
  if (!m_Main->Valid()) {
    fprintf(stderr, "kivoctl: the MQTT link cannot be set up: %s\n", m_Main->LastError().c_str());
    return false;
  }
  m_Main->Subscribe(m_Options.m_Prefix + "/+/points/+/set", kCommandQos);
  m_Main->Subscribe(m_Options.m_Prefix + "/+/alarms/+/+", kCommandQos);
  std::weak_ptr<int> alive = m_Alive;
  m_Main->OnMessage([this, alive](const std::string& topic, const std::string& payload, bool retained) {
    if (!alive.expired()) OnCommand(topic, payload, retained);
  });
  m_Main->OnConnected([this]() {
    Publish(m_Options.m_Prefix + "/bridge/status", "{\"state\":\"online\"}", true);
    // The broker may have lost its store: everything known goes out again.
    for (auto& entry : m_Controllers) PublishAll(entry.second.get());
  });
  m_Site.AddObserver(this);
  return true;
}

void MqttBridge::PollSet(std::vector<pollfd>& fds) {
  if (m_Main) m_Main->PollSet(fds);
  for (const auto& entry : m_Controllers) {
    if (entry.second->m_Presence) entry.second->m_Presence->PollSet(fds);
  }
}

void MqttBridge::Work(Site& /*site*/, uint64_t now) {
  m_Now = now;
  if (m_Main) m_Main->Work(now);
  for (auto& entry : m_Controllers) {
    Controller* c = entry.second.get();
    if (c->m_Presence) c->m_Presence->Work(now);
    if (c->m_Link != nullptr) Sync(c, now);
  }
}

// ---- controllers --------------------------------------------------------------------------

MqttBridge::Controller* MqttBridge::ByLink(CentralLink* link) {
  for (auto& entry : m_Controllers) {
    if (entry.second->m_Link == link) return entry.second.get();
  }
  return nullptr;
}

MqttBridge::Controller* MqttBridge::Track(CentralLink* link) {
  if (!link->Identified()) return nullptr;
  char id[uuid_TextLength + 1];
  uuid_ToString(link->Network().m_Value.uuid, id);
  auto it = m_Controllers.find(id);
  if (it == m_Controllers.end()) {
    if (m_Controllers.size() >= kMqttControllersKept) {
      // Forget an offline one rather than grow without end.
      for (auto o = m_Controllers.begin(); o != m_Controllers.end(); ++o) {
        if (o->second->m_Link == nullptr) {
          json_decref(o->second->m_Status);
          m_Controllers.erase(o);
          break;
        }
      }
      if (m_Controllers.size() >= kMqttControllersKept) return nullptr;
    }
    it = m_Controllers.emplace(id, std::make_unique<Controller>()).first;
    it->second->m_Id = id;
  }
  return it->second.get();
}

std::unique_ptr<MqttLink> MqttBridge::PresenceLink(const Controller& c) {
  // One broker connection per controller holds its last will: when the bridge's link
  // drops, the broker itself marks every controller offline.
  MqttSettings s = m_Options.m_Broker;
  s.m_ClientId = ClientId(m_Options.m_Prefix) + "-" + c.m_Id;
  s.m_CleanSession = true;
  s.m_WillTopic = Base(c) + "/status";
  s.m_WillPayload = Text(json_pack("{s:s, s:s, s:s}", "state", "offline", "network", c.m_Id.c_str(), "reason",
                                   "the bridge's link to the broker dropped"));
  auto link = std::make_unique<MqttLink>(s, c.m_Id);
  Controller* self = const_cast<Controller*>(&c);
  std::weak_ptr<int> alive = m_Alive;
  link->OnConnected([this, self, alive]() {
    if (!alive.expired() && self->m_Status != nullptr) self->m_Presence->Publish(Base(*self) + "/status", JsonText(self->m_Status), true, kStateQos);
  });
  return link;
}

void MqttBridge::OnEvent(CentralLink* link, json_t* event) {
  const char* name = StringOf(event, "event");
  if (name == nullptr) return;
  if (std::strcmp(name, "identifiers") == 0) {
    OnIdentified(link);
    return;
  }
  Controller* c = ByLink(link);
  if (c == nullptr) return;
  if (std::strcmp(name, "disconnected") == 0) {
    OnGone(c);
  } else if (std::strcmp(name, "data") == 0) {
    OnStatusChanged(c);
  } else if (std::strcmp(name, "heartbeat") == 0) {
    PublishStatus(c);
  } else if (std::strcmp(name, "point") == 0) {
    OnPointEvent(c, event);
  } else if (std::strcmp(name, "update") == 0) {
    OnAlarmUpdate(c, event);
  }
}

void MqttBridge::OnIdentified(CentralLink* link) {
  Controller* c = Track(link);
  if (c == nullptr) return;
  c->m_Link = link;
  ++c->m_Generation;
  c->m_NextSync = c->m_NextHighspeed = 0;
  c->m_Presence = PresenceLink(*c);
  PublishStatus(c);
}

void MqttBridge::OnGone(Controller* c) {
  c->m_Link = nullptr;
  ++c->m_Generation;
  PublishStatus(c);
  if (c->m_Presence) {
    c->m_Presence->Close();
    c->m_Presence.reset();
  }
}

void MqttBridge::PublishStatus(Controller* c) {
  if (c->m_Link != nullptr) {
    json_t* s = c->m_Link->Describe();
    for (const char* key : kCounterKeys) json_object_del(s, key);
    json_object_set_new(s, "state", json_string("online"));
    json_decref(c->m_Status);
    c->m_Status = s;
  } else if (c->m_Status != nullptr) {
    json_object_set_new(c->m_Status, "state", json_string("offline"));
    json_object_set_new(c->m_Status, "offline_since", json_integer(WallSeconds()));
  }
  if (c->m_Status == nullptr) return;
  const std::string text = JsonText(c->m_Status);
  if (c->m_Presence) c->m_Presence->Publish(Base(*c) + "/status", text, true, kStateQos);
  if (c->m_Link == nullptr) Publish(Base(*c) + "/status", text, true);
}

// The name and version came: the hub's devices carry them.
void MqttBridge::OnStatusChanged(Controller* c) {
  PublishStatus(c);
  if (!m_Options.m_Discovery) return;
  for (const auto& p : c->m_Points) PublishDiscovery(c, p.first, p.second, false);
}

void MqttBridge::PublishAll(Controller* c) {
  if (c->m_Link == nullptr && c->m_Status != nullptr) Publish(Base(*c) + "/status", JsonText(c->m_Status), true);
  for (auto& p : c->m_Points) {
    p.second.m_Published.clear();
    PublishPoint(c, p.first, p.second);
  }
  for (const auto& a : c->m_Alarms) Publish(Base(*c) + "/alarms/" + a.first, a.second, true);
  for (const auto& a : c->m_Apps) Publish(Base(*c) + "/apps/" + a.first, a.second, true);
}

void MqttBridge::Publish(const std::string& topic, const std::string& payload, bool retain) {
  if (m_Main) m_Main->Publish(topic, payload, retain, kStateQos);
}

// ---- calls to a controller ------------------------------------------------------------------

void MqttBridge::Call(Controller* c, const char* session, const char* method, json_t* args, bool sign, Done done) {
  const std::string argument = Text(args);
  if (c->m_Link == nullptr) {
    done(c, nullptr, "the controller is not connected");
    return;
  }
  std::weak_ptr<int> alive = m_Alive;
  const std::string id = c->m_Id;
  auto answered = [this, alive, id, done](json_t* answer, const std::string& error) {
    if (alive.expired()) return;
    auto it = m_Controllers.find(id);
    // An answer from an earlier connection of the controller still finishes its command.
    done(it != m_Controllers.end() ? it->second.get() : nullptr, answer, error);
  };
  CallRequest request;
  request.m_Session = session;
  request.m_Method = method;
  request.m_Argument = argument;
  request.m_Sign = sign;
  request.m_TimeoutMs = kMqttCallTimeoutMs;
  if (!c->m_Link->Call(request, answered)) {
    done(c, nullptr, "the controller has too many requests waiting");
  }
}

void MqttBridge::Sync(Controller* c, uint64_t now) {
  if (now >= c->m_NextHighspeed) {
    c->m_NextHighspeed = now + kMqttHighspeedMs;
    Call(c, "STRING(Z2UR)/UI8(1)", "Highspeed", json_object(), false, [](Controller*, json_t*, const std::string&) {});
  }
  const bool listDue = c->m_ListWanted && now >= c->m_NextListAgain;
  if (now >= c->m_NextSync || listDue) {
    c->m_ListWanted = false;
    c->m_NextListAgain = now + kMqttListAgainMs;
    Call(c, "STRING(Z2UR)/UI8(1)", "GetList", json_object(), false, [this](Controller* k, json_t* a, const std::string&) {
      if (k != nullptr && a != nullptr) TakePointList(k, json_object_get(a, "data"));
    });
  }
  if (now < c->m_NextSync) return;
  c->m_NextSync = now + kMqttResyncMs;
  c->m_Unlisted.clear();
  Call(c, "Alarms", "GetList", json_object(), false, [this](Controller* k, json_t* a, const std::string&) {
    json_t* list = json_object_get(json_object_get(a, "data"), "list");
    size_t i;
    json_t* alarm;
    if (k != nullptr && json_is_array(list)) json_array_foreach(list, i, alarm) TakeAlarm(k, alarm, nullptr);
  });
  Call(c, "Services", "list", json_object(), false, [this](Controller* k, json_t* a, const std::string&) {
    if (k != nullptr && a != nullptr) TakeApps(k, json_object_get(a, "data"));
  });
}

// ---- points ----------------------------------------------------------------------------------

void MqttBridge::TakePointList(Controller* c, json_t* data) {
  json_t* list = json_object_get(data, "list");
  if (!json_is_array(list)) return;
  std::map<std::string, bool> seen;
  size_t i;
  json_t* item;
  json_array_foreach(list, i, item) {
    const char* id = StringOf(item, "id");
    const char* value = StringOf(item, "value");
    if (id == nullptr || value == nullptr || !Mqtt_IsUuidLevel(id)) continue;
    if (c->m_Points.count(id) == 0 && c->m_Points.size() >= kMqttPointsPerController) continue;
    Point& p = c->m_Points[id];
    seen[id] = true;
    const bool wasWritable = p.m_Writable;
    const std::string oldType = p.m_Type;
    p.m_Path = StringOf(item, "path") ? StringOf(item, "path") : "";
    p.m_Unit = StringOf(item, "unit") ? StringOf(item, "unit") : "";
    p.m_Dir = static_cast<int>(json_integer_value(json_object_get(item, "dir")));
    p.m_Writable = json_is_true(json_object_get(item, "writable"));
    if (p.m_Value != value) p.m_Time = WallMs();
    p.m_Value = value;
    json_decref(Mqtt_JsonValue(value, &p.m_Type));
    if (m_Options.m_Discovery && (p.m_Published.empty() || wasWritable != p.m_Writable || oldType != p.m_Type)) {
      if (!p.m_Published.empty()) PublishDiscovery(c, id, Point{p.m_Value, oldType, "", "", 0, wasWritable, 0, ""}, true);
      PublishDiscovery(c, id, p, false);
    }
    PublishPoint(c, id, p);
  }
  for (auto it = c->m_Points.begin(); it != c->m_Points.end();) {
    if (seen.count(it->first) != 0) {
      ++it;
      continue;
    }
    // Gone from its controller: its retained topics go too.
    Publish(Base(*c) + "/points/" + it->first, "", true);
    if (m_Options.m_Discovery) PublishDiscovery(c, it->first, it->second, true);
    it = c->m_Points.erase(it);
  }
}

void MqttBridge::OnPointEvent(Controller* c, const json_t* event) {
  const char* id = StringOf(event, "id");
  const char* value = StringOf(event, "value");
  if (id == nullptr || value == nullptr) return;
  auto it = c->m_Points.find(id);
  if (it == c->m_Points.end()) {
    // Not listed yet, or known on its controller only: the list tells, once per point
    // until the next periodic read.
    if (c->m_Unlisted.size() < kMqttPointsPerController && c->m_Unlisted.insert(id).second) c->m_ListWanted = true;
    return;
  }
  Point& p = it->second;
  std::string type;
  json_t* v = Mqtt_JsonValue(value, &type);
  json_decref(v);
  if (v == nullptr || type != p.m_Type || p.m_Value == value) return;
  p.m_Value = value;
  p.m_Time = WallMs();
  PublishPoint(c, id, p);
}

void MqttBridge::PublishPoint(Controller* c, const std::string& id, Point& p) {
  std::string type;
  json_t* value = Mqtt_JsonValue(p.m_Value.c_str(), &type);
  json_t* doc = json_pack("{s:o, s:s, s:s, s:I, s:s, s:s, s:s, s:b}", "value", value ? value : json_null(), "type",
                          type.c_str(), "text", p.m_Value.c_str(), "time", static_cast<json_int_t>(p.m_Time), "path",
                          p.m_Path.c_str(), "unit", p.m_Unit.c_str(), "dir", p.m_Dir == 0 ? "output" : "input",
                          "writable", p.m_Writable);
  std::string text = Text(doc);
  if (text == p.m_Published) return;
  p.m_Published = text;
  Publish(Base(*c) + "/points/" + id, text, true);
}

void MqttBridge::PublishDiscovery(Controller* c, const std::string& id, const Point& p, bool remove) {
  const char* component = Mqtt_DiscoveryComponent(p.m_Type, p.m_Writable);
  if (component == nullptr) return;
  const std::string topic = m_Options.m_DiscoveryPrefix + "/" + component + "/kivo_" + c->m_Id + "/" + id + "/config";
  if (remove) {
    Publish(topic, "", true);
    return;
  }
  MqttDiscoveryPoint d;
  d.m_Prefix = m_Options.m_Prefix;
  d.m_Controller = c->m_Id;
  d.m_ControllerName = StringOf(c->m_Status, "name") ? StringOf(c->m_Status, "name") : "";
  d.m_Version = StringOf(c->m_Status, "version") ? StringOf(c->m_Status, "version") : "";
  d.m_Point = id;
  d.m_Path = p.m_Path;
  d.m_Unit = p.m_Unit;
  d.m_Type = p.m_Type;
  d.m_Writable = p.m_Writable;
  json_t* doc = Mqtt_DiscoveryDocument(d);
  if (doc != nullptr) Publish(topic, Text(doc), true);
}

// ---- alarms and applications -------------------------------------------------------------------

void MqttBridge::OnAlarmUpdate(Controller* c, const json_t* event) {
  const json_t* body = json_object_get(event, "body");
  const char* uuid = StringOf(body, "uuid");
  const char* function = StringOf(body, "function");
  if (uuid == nullptr || function == nullptr || !Mqtt_IsUuidLevel(uuid)) return;
  const std::string f = function;
  Call(c, "Alarms", "GetAlarm", json_pack("{s:s}", "uuid", uuid), false,
       [this, f](Controller* k, json_t* a, const std::string&) {
         if (k != nullptr) TakeAlarm(k, json_object_get(a, "data"), f.c_str());
       });
}

void MqttBridge::TakeAlarm(Controller* c, json_t* alarm, const char* function) {
  const char* uuid = StringOf(alarm, "uuid");
  if (uuid == nullptr || !Mqtt_IsUuidLevel(uuid)) return;
  if (c->m_Alarms.count(uuid) == 0 && c->m_Alarms.size() >= kMqttAlarmsPerController) return;
  json_t* doc = json_deep_copy(alarm);
  json_object_set_new(doc, "status", json_string(KivoctlAlarms_StateName(FlagOf(alarm, "active"), FlagOf(alarm, "state"),
                                                                       FlagOf(alarm, "signed"), FlagOf(alarm, "blocked"))));
  if (function != nullptr) json_object_set_new(doc, "function", json_string(function));
  std::string& kept = c->m_Alarms[uuid];
  json_t* old = json_loads(kept.c_str(), 0, nullptr);
  // A list read carries no function: the last one stays.
  if (function == nullptr && json_object_get(old, "function") != nullptr)
    json_object_set(doc, "function", json_object_get(old, "function"));
  json_t* oldTime = json_incref(json_object_get(old, "time"));
  json_object_del(old, "time");
  const bool same = old != nullptr && json_equal(old, doc);
  json_decref(old);
  json_object_set_new(doc, "time", same && oldTime ? oldTime : json_integer(WallMs()));
  if (!(same && oldTime)) json_decref(oldTime);
  if (same) {
    json_decref(doc);
    return;
  }
  kept = Text(doc);
  Publish(Base(*c) + "/alarms/" + uuid, kept, true);
}

void MqttBridge::TakeApps(Controller* c, json_t* list) {
  size_t i;
  json_t* app;
  if (!json_is_array(list)) return;
  json_array_foreach(list, i, app) {
    const char* id = StringOf(app, "id");
    if (id == nullptr || !Mqtt_IsUuidLevel(id)) continue;
    if (c->m_Apps.count(id) == 0 && c->m_Apps.size() >= kMqttAppsPerController) continue;
    // The registry's list gives the wanted state; whether a start failed is not in it.
    const std::string text = Text(json_pack("{s:s, s:b}", "name", StringOf(app, "name") ? StringOf(app, "name") : "",
                                            "enabled", json_is_true(json_object_get(app, "enabled"))));
    std::string& kept = c->m_Apps[id];
    if (kept == text) continue;
    kept = text;
    Publish(Base(*c) + "/apps/" + id, text, true);
  }
}

// ---- commands ----------------------------------------------------------------------------------

void MqttBridge::Refuse(const std::string& resultTopic, const std::string& topic, const std::string& why,
                        const std::string& id) {
  const uint64_t second = m_Now / 1000;
  if (second != m_RefusalSecond) {
    m_RefusalSecond = second;
    m_RefusalLines = 0;
  }
  if (m_RefusalLines < kMqttRefusalLinesPerSecond) {
    ++m_RefusalLines;
    json_t* e = json_pack("{s:s, s:s, s:s}", "event", "mqtt_refused", "topic", topic.c_str(), "reason", why.c_str());
    if (m_RefusalsSuppressed > 0) json_object_set_new(e, "suppressed_before", json_integer(static_cast<json_int_t>(m_RefusalsSuppressed)));
    m_RefusalsSuppressed = 0;
    Emit(e);
  } else {
    ++m_RefusalsSuppressed;
  }
  json_t* r = json_pack("{s:b, s:s, s:s, s:I}", "ok", 0, "error", why.c_str(), "topic", topic.c_str(), "time",
                        static_cast<json_int_t>(WallMs()));
  if (!id.empty()) json_object_set_new(r, "id", json_string(id.c_str()));
  if (m_Main) m_Main->Publish(resultTopic, Text(r), false, kStateQos);
}

void MqttBridge::OnCommand(const std::string& topic, const std::string& payload, bool retained) {
  MqttCommand cmd;
  std::string error;
  if (!Mqtt_ParseCommandTopic(m_Options.m_Prefix, topic, &cmd, &error)) {
    // Never a result on a topic made of what was refused.
    Refuse(m_Options.m_Prefix + "/bridge/result", topic, error, "");
    return;
  }
  const std::string resultTopic = topic + "/result";
  if (retained) {
    Refuse(resultTopic, topic, "a retained command is not run (it would run again on every connection)", "");
    return;
  }
  if (payload.size() > kMqttCommandPayloadLimit) {
    Refuse(resultTopic, topic, "the payload is over " + std::to_string(kMqttCommandPayloadLimit) + " bytes", "");
    return;
  }
  auto it = m_Controllers.find(cmd.m_Controller);
  if (it == m_Controllers.end() || it->second->m_Link == nullptr) {
    Refuse(resultTopic, topic, it == m_Controllers.end() ? "unknown controller" : "the controller is not connected", "");
    return;
  }
  if (cmd.m_Kind == MqttCommandKind::PointSet) {
    RunPointSet(it->second.get(), cmd, topic, payload);
  } else {
    RunAlarm(it->second.get(), cmd, topic, payload);
  }
}

bool MqttBridge::Repeated(Controller* c, const std::string& key, const std::string& topic) {
  for (const Remembered& r : c->m_Commands) {
    if (r.m_Key != key) continue;
    // Running: its one result is on the way. Done: the same result again.
    if (!r.m_Result.empty() && m_Main) m_Main->Publish(topic + "/result", r.m_Result, false, kStateQos);
    return true;
  }
  if (c->m_Commands.size() >= kMqttRememberedCommands) c->m_Commands.pop_front();
  c->m_Commands.push_back({key, ""});
  return false;
}

void MqttBridge::Finish(Controller* c, const std::string& key, const std::string& topic, json_t* result) {
  json_object_set_new(result, "topic", json_string(topic.c_str()));
  json_object_set_new(result, "time", json_integer(static_cast<json_int_t>(WallMs())));
  const std::string text = Text(result);
  if (c != nullptr && !key.empty()) {
    for (Remembered& r : c->m_Commands) {
      if (r.m_Key == key) r.m_Result = text;
    }
  }
  Emit(json_pack("{s:s, s:s, s:s}", "event", "mqtt_command", "topic", topic.c_str(), "result", text.c_str()));
  if (m_Main) m_Main->Publish(topic + "/result", text, false, kStateQos);
}

void MqttBridge::RunPointSet(Controller* c, const MqttCommand& cmd, const std::string& topic, const std::string& payload) {
  json_error_t e;
  json_t* doc = json_loadb(payload.data(), payload.size(), JSON_DECODE_ANY, &e);
  MqttSetRequest set;
  std::string error, text;
  auto point = c->m_Points.find(cmd.m_Object);
  bool ok = doc != nullptr && Mqtt_ParseSet(doc, &set, &error);
  if (doc == nullptr) error = "not JSON";
  if (ok && point == c->m_Points.end()) {
    ok = false;
    error = "unknown point";
  } else if (ok && !point->second.m_Writable) {
    ok = false;
    error = "the point is not writable";
  } else if (ok) {
    ok = Mqtt_WriteValue(point->second.m_Type, set.m_Value, &text, &error);
  }
  json_t* asked = ok ? json_incref(set.m_Value) : nullptr;
  json_decref(doc);
  if (!ok) {
    Refuse(topic + "/result", topic, error, set.m_Id);
    return;
  }
  const std::string key = set.m_Id.empty() ? "" : "set/" + cmd.m_Object + "/" + set.m_Id;
  if (!key.empty() && Repeated(c, key, topic)) {
    json_decref(asked);
    return;
  }
  json_t* args = json_pack("{s:s, s:s}", "id", cmd.m_Object.c_str(), "value", text.c_str());
  if (set.m_TimeMs > 0) json_object_set_new(args, "time", json_real(set.m_TimeMs));
  const std::string id = set.m_Id;
  Call(c, "STRING(Z2UR)/UI8(1)", "write", args, true, [this, key, topic, id, asked](Controller* k, json_t* a, const std::string& why) {
    json_t* code = json_object_get(a, "code");
    const int rc = json_is_integer(code) ? static_cast<int>(json_integer_value(code)) : 0;
    json_t* r = json_pack("{s:b, s:O}", "ok", a != nullptr && rc == 0, "value", asked);
    json_decref(asked);
    if (a != nullptr) json_object_set_new(r, "code", json_integer(rc));
    if (a == nullptr || rc != 0) json_object_set_new(r, "error", json_string(a == nullptr ? why.c_str() : WriteError(rc)));
    if (!id.empty()) json_object_set_new(r, "id", json_string(id.c_str()));
    Finish(k, key, topic, r);
  });
}

void MqttBridge::RunAlarm(Controller* c, const MqttCommand& cmd, const std::string& topic, const std::string& payload) {
  std::string id, error;
  if (!Mqtt_ParseAlarmCommand(payload, &id, &error)) {
    Refuse(topic + "/result", topic, error, "");
    return;
  }
  if (c->m_Alarms.count(cmd.m_Object) == 0) {
    Refuse(topic + "/result", topic, "unknown alarm", id);
    return;
  }
  const std::string method = Mqtt_AlarmMethod(cmd.m_Kind);
  const std::string key = id.empty() ? "" : method + "/" + cmd.m_Object + "/" + id;
  if (!key.empty() && Repeated(c, key, topic)) return;
  Call(c, "Alarms", method.c_str(), json_pack("{s:s}", "uuid", cmd.m_Object.c_str()), false,
       [this, key, topic, id](Controller* k, json_t* a, const std::string& why) {
         json_t* code = json_object_get(a, "code");
         const int rc = json_is_integer(code) ? static_cast<int>(json_integer_value(code)) : -1;
         // 1: already so; 2: only an active alarm can be signed.
         json_t* r = json_pack("{s:b}", "ok", a != nullptr && (rc == 0 || rc == 1));
         if (a != nullptr) json_object_set_new(r, "code", json_integer(rc));
         if (a == nullptr) json_object_set_new(r, "error", json_string(why.c_str()));
         if (rc == 1) json_object_set_new(r, "note", json_string("already so"));
         if (rc == 2) json_object_set_new(r, "error", json_string("only an active alarm can be signed"));
         if (!id.empty()) json_object_set_new(r, "id", json_string(id.c_str()));
         Finish(k, key, topic, r);
       });
}

}  // namespace kivoctl

static const bool kivoctl_mqtt_options [[maybe_unused]] =
    kivoctl::Commands_AddValueOption("mqtt") && kivoctl::Commands_AddValueOption("mqtt-prefix") &&
    kivoctl::Commands_AddValueOption("mqtt-user") && kivoctl::Commands_AddValueOption("mqtt-password-file") &&
    kivoctl::Commands_AddValueOption("mqtt-tls-ca");
