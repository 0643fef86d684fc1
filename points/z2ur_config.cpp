// Points declared in the application's own configuration ("apps/<id>/config.json", "app":
// {"points": [...]}): values an operator shares without a logic application, e.g. a
// setpoint other controllers read, or a value written remotely.
#include <cstring>
#include <string>
#include <vector>

#include "foundation/clock.hpp"
#include "foundation/log.hpp"
#include "foundation/uuid.hpp"
#include "points/z2ur.hpp"

namespace {

json_t* g_Config = nullptr;           // the normalised configuration (owned)
std::vector<uint32_t> g_Configured;   // handles of the points it registered

constexpr size_t kMaxConfigured = 256;

int TypeNumber(const char* name) {
  for (int t = 1; t < ComValue_Type_Count; ++t)
    if (name != nullptr && std::strcmp(name, ComValue_Type_PRI[t]) == 0) return t;
  // Type 0 cannot be configured, since the loop starts at 1; a null or unknown name, or one in
  // different case, gives -1.
  return -1;
}

// One entry as it is kept, or null when it cannot make a point.
json_t* NormalizeEntry(json_t* e) {
  const char* id = json_string_value(json_object_get(e, "id"));
  const char* dir = json_string_value(json_object_get(e, "dir"));
  const char* type = json_string_value(json_object_get(e, "type"));
  if (id == nullptr || !uuid_Validate(id) || TypeNumber(type) < 0) return nullptr;
  uint8_t bytes[uuid_OutputSize];
  uuid_Parse(bytes, id);
  json_t* scope = json_object_get(e, "scope");
  // A scope that is no integer or lies outside the range becomes Z2UR_Scope_Remote instead of
  // dropping the entry: 9 and the string "5" both end there.
  json_int_t s = json_is_integer(scope) ? json_integer_value(scope) : Z2UR_Scope_Remote;
  if (s < Z2UR_Scope_Local || s > 5) s = Z2UR_Scope_Remote;
  const char* path = json_string_value(json_object_get(e, "path"));
  const char* unit = json_string_value(json_object_get(e, "unit"));
  // The id is stored in the text form uuid_Parse writes behind the 16 raw bytes, not as it was
  // typed. Each key gets a value of the right type here, because Z2URDevice_RegisterConfigured
  // reads them back without null checks.
  return json_pack("{s:s, s:s, s:s, s:I, s:s, s:s, s:b}", "id", reinterpret_cast<const char*>(bytes + 16), "dir",
                   dir != nullptr && std::strcmp(dir, "output") == 0 ? "output" : "input", "type", type, "scope", s,
                   "path", path != nullptr ? path : "", "unit", unit != nullptr ? unit : "", "writable",
                   json_is_true(json_object_get(e, "writable")));
}

void Unregister() {
  for (uint32_t h : g_Configured) PointApi_Unregister(h);
  g_Configured.clear();
}

}  // namespace

json_t* G2IONAPP_Configure(void* /*userData*/, json_t* appConfig) {
  json_t* points = json_array();
  size_t i;
  json_t* e;
  json_array_foreach(json_object_get(appConfig, "points"), i, e) {
    // Counts kept entries, not read ones: with 300 entries of which the first 50 are dropped, the
    // other 250 all stay.
    if (json_array_size(points) >= kMaxConfigured) break;
    json_t* n = NormalizeEntry(e);
    if (n != nullptr) json_array_append_new(points, n);
  }
  json_t* out = json_pack("{s:o}", "points", points);
  json_decref(g_Config);
  // One reference stays here for later registrations, the other goes to the caller.
  g_Config = json_incref(out);
  if (g_Z2URDevice != nullptr) Z2URDevice_RegisterConfigured();
  return out;
}

void Z2URDevice_RegisterConfigured() {
  // The old points go first; otherwise an unchanged id would meet its own earlier registration and
  // be refused as a duplicate (-3).
  Unregister();
  size_t i;
  json_t* e;
  json_array_foreach(json_object_get(g_Config, "points"), i, e) {
    PointApi_Desc s{};
    uint8_t bytes[uuid_OutputSize];
    uuid_Parse(bytes, json_string_value(json_object_get(e, "id")));
    std::memcpy(s.m_Id, bytes, 16);
    s.m_Direction = std::strcmp(json_string_value(json_object_get(e, "dir")), "output") == 0 ? 0 : 1;
    s.m_Type = static_cast<uint8_t>(TypeNumber(json_string_value(json_object_get(e, "type"))));
    s.m_Scope = static_cast<int32_t>(json_integer_value(json_object_get(e, "scope")));
    s.m_Path = json_string_value(json_object_get(e, "path"));
    s.m_Unit = json_string_value(json_object_get(e, "unit"));
    s.m_Writable = json_is_true(json_object_get(e, "writable")) ? 1 : 0;
    uint32_t handle = 0;
    int rc = PointApi_Register(&s, nullptr, nullptr, &handle);
    // One refused entry, such as a second one with the same id, is logged and skipped; the rest
    // still register.
    if (rc != 0) {
      wrintf("Z2UR configured point %s: %i\r\n", json_string_value(json_object_get(e, "id")), rc);
      continue;
    }
    g_Configured.push_back(handle);
  }
}

// Drops the handles without unregistering, because Z2URDevice_DisposeGlobal calls this just before
// Z2URDevice_Dispose removes the points itself.
void Z2URDevice_ForgetConfigured() { g_Configured.clear(); }
