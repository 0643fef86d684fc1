#pragma once
#include <cstdint>

#include "dide/message.hpp"
#include "dide/session.hpp"
#include "foundation/buffer.hpp"
#include "foundation/comvalue.hpp"
#include "foundation/wstring.hpp"
#include "hardware/bootloader_wire.hpp"
#include "hardware/hardware.hpp"

// QuasarBootloaderClient keeps the I/O module's firmware current: a heartbeat whose
// firmware differs from the wanted version starts a run that finds the version on the
// download server (https, certificate checked), downloads and checks the file in "HW",
// and drives the module's boot loader over the hardware session: erase, program line by
// line, verify, reboot. From Erase to Restarting it owns the line.

struct HTTPClient;

enum QuasarBootloaderClient_State : int32_t {
  QuasarBootloaderClient_State_Idle = 0,
  QuasarBootloaderClient_State_GetLatest = 1,
  QuasarBootloaderClient_State_GettingLatest = 2,
  QuasarBootloaderClient_State_Starting = 3,
  QuasarBootloaderClient_State_DownloadFirmware = 4,
  QuasarBootloaderClient_State_DownloadingFirmware = 5,
  QuasarBootloaderClient_State_Parse = 6,
  QuasarBootloaderClient_State_Erase = 7,
  QuasarBootloaderClient_State_Erasing = 8,
  QuasarBootloaderClient_State_InitProgram = 9,
  QuasarBootloaderClient_State_Program = 10,
  QuasarBootloaderClient_State_Programing = 11,
  QuasarBootloaderClient_State_Verify = 12,
  QuasarBootloaderClient_State_Veryfing = 13,
  QuasarBootloaderClient_State_Restart = 14,
  QuasarBootloaderClient_State_Restarting = 15,
  QuasarBootloaderClient_State_ERROR = 16,
  QuasarBootloaderClient_State_ERRORWAIT = 17,
  QuasarBootloaderClient_State_SPRCHALT = 18,
  QuasarBootloaderClient_State_Count = 19,
};
extern const char* const QuasarBootloaderClient_State_Str[QuasarBootloaderClient_State_Count];

enum QuasarBootloaderClient_Error : int32_t {
  QuasarBootloaderClient_Error_None = 0,
  QuasarBootloaderClient_Error_ListNotStarted = 1,
  QuasarBootloaderClient_Error_ListClient = 2,
  QuasarBootloaderClient_Error_FileNotStarted = 3,
  QuasarBootloaderClient_Error_FileClient = 4,
  QuasarBootloaderClient_Error_Timeout = 5,
  QuasarBootloaderClient_Error_ListNoList = 6,
  QuasarBootloaderClient_Error_ListNotJson = 7,
  QuasarBootloaderClient_Error_ListStatus = 8,
  QuasarBootloaderClient_Error_ListTimeout = 9,
  QuasarBootloaderClient_Error_ListFailed = 10,
  QuasarBootloaderClient_Error_FileStatus = 11,
  QuasarBootloaderClient_Error_FileTimeout = 12,
  QuasarBootloaderClient_Error_FileFailed = 13,
  QuasarBootloaderClient_Error_ProgrammedNoLine = 14,
  QuasarBootloaderClient_Error_NoLine = 15,
  QuasarBootloaderClient_Error_LineTooLong = 16,
  QuasarBootloaderClient_Error_NoTarget = 17,
  // Beside the codes above:
  QuasarBootloaderClient_Error_BadName = 18,      // a name from the module cannot go into a path or URL
  QuasarBootloaderClient_Error_FileRefused = 19,  // a file just downloaded failed its checks
  QuasarBootloaderClient_Error_NoBase = 20,       // the download base is not https
};

struct QuasarBootloaderClient {
  int32_t m_State;
  int32_t m_LastState;
  dIdeSession* m_Session;
  ComValue m_Destination;   // none
  ComValue m_Function;      // STRING "QSR-BTL"
  ComValue m_Channel;       // STRING "BTL"
  wString m_Folder;         // "HW"
  wString m_BaseAddress;    // https://.../KivoController/firmware2
  Buffer m_File;            // the firmware file, read pointer at the next program line
  uint32_t m_LinesTotal;
  uint32_t m_LinesDone;
  float m_Progress;
  uint32_t m_Attempts;      // program attempts since the last verify
  QuasarBootloader_HWInfo* m_HWInfo;
  uint64_t m_ResendTime;
  uint64_t m_Deadline;
  uint32_t m_TargetVersion;
  int32_t m_ErrorCode;
  // Beside the record's own fields:
  HTTPClient* m_Http;       // the request running, or null
  uint8_t m_HttpEnded;      // its callback ran: dispose it at the next step
  uint8_t m_Downloaded;     // the local copy was just downloaded (a bad one is not fetched again at once)
  char m_LocalPath[256];
  uint32_t m_LineSize;      // bytes of the line in flight (1 + n)
  uint8_t m_LastLine[256];  // the line consumed last: its late echo is no answer to the next
  uint32_t m_LastLineSize;
  uint64_t m_NextLookup;    // no server lookup for an up-to-date module before this
  uint64_t m_InfoPrinted;   // when the module information was last printed
  QuasarBootloader_HWInfo m_InfoShown;
  // Counters for diagnostics and tests.
  uint32_t m_Lookups, m_Downloads, m_Runs, m_Refused;
};

// Sets the client up (folder created by the caller). `base` is the firmware directory on
// the download server ("<download_url>/KivoController/firmware2"). 0; -1 no memory.
int QuasarBootloaderClient_Initialize(QuasarBootloaderClient* client, dIdeSession* session, const char* folder,
                                      const char* base, QuasarBootloader_HWInfo* info);
// Stops a running request and frees everything.
void QuasarBootloaderClient_Dispose(QuasarBootloaderClient* client);

// The work step (first in every hardware work step).
void QuasarBootloaderClient_Work(QuasarBootloaderClient* client, uint64_t now);
// The message step: fills the message while the state sends. 1 filled, 0 nothing.
int QuasarBootloaderClient_NextMessage(QuasarBootloaderClient* client, ComMessage* message, uint64_t now);
// A message from the module on "QSR-BTL"/"BTL". 1 taken, 0 not.
int QuasarBootloaderClient_MessageReceived(QuasarBootloaderClient* client, ComMessage* message, uint64_t now);

// The heartbeat body into the module information. 0; -1 the body does not read (version,
// fields, a name too long).
int QuasarBootloader_ReadHeartbeat(Buffer* body, QuasarBootloader_HWInfo* info);

// The parsed header of a firmware file.
struct QuasarBootloader_FileHeader {
  uint32_t m_Length;  // L
  uint32_t m_CompileTime;
  char m_Release[BootWire::HeaderTextMax + 1];
  char m_ModelName[BootWire::HeaderTextMax + 1];
  char m_SwName[BootWire::HeaderTextMax + 1];
  uint8_t m_ModelID;
  uint32_t m_FwVersion;
  char m_Build[BootWire::HeaderTextMax + 1];
  uint32_t m_LineCount;
  uint32_t m_LinesOffset;  // where the first program line starts
};
enum : int {
  QuasarBootloader_File_OK = 0,
  QuasarBootloader_File_Short = -1,     // fewer bytes than the hash and L
  QuasarBootloader_File_Size = -2,      // 20 + L is not the file's size
  QuasarBootloader_File_Hash = -3,      // MD5 mismatch
  QuasarBootloader_File_Fields = -4,    // a header field is missing or too long
  QuasarBootloader_File_Lines = -5,     // the lines do not end at the verify record, or their count differs
};
// Checks a whole firmware file: size, MD5, header, the program lines and the verify
// record behind them. QuasarBootloader_File_*; the header is filled as far as it read.
int QuasarBootloader_CheckFile(const uint8_t* data, uint32_t size, QuasarBootloader_FileHeader* header);

// 1 when a name from the wire may go into a path or URL: [A-Za-z0-9._-]+ without "..".
int QuasarBootloader_NameIsSafe(const char* name);

// The hooks the hardware record calls (m_LoaderOps).
extern const Hardware_LoaderOps QuasarBootloaderClient_LoaderOps;
