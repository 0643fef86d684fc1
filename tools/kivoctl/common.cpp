#include "common.hpp"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/clock.hpp"
#include "foundation/hex.hpp"
#include "foundation/uuid.hpp"

namespace kivoctl {

FILE* g_Out = stdout;

uint64_t NowMs() {
  uint64_t t = 0;
  SystemMonotonicMS(&t);
  return t;
}

uint64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

int64_t WallSeconds() { return static_cast<int64_t>(time(nullptr)); }

std::string Hex(const uint8_t* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

bool FromHex(const char* text, size_t n, std::vector<uint8_t>* out) {
  out->clear();
  if (n % 2 != 0 || std::memchr(text, ':', n) != nullptr || std::strlen(text) != n) return false;
  out->resize(n / 2);
  int used = 0;
  return n == 0 || hex_parse_string(text, out->data(), static_cast<int>(n / 2), &used) == static_cast<int>(n / 2);
}

std::string ValueText(const ComValue* v) {
  char text[256];
  if (ComValue_Format(v, text, sizeof(text)) < 0) return "?";
  return text;
}

bool UuidValue(const char* text, ComValue* out) {
  uint8_t bytes[uuid_OutputSize];
  if (uuid_Parse(bytes, text) != 0) return false;
  ComValue_SetUUID(out, bytes);
  return true;
}

bool MethodIs(const ComMessage* m, const char* name) {
  return m->method.m_Type == ComValue_Type_STRING && std::strcmp(m->method.m_Value.string, name) == 0;
}

void Emit(json_t* line) {
  char* text = json_dumps(line, JSON_COMPACT | JSON_ENCODE_ANY);
  json_decref(line);
  if (text == nullptr) return;
  fputs(text, g_Out);
  fputc('\n', g_Out);
  fflush(g_Out);
  std::free(text);
}

std::string JsonText(const json_t* value) {
  char* text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
  if (text == nullptr) return "null";
  std::string s(text);
  std::free(text);
  return s;
}

bool ParseSession(const std::string& name, ComValue* function, ComValue* channel) {
  ComValue_Clear(function);
  ComValue_Clear(channel);
  struct Known {
    const char* m_Name;
    const char* m_Function;
    const char* m_Channel;
  };
  static const Known known[] = {
      {"Services", "STRING(Services)", "UI8(0)"},
      {"WLOG", "STRING(WLOG)", "STRING(HNDL)"},
      {"Alarms", "STRING(Alarms)", "UI8(0)"},
      {"Displays", "STRING(Displays)", "UI8(1)"},
      {"Z2UR", "STRING(Z2UR)", "UI8(1)"},
  };
  for (const Known& k : known) {
    if (name == k.m_Name) return ComValue_Parse(k.m_Function, function) > 0 && ComValue_Parse(k.m_Channel, channel) > 0;
  }
  uint8_t uuid[uuid_OutputSize];
  if (uuid_Parse(uuid, name.c_str()) == 0) {
    ComValue_SetUUID(function, uuid);
    ComValue_SetUInt8(channel, 0);
    return true;
  }
  const size_t slash = name.find(")/");
  if (slash == std::string::npos) return false;
  return ComValue_Parse(name.substr(0, slash + 1).c_str(), function) > 0 &&
         ComValue_Parse(name.substr(slash + 2).c_str(), channel) > 0;
}

}  // namespace kivoctl
