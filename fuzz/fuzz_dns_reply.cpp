// A resolver reply from the wire: parsed, then handed to the cache with one pending entry
// whose identifier is the reply's, so the question and answer checks run on every input.
// A parsed reply keeps every name and record inside its slots.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log_quiet.hpp"
#include "net/dnsclient.hpp"

// Every refusal is logged; the log stays off for the whole run.
const LogQuiet g_Quiet;

namespace {
void Check(bool ok) {
  if (!ok) abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The resolver record only; no query is ever sent.
  Kivo_DNSClient_Initialize(0x7F000001u, 53);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > KivoDNS::MaxDatagram) return 0;
  Kivo_DNSClient_Response* r = nullptr;
  int rc = Kivo_DNSClient_ParseResponse(data, static_cast<uint32_t>(size), &r);
  Check((rc == 0) == (r != nullptr));
  if (!r) return 0;
  for (uint32_t i = 0; i < r->qd; ++i) Check(strnlen(r->questions[i].name, 256) <= KivoDNS::MaxName);
  for (uint32_t i = 0; i < r->an; ++i) {
    Check(strnlen(r->answers[i].name, 256) <= KivoDNS::MaxName);
    Check(r->answers[i].length <= KivoDNS::MaxAnswerData);
  }
  Kivo_DNSClient_Entry& e = g_Kivo_DNSClient->entries[0];
  if (!e.name) e.name = strdup("host.test");
  e.state = Kivo_DNSClient_Pending;
  e.queryId = r->id;
  e.address = 0;
  e.stale = 0;
  rc = Kivo_DNSClient_HandleResponse(r, 1000);
  Check(rc != 0 || e.state == Kivo_DNSClient_Resolved);
  Check(e.ttl >= 0 || rc != 0);
  free(r);
  return 0;
}
