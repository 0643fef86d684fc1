#pragma once
// The central service for a whole site: any number of controllers on one listening port,
// each on its own dIde stack (CentralLink), messages relayed between them as a central
// service would, and the control socket through which call, list and watch reach them.
#include <jansson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "central.hpp"
#include "files.hpp"
#include "control.hpp"
#include "keys.hpp"
#include "site_observer.hpp"
#include "point_events.hpp"

namespace kivoctl {

// Controllers connected at once (one descriptor and one stack each).
inline constexpr size_t kSiteControllers = 1000;
// Log lines about dropped messages per controller and second; the rest are counted.
inline constexpr int kDropLinesPerSecond = 10;
// A message that already took this many hops is not relayed again (the controllers'
// bus drops messages with more).
inline constexpr uint8_t kRelayMaxHops = 3;

struct SiteOptions {
  std::string m_Listen = "127.0.0.1:8080";
  std::string m_Control;       // empty: no control socket
  std::string m_ForcedNetwork; // --dst
  bool m_LogMessages = true;   // one line per message in and out
  bool m_PrintEvents = true;   // event lines on standard output
  bool m_WatchedOnly = false;  // only the events watch shows
  FileServiceOptions m_Files;  // the file-transfer service (--files DIR); off without a folder
};


// Where a received message goes.
enum class Route { Local, Forward, Broadcast, Drop };

class Site : public CentralOwner {
 public:
  Site(ServiceKeys& keys, SiteOptions options) : m_Keys(keys), m_Options(std::move(options)) {}
  ~Site() override = default;

  bool Start();
  // One round: waits up to pollMs for traffic, then accepts, steps every controller and
  // serves the control socket.
  void Work(int pollMs);

  // The connected controller `to` names (empty: the only one). Null with an exit status
  // and a message when there is none or the name is ambiguous.
  CentralLink* Find(const std::string& to, int* status, std::string* error);
  const std::vector<std::unique_ptr<CentralLink>>& Links() const { return m_Links; }
  ControlServer& Control() { return m_Control; }
  // The observer must outlive its registration (RemoveObserver before it goes).
  void AddObserver(SiteObserver* observer) { m_Observers.push_back(observer); }
  void RemoveObserver(SiteObserver* observer);

  // CentralOwner
  void OnEvent(CentralLink* link, json_t* event, bool watched) override;
  void OnMessage(CentralLink* link, const char* dir, const ComMessage* message) override;
  bool OnRoute(CentralLink* link, ComMessage* message, uint64_t now) override;
  FileService* Files() override { return m_Files.get(); }

 private:
  void Accept();
  void AddVerbs();
  void VerbList(ControlServer::Client& client, json_t* request);
  void VerbCall(ControlServer::Client& client, json_t* request);
  void VerbWatch(ControlServer::Client& client, json_t* request);
  Route Decide(CentralLink* from, const ComMessage* m, CentralLink** target) const;
  void Drop(CentralLink* from, const ComMessage* m, const char* reason, uint64_t now);
  void Broadcast(CentralLink* from, const ComMessage* m);

  ServiceKeys& m_Keys;
  SiteOptions m_Options;
  std::unique_ptr<FileService> m_Files;
  int m_ListenFd = -1;
  std::vector<std::unique_ptr<CentralLink>> m_Links;
  ControlServer m_Control;
  ComValue m_Forced{};
  // Drop lines of the current second, per controller.
  struct DropBudget {
    const CentralLink* m_Link;
    uint64_t m_Second;
    int m_Lines;
    uint64_t m_Suppressed;
  };
  std::vector<DropBudget> m_DropBudgets;
  std::vector<SiteObserver*> m_Observers;
};

// A service session whose Requests without a destination go to every other controller
// (point search and point events).
bool Site_IsBroadcastSession(const ComValue* function, const ComValue* channel);

}  // namespace kivoctl
