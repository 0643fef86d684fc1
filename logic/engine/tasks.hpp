#pragma once
#include <cstdint>

// The engine's use of the scheduler in one place: ordinary tasks for the service and for
// each top-level application.

struct StateMachineTask;
typedef void (*LogicsTask_WorkFn)(StateMachineTask* task, uint64_t nowMs);

// An ordinary task "name/subName" with `context`, or null.
StateMachineTask* LogicsTask_Create(void* context, LogicsTask_WorkFn work, const char* name, const char* subName);
// Marks a task for disposal (the scheduler frees it at its next visit). Null is ignored.
void LogicsTask_Dispose(StateMachineTask* task);
// The context given at creation.
void* LogicsTask_Context(StateMachineTask* task);
