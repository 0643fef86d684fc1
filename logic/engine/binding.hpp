#pragma once
#include <cstdint>

#include <jansson.h>

// What the logic engine needs from services that sit above it (virtual devices, displays,
// the device configuration, the cloud device and its sessions). Each slot is filled by the
// service that provides it when it starts; an empty slot means the service is absent and
// the engine goes on without it.

struct Logics;
struct ComMessage;

struct LogicsBinding {
  // Virtual device manager: the model "Logics" (kind "process", display name "Logic") whose
  // handles create, read and delete applications. 0 on success.
  int (*m_RegisterModel)(Logics* logics);
  void (*m_UnregisterModel)(Logics* logics);
  // One device per top-level application; `description` is {"type","id","model","name"}.
  int (*m_CreateDevice)(json_t* description, void** device);
  void (*m_DestroyDevice)(void* device);

  // Display service: 1 when a page with that uuid is held; Add takes a reference.
  int (*m_DisplayExists)(const char* uuid);
  int (*m_DisplayAdd)(json_t* page);
  void (*m_DisplayRemove)(const char* uuid);

  // Device configuration (config.json) member as text, or null.
  const char* (*m_ConfigString)(const char* key);
  // Text form of the device's cloud network id, or null.
  const char* (*m_CloudNetworkText)();

  // The cloud device's session for the logic service. m_CloudDeviceExists null or 0: no
  // session is opened. Create returns 0 and the session; Destroy closes it.
  int (*m_CloudDeviceExists)();
  int (*m_SessionCreate)(Logics* logics, void** session);
  void (*m_SessionDestroy)(void* session);
  // The method text of a message when its method is a STRING, else null.
  const char* (*m_MessageMethod)(const ComMessage* message);

  // Clocks for the blocks that read the time themselves (a wall-clock hold, a clock output,
  // a creation time). Null: the system clocks. Tools and tests that simulate time fill both.
  uint64_t (*m_WallClockMS)();
  uint64_t (*m_MonotonicMS)();
};

extern LogicsBinding g_LogicsBinding;
