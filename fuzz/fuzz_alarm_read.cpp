// Alarm file reader from untrusted bytes, with a round-trip property: whatever reads is
// written, and that text reads again to the same alarm and writes the same bytes. The
// reader logs nothing, so the output needs no silencing.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "alarms/alarms.hpp"
#include "foundation/jsontext.hpp"

namespace {

wAlarm Fresh() {
  wAlarm a{};
  a.m_FilePath = "alarms/fuzz.json";
  return a;
}

bool Same(const wAlarm& x, const wAlarm& y) {
  return x.m_Priority == y.m_Priority && x.m_Path == y.m_Path && x.m_Title == y.m_Title &&
         x.m_Description == y.m_Description && x.m_Delay == y.m_Delay && x.m_Active == y.m_Active &&
         x.m_State == y.m_State && x.m_Signed == y.m_Signed && x.m_Blocked == y.m_Blocked && x.m_Counter == y.m_Counter;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wAlarm first = Fresh();
  const int rc = wAlarm_Read(&first, reinterpret_cast<const char*>(data), size);
  if (rc < 0 || rc == wAlarm_Read_NotJSON) return 0;
  // Texts are bounded and valid UTF-8 whatever the file held.
  for (const std::string* t : {&first.m_Path, &first.m_Title, &first.m_Description}) {
    std::string copy = *t;
    if (t->size() > wAlarm_TextMax || JsonText_RepairUtf8(&copy) != 0) abort();
  }
  if (first.m_State && !first.m_Active) abort();  // a pending delay is never read back
  std::string text1;
  wAlarm_Write(&first, &text1);
  wAlarm second = Fresh();
  if (wAlarm_Read(&second, text1.data(), text1.size()) != wAlarm_Read_Complete || !Same(first, second)) {
    fprintf(stderr, "written text does not read back the same:\n%s\n", text1.c_str());
    abort();
  }
  std::string text2;
  wAlarm_Write(&second, &text2);
  if (text1 != text2) abort();
  return 0;
}
