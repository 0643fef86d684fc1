#pragma once
#include <cstdint>

#include "logic/engine/block.hpp"

// The block factory: every type number a document may name, with its block name, and the
// implementation the block libraries provide for it.

struct LogicsFactoryEntry {
  uint32_t m_Type;
  const char* m_Name;
};

// A block library's entries; *count receives their number. The table lives for the process.
using LogicsFactory_Provider = const LogicsBlockType* (*)(uint32_t* count);
// Takes a library's implementations. The engine knows no library itself: whoever assembles
// the program (the controller, a tool, a test) adds the libraries it links. A type that is
// not in the table, type 1, or a number some earlier provider already gave is ignored.
void LogicsFactory_AddProvider(LogicsFactory_Provider provider);

// The known type numbers in ascending order (type 1 is listed: it is known and refused).
const LogicsFactoryEntry* LogicsFactory_Table(uint32_t* count);
// The name of a known type, or null.
const char* LogicsFactory_Name(uint32_t type);
// The implementation of a type, or null when the number is unknown, refused (1) or not
// provided by any library.
const LogicsBlockType* LogicsFactory_Find(uint32_t type);
