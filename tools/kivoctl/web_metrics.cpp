// The controllers the page lists and /metrics: what the site's links say, the requests
// counted per service, and each controller's alarm counts, read now and then from its
// alarm registry.
#include <algorithm>
#include <cstring>

#include "common.hpp"
#include "web_state.hpp"

namespace kivoctl {

namespace {

// Keeps one record per network identifier and turns the records into JSON for the page and text
// for /metrics. Refresh copies the state of connected links into the records and rebuilds the map
// from link pointer to network. Request counting and alarm handling reach a record through that
// map, so they do nothing for a link it doesn't hold. AskAlarms sends its question when a record
// is due, and the answer fills counts that both outputs read later.
std::string Member(json_t* o, const char* key) {
  const char* s = json_string_value(json_object_get(o, key));
  return s ? s : "";
}

// "STRING(WLOG)" -> "WLOG": the service as people name it.
std::string ServiceName(const ComValue* function) {
  std::string t = ValueText(function);
  const size_t open = t.find('(');
  // For "STRING(WLOG)" open is 6 and the size 12, so four characters from index 7 are taken. Text
  // that doesn't end in a closing bracket stays whole.
  if (open != std::string::npos && t.back() == ')') t = t.substr(open + 1, t.size() - open - 2);
  return t;
}

// A label value in the text format: backslash, quote and line feed escaped.
std::string Escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// A request, or the announcement of a request sent in segments (its body names the type).
bool IsRequest(const ComMessage* m) {
  if (m->type == ComMessage_Type_Request) return true;
  const Buffer* b = &m->body;
  return m->type == ComMessage_Type_SegmentRequest && m->segment.address == 0 && b->m_Buffer != nullptr &&
         b->m_BytesLeft >= 2 && b->m_ReadPtr[1] == ComMessage_Type_Request;
}

}  // namespace

void WebState::Refresh(uint64_t nowMs) {
  m_LinkKeys.clear();
  // Each record starts as down and is raised again below only if a connected, identified link
  // still describes it. The request and alarm counts are not touched here, so they carry over when
  // a remembered controller comes back.
  for (auto& k : m_Controllers) k.second.m_Up = false;
  for (const auto& l : m_Site.Links()) {
    if (!l->Connected() || !l->Identified()) continue;
    json_t* d = l->Describe();
    const std::string network = Member(d, "network");
    WebController& c = m_Controllers[network];
    c.m_Network = network;
    c.m_Device = Member(d, "device");
    c.m_Name = Member(d, "name");
    c.m_Area = Member(d, "area");
    c.m_Address = Member(d, "address");
    c.m_Version = Member(d, "version");
    c.m_ConnectedSince = json_integer_value(json_object_get(d, "connected_since"));
    c.m_LastHeartbeat = json_integer_value(json_object_get(d, "last_heartbeat"));
    c.m_In = static_cast<uint64_t>(json_integer_value(json_object_get(d, "messages_in")));
    c.m_Out = static_cast<uint64_t>(json_integer_value(json_object_get(d, "messages_out")));
    c.m_Up = true;
    c.m_SeenMs = nowMs;
    m_LinkKeys[l.get()] = network;
    json_decref(d);
  }
  // Gone controllers are remembered up to the site's own bound, the longest gone first out.
  while (m_Controllers.size() > kSiteControllers) {
    auto oldest = m_Controllers.end();
    for (auto it = m_Controllers.begin(); it != m_Controllers.end(); ++it) {
      if (!it->second.m_Up && (oldest == m_Controllers.end() || it->second.m_SeenMs < oldest->second.m_SeenMs)) oldest = it;
    }
    // With every record up there is nothing to drop, and the map stays over the bound; without
    // this break erase would be given end().
    if (oldest == m_Controllers.end()) break;
    m_Controllers.erase(oldest);
  }
}

// Returns a pointer into m_Controllers that is valid until Refresh erases the record, so callers
// use it at once and don't keep it. Null means the link was not connected and identified at the
// last Refresh.
WebController* WebState::Known(const CentralLink* link) {
  auto key = m_LinkKeys.find(link);
  if (key == m_LinkKeys.end()) return nullptr;
  auto it = m_Controllers.find(key->second);
  return it == m_Controllers.end() ? nullptr : &it->second;
}

void WebState::CountMessage(CentralLink* link, const char* dir, const ComMessage* m) {
  if (!IsRequest(m)) return;
  WebController* c = Known(link);
  if (c == nullptr) return;
  auto& counts = std::strcmp(dir, "in") == 0 ? c->m_RequestsIn : c->m_RequestsOut;
  std::string service = ServiceName(&m->function);
  // A controller names its services itself: their number is bounded, the rest is "other".
  if (counts.find(service) == counts.end() && counts.size() >= kWebServicesPerController) service = "other";
  // With 32 names held, a new one goes to "other", which becomes the 33rd and last entry; names
  // already held keep counting under their own label.
  ++counts[service];
}

void WebState::NoteEvent(CentralLink* link, json_t* event) {
  if (Member(event, "event") == "update" && Member(event, "function").find("Alarms") != std::string::npos)
    AlarmsChanged(link, kWebAlarmsAfterUpdateMs);
}

void WebState::AlarmsChanged(const CentralLink* link, uint64_t afterMs) {
  // The minimum lets an update bring the next reading forward but not put it off. With a reading
  // due in 20000 ms, an update makes it 500 ms; a second update 100 ms later changes nothing, so a
  // run of updates can't delay the reading.
  if (WebController* c = Known(link)) c->m_AlarmsDue = std::min(c->m_AlarmsDue, NowMs() + afterMs);
}

void WebState::TakeAlarms(const CentralLink* link, json_t* data) {
  WebController* c = Known(link);
  json_t* list = json_object_get(data, "list");
  if (c == nullptr || !json_is_array(list)) return;
  int raised = 0, open = 0;
  size_t i;
  json_t* a;
  json_array_foreach(list, i, a) {
    const bool active = json_is_true(json_object_get(a, "active"));
    raised += active;
    // A missing "signed" counts as unsigned, a missing "active" as not active. One active signed
    // alarm, one active unsigned and one inactive give raised 2 and open 1.
    open += active && !json_is_true(json_object_get(a, "signed"));
  }
  c->m_AlarmsRaised = raised;
  c->m_AlarmsUnsigned = open;
}

void WebState::AskAlarms(uint64_t nowMs) {
  for (auto& k : m_Controllers) {
    WebController& c = k.second;
    // m_AlarmsDue starts at 0, so a new controller is due at once. m_AlarmsAsking holds back a
    // second question until the first is answered, even if an update has made the record due again
    // meanwhile.
    if (!c.m_Up || c.m_AlarmsAsking || c.m_AlarmsDue > nowMs) continue;
    // Set before Call, because Call may run the answer at once; set afterwards, the flag would
    // stay true and the controller would not be asked again.
    c.m_AlarmsAsking = true;
    c.m_AlarmsDue = nowMs + kWebAlarmsRefreshMs;
    // The callback keeps a copy of the name, not the reference c: it may run in a later round,
    // when Refresh could have erased the record.
    const std::string network = c.m_Network;
    Call(network, "Alarms", "GetList", nullptr, [this, network](json_t* answer, const std::string&) {
      auto it = m_Controllers.find(network);
      if (it == m_Controllers.end()) return;
      // Cleared before the answer is judged, so a failed call is tried again at the next due time.
      // An answer without an integer code of 0 leaves the old counts in place.
      it->second.m_AlarmsAsking = false;
      json_t* code = json_object_get(answer, "code");
      if (!json_is_integer(code) || json_integer_value(code) != 0) return;
      for (const auto& l : m_LinkKeys) {
        if (l.second == network) TakeAlarms(l.first, json_object_get(answer, "data"));
      }
    });
  }
}

// Lists what the last Refresh left, down controllers included, and gives the array to the caller
// to release. A heartbeat of 0 and alarm counts of -1 are unknown and become null.
json_t* WebState::ControllerList() {
  json_t* list = json_array();
  for (const auto& k : m_Controllers) {
    const WebController& c = k.second;
    json_array_append_new(
        list, json_pack("{s:s, s:s, s:s, s:s, s:s, s:s, s:b, s:I, s:o, s:I, s:I, s:o, s:o}", "network",
                        c.m_Network.c_str(), "device", c.m_Device.c_str(), "name", c.m_Name.c_str(), "area",
                        c.m_Area.c_str(), "address", c.m_Address.c_str(), "version", c.m_Version.c_str(), "up", c.m_Up,
                        "connected_since", static_cast<json_int_t>(c.m_ConnectedSince), "last_heartbeat",
                        c.m_LastHeartbeat ? json_integer(c.m_LastHeartbeat) : json_null(), "messages_in",
                        static_cast<json_int_t>(c.m_In), "messages_out", static_cast<json_int_t>(c.m_Out),
                        "alarms_raised", c.m_AlarmsRaised >= 0 ? json_integer(c.m_AlarmsRaised) : json_null(),
                        "alarms_unsigned", c.m_AlarmsUnsigned >= 0 ? json_integer(c.m_AlarmsUnsigned) : json_null()));
  }
  return list;
}

std::string WebState::Metrics() {
  Refresh(NowMs());
  const int64_t now = WallSeconds();
  std::string out;
  auto labels = [](const WebController& c) {
    return "{network=\"" + Escaped(c.m_Network) + "\",name=\"" + Escaped(c.m_Name) + "\"}";
  };
  // Writes one whole family: the header, then the controllers' samples in one group, as the format
  // wants. An empty string from value leaves the sample out, which keeps an unknown number apart
  // from 0.
  auto each = [&](const char* name, const char* type, const char* help, auto value) {
    Family(out, name, type, help);
    for (const auto& k : m_Controllers) {
      const std::string v = value(k.second);
      if (!v.empty()) out += name + labels(k.second) + " " + v + "\n";
    }
  };
  each("kivoctl_controller_up", "gauge", "1 while the controller's link is up, 0 after it went.",
       [](const WebController& c) { return std::string(c.m_Up ? "1" : "0"); });
  each("kivoctl_controller_heartbeat_age_seconds", "gauge", "Seconds since the controller's last heartbeat.",
       [now](const WebController& c) {
         // A heartbeat stamped ahead of this clock gives 0, not a negative age: now 1000 and
         // heartbeat 1003 yield 0. A controller that is down or has no heartbeat yet gets no
         // sample.
         return c.m_Up && c.m_LastHeartbeat ? std::to_string(std::max<int64_t>(0, now - c.m_LastHeartbeat)) : "";
       });
  each("kivoctl_controller_messages_in_total", "counter", "Messages received from the controller on its link.",
       [](const WebController& c) { return std::to_string(c.m_In); });
  each("kivoctl_controller_messages_out_total", "counter", "Messages sent to the controller on its link.",
       [](const WebController& c) { return std::to_string(c.m_Out); });
  each("kivoctl_controller_alarms_raised", "gauge", "The controller's active alarms.",
       [](const WebController& c) { return c.m_AlarmsRaised >= 0 ? std::to_string(c.m_AlarmsRaised) : ""; });
  each("kivoctl_controller_alarms_unsigned", "gauge", "The controller's active alarms nobody signed yet.",
       [](const WebController& c) { return c.m_AlarmsUnsigned >= 0 ? std::to_string(c.m_AlarmsUnsigned) : ""; });
  Family(out, "kivoctl_service_requests_total", "counter",
         "Requests per service session: direction in from the controller, out to it.");
  for (const auto& k : m_Controllers) {
    const WebController& c = k.second;
    for (const auto* counts : {&c.m_RequestsIn, &c.m_RequestsOut}) {
      const char* dir = counts == &c.m_RequestsIn ? "in" : "out";
      for (const auto& s : *counts) {
        out += "kivoctl_service_requests_total{network=\"" + Escaped(c.m_Network) + "\",name=\"" + Escaped(c.m_Name) +
               "\",service=\"" + Escaped(s.first) + "\",direction=\"" + dir + "\"} " + std::to_string(s.second) + "\n";
      }
    }
  }
  Family(out, "kivoctl_http_responses_total", "counter", "Answers of the web page's server per status code.");
  for (const auto& h : m_HttpAnswers)
    out += "kivoctl_http_responses_total{code=\"" + std::to_string(h.first) + "\"} " + std::to_string(h.second) + "\n";
  return out;
}

}  // namespace kivoctl
