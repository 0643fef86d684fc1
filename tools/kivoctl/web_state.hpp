#pragma once
// The inside of the web page's server (web.hpp): requests, the controllers it remembers,
// the API's handlers and the metrics. Shared by web.cpp, web_api.cpp and web_metrics.cpp.
#include <jansson.h>
#include <microhttpd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "site.hpp"
#include "web.hpp"

namespace kivoctl {

// Cost bounds of what a browser may send or make the serve hold.
inline constexpr size_t kWebBodyLimit = 64 * 1024;        // a request body (bytes)
inline constexpr size_t kWebBodyDiscardLimit = 16u << 20; // a larger one is read and dropped up to this
inline constexpr unsigned kWebConnections = 64;           // HTTP connections at once
inline constexpr unsigned kWebConnectionsPerPeer = 16;    // ... from one address
inline constexpr unsigned kWebIdleSeconds = 30;           // an idle connection is closed
inline constexpr size_t kWebHeaderMemory = 32 * 1024;     // request line and headers
inline constexpr uint64_t kWebCallTimeoutMs = 10000;      // a controller's answer to the page
inline constexpr size_t kWebAppsPerAnswer = 64;           // applications read for one page
inline constexpr size_t kWebHistorySamples = 4000;        // samples of one plot at most
inline constexpr uint64_t kWebHistoryRangeMaxMs = 31ull * 86400000;  // a plot's range
inline constexpr size_t kWebServicesPerController = 32;   // request-count labels; more: "other"
inline constexpr size_t kWebTokenFileMax = 4096;          // bytes of the bearer token file
inline constexpr uint64_t kWebAlarmsRefreshMs = 30000;    // alarm counts of /metrics
inline constexpr uint64_t kWebAlarmsAfterUpdateMs = 500;  // ... again after an alarm update

struct WebRequest {
  MHD_Connection* m_Connection = nullptr;  // null once the connection is gone
  std::string m_Method, m_Path, m_Body;
  std::map<std::string, std::string> m_Query;
  bool m_TooLarge = false;
  bool m_Started = false;
  bool m_Suspended = false;
  bool m_Answered = false;
  int m_Status = 200;
  std::string m_Type, m_Reply;
  std::vector<std::pair<std::string, std::string>> m_Headers;
  // What a handler of several calls builds and how many answers it still waits for.
  json_t* m_Work = nullptr;
  int m_Waiting = 0;
  ~WebRequest() { json_decref(m_Work); }
};
using WebRequestPtr = std::shared_ptr<WebRequest>;

// A controller seen by the site while the serve runs (kept after it went, for up = 0).
struct WebController {
  std::string m_Network, m_Device, m_Name, m_Area, m_Address, m_Version;
  bool m_Up = false;
  int64_t m_ConnectedSince = 0, m_LastHeartbeat = 0;
  uint64_t m_In = 0, m_Out = 0;
  uint64_t m_SeenMs = 0;
  int m_AlarmsRaised = -1, m_AlarmsUnsigned = -1;  // -1: not known yet
  uint64_t m_AlarmsDue = 0;
  bool m_AlarmsAsking = false;
  std::map<std::string, uint64_t> m_RequestsIn, m_RequestsOut;  // per service
};

using WebAnswer = std::function<void(json_t* answer, const std::string& error)>;
using WebRawAnswer = std::function<void(const std::vector<uint8_t>* body, const std::string& error)>;

class WebState {
 public:
  WebState(Site& site, WebOptions options) : m_Site(site), m_Options(std::move(options)) {}
  ~WebState();

  bool Start(std::string* error);
  void PollSet(std::vector<pollfd>& fds);
  void Work(uint64_t nowMs);

  // ---- requests (web.cpp) --------------------------------------------------------------------
  static MHD_Result Access(void* cls, MHD_Connection* c, const char* url, const char* method, const char* version,
                           const char* data, size_t* size, void** context);
  static void Completed(void* cls, MHD_Connection* c, void** context, MHD_RequestTerminationCode code);
  MHD_Result Queue(const WebRequestPtr& r);
  void Dispatch(const WebRequestPtr& r);
  bool Allowed(const WebRequestPtr& r);
  std::string Header(const WebRequestPtr& r, const char* name) const;
  // Answers (resuming a suspended request); they take the value.
  void Json(const WebRequestPtr& r, int status, json_t* body);
  void Error(const WebRequestPtr& r, int status, const std::string& text);
  void Text(const WebRequestPtr& r, int status, const char* type, std::string body);
  // A controller's JSON or binary method; `then` runs in a later round, outside the link.
  // Without a connected controller (or room in its queue) `then` runs at once.
  void Call(const std::string& controller, const std::string& session, const std::string& method, json_t* argument,
            WebAnswer then);
  void CallRaw(const std::string& controller, const std::string& session, const std::string& method,
               std::vector<uint8_t> body, WebRawAnswer then);
  CentralLink* Link(const WebRequestPtr& r, const std::string& controller);

  // ---- the API (web_api.cpp) -------------------------------------------------------------------
  void Route(const WebRequestPtr& r, const std::vector<std::string>& parts);
  void ApiSession(const WebRequestPtr& r);
  void ApiControllers(const WebRequestPtr& r);
  void ApiApps(const WebRequestPtr& r, const std::string& controller);
  void ApiAppValues(const WebRequestPtr& r, const std::string& controller, json_t* apps);
  void ApiAlarms(const WebRequestPtr& r, const std::string& controller);
  void ApiAlarmAction(const WebRequestPtr& r, const std::string& controller, const std::string& alarm,
                      const std::string& action);
  void ApiPoints(const WebRequestPtr& r, const std::string& controller);
  void ApiHistory(const WebRequestPtr& r, const std::string& controller, const std::string& point);
  void ApiCall(const WebRequestPtr& r, const std::string& controller);

  // ---- controllers and metrics (web_metrics.cpp) ----------------------------------------------
  void Refresh(uint64_t nowMs);
  void CountMessage(CentralLink* link, const char* dir, const ComMessage* m);
  void NoteEvent(CentralLink* link, json_t* event);
  void AskAlarms(uint64_t nowMs);
  void TakeAlarms(const CentralLink* link, json_t* data);
  // The alarm counts of /metrics are read again `afterMs` from now.
  void AlarmsChanged(const CentralLink* link, uint64_t afterMs);
  WebController* Known(const CentralLink* link);
  std::string Metrics();
  json_t* ControllerList();

  Site& m_Site;
  WebOptions m_Options;
  std::string m_Address;
  bool m_Loopback = true;
  std::string m_Bearer;  // empty: none asked for
  std::string m_Csrf;    // the token POST requests carry (X-Kivo-Token)
  MHD_Daemon* m_Daemon = nullptr;
  struct File {
    std::string m_Type, m_Body;
  };
  std::map<std::string, File> m_Files;  // by URL path
  // Continuations of answered calls, run in Work (never inside a controller's step).
  std::vector<std::function<void()>> m_Deferred;
  std::shared_ptr<bool> m_Alive = std::make_shared<bool>(true);
  std::vector<std::weak_ptr<WebRequest>> m_Suspended;
  std::map<std::string, WebController> m_Controllers;  // by network identifier
  std::map<const CentralLink*, std::string> m_LinkKeys;
  std::map<int, uint64_t> m_HttpAnswers;  // per status code
  uint64_t m_NextRefresh = 0;
};

}  // namespace kivoctl
