#pragma once
#include <cstddef>
#include <cstdint>

#include "foundation/linkedlist.hpp"

// The command-line arguments, in command-line order. Each entry is one heap block that
// holds the two pointers followed by the name and value texts.

struct Args_Entry {
  char* m_Name;
  char* m_Value;
  // name text, value text
};

extern LinkedList g_Args;

// 0, or -1 when the block or the list node cannot be allocated. A null value is stored
// as "".
int Args_Add(const char* name, const char* value);
// Splits a command-line word at its first '=' (or, with none, at its first ':') and adds
// it; a word without either gets the empty value. Args_Add's result.
int Args_AddWord(const char* word);
// The value of the first argument whose name is exactly `name`, or null.
const char* Args_Get(const char* name);
// 1 when an argument of that name exists.
int Args_Has(const char* name);
// Frees every block and empties the list.
void Args_Dispose();

// Settings with a default. A value that is present but does not parse (or lies outside
// [min, max]) is logged as "Invalid setting %s=%s" and the default is returned.
int64_t Args_GetInteger(const char* name, int64_t defaultValue, int64_t minValue, int64_t maxValue);
// "1", "true", "yes", "on" / "0", "false", "no", "off" (case-insensitive).
int Args_GetBool(const char* name, int defaultValue);
// The value, or the default when the argument is absent or empty.
const char* Args_GetString(const char* name, const char* defaultValue);
// "host[:port]" (an IPv6 literal in brackets: "[::1]:53"). The host is copied into
// `host` (hostSize bytes with the terminator). 0 from the setting; 1 the defaults were
// used (absent, or logged as invalid: empty host, bad port, host too long).
int Args_GetHostPort(const char* name, const char* defaultHost, uint16_t defaultPort, char* host, size_t hostSize,
                     uint16_t* port);
