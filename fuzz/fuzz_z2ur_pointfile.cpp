// A point's data file on arbitrary bytes: the point is registered from it (value, timer,
// bindings, history settings), worked once and removed, which writes the file back.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/atomic_file.hpp"
#include "points/z2ur.hpp"

namespace {

Z2URDevice g_Points;
bool g_Ready = false;
const char kFile[] = "Z2UR/44444444-4444-4444-4444-444444444444.json";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  char tmpl[] = "/tmp/fuzz_z2urfile_XXXXXX";
  if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0) return 0;
  g_Ready = Z2URDevice_Initialize(&g_Points, nullptr, "fuzz", nullptr, 0) == 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_Ready || size < 1) return 0;
  // The first byte picks the point's value type and direction.
  const uint8_t types[] = {ComValue_Type_DOUBLE, ComValue_Type_BOOL, ComValue_Type_STRING, ComValue_Type_I32};
  AtomicFile_Write(kFile, data + 1, size - 1);
  PointApi_Desc s{};
  std::memset(s.m_Id, 0x44, 16);
  s.m_Type = types[data[0] & 3];
  s.m_Direction = (data[0] >> 2) & 1;
  s.m_Scope = 4;
  s.m_Writable = -1;
  Z2UR* p = nullptr;
  if (Z2URDevice_Add(&g_Points, &s, 1000, 1700000040000ull, &p) == 0) {
    Z2URDevice_Work(&g_Points, 1000 + 700000, 1700000040000ull + 700000);
    Z2URDevice_Remove(&g_Points, p);
  }
  unlink((std::string(kFile) + ".bad").c_str());
  return 0;
}
