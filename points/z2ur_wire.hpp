#pragma once
#include <cstdint>

// Numbers of the point exchange between controllers: session addresses, method names,
// event bits, binary answer codes and every timing constant (monotonic ms unless said).

inline constexpr const char Z2UR_AppId[] = "ff302c25-6989-428a-8e10-e1052796185b";
inline constexpr const char Z2UR_AppName[] = "Z2UR";
inline constexpr const char Z2UR_AppIcon[] = "00000003";
inline constexpr const char Z2UR_SessionId[] = "cf89b2ca-ff35-48d4-a846-21c34d292171";
inline constexpr const char Z2UR_Function[] = "Z2UR";
inline constexpr uint8_t Z2UR_ChannelA = 1;  // answers and announcements
inline constexpr uint8_t Z2UR_ChannelB = 2;  // searches, events and broadcasts
inline constexpr const char Z2UR_DefaultName[] = "Z2UR";
inline constexpr const char Z2UR_DefaultRights[] = "00000000-0000-0000-0000-000000000000#LRWCD;";
inline constexpr const char Z2UR_Folder[] = "Z2UR";
inline constexpr const char Z2UR_HistoryFolder[] = "cdb";
inline constexpr const char Z2UR_TempFolder[] = "/tmp";

// Binary methods.
inline constexpr const char Z2UR_Method_Search[] = "Search";
inline constexpr const char Z2UR_Method_Events[] = "Events";
inline constexpr const char Z2UR_Method_GetValue[] = "GetValue";
inline constexpr const char Z2UR_Method_GetCDB[] = "GetCDB";
inline constexpr const char Z2UR_Method_LoadList[] = "LoadList";
inline constexpr const char Z2UR_Method_Test[] = "Test";
inline constexpr uint8_t Z2UR_WireVersion = 1;

// Event bits.
inline constexpr uint8_t Z2UR_Event_NewConnection = 1;
inline constexpr uint8_t Z2UR_Event_ValueChanged = 2;
inline constexpr uint8_t Z2UR_Event_Refresh = 4;
inline constexpr uint8_t Z2UR_Event_DataChanged = 16;
inline constexpr uint8_t Z2UR_Event_Written = 32;

// Directions and scopes.
inline constexpr int32_t Z2UR_Direction_Output = 0;
inline constexpr int32_t Z2UR_Scope_Local = 3;
inline constexpr int32_t Z2UR_Scope_Remote = 4;

// Connection modes.
inline constexpr uint32_t Z2UR_Mode_Static = 0;  // exclusive: another source collides
inline constexpr uint32_t Z2UR_Mode_Shared = 1;

// Answer codes of the binary methods.
inline constexpr int8_t Z2UR_Code_Ok = 0;
inline constexpr int8_t Z2UR_Search_LocalOnly = -1;
inline constexpr int8_t Z2UR_Events_LocalOnly = -1;
inline constexpr int8_t Z2UR_Events_Refused = -2;
inline constexpr int8_t Z2UR_CDB_ModeZero = -1;
inline constexpr int8_t Z2UR_CDB_NoTime = -2;
inline constexpr int8_t Z2UR_CDB_NoHistory = -3;   // also: the temporary copy could not be made
inline constexpr int8_t Z2UR_CDB_FileOpen = -5;
inline constexpr int8_t Z2UR_CDB_BadRange = -6;    // interval 0, or a copy over 65,535 bytes

// Answer codes of "write".
inline constexpr int Z2UR_Write_BadArgs = -1;
inline constexpr int Z2UR_Write_BadId = -2;
inline constexpr int Z2UR_Write_BadValue = -3;
inline constexpr int Z2UR_Write_NotFound = -4;
inline constexpr int Z2UR_Write_LocalOnly = -5;
inline constexpr int Z2UR_Write_NotWritable = -6;  // also: the value is the current one, or the log failed
inline constexpr int Z2UR_Write_NoRight = -123;

// Transfer states of the file-transfer client that "GetChangeLog" reports.
inline constexpr uint32_t Z2UR_Transfer_NoLocalFile = 1;
inline constexpr uint32_t Z2UR_Transfer_Sending = 8;
inline constexpr uint32_t Z2UR_Transfer_Error = 13;
inline constexpr uint32_t Z2UR_Transfer_Done = 14;

// Bounds on what other controllers and the central service make us hold.
inline constexpr int Z2UR_Slots = 1024;
inline constexpr int Z2UR_MaxConnections = 64;       // per point, static and dynamic together
inline constexpr int Z2UR_MaxBroadcastsOutstanding = 10;
inline constexpr int64_t Z2UR_MinLogIntervalMs = 1000;            // history sampling, fastest
inline constexpr int64_t Z2UR_MaxLogIntervalMs = 31LL * 86400000; // and slowest

// Timing.
inline constexpr uint64_t Z2UR_RequestTimeoutMs = 1000;  // every request and answer, 1 transmission
inline constexpr int Z2UR_RequestRetries = 1;
inline constexpr uint64_t Z2UR_HighspeedMs = 20000;      // after the last "Highspeed"
inline constexpr uint64_t Z2UR_AnnouncePeriodMs = 300000;
inline constexpr uint64_t Z2UR_AnnounceRetryMs = 1000;
inline constexpr uint8_t Z2UR_AnnounceStatus = 4;
inline constexpr uint64_t Z2UR_SaveAlwaysMs = 604800000;  // 7 days
inline constexpr uint64_t Z2UR_SaveValueMs = 600000;      // a changed value
inline constexpr uint64_t Z2UR_SaveDataMs = 1000;         // changed settings, remote writes
inline constexpr uint64_t Z2UR_ConnectionExpiryMs = 180000;
inline constexpr uint64_t Z2UR_RemoteExpiryMs = 3600000;  // a value from another controller
inline constexpr uint64_t Z2UR_ResendMs = 500;
inline constexpr uint64_t Z2UR_RefreshMs = 60000;
inline constexpr uint32_t Z2UR_FastSends = 9;             // sends at the short period after (re)linking
inline constexpr uint64_t Z2UR_SearchMs = 1000;
inline constexpr uint64_t Z2UR_BroadcastPassMs = 50;
inline constexpr uint64_t Z2UR_FirstBroadcastMs = 2000;
inline constexpr uint64_t Z2UR_BroadcastEventsFastMs = 500;
inline constexpr uint64_t Z2UR_BroadcastEventsMs = 240000;
inline constexpr uint64_t Z2UR_BroadcastIdleFastMs = 60000;
inline constexpr uint64_t Z2UR_BroadcastIdleMs = 1200000;
