// The download server's version list on arbitrary bytes: parsed as the updater parses it
// and the latest version taken. A version taken must be at most 0xFFFFFF and stand in the
// list as exactly "<digits>.bin".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jansson.h>

#include "foundation/log_quiet.hpp"
#include "update/updater.hpp"

// Every refusal is logged; the log stays off for the whole run.
const LogQuiet g_Quiet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  json_error_t error;
  json_t* doc = json_loadb(reinterpret_cast<const char*>(data), size, 0, &error);
  if (!doc) return 0;
  const uint32_t latest = Updater_LatestFromList(doc);
  if (latest > UPDATER_MAX_VERSION) abort();
  if (latest != 0) {
    bool found = false;
    json_t* list = json_object_get(doc, "list");
    size_t i;
    json_t* item;
    json_array_foreach(list, i, item) {
      const char* name = json_string_value(json_object_get(item, "name"));
      if (!name) continue;
      const char* p = name;
      while (*p == '0') ++p;
      char want[24];
      snprintf(want, sizeof want, "%u.bin", latest);
      if (strcmp(p, want) == 0) found = true;
    }
    if (!found) abort();
  }
  json_decref(doc);
  return 0;
}
