#pragma once
// The site on an MQTT broker: every controller's state (status, points, alarms,
// applications) as retained JSON topics under PREFIX/<network identifier>/, and the few
// commands the broker may give back (point writes, alarm sign/block/unblock). The serve
// goes on serving its controllers whatever the broker does.
#include <jansson.h>

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <string>

#include "mqtt_link.hpp"
#include "mqtt_payload.hpp"
#include "site.hpp"
#include "site_observer.hpp"

namespace kivoctl {

struct Options;

// Bounds on what the broker and the controllers make the bridge hold or write.
inline constexpr size_t kMqttPointsPerController = 1024;     // the point service's own table
inline constexpr size_t kMqttAlarmsPerController = 10000;    // the alarm registry's own bound
inline constexpr size_t kMqttAppsPerController = 64;
inline constexpr size_t kMqttRememberedCommands = 256;       // per controller, by the sender's "id"
inline constexpr int kMqttRefusalLinesPerSecond = 10;        // the rest are counted
inline constexpr size_t kMqttControllersKept = 1000;         // known offline ones included
// Periods (ms).
inline constexpr uint64_t kMqttHighspeedMs = 10000;  // the point service announces changes at once for 20 s
inline constexpr uint64_t kMqttResyncMs = 60000;     // lists read again (new points, writability, apps)
inline constexpr uint64_t kMqttListAgainMs = 1000;   // at most this often for an unknown point
inline constexpr uint64_t kMqttCallTimeoutMs = 10000;

struct MqttBridgeOptions {
  MqttSettings m_Broker;
  std::string m_Prefix = "kivo";
  bool m_Discovery = false;
  std::string m_DiscoveryPrefix = "homeassistant";
};

// The bridge options of serve (--mqtt HOST:PORT and its companions). false with a line on
// standard error when one is wrong; *wanted false when there is no --mqtt.
bool MqttBridge_Options(const Options& o, MqttBridgeOptions* out, bool* wanted);

class MqttBridge : public SiteObserver {
 public:
  MqttBridge(Site& site, MqttBridgeOptions options);
  ~MqttBridge() override;
  bool Start();

  void OnEvent(CentralLink* link, json_t* event) override;
  void PollSet(std::vector<pollfd>& fds) override;
  void Work(Site& site, uint64_t now) override;

 private:
  struct Point {
    std::string m_Value, m_Type, m_Path, m_Unit;
    int m_Dir = 0;
    bool m_Writable = false;
    int64_t m_Time = 0;
    std::string m_Published;
  };
  struct Remembered {
    std::string m_Key;
    std::string m_Result;  // empty while it runs
  };
  struct Controller {
    std::string m_Id;
    CentralLink* m_Link = nullptr;
    uint64_t m_Generation = 0;
    json_t* m_Status = nullptr;  // the last status document
    std::map<std::string, Point> m_Points;
    std::map<std::string, std::string> m_Alarms;  // uuid -> payload
    std::map<std::string, std::string> m_Apps;
    std::unique_ptr<MqttLink> m_Presence;
    uint64_t m_NextHighspeed = 0, m_NextSync = 0, m_NextListAgain = 0;
    bool m_ListWanted = false;
    std::set<std::string> m_Unlisted;  // announced but not listed (local-only): until the next read
    std::deque<Remembered> m_Commands;
  };
  using Done = std::function<void(Controller* c, json_t* answer, const std::string& error)>;

  std::string Base(const Controller& c) const { return m_Options.m_Prefix + "/" + c.m_Id; }
  Controller* ByLink(CentralLink* link);
  Controller* Track(CentralLink* link);
  void Call(Controller* c, const char* session, const char* method, json_t* args, bool sign, Done done);
  void Publish(const std::string& topic, const std::string& payload, bool retain);
  void PublishStatus(Controller* c);
  void PublishAll(Controller* c);
  void OnIdentified(CentralLink* link);
  void OnGone(Controller* c);
  void OnPointEvent(Controller* c, const json_t* event);
  void OnAlarmUpdate(Controller* c, const json_t* event);
  void Sync(Controller* c, uint64_t now);
  void TakePointList(Controller* c, json_t* data);
  void TakeAlarm(Controller* c, json_t* alarm, const char* function);
  void TakeApps(Controller* c, json_t* list);
  void PublishPoint(Controller* c, const std::string& id, Point& p);
  void PublishDiscovery(Controller* c, const std::string& id, const Point& p, bool remove);
  void OnStatusChanged(Controller* c);
  void OnCommand(const std::string& topic, const std::string& payload, bool retained);
  void RunPointSet(Controller* c, const MqttCommand& cmd, const std::string& topic, const std::string& payload);
  void RunAlarm(Controller* c, const MqttCommand& cmd, const std::string& topic, const std::string& payload);
  bool Repeated(Controller* c, const std::string& key, const std::string& topic);
  void Finish(Controller* c, const std::string& key, const std::string& topic, json_t* result);
  void Refuse(const std::string& resultTopic, const std::string& topic, const std::string& why, const std::string& id);
  std::unique_ptr<MqttLink> PresenceLink(const Controller& c);

  Site& m_Site;
  MqttBridgeOptions m_Options;
  std::unique_ptr<MqttLink> m_Main;
  std::map<std::string, std::unique_ptr<Controller>> m_Controllers;
  std::shared_ptr<int> m_Alive = std::make_shared<int>(0);
  uint64_t m_Now = 0;
  uint64_t m_RefusalSecond = 0;
  int m_RefusalLines = 0;
  uint64_t m_RefusalsSuppressed = 0;
};

}  // namespace kivoctl
