#include "logic/engine/tasks.hpp"

#if __has_include("core/scheduler.hpp")
#include "runtime/scheduler.hpp"

StateMachineTask* LogicsTask_Create(void* context, LogicsTask_WorkFn work, const char* name, const char* subName) {
  return StateMachineWorker_CreateTask(context, work, name, subName);
}
void LogicsTask_Dispose(StateMachineTask* task) {
  if (task) task->m_Dispose = 1;
}
void* LogicsTask_Context(StateMachineTask* task) { return task ? task->m_Context : nullptr; }

#else
// Built before the scheduler exists: a bare record stands for the task so the engine can
// be driven directly (tools and tests step applications themselves).
#include <cstdlib>
struct StateMachineTask {
  void* m_Context;
  LogicsTask_WorkFn m_Work;
};
StateMachineTask* LogicsTask_Create(void* context, LogicsTask_WorkFn work, const char*, const char*) {
  StateMachineTask* t = static_cast<StateMachineTask*>(std::calloc(1, sizeof(StateMachineTask)));
  if (t) {
    t->m_Context = context;
    t->m_Work = work;
  }
  return t;
}
void LogicsTask_Dispose(StateMachineTask* task) { std::free(task); }
void* LogicsTask_Context(StateMachineTask* task) { return task ? task->m_Context : nullptr; }
#endif
