#pragma once
#include <cstdint>

#include "dide/link.hpp"
#include "dide/serial_link.hpp"
#include "foundation/serialport.hpp"
#include "hardware/vuzuvove/vuzuvove.hpp"

// Native application "VuzuvOve": owns the VuzuvOve line (setting "vuzuvove_port", 9600
// baud 8N1) and the service on it.

struct App;

inline constexpr const char VUZUVOVE_APP_ID[] = "6d6f90ce-ba4c-4431-8d40-97641758cfe9";
inline constexpr const char VUZUVOVE_APP_NAME[] = "VuzuvOve";
inline constexpr const char VUZUVOVE_APP_ICON[] = "5881095";

// What the assembly tells the service about the controller: its device id on the line
// (the "UUID(...)" of its identity) and the identifier value a "Bind" is answered with.
struct VuzuvOveHost {
  void (*m_Identity)(ComValue* id, ComValue* identifier);
};
extern VuzuvOveHost g_VuzuvOveHost;

struct VuzuvOveNAPP {
  App* m_App;
  SerialPort m_Port;
  dIdeLink m_Link;
  VuzuvOve m_Line;
  uint8_t m_Running;   // m_Line is set up
  uint8_t m_Started;
};

extern VuzuvOveNAPP g_VuzuvOveNAPP;

// 0; -1 not registered; -2 the service could not be set up (logged).
int VuzuvOveNAPP_Start(void* userData);
// 0; -1 not registered.
int VuzuvOveNAPP_Stop(void* userData);
