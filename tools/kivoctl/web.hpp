#pragma once
// The site's web page, served by `kivoctl serve --http ADDRESS:PORT`: a few static files
// (the page, its script and style) and a small JSON API over the data list, call, alarms,
// points and history give, plus /metrics in the Prometheus text format. It runs in the
// serve's own loop (an observer of the site) on libmicrohttpd in external-poll mode:
// requests that need a controller's answer wait suspended until it comes.
#include <memory>
#include <string>

#include "site_observer.hpp"

namespace kivoctl {

struct WebOptions {
  std::string m_Listen;     // ADDRESS:PORT or [V6ADDRESS]:PORT
  std::string m_TokenFile;  // bearer token every API request must carry (required off loopback)
  std::string m_Root;       // the page's files; empty: beside the program
};

class WebState;

class WebServer : public SiteObserver {
 public:
  WebServer(Site& site, WebOptions options);
  ~WebServer() override;
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Checks the options, loads the page's files and listens. False with *error set.
  bool Start(std::string* error);
  // The address it listens on ("127.0.0.1:8081"), for the listening line.
  const std::string& Address() const;

  void PollSet(std::vector<pollfd>& fds) override;
  int PollTimeout(int pollMs) override;
  void Work(Site& site, uint64_t nowMs) override;
  void OnEvent(CentralLink* link, json_t* event) override;
  void OnMessage(CentralLink* link, const char* dir, const ComMessage* message) override;

 private:
  std::unique_ptr<WebState> m_State;
};

// The page's folder beside an installed or built program: PROGRAM/../share/kivocore/www.
std::string Web_DefaultRoot();
// True for a literal loopback address (127.0.0.0/8, ::1) or "localhost".
bool Web_IsLoopbackHost(const std::string& host);

}  // namespace kivoctl
