/*
 * Packs sixteen Boolean inputs into a word and shows it as comma-separated text. Input names are
 * parsed into a bit number instead of being looked up in a table. Work collects the bits and
 * compares them with m_Word, which must always describe the text held in m_Output; Initialize
 * establishes that match with the word 0.
 */
#include "logic/blocks/bitstate.hpp"

#include <cstddef>
#include <cstring>

#include "logic/blocks/blockutil.hpp"

namespace {

const LogicsPort kBitstateOutputs[] = {
    {LOGICS_KIND_STRING, "Output", offsetof(Logics16Bitstate, m_Output)},
};

// The bit number of an input name "Bit1".."Bit16" (plain decimal digits, no sign, no
// leading zero), or 0 for any other name.
int BitNumber(const char* name) {
  if (!name || std::strncmp(name, "Bit", 3) != 0) return 0;
  const char* d = name + 3;
  // A first digit of 0 is refused here, so "Bit05" is no alias of "Bit5".
  if (d[0] < '1' || d[0] > '9') return 0;
  int n = d[0] - '0';
  if (d[1] == '\0') return n;
  if (d[1] < '0' || d[1] > '9' || d[2] != '\0') return 0;
  n = n * 10 + (d[1] - '0');
  // Two digits can reach 99; "Bit16" gives 16, while "Bit17" gives 0.
  return n <= kLogics16BitstateBits ? n : 0;
}

}  // namespace

void Logics_16Bitstate_Format(uint16_t word, char out[32]) {
  // Each bit takes two characters, so bit 15 puts its comma at out[31], where the terminator then
  // replaces it. The word 5 gives "1,0,1,0" followed by twelve more zeros.
  for (int bit = 0; bit < kLogics16BitstateBits; ++bit) {
    out[2 * bit] = (word >> bit) & 1u ? '1' : '0';
    out[2 * bit + 1] = ',';
  }
  out[31] = '\0';
}

int Logics_16Bitstate_Initialize(LogicsBlock* block, void** instance) {
  auto* b = LogicsBlocks_NewInstance<Logics16Bitstate>(block);
  if (!b) return -1;
  char text[32];
  Logics_16Bitstate_Format(0, text);
  if (wString_Initialize(&b->m_Output, sizeof text) != 0 || wString_Set(&b->m_Output, text) != 0) {
    wString_Dispose(&b->m_Output);
    delete b;
    return -1;
  }
  *instance = b;
  return 0;
}

int Logics_16Bitstate_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  if (!instance || !slot || !kind || std::strcmp(kind, LOGICS_KIND_BOOL) != 0) return 0;
  int n = BitNumber(name);
  // Must come before the indexing below, because 0 would address the element before m_Bits.
  if (n == 0) return 0;
  *slot = &static_cast<Logics16Bitstate*>(instance)->m_Bits[n - 1];
  return 1;
}

int Logics_16Bitstate_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kBitstateOutputs, std::size(kBitstateOutputs), instance, kind, name, value);
}

void Logics_16Bitstate_Work(void* instance, int32_t, double) {
  auto* b = static_cast<Logics16Bitstate*>(instance);
  uint16_t word = 0;
  for (int bit = 0; bit < kLogics16BitstateBits; ++bit) {
    // Only a byte of exactly 1 counts as set, as for the gates.
    if (LogicsSlot_BOOL(b->m_Bits[bit]) == 1) word = static_cast<uint16_t>(word | (1u << bit));
  }
  // The text is rebuilt only when a bit changed.
  if (word == b->m_Word) return;
  char text[32];
  Logics_16Bitstate_Format(word, text);
  // m_Word advances only when the text was stored, so after a failure the next step sees a
  // difference and tries again.
  if (wString_Set(&b->m_Output, text) == 0) b->m_Word = word;
}

void Logics_16Bitstate_Dispose(void* instance) {
  auto* b = static_cast<Logics16Bitstate*>(instance);
  if (!b) return;
  wString_Dispose(&b->m_Output);
  delete b;
}
