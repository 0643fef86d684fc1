#pragma once
#include <cstdint>

#include <jansson.h>

#include "foundation/comid.hpp"
#include "foundation/comvalue.hpp"

// The controller's identity and device configuration, and the start-up of the
// system-wide services. Everything here lives from KivoCore_Init to the end of the
// program; paths are relative to the working directory.

inline constexpr unsigned KIVOCORE_VERSION_MAJOR = 2;
inline constexpr unsigned KIVOCORE_VERSION_MINOR = 4;
inline constexpr unsigned KIVOCORE_VERSION_PATCH = 156;
// major * 65536 + minor * 256 + patch, as the central service expects it.
inline constexpr uint32_t KIVOCORE_FIRMWARE =
    KIVOCORE_VERSION_MAJOR * 65536u + KIVOCORE_VERSION_MINOR * 256u + KIVOCORE_VERSION_PATCH;

// The device model; its first four bytes prefix the device identity.
inline constexpr const char KIVOCORE_DEVICE_MODEL[] = "50469327-b707-45bf-b54c-c5d8fd31c66c";
// Any user (nil UUID) with every right.
inline constexpr const char KIVOCORE_DEFAULT_RIGHTS[] = "00000000-0000-0000-0000-000000000000#LRWCD;";
inline constexpr const char KIVOCORE_DEFAULT_NAME[] = "DUC01";
inline constexpr const char KIVOCORE_CONFIG_FILE[] = "config.json";

struct KivoCore {
  ComID m_DeviceId;          // from the MAC address
  ComValue m_Network;        // "network" of config.json; NONE when missing or invalid
  json_t* m_Config;          // the parsed config.json (owned)
  uint8_t m_RestartRequested;
  uint8_t m_OtaNoticeShown;
  uint64_t m_StartTime;      // monotonic ms at the start of KivoCore_Init
  uint64_t m_ExitDeadline;   // 0 = none, else monotonic ms at which the process exits
};

extern KivoCore g_KivoCore;

// The document the cloud client announces to the central service, and the MD5 of its
// compact JSON text (the service compares digests to skip unchanged documents).
struct KivoCore_DeviceInfo {
  json_t* m_Document;     // owned; null until built
  uint8_t m_Md5[16];
  char m_Md5Text[33];     // 32 lowercase hex digits
};

extern KivoCore_DeviceInfo g_KivoDeviceInfo;

// Runs once before any task. Every failure is logged and the next step still runs.
void KivoCore_Init(const uint8_t mac[6]);

// Step by step, for the start-up and for tests:
// the identity from the MAC and a zeroed record (m_StartTime = now);
void KivoCore_Reset(const uint8_t mac[6]);
// config.json: load (an unparsable file is set aside as config.json.bad), repair the id,
// parse the network, fill in missing rights, rewrite when something was repaired.
// 0, or -1 when the file had to be written and could not be.
int KivoCore_InitConfig();

// Writes config.json (creating the default document first when there is none).
// 0, or -1 when the file could not be written.
int KivoCore_WriteConfig();

// Builds g_KivoDeviceInfo from g_KivoCore (replacing an older one). 0, or -1 on
// allocation failure.
int KivoCore_BuildDeviceInfo();

// Writes a JSON document the way every configuration file is written: one space of
// indentation per level, through the atomic helper. The helper's result code.
int KivoCore_SaveJsonFile(const char* path, const json_t* doc);

// End of the program, before the task lists go: the authentication client, then the cloud
// client with its networks and sessions.
void KivoCore_DisposeCloud();

// End of the program: releases the configuration and the device information document.
void KivoCore_Dispose();
