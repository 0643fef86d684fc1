// History file headers and groups on arbitrary bytes: the header and every slot decoded
// from memory, then the same bytes as a file read (with and without fallback) and written
// within the stored groups. Samples are only written where the file already reaches, so a
// run never grows a file by more than one group.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/log_quiet.hpp"
#include "points/history/vireveva.hpp"

// Every refusal is logged; the log stays off for the whole run.
const LogQuiet g_Quiet;

namespace {

std::string g_Folder;
const char* kName = "6a1f3c2e-0b7d-4e59-9a81-2c4d6e8f0a1b";

void RemoveFolder() {
  if (!g_Folder.empty()) rmdir(g_Folder.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Memory-backed when available: every run syncs its file on close.
  struct stat st {};
  std::string base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
  std::string tmpl = base + "/fuzz_cdb_XXXXXX";
  if (mkdtemp(tmpl.data())) g_Folder = tmpl;
  atexit(RemoveFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || g_Folder.empty()) return 0;
  // The first byte says whether the header check is made right (to get past it).
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) && bytes.size() >= VireveVA_HeaderSize) {
    uint16_t c = VireveVA_HeaderCRC(reinterpret_cast<const uint8_t*>(bytes.data()));
    bytes[50] = static_cast<char>(c >> 8);
    bytes[51] = static_cast<char>(c);
  }
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  if (bytes.size() >= VireveVA_HeaderSize) {
    VireveVA h{};
    if (VireveVA_DecodeHeader(&h, b, bytes.size()) == 0) {
      int g = VireveVA_GroupSize(h.m_Type);
      if (g > 0) {
        for (size_t at = VireveVA_HeaderSize; at + static_cast<size_t>(g) <= bytes.size(); at += static_cast<size_t>(g)) {
          for (uint32_t s = 0; s < 8; ++s) {
            ComValue v;
            ComValue_Clear(&v);
            int r = VireveVA_DecodeSlot(h.m_Type, b + at, static_cast<uint32_t>(g), s, &v);
            if (r == 0 && v.m_Type != h.m_Type) __builtin_trap();
          }
        }
      }
    }
  }

  std::string path = g_Folder + "/" + kName + ".cdb";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  VireveVA db{};
  int r = VireveVA_Initialize(&db, g_Folder.c_str(), kName);
  if (r == 0) {
    uint64_t times[] = {db.m_Start, db.m_Start + db.m_Interval * 9, db.m_End, db.m_End - 1, UINT64_MAX, 0};
    for (uint64_t t : times) {
      for (int fallback = 0; fallback < 2; ++fallback) {
        uint64_t at = t;
        ComValue v;
        ComValue_Clear(&v);
        VireveVA_GetValue(&db, &at, &v, fallback);
      }
    }
    if (db.m_Type < ComValue_Type_Count && db.m_End > db.m_Start) {
      ComValue v;
      ComValue_Clear(&v);
      v.m_Type = db.m_Type;
      uint64_t at = db.m_End - 1;
      VireveVA_SetValue(&db, &at, &v);
    }
  }
  VireveVA_Dispose(&db);
  unlink(path.c_str());
  unlink((path + ".bad").c_str());
  return 0;
}
