#pragma once
#include <cstdint>

#include <curl/curl.h>

#include "foundation/linkedlist.hpp"

// The shared libcurl engine: one multi handle driven by the ordinary task "CurlGlobal".
// Transfers join its list when they start and leave it when they finish, time out or are
// disposed; the task sleeps while the list is empty.

struct StateMachineTask;
struct HTTPClient;
struct CurlGlobal_Transfer;

enum : int {
  CurlGlobal_Event_Finished = 1,
  CurlGlobal_Event_TimedOut = 2,
};

typedef void (*CurlGlobal_EventFn)(CurlGlobal_Transfer* transfer, int event, uint64_t now);

struct CurlGlobal_Transfer {
  CURL* m_Easy;
  uint64_t m_Deadline;   // monotonic ms; every received chunk moves it to now + m_Timeout
  uint32_t m_Timeout;    // ms of silence that end the transfer
  HTTPClient* m_Client;
  CurlGlobal_EventFn m_HandleEvent;
  // Filled in from the completion message.
  uint8_t m_Done;
  CURLcode m_Result;
};

struct CurlGlobal {
  CURLM* m_Multi;
  int m_Running;
  LinkedList m_Transfers;  // CurlGlobal_Transfer*, not owned
  StateMachineTask* m_Task;
  uint64_t m_Now;          // the time of the current pass, for libcurl's callbacks
  uint8_t m_LibraryReady;  // curl_global_init ran
};

extern CurlGlobal g_CurlGlobal;

// Creates the task "CurlGlobal", then initialises libcurl and the multi handle.
// 0; -1 the task could not be created; -2 libcurl's initialisation failed; -3 no multi
// handle (each logged). 1 when already initialised.
int CurlGlobal_Initialize();
// The task: runs the multi handle, hands out completions and time-outs.
void CurlGlobal_Work(StateMachineTask* task, uint64_t now);
// Adds a prepared easy handle to the multi handle and the list and wakes the task.
// 0; -1 no engine; -2 curl_multi_add_handle failed (logged "curl_multi_add_handle: %i").
int CurlGlobal_Add(CurlGlobal_Transfer* transfer, uint64_t now);
// Takes a transfer out of the multi handle and the list (nothing when it is not in).
void CurlGlobal_Remove(CurlGlobal_Transfer* transfer);
// End of the program: drops every transfer (no callbacks), frees the multi handle, ends
// the task and cleans up libcurl.
void CurlGlobal_Dispose();
