#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <jansson.h>

// The connections of one application, read from its document once when its blocks are
// built: block ids to blocks, and every input entry with its source block and its kind and
// port names interned. Connecting (at load, and again whenever an inline page builds or
// drops its child) then walks one array and touches no JSON: a JSON lookup per input was
// most of a connect, and its scattered memory made a large application slower per block.
// Engine-internal; the application keeps it in `m_BlockIndex`.

struct LogicsApp;
struct LogicsBlock;

// A block number ("id", "type", an input's "block"): an integer, or a real truncated, both
// saturated to the u32 range. false for anything else.
bool LogicsNumber_ReadU32(json_t* value, uint32_t* out);

// One input entry of the document as the engine reads it.
struct LogicsInputEntry {
  const char* m_Kind;    // "type"
  const char* m_Name;    // "name": the destination's input
  const char* m_Output;  // "output": the source's output
  uint32_t m_Source;     // "block"
};

// false (the entry is skipped) unless it is an object with string "type", "name" and
// "output" and a numeric "block". The texts point into the entry.
bool LogicsInputEntry_Read(json_t* entry, LogicsInputEntry* out);

struct LogicsWire {
  LogicsBlock* m_Destination;
  LogicsBlock* m_Source;  // null: no block has the id (the input stays unconnected, silently)
  LogicsInputEntry m_Entry;  // texts interned in the wiring
};

struct LogicsWiring {
  int32_t m_BlockCount = 0;                          // blocks in the list when it was built
  std::unordered_map<uint32_t, LogicsBlock*> m_ById;  // the first block with each id
  std::vector<LogicsWire> m_Wires;                    // well-formed entries, in block then entry order
  int m_Malformed = 0;                                // entries skipped as not well-formed
  std::unordered_set<std::string> m_Names;            // kinds and port names, each once
};

// The application's wiring, built when missing or when the block list changed size since
// (blocks are only ever added by reading the document, which rebuilds it). Null when out of
// memory.
LogicsWiring* LogicsWiring_Get(LogicsApp* app);
// Builds it again from the current blocks and their documents.
LogicsWiring* LogicsWiring_Rebuild(LogicsApp* app);
void LogicsWiring_Drop(LogicsApp* app);
