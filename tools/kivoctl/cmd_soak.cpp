// kivoctl soak: the site's service playing a hostile central service against the first
// controller that connects (soak.cpp holds the cases), timing a well-behaved command once
// a second.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "central.hpp"
#include "commands.hpp"
#include "common.hpp"
#include "control.hpp"
#include "keys.hpp"
#include "site.hpp"
#include "soak.hpp"

namespace kivoctl {
namespace {

constexpr int kSoakPollMs = 2;

// --seconds, --limit-ms and --json-bytes: positive numbers; --cases: a comma list.
bool SoakOptionsFrom(const Options& o, SoakOptions* so) {
  for (const char* name : {"seconds", "limit-ms", "json-bytes"}) {
    const std::string text = o.Extra(name, "");
    if (text.empty()) continue;
    const long n = atol(text.c_str());
    if (n <= 0) {
      fprintf(stderr, "kivoctl: --%s wants a positive number, not %s\n", name, text.c_str());
      return false;
    }
    if (std::string(name) == "seconds") so->m_Seconds = static_cast<int>(n);
    if (std::string(name) == "limit-ms") so->m_LimitMs = static_cast<uint64_t>(n);
    if (std::string(name) == "json-bytes") so->m_JsonBytes = static_cast<uint32_t>(std::min(n, 64L << 20));
  }
  const std::string cases = o.Extra("cases", "");
  for (size_t start = 0; start < cases.size();) {
    const size_t comma = std::min(cases.find(',', start), cases.size());
    if (comma > start) so->m_Cases.push_back(cases.substr(start, comma - start));
    start = comma + 1;
  }
  so->m_Out = g_Out;
  return true;
}

// The first controller that is connected and known.
CentralLink* FirstController(Site& site) {
  for (const auto& l : site.Links()) {
    if (l->Connected() && l->Identified()) return l.get();
  }
  return nullptr;
}

int RunSoak(const Options& o) {
  SoakOptions so;
  std::string message;
  if (!o.m_Args.empty() || !SoakOptionsFrom(o, &so)) {
    fputs(kSoakHelp, stderr);
    return kStatusUsage;
  }
  if (!Soak(so).Valid(&message)) {
    fprintf(stderr, "%s\n", message.c_str());
    return kStatusUsage;
  }
  ServiceKeys keys(o.m_Keys);
  if (!keys.Prepare()) return kStatusUsage;
  SiteOptions options;
  options.m_Listen = o.m_Listen;
  options.m_LogMessages = false;
  options.m_WatchedOnly = true;
  Site site(keys, options);
  if (!site.Start()) return kStatusUsage;
  std::unique_ptr<Soak> soak;
  const uint64_t comeBy = NowMs() + static_cast<uint64_t>(o.m_Timeout) * 1000;
  const CentralLink* current = nullptr;
  int64_t currentSince = 0;
  while (!g_Stop) {
    site.Work(kSoakPollMs);
    const uint64_t now = NowMs();
    CentralLink* link = FirstController(site);
    if (!soak) {
      if (!link) {
        if (now >= comeBy) {
          Emit(json_pack("{s:s}", "error", "the controller did not come"));
          return kStatusNotConnected;
        }
        continue;
      }
      soak = std::make_unique<Soak>(so);
    }
    if (soak->Done(now)) return soak->Finish();
    // A new connection (or none): what was in flight on the old one is forgotten.
    if (link != current || (link && link->ConnectedSince() != currentSince)) {
      if (current) soak->Dropped();
      current = link;
      currentSince = link ? link->ConnectedSince() : 0;
    }
    if (!link) continue;
    const SoakLink reach{link->Transport(), link->CentralDevice(), link->ServiceSession("Services"),
                         link->ServiceSession("WLOG"), link->Fd()};
    if (reach.m_Services && reach.m_Logic && reach.m_Fd >= 0) soak->Step(reach, now);
  }
  return soak ? soak->Finish() : kStatusNotConnected;
}

[[maybe_unused]] const bool kSoakValues = Commands_AddValueOption("seconds") && Commands_AddValueOption("limit-ms") &&
                                          Commands_AddValueOption("json-bytes") && Commands_AddValueOption("cases");

}  // namespace

KIVOCTL_COMMAND(soak, "soak", "soak   play a hostile central service against a controller; time a good command once a second",
                kSoakHelp, RunSoak);

}  // namespace kivoctl
