#pragma once
#include <cstdint>

#include "core/apps.hpp"

// The controller's own native application (number 1). Its start operation registers the
// built-in service applications, so they start in the same sweep.

inline constexpr const char KIVOCONTROLLER_APP_ID[] = "b3c99a29-8a48-4cd1-8236-475447509b44";
inline constexpr const char KIVOCONTROLLER_APP_NAME[] = "KivoController";
inline constexpr const char KIVOCONTROLLER_APP_ICON[] = "5881095";

struct KivoControllerNAPP {
  App* m_App;
};

extern KivoControllerNAPP g_KivoController;
// The version the self-updater compares with (KIVOCORE_FIRMWARE; a test build of the
// program sets another one to stand for a newer release).
extern uint32_t g_KivoController_RunningVersion;

// Registers application 1 and sets its callbacks (logs a failure and leaves it
// unregistered).
void KivoController_Init();
// Only logs.
void KivoController_Dispose();

int KivoController_Start(void* userData);
void KivoController_Work(void* userData, uint64_t nowMs);
int KivoController_Stop(void* userData);
