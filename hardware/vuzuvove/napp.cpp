/*
 * Runs the VuzuvOve line as an application. Start builds the port, the link on it, the service on
 * the link and the scheduler task in that order; Stop takes them down again. Both work on the
 * global g_VuzuvOveNAPP and return -1 while its m_App is null; a repeated Start or Stop returns 0
 * and changes nothing. The scheduler drives the line through Work.
 */
#include "hardware/vuzuvove/napp.hpp"

#include <cstring>

#include "foundation/clock.hpp"
#include "foundation/log.hpp"
#include "runtime/args.hpp"
#include "runtime/scheduler.hpp"
#include "virtual/virtual.hpp"

VuzuvOveNAPP g_VuzuvOveNAPP;
VuzuvOveHost g_VuzuvOveHost;

namespace {

void Work(StateMachineTask* task, uint64_t now) {
  auto* napp = static_cast<VuzuvOveNAPP*>(task->m_Context);
  if (napp->m_Running) VuzuvOve_Work(&napp->m_Line, now);
}

}  // namespace

int VuzuvOveNAPP_Start(void* /*userData*/) {
  VuzuvOveNAPP* napp = &g_VuzuvOveNAPP;
  if (napp->m_App == nullptr) return -1;
  if (napp->m_Started) return 0;
  wrintf("VuzuvOveNAPP_Start();\r");
  const char* path = Args_GetString("vuzuvove_port", VuzuvOve_DefaultPort);
  SerialPort_Initialize(&napp->m_Port, path, VuzuvOve_BaudRate, 'n', 8, 1);
  dIdeLink_InitializeSerial(&napp->m_Link, &napp->m_Port);
  ComValue id{}, identifier{};
  if (g_VuzuvOveHost.m_Identity != nullptr) g_VuzuvOveHost.m_Identity(&id, &identifier);
  if (VuzuvOve_Initialize(&napp->m_Line, VuzuvOve_Folder, &napp->m_Link, &id, &identifier, g_VirtualManager,
                          SystemMonotonicMS(nullptr)) != 0) {
    SerialPort_Dispose(&napp->m_Port);
    return -2;
  }
  napp->m_Line.m_Task = StateMachineWorker_CreatePrio(napp, Work);
  if (napp->m_Line.m_Task == nullptr) {
    wrintf("VuzuvOve: initialisation failed: %i\r\n", 255);
    // The line goes before the port, because its link reads and writes through that port.
    VuzuvOve_Dispose(&napp->m_Line);
    SerialPort_Dispose(&napp->m_Port);
    return -2;
  }
  napp->m_Running = 1;
  napp->m_Started = 1;
  return 0;
}

int VuzuvOveNAPP_Stop(void* /*userData*/) {
  VuzuvOveNAPP* napp = &g_VuzuvOveNAPP;
  if (napp->m_App == nullptr) return -1;
  if (!napp->m_Started) return 0;
  wrintf("VuzuvOveNAPP_Stop();\r");
  // Cleared first, so that a Work call from the scheduler passes over the disposed line.
  napp->m_Running = 0;
  VuzuvOve_Dispose(&napp->m_Line);
  if (napp->m_Port.m_Open) Serial_Close(&napp->m_Port);
  SerialPort_Dispose(&napp->m_Port);
  napp->m_Started = 0;
  return 0;
}
