#pragma once
#include <cstdint>

#include <jansson.h>

#include "logic/engine/app.hpp"
#include "logic/engine/block.hpp"

// Building blocks from a document, connecting them and running them.

// 0, -1 (out of memory) or -2 (invalid block: bad "id"/"type", missing "uuid", unknown
// type, or the type's creation failed). Prints the "Loaded"/"Failed to load" line.
int LogicsBlock_Initialize(LogicsApp* app, json_t* blockJson, LogicsBlock** out);
// Releases the instance (through the type's dispose) and the generic record. Unsaved
// storage is not written here (LogicsApp_Unload flushes it first).
void LogicsBlock_Dispose(LogicsBlock* block);

// Builds the blocks of the application's scope into m_Blocks. 0.
int LogicsApp_ReadBlocks(LogicsApp* app);
// Resolves the inputs of `destination` against the blocks of `app`. The number of its
// input entries left unconnected: malformed, naming no block, or refused by either block.
int LogicsApp_ConnectBlock(LogicsApp* app, LogicsBlock* destination);
// Connects every block of the application, in list order; the sum of the above.
int LogicsApp_ConnectBlocks(LogicsApp* app);
// Disposes every block and empties the list.
void LogicsApp_DisposeBlocks(LogicsApp* app);

// One pass of a top-level application at monotonic time nowMs: decides the pulse, runs
// LogicsApp_Work and registers the display page. The task work calls it; tools and tests
// call it with a simulated clock.
void LogicsApp_Step(LogicsApp* app, uint64_t nowMs);
// The scheduler task's work function (context: the LogicsApp).
void LogicsApp_TaskWork(StateMachineTask* task, uint64_t nowMs);
// Runs every block once: storage saves, then the work step (subject to the divisor).
void LogicsApp_Work(LogicsApp* app, int32_t pulse, double now);
// Writes every block's changed storage now (used before an unload). Number of failures.
int LogicsApp_FlushStorage(LogicsApp* app);

// The block with id `id` (the first one in list order), or null.
LogicsBlock* LogicsApp_FindBlock(LogicsApp* app, uint32_t id);
