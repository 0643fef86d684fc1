/*
 * Wraps the scheduler's task calls for the engine; disposal merely sets a flag, and null tasks are
 * accepted after creation.
 */
#include "logic/engine/tasks.hpp"

#include "runtime/scheduler.hpp"

StateMachineTask* LogicsTask_Create(void* context, LogicsTask_WorkFn work, const char* name, const char* subName) {
  return StateMachineWorker_CreateTask(context, work, name, subName);
}
void LogicsTask_Dispose(StateMachineTask* task) {
  if (task) task->m_Dispose = 1;
}
void* LogicsTask_Context(StateMachineTask* task) { return task ? task->m_Context : nullptr; }
