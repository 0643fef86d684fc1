#pragma once
#include <cstdio>

// The command-line settings the controller reads, with their defaults, for `help` and for
// the service wrapper's list of names.

struct KivoSetting {
  const char* m_Name;
  const char* m_Default;
  const char* m_Effect;
};

// The table, in the order the README lists it; *count receives its length.
const KivoSetting* KivoSettings_Table(unsigned* count);

// Prints the usage line and one line per setting ("name=default  effect") to `out`.
void KivoSettings_Print(FILE* out);
