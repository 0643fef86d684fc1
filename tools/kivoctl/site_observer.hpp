#pragma once
// What else a serve runs in its own loop (the web page, bridges): an observer that adds its
// descriptors to the site's poll, sees every event and message of the controllers, and
// takes a turn after each round's controller steps. Events and messages are borrowed.
#include <jansson.h>
#include <poll.h>

#include <cstdint>
#include <vector>

struct ComMessage;

namespace kivoctl {

class CentralLink;
class Site;

class SiteObserver {
 public:
  virtual ~SiteObserver() = default;
  virtual void PollSet(std::vector<pollfd>& /*fds*/) {}
  // The longest the round's poll may wait for this observer (ms), at most `pollMs`.
  virtual int PollTimeout(int pollMs) { return pollMs; }
  virtual void Work(Site& /*site*/, uint64_t /*nowMs*/) {}
  virtual void OnEvent(CentralLink* /*link*/, json_t* /*event*/) {}
  // "in" or "out", as the message log has it.
  virtual void OnMessage(CentralLink* /*link*/, const char* /*dir*/, const ComMessage* /*message*/) {}
};

}  // namespace kivoctl
