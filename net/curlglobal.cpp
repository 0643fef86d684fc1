/*
 * Runs libcurl transfers side by side on one multi handle, driven by a scheduler task.
 * CurlGlobal_Add registers a transfer in both the multi handle and the list, and wakes the task.
 * CurlGlobal_Work lets libcurl proceed, notes completions in the transfers, then takes out each
 * finished or late one and calls its handler. All functions share g_CurlGlobal.
 */
#include "net/curlglobal.hpp"

#include <cstring>

#include "foundation/log.hpp"
#include "runtime/scheduler.hpp"

CurlGlobal g_CurlGlobal;

namespace {

// The largest wake time, which keeps the task asleep until CurlGlobal_Add sets it to 0.
constexpr uint64_t kSuspended = UINT64_MAX;

CurlGlobal_Transfer* FindByEasy(CURL* easy) {
  for (LinkedList_Node* n = g_CurlGlobal.m_Transfers.m_First; n; n = n->m_Next) {
    auto* t = static_cast<CurlGlobal_Transfer*>(n->m_Value);
    if (t->m_Easy == easy) return t;
  }
  return nullptr;
}

// The next transfer that has something to report: a completion before a time-out, so a
// body that arrived in full is never thrown away for being late.
CurlGlobal_Transfer* NextDue(uint64_t now, int* event) {
  for (LinkedList_Node* n = g_CurlGlobal.m_Transfers.m_First; n; n = n->m_Next) {
    auto* t = static_cast<CurlGlobal_Transfer*>(n->m_Value);
    if (t->m_Done) {
      *event = CurlGlobal_Event_Finished;
      return t;
    }
  }
  for (LinkedList_Node* n = g_CurlGlobal.m_Transfers.m_First; n; n = n->m_Next) {
    auto* t = static_cast<CurlGlobal_Transfer*>(n->m_Value);
    if (now >= t->m_Deadline) {
      *event = CurlGlobal_Event_TimedOut;
      return t;
    }
  }
  return nullptr;
}

}  // namespace

int CurlGlobal_Initialize() {
  CurlGlobal& g = g_CurlGlobal;
  if (g.m_Multi) return 1;
  memset(&g, 0, sizeof g);
  g.m_Task = StateMachineWorker_CreateTask(&g, CurlGlobal_Work, "CurlGlobal", nullptr);
  if (!g.m_Task) {
    wrintf("CurlGlobal_Initialize: %i\r\n", -1);
    return -1;
  }
  g.m_Task->m_WakeMono = kSuspended;
  CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
  if (rc != CURLE_OK) {
    wrintf("curl_global_init: %i\r\n", static_cast<int>(rc));
    return -2;
  }
  // Noted before the multi handle is made, so that CurlGlobal_Dispose balances curl_global_init
  // even if the next step fails.
  g.m_LibraryReady = 1;
  g.m_Multi = curl_multi_init();
  if (!g.m_Multi) {
    wrintf("curl_multi_init: %i\r\n", -3);
    return -3;
  }
  LinkedList_Initialize(&g.m_Transfers);
  return 0;
}

int CurlGlobal_Add(CurlGlobal_Transfer* t, uint64_t now) {
  CurlGlobal& g = g_CurlGlobal;
  if (!g.m_Multi || !t || !t->m_Easy) return -1;
  t->m_Done = 0;
  t->m_Result = CURLE_OK;
  CURLMcode rc = curl_multi_add_handle(g.m_Multi, t->m_Easy);
  if (rc != CURLM_OK) {
    wrintf("curl_multi_add_handle: %i\r\n", static_cast<int>(rc));
    return -2;
  }
  if (LinkedList_AddLast(&g.m_Transfers, t) != 0) {
    // Undone so that the multi handle and the list hold the same transfers.
    curl_multi_remove_handle(g.m_Multi, t->m_Easy);
    return -1;
  }
  // For example, now 5000 with a time-out of 30000 gives 35000; the transfer is late from that
  // very millisecond on.
  t->m_Deadline = now + t->m_Timeout;
  if (g.m_Task) g.m_Task->m_WakeMono = 0;
  return 0;
}

void CurlGlobal_Remove(CurlGlobal_Transfer* t) {
  CurlGlobal& g = g_CurlGlobal;
  // The membership test lets a handler call this again for a transfer that CurlGlobal_Work has
  // already taken out.
  if (!t || !LinkedList_Contains(&g.m_Transfers, t)) return;
  LinkedList_Remove(&g.m_Transfers, t);
  if (g.m_Multi && t->m_Easy) curl_multi_remove_handle(g.m_Multi, t->m_Easy);
}

void CurlGlobal_Work(StateMachineTask* task, uint64_t now) {
  CurlGlobal& g = g_CurlGlobal;
  if (!g.m_Multi) return;
  g.m_Now = now;
  curl_multi_perform(g.m_Multi, &g.m_Running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(g.m_Multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    if (CurlGlobal_Transfer* t = FindByEasy(msg->easy_handle)) {
      t->m_Done = 1;
      // Copied at once, because libcurl's message does not outlive the removal of its easy handle.
      t->m_Result = msg->data.result;
    }
  }
  // A handler may start or dispose transfers, so the list is searched again after each.
  int event = 0;
  while (CurlGlobal_Transfer* t = NextDue(now, &event)) {
    // Taken out before the call, so the handler may free the transfer or add it again; it is not
    // touched afterwards.
    CurlGlobal_Remove(t);
    if (t->m_HandleEvent) t->m_HandleEvent(t, event, now);
  }
  if (task && g.m_Transfers.m_Count == 0 && g.m_Running == 0) task->m_WakeMono = kSuspended;
}

void CurlGlobal_Dispose() {
  CurlGlobal& g = g_CurlGlobal;
  while (auto* t = static_cast<CurlGlobal_Transfer*>(LinkedList_RemoveFirst(&g.m_Transfers))) {
    if (g.m_Multi && t->m_Easy) curl_multi_remove_handle(g.m_Multi, t->m_Easy);
  }
  LinkedList_Dispose(&g.m_Transfers);
  if (g.m_Multi) curl_multi_cleanup(g.m_Multi);
  if (g.m_Task) g.m_Task->m_Dispose = 1;
  if (g.m_LibraryReady) curl_global_cleanup();
  memset(&g, 0, sizeof g);
}
