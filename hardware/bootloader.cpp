/*
 * Carries a firmware update from a download server to a hardware module, as a state machine driven
 * by three calls: Work runs the timed steps, NextMessage builds what is to be sent,
 * MessageReceived takes the module's answers. A heartbeat starts a run from Idle. The run settles
 * on a target version, checks the local copy or downloads one, then erases, sends the lines one at
 * a time, verifies and reboots. HTTP callbacks also change the state, and m_HWInfo, filled from
 * the last accepted heartbeat, steers the choices. Fail leads through ERROR and ERRORWAIT back to
 * Idle.
 */
#include "hardware/bootloader.hpp"

#include <jansson.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log.hpp"
#include "foundation/md5.hpp"
#include "net/httpclient.hpp"

using namespace BootWire;

// Indexed by the state's number, so the order here must follow the enum; a state added there
// without a name here would shift the names or leave a null pointer. The spellings "Programing"
// and "Veryfing" go into the log as they stand.
const char* const QuasarBootloaderClient_State_Str[QuasarBootloaderClient_State_Count] = {
    "Idle",    "GetLatest", "GettingLatest", "Starting", "DownloadFirmware", "DownloadingFirmware", "Parse",
    "Erase",   "Erasing",   "InitProgram",   "Program",  "Programing",       "Verify",              "Veryfing",
    "Restart", "Restarting", "ERROR",        "ERRORWAIT", "SPRCHALT"};

namespace {

using Client = QuasarBootloaderClient;

// The time of the step running, for the HTTP callbacks (they come between two steps).
uint64_t g_Now = 0;

// Indexes the name table without a range check: the caller must pass a state from 0 to
// QuasarBootloaderClient_State_Count - 1.
void LogState(int32_t state) {
  if (state != QuasarBootloaderClient_State_Program && state != QuasarBootloaderClient_State_Programing)
    wrintf("QuasarBootloaderClient_State_%s\r\n", QuasarBootloaderClient_State_Str[state]);
}

// Every change of state starts the state's 15 s and is logged (the program states are
// too many to log).
void SetState(Client* c, int32_t state) {
  // Setting the state already held does not restart its deadline.
  if (state == c->m_State) return;
  // Both fields move together, so Work, which compares them, does not take this for a change made
  // elsewhere and start the deadline a second time.
  c->m_State = c->m_LastState = state;
  // g_Now is shared by all clients and must be current here, which is why Work, NextMessage,
  // MessageReceived and both HTTP callbacks set it before anything else can change the state.
  c->m_Deadline = g_Now + StateTimeoutMs;
  LogState(state);
}

// Only records the code and enters ERROR; the HTTP client is left alone because this also runs
// inside that client's own callback. The ERROR step in Work logs the code and drops the client.
void Fail(Client* c, int32_t code) {
  c->m_ErrorCode = code;
  SetState(c, QuasarBootloaderClient_State_ERROR);
}

// Also clears m_HttpEnded, so the flag always belongs to the client in m_Http. With no client it
// only resets the two fields, so it may be called at any time outside an HTTP callback.
void DropHttp(Client* c) {
  if (c->m_Http != nullptr) HTTPClient_Dispose(c->m_Http);
  c->m_Http = nullptr;
  c->m_HttpEnded = 0;
}

// The type is tested first because the string member of the value may be read only when the value
// holds a string.
bool MethodIs(const ComMessage* m, const char* name) {
  return m->method.m_Type == ComValue_Type_STRING && std::strcmp(m->method.m_Value.string, name) == 0;
}

bool IsBootloader(const QuasarBootloader_HWInfo* info) { return info->mode == Mode_Bootloader; }

// "beta"/"production" on the server, "beta"/"stable" on the disk.
const char* ServerBuild(const QuasarBootloader_HWInfo* info) { return info->hwBeta ? "beta" : BuildProduction; }
const char* LocalBuild(const QuasarBootloader_HWInfo* info) { return info->hwBeta ? "beta" : "stable"; }

// The module's names go into paths and URLs only when they are plain identifiers.
bool NamesSafe(Client* c) {
  // Has a side effect: on refusal the client is already in ERROR when this returns, so GetLatest,
  // DownloadFirmware and Parse simply return and must not set another state.
  const QuasarBootloader_HWInfo* info = c->m_HWInfo;
  if (QuasarBootloader_NameIsSafe(info->modelName) && QuasarBootloader_NameIsSafe(info->fwRelease)) return true;
  wrintf("QuasarBootloaderClient: Refused names from the module: \"%s\", \"%s\"\r\n", info->modelName,
         info->fwRelease);
  ++c->m_Refused;
  Fail(c, QuasarBootloaderClient_Error_BadName);
  return false;
}

bool LocalPath(Client* c) {
  const QuasarBootloader_HWInfo* info = c->m_HWInfo;
  int n = std::snprintf(c->m_LocalPath, sizeof c->m_LocalPath, LocalFileFormat, c->m_Folder.m_Str, info->modelName,
                        static_cast<unsigned>(info->modelID), LocalBuild(info), info->fwRelease,
                        static_cast<unsigned>(c->m_TargetVersion));
  // snprintf returns the length it needed, so a result equal to the buffer size already means a
  // cut text. A cut path could name another file, and m_LocalPath is later handed to unlink, so it
  // is emptied instead.
  if (n < 0 || static_cast<size_t>(n) >= sizeof c->m_LocalPath) {
    c->m_LocalPath[0] = 0;
    return false;
  }
  return true;
}

// Reads a NUL-terminated text of at most `max` characters. false when there is none.
bool ReadText(Buffer* b, char* out, uint32_t max) {
  // The buffer and `out` stay untouched unless a whole text is found. `out` must hold max + 1
  // bytes: with max 4, "abcd" and its NUL are taken, and the read position moves on by 5; "abcde"
  // is refused.
  const uint8_t* p = Buffer_GetReadPtr(b);
  if (p == nullptr || b->m_BytesLeft == 0) return false;
  // The search is bounded by the bytes left, so a text without a terminator is refused rather than
  // read past the end of the body.
  const void* nul = std::memchr(p, 0, b->m_BytesLeft);
  if (nul == nullptr) return false;
  const size_t length = static_cast<size_t>(static_cast<const uint8_t*>(nul) - p);
  if (length > max) return false;
  std::memcpy(out, p, length);
  out[length] = 0;
  Buffer_Read(b, nullptr, static_cast<uint32_t>(length + 1));
  return true;
}

// ---- Module information ---------------------------------------------------------------

void PrintInfo(Client* c, uint64_t now) {
  const QuasarBootloader_HWInfo* i = c->m_HWInfo;
  // An unchanged report is printed again only after InfoPrintMs, while a change is printed at
  // once. Zero in m_InfoPrinted means never printed, which is why a time of 0 is stored as 1
  // below.
  if (c->m_InfoPrinted != 0 && now < c->m_InfoPrinted + InfoPrintMs &&
      std::memcmp(&c->m_InfoShown, i, sizeof *i) == 0)
    return;
  c->m_InfoShown = *i;
  c->m_InfoPrinted = now != 0 ? now : 1;
  Log_Printf("-----------QuasarBootloader_HWInfo_HWInfo-----------\r");
  Log_Printf("mode: %s\r\n", i->mode == Mode_Firmware ? "Firmware" : "Bootloader");
  Log_Printf("modelID: %u\r\n", static_cast<unsigned>(i->modelID));
  Log_Printf("modelName: \"%s\"\r\n", i->modelName);
  Log_Printf("hwVersion: %u\r\n", static_cast<unsigned>(i->hwVersion));
  Log_Printf("hwBeta: %s\r\n", i->hwBeta ? "True" : "False");
  Log_Printf("fwVersion: %u\r\n", static_cast<unsigned>(i->fwVersion));
  Log_Printf("fwTarget: %u\r\n", static_cast<unsigned>(i->fwTarget));
  Log_Printf("fwRelease: %s\r\n", i->fwRelease);
  Log_Printf("---------------------------------------\r");
  Log_Flush();
}

void Heartbeat(Client* c, ComMessage* m, uint64_t now) {
  // Parsed into a copy that starts from the known values, because a heartbeat need not carry every
  // field: in bootloader mode the target version comes from what was known before.
  QuasarBootloader_HWInfo info = *c->m_HWInfo;
  if (QuasarBootloader_ReadHeartbeat(&m->body, &info) != 0) {
    ++c->m_Refused;
    return;
  }
  *c->m_HWInfo = info;
  PrintInfo(c, now);
  // Running firmware is left alone when updates are disabled or when it already has the fixed
  // version asked for: version 42 with target 42 ends here, version 41 with target 42 goes on. A
  // module in bootloader mode skips both tests.
  if (!IsBootloader(&info)) {
    if (info.fwTarget == TargetDisabled) return;
    if (info.fwTarget >= TargetFirstVersion && info.fwTarget == info.fwVersion) return;
  }
  // A run in progress is never restarted; an up-to-date module is not looked up again at once.
  if (c->m_State != QuasarBootloaderClient_State_Idle) return;
  // Only a target below TargetFirstVersion needs the server's list, so only that case waits for
  // m_NextLookup; a fixed target starts without delay.
  if (info.fwTarget < TargetFirstVersion && now < c->m_NextLookup) return;
  if (!IsBootloader(&info))
    wrintf("fwVersion: %u, fwTarget: %u, fwRelease: %s\r\n", static_cast<unsigned>(info.fwVersion),
           static_cast<unsigned>(info.fwTarget), info.fwRelease);
  ++c->m_Runs;
  SetState(c, QuasarBootloaderClient_State_Starting);
}

// ---- Server ---------------------------------------------------------------------------

// The largest "<digits>.ofw" among the listed files, 0 when none.
uint32_t LatestInList(json_t* list) {
  uint32_t best = 0;
  size_t i;
  json_t* e;
  json_array_foreach(list, i, e) {
    // Directories are skipped even when their name looks like a firmware file.
    if (!json_is_object(e) || json_is_true(json_object_get(e, "dir"))) continue;
    const char* name = json_string_value(json_object_get(e, "name"));
    if (name == nullptr) continue;
    // 64 bits wide so that an overflow can be seen: the loop stops once the value passes
    // UINT32_MAX, and one more digit on a 32-bit value always fits. "0042.ofw" gives 42,
    // "4294967296.ofw" is refused below.
    uint64_t v = 0;
    const char* p = name;
    while (*p >= '0' && *p <= '9' && v <= UINT32_MAX) v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    // Refuses a name with no digits, a value too large, and any rest other than exactly ".ofw", so
    // "12.ofw.bak" and "v12.ofw" do not count.
    if (p == name || v > UINT32_MAX || std::strcmp(p, ".ofw") != 0) continue;
    // Compared as numbers, not as text: "12.ofw" wins over "9.ofw".
    if (v > best) best = static_cast<uint32_t>(v);
  }
  return best;
}

void ListAnswer(Client* c, const HTTPClient* http) {
  json_error_t error;
  json_t* doc = json_loadb(reinterpret_cast<const char*>(http->m_Body.m_Buffer), http->m_Body.m_DataSize, 0, &error);
  if (doc == nullptr) {
    Fail(c, QuasarBootloaderClient_Error_ListNotJson);
    return;
  }
  // json_object_get returns a borrowed reference: `list` lives only as long as `doc`, so the
  // version is taken before json_decref.
  json_t* list = json_is_object(doc) ? json_object_get(doc, "list") : nullptr;
  if (list == nullptr) {
    json_decref(doc);
    Fail(c, QuasarBootloaderClient_Error_ListNoList);
    return;
  }
  // A "list" that is not an array counts as an empty one: it ends in Idle with a delayed lookup,
  // not in ERROR as a missing "list" does.
  const uint32_t latest = json_is_array(list) ? LatestInList(list) : 0;
  json_decref(doc);
  if (latest == 0) {
    wrintf("Failed to fetch latest firmware! Didnt find an update greater than zero.\r\n");
    c->m_NextLookup = g_Now + LookupIntervalMs;
    SetState(c, QuasarBootloaderClient_State_Idle);
    return;
  }
  wrintf("Latest Firmware: %u\r\n", static_cast<unsigned>(latest));
  c->m_TargetVersion = latest;
  // Running firmware that is already the latest ends the run, and m_NextLookup keeps the following
  // heartbeats from asking the server again at once. A module in bootloader mode goes on even with
  // equal versions.
  if (!IsBootloader(c->m_HWInfo) && c->m_HWInfo->fwVersion == latest) {
    c->m_NextLookup = g_Now + LookupIntervalMs;
    SetState(c, QuasarBootloaderClient_State_Idle);
    return;
  }
  SetState(c, QuasarBootloaderClient_State_Parse);
}

void ListCallback(HTTPClient* http, int event, void*, void* context) {
  auto* c = static_cast<Client*>(context);
  // An event from a client that is no longer the current one must not move the state of a newer
  // request.
  if (event == HTTPClient_Event_Progress || http != c->m_Http) return;
  g_Now = g_CurlGlobal.m_Now;
  // Only marked as ended: ListAnswer still reads the body from this client, so the next Work
  // disposes of it, not the callback.
  c->m_HttpEnded = 1;
  if (event == HTTPClient_Event_Done) {
    ListAnswer(c, http);
  } else if (event == HTTPClient_Event_Timeout) {
    wrintf("\r\nFailed to download latest info! HTTPCLIENT_STATUS_TIMEOUT\r\n");
    Fail(c, QuasarBootloaderClient_Error_ListTimeout);
  } else if (http->m_CurlResult == CURLE_OK && http->m_ResponseCode != 200) {
    wrintf("QuasarBootloaderClient_GetLatest_Callback: response->m_Code = %i\r\n", static_cast<int>(http->m_ResponseCode));
    Fail(c, QuasarBootloaderClient_Error_ListStatus);
  } else {
    wrintf("\r\nFailed to download latest info! HTTPCLIENT_STATUS_ERROR\r\n");
    Fail(c, QuasarBootloaderClient_Error_ListFailed);
  }
}

void FileCallback(HTTPClient* http, int event, void* data, void* context) {
  auto* c = static_cast<Client*>(context);
  if (http != c->m_Http) return;
  g_Now = g_CurlGlobal.m_Now;
  if (event == HTTPClient_Event_Progress) {
    // Every 10 percent, not every chunk.
    const double percent = static_cast<const HTTPClient_Progress*>(data)->m_DownloadPercent;
    // Rounded down to a full ten: 37.4 percent gives 30, so nothing is printed until 40 is
    // reached. m_Progress starts at -1, which lets the first 0 percent through.
    const float step = static_cast<float>(static_cast<int>(percent / 10.0) * 10);
    if (step > c->m_Progress || (step == 0 && c->m_Progress < 0)) {
      c->m_Progress = step;
      wrintf("\rDownloading firmware: %2.2f%%", percent);
    }
    // Each progress event moves the deadline, so a long download may run past the state's time
    // limit as long as progress is reported.
    c->m_Deadline = g_Now + StateTimeoutMs;
    return;
  }
  c->m_HttpEnded = 1;
  if (event == HTTPClient_Event_Done) {
    wrintf("\r\nFirmware downloaded!\r\n");
    // Tells Refetch that the local copy is fresh from the server, so if Parse refuses it the run
    // fails instead of downloading once more.
    c->m_Downloaded = 1;
    ++c->m_Downloads;
    SetState(c, QuasarBootloaderClient_State_Parse);
    return;
  }
  if (event == HTTPClient_Event_Timeout) {
    wrintf("\r\nFailed to download firmware! HTTPCLIENT_STATUS_TIMEOUT\r\n");
    c->m_ErrorCode = QuasarBootloaderClient_Error_FileTimeout;
  } else if (http->m_CurlResult == CURLE_OK && http->m_ResponseCode != 200) {
    c->m_ErrorCode = QuasarBootloaderClient_Error_FileStatus;
  } else {
    wrintf("\r\nFailed to download firmware! HTTPCLIENT_STATUS_ERROR\r\n");
    c->m_ErrorCode = QuasarBootloaderClient_Error_FileFailed;
  }
  // What arrived so far must not stay behind as the local copy that a later run would pick up.
  unlink(c->m_LocalPath);
  SetState(c, QuasarBootloaderClient_State_ERROR);
}

// A list or a file larger than its bound ends the request (the HTTP client itself has no cap).
void CapHttp(Client* c) {
  // Called from Work between transfers' callbacks, so a request may pass its bound by what arrives
  // between two calls before it is stopped here.
  if (c->m_Http == nullptr || c->m_HttpEnded) return;
  uint64_t size = c->m_Http->m_Body.m_DataSize;
  struct stat st {};
  // A download goes to a file and not into m_Body, so its size is taken from the open file. A size
  // equal to the bound is still accepted.
  if (c->m_Http->m_OutputFile >= 0 && fstat(c->m_Http->m_OutputFile, &st) == 0) size = static_cast<uint64_t>(st.st_size);
  const bool list = c->m_State == QuasarBootloaderClient_State_GettingLatest;
  if (size <= (list ? ListMax : FileMax)) return;
  wrintf("QuasarBootloaderClient: %s larger than %u bytes, refused\r\n", list ? "list" : "file",
         static_cast<unsigned>(list ? ListMax : FileMax));
  // The client is dropped before the file is removed, and Fail comes last because it changes the
  // state.
  DropHttp(c);
  if (!list) unlink(c->m_LocalPath);
  Fail(c, list ? QuasarBootloaderClient_Error_ListFailed : QuasarBootloaderClient_Error_FileFailed);
}

// ---- Work states ---------------------------------------------------------------------

void Starting(Client* c) {
  // A fixed target goes straight to Parse, which tries the local copy first; a usable copy from an
  // earlier run means no request to the server at all.
  if (c->m_HWInfo->fwTarget < TargetFirstVersion) {
    SetState(c, QuasarBootloaderClient_State_GetLatest);
    return;
  }
  c->m_TargetVersion = c->m_HWInfo->fwTarget;
  SetState(c, QuasarBootloaderClient_State_Parse);
}

void GetLatest(Client* c, uint64_t now) {
  const QuasarBootloader_HWInfo* info = c->m_HWInfo;
  // Heartbeat makes this test only for running firmware, so a module in bootloader mode is tested
  // here.
  if (info->fwTarget == TargetDisabled) {
    wrintf("Firmware update disabled.\r\n");
    SetState(c, QuasarBootloaderClient_State_Idle);
    return;
  }
  if (info->modelName[0] == 0) {
    wrintf("Cannot update firmware! No model name set!\r\n");
    SetState(c, QuasarBootloaderClient_State_Idle);
    return;
  }
  if (!NamesSafe(c)) return;
  if (c->m_BaseAddress.m_Length == 0) {
    Fail(c, QuasarBootloaderClient_Error_NoBase);
    return;
  }
  char url[1024];
  int n = std::snprintf(url, sizeof url, ListUrlFormat, c->m_BaseAddress.m_Str, info->modelName,
                        static_cast<unsigned>(info->modelID), ServerBuild(info), info->fwRelease);
  if (n < 0 || static_cast<size_t>(n) >= sizeof url) {
    Fail(c, QuasarBootloaderClient_Error_ListNotStarted);
    return;
  }
  wrintf("Downloading firmware list from: %s\r\n", url);
  // At most one HTTP client exists at a time: any earlier one is released before its pointer is
  // overwritten.
  DropHttp(c);
  if (HTTPClient_Initialize(&c->m_Http) != 0) {
    Fail(c, QuasarBootloaderClient_Error_ListClient);
    return;
  }
  // The request only starts here. Its result reaches ListCallback later, with `c` as context, so
  // the client must outlive the request; DropHttp ends it early.
  if (HTTPClient_GET_Internal(c->m_Http, url, c, ListTimeoutMs, ListCallback, now) != 0) {
    DropHttp(c);
    Fail(c, QuasarBootloaderClient_Error_ListNotStarted);
    return;
  }
  ++c->m_Lookups;
  SetState(c, QuasarBootloaderClient_State_GettingLatest);
}

void DownloadFirmware(Client* c, uint64_t now) {
  const QuasarBootloader_HWInfo* info = c->m_HWInfo;
  if (c->m_TargetVersion == 0) {
    wrintf("Cannot update firmware! Unknown target version!\r\n");
    Fail(c, QuasarBootloaderClient_Error_NoTarget);
    return;
  }
  if (!NamesSafe(c)) return;
  char url[1024];
  int n = std::snprintf(url, sizeof url, FileUrlFormat, c->m_BaseAddress.m_Str, info->modelName,
                        static_cast<unsigned>(info->modelID), ServerBuild(info), info->fwRelease,
                        static_cast<unsigned>(c->m_TargetVersion));
  // LocalPath stands last in the chain, so the path is built only once the URL is known to fit.
  // Both errors share this branch, and the base address is tested again to choose the code.
  if (c->m_BaseAddress.m_Length == 0 || n < 0 || static_cast<size_t>(n) >= sizeof url || !LocalPath(c)) {
    Fail(c, c->m_BaseAddress.m_Length == 0 ? QuasarBootloaderClient_Error_NoBase
                                           : QuasarBootloaderClient_Error_FileNotStarted);
    return;
  }
  // The old copy goes first, so a request that cannot start leaves no outdated file in its place.
  unlink(c->m_LocalPath);
  DropHttp(c);
  if (HTTPClient_Initialize(&c->m_Http) != 0) {
    Fail(c, QuasarBootloaderClient_Error_FileClient);
    return;
  }
  if (HTTPClient_SetOutputFile(c->m_Http, c->m_LocalPath) != 0 ||
      HTTPClient_GET_Internal(c->m_Http, url, c, FileTimeoutMs, FileCallback, now) != 0) {
    wrintf("DST FILE ERROR!\r\n");
    DropHttp(c);
    Fail(c, QuasarBootloaderClient_Error_FileNotStarted);
    return;
  }
  // Below zero means nothing shown yet, so FileCallback also prints the first 0 percent.
  c->m_Progress = -1;
  SetState(c, QuasarBootloaderClient_State_DownloadingFirmware);
}

// A bad local copy is deleted and fetched again; one just downloaded is not fetched again
// at once (a bad file on the server would otherwise be downloaded in a loop).
void Refetch(Client* c) {
  unlink(c->m_LocalPath);
  Buffer_Clear(&c->m_File);
  // Two cases: an old local copy leads to a download, while a copy fetched in this run ends in
  // ERROR. Clearing the flag lets the next run download again.
  if (c->m_Downloaded) {
    c->m_Downloaded = 0;
    Fail(c, QuasarBootloaderClient_Error_FileRefused);
    return;
  }
  SetState(c, QuasarBootloaderClient_State_DownloadFirmware);
}

// Returns 0 when the file is in m_File. A missing file gives -1, one above FileMax gives -2 before
// any of it is read; Parse answers every failure with Refetch, which makes a missing file the
// normal way to a first download.
int ReadLocalCopy(Client* c) {
  Buffer_Clear(&c->m_File);
  struct stat st {};
  if (stat(c->m_LocalPath, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  if (st.st_size > static_cast<off_t>(FileMax)) return -2;
  wrintf("bytesToRead: %i\r\n", static_cast<int>(st.st_size));
  return Buffer_ReadFromFile(&c->m_File, c->m_LocalPath);
}

// The header against the module: release, model, build.
bool Matches(const QuasarBootloader_FileHeader& h, const QuasarBootloader_HWInfo* info) {
  if (std::strcmp(h.m_Release, info->fwRelease) != 0) {
    wrintf("Release mismatch! %s != %s\r\n", h.m_Release, info->fwRelease);
    return false;
  }
  if (std::strcmp(h.m_ModelName, info->modelName) != 0) {
    wrintf("Model name mismatch! %s != %s\r\n", h.m_ModelName, info->modelName);
    return false;
  }
  if (h.m_ModelID != info->modelID) {
    wrintf("Model ID mismatch! %u != %u\r\n", static_cast<unsigned>(h.m_ModelID), static_cast<unsigned>(info->modelID));
    return false;
  }
  // One-sided on purpose of the condition: a module without the beta mark takes only production
  // builds, a beta module takes a build of any name.
  if (!info->hwBeta && std::strcmp(h.m_Build, BuildProduction) != 0) {
    wrintf("Build mismatch! %s != production\r\n", h.m_Build);
    return false;
  }
  return true;
}

void LogHeader(const QuasarBootloader_FileHeader& h) {
  wrintf("compileTime: %u, release: %s, modelName: %s, swName: %s, modelID: %u, fwVersion: %u, build: %s, "
         "FirmwareLineCount: %u, \r\n",
         static_cast<unsigned>(h.m_CompileTime), h.m_Release, h.m_ModelName, h.m_SwName,
         static_cast<unsigned>(h.m_ModelID), static_cast<unsigned>(h.m_FwVersion), h.m_Build,
         static_cast<unsigned>(h.m_LineCount));
}

void Parse(Client* c) {
  if (!NamesSafe(c)) return;
  if (!LocalPath(c)) {
    Fail(c, QuasarBootloaderClient_Error_FileNotStarted);
    return;
  }
  wrintf("Buffer_ReadFromFile(%s): %u\r\n", c->m_LocalPath, static_cast<unsigned>(c->m_File.m_BufferSize));
  int rc = ReadLocalCopy(c);
  if (rc != 0) {
    wrintf("Buffer_ReadFromFile: %i\r\n", rc);
    wrintf("QuasarBootloaderClient_State_Parse: Buffer_ReadFromFile = %i\r\n", rc);
    Refetch(c);
    return;
  }
  QuasarBootloader_FileHeader h{};
  rc = QuasarBootloader_CheckFile(c->m_File.m_Buffer, c->m_File.m_DataSize, &h);
  // CheckFile fills the header as it goes: the length is known for every result but Short, and all
  // fields only for OK and Lines, so no more than that is logged.
  if (rc != QuasarBootloader_File_Short) wrintf("Hashed file size: %u\r\n", static_cast<unsigned>(h.m_Length));
  if (rc == QuasarBootloader_File_Hash) wrintf("QuasarBootloaderClient: Hash error!\r\n");
  if (rc == QuasarBootloader_File_OK || rc == QuasarBootloader_File_Lines) LogHeader(h);
  if (rc != QuasarBootloader_File_OK && rc != QuasarBootloader_File_Hash)
    wrintf("Failed to read data from update file!\r\n");
  if (rc != QuasarBootloader_File_OK || !Matches(h, c->m_HWInfo)) {
    wrintf("Removing file and downloading it again.\r\n");
    Refetch(c);
    return;
  }
  c->m_Downloaded = 0;
  // m_LinesOffset counts from the start of the file, so the read position is reset before skipping
  // to the first line. From here on that position is the progress of the run: it always stands at
  // the next line not yet confirmed.
  Buffer_ResetRead(&c->m_File);
  Buffer_Read(&c->m_File, nullptr, h.m_LinesOffset);
  c->m_LinesTotal = h.m_LineCount;
  c->m_LinesDone = 0;
  // No line has been confirmed in this run, so Programmed has no earlier echo to compare with.
  c->m_LastLineSize = 0;
  SetState(c, QuasarBootloaderClient_State_Erase);
}

void InitProgram(Client* c) {
  // The count survives failed runs; only a verified firmware or Initialize sets it back to 0. It
  // is tested before it is raised, so MaxAttempts + 1 passes are let through. Step has no way out
  // of SPRCHALT, and heartbeats start runs only from Idle.
  if (c->m_Attempts > MaxAttempts) {
    SetState(c, QuasarBootloaderClient_State_SPRCHALT);
    return;
  }
  ++c->m_Attempts;
  c->m_Progress = 0;
  SetState(c, QuasarBootloaderClient_State_Program);
}

// Lists the states that wait for the module or the server and fail when the deadline passes.
// ERRORWAIT and Restarting also use the deadline, but as the normal end of a pause, and Step
// handles them itself.
bool TimesOut(int32_t state) {
  switch (state) {
    case QuasarBootloaderClient_State_GettingLatest:
    case QuasarBootloaderClient_State_DownloadingFirmware:
    case QuasarBootloaderClient_State_Erase:
    case QuasarBootloaderClient_State_Erasing:
    case QuasarBootloaderClient_State_Program:
    case QuasarBootloaderClient_State_Programing:
    case QuasarBootloaderClient_State_Verify:
    case QuasarBootloaderClient_State_Veryfing:
    case QuasarBootloaderClient_State_Restart: return true;
    default: return false;
  }
}

void Step(Client* c, uint64_t now) {
  switch (c->m_State) {
    case QuasarBootloaderClient_State_Starting: Starting(c); break;
    case QuasarBootloaderClient_State_GetLatest: GetLatest(c, now); break;
    case QuasarBootloaderClient_State_DownloadFirmware: DownloadFirmware(c, now); break;
    case QuasarBootloaderClient_State_Parse: Parse(c); break;
    case QuasarBootloaderClient_State_InitProgram: InitProgram(c); break;
    case QuasarBootloaderClient_State_ERROR:
      wrintf("QuasarBootloaderClient_State_Error: %i\r\n", static_cast<int>(c->m_ErrorCode));
      DropHttp(c);
      SetState(c, QuasarBootloaderClient_State_ERRORWAIT);
      break;
    // The pause keeps the heartbeats that arrive meanwhile from starting a new run at once. After
    // Restarting it also gives the module time to reboot.
    case QuasarBootloaderClient_State_ERRORWAIT:
    case QuasarBootloaderClient_State_Restarting:
      if (now >= c->m_Deadline) SetState(c, QuasarBootloaderClient_State_Idle);
      break;
    default:
      if (TimesOut(c->m_State) && now >= c->m_Deadline) {
        wrintf("QuasarBootloaderClient TIMEOUT!\r\n");
        DropHttp(c);
        // Must come before Fail, which overwrites the state tested here.
        if (c->m_State == QuasarBootloaderClient_State_DownloadingFirmware) unlink(c->m_LocalPath);
        Fail(c, QuasarBootloaderClient_Error_Timeout);
      }
      break;
  }
}

// ---- Message states -----------------------------------------------------------------

void Fill(ComMessage* m, const char* method) {
  m->type = ComMessage_Type_UnAck;
  m->content = ComMessage_Content_RAW;
  m->highSpeed = 1;
  ComMessage_SetMethodString(m, method);
}

// The next line, not consumed: 1 + n bytes. 0 when it cannot be sent (the error is set).
uint32_t PeekLine(Client* c) {
  // The first byte of a line is its length without itself: a value of 16 means 17 bytes, and the
  // longest line is 256.
  const uint8_t* p = Buffer_GetReadPtr(&c->m_File);
  if (p == nullptr || c->m_File.m_BytesLeft == 0) {
    Fail(c, QuasarBootloaderClient_Error_NoLine);
    return 0;
  }
  const uint32_t size = 1u + p[0];
  // The verify record at the end of the file must not be taken for line data, so it is left out of
  // the room for a line. The inner test keeps the unsigned subtraction from wrapping.
  if (size > c->m_File.m_BytesLeft - (c->m_File.m_BytesLeft > VerifyRecordSize ? VerifyRecordSize : 0)) {
    Fail(c, QuasarBootloaderClient_Error_LineTooLong);
    return 0;
  }
  return size;
}

int SendLine(Client* c, ComMessage* m, uint64_t now) {
  // Program picks a new line and sends it at once; Programing repeats the same line after
  // RepeatMs. A repetition does not move the deadline, so a silent module ends in the timeout.
  if (c->m_State == QuasarBootloaderClient_State_Program) {
    // When only the verify record is left, all lines have been confirmed.
    if (c->m_File.m_BytesLeft <= VerifyRecordSize) {
      wrintf("DONE PROGRAMING\r\n");
      SetState(c, QuasarBootloaderClient_State_Verify);
      return 0;
    }
    c->m_LineSize = PeekLine(c);
    if (c->m_LineSize == 0) return 0;
    c->m_Progress = c->m_LinesTotal > 0 ? static_cast<float>(c->m_LinesDone) * 100.0f / static_cast<float>(c->m_LinesTotal)
                                        : 0.0f;
    SetState(c, QuasarBootloaderClient_State_Programing);
  } else if (now < c->m_ResendTime) {
    return 0;
  } else {
    wrintf("RETRY\r\n");
  }
  Fill(m, MethodProgram);
  // The body is the progress as a float followed by the line with its length byte. The line is not
  // consumed here but in Programmed, so a repetition reads the same bytes.
  if (Buffer_AddFloat(&m->body, c->m_Progress) != 0 ||
      Buffer_AddBuffer(&m->body, Buffer_GetReadPtr(&c->m_File), c->m_LineSize) != 0)
    return 0;
  c->m_ResendTime = now + RepeatMs;
  return 1;
}

int SendVerify(Client* c, ComMessage* m, uint64_t now) {
  const uint8_t* p = Buffer_GetReadPtr(&c->m_File);
  if (p == nullptr || c->m_File.m_BytesLeft < VerifyRecordSize) return 0;
  if (c->m_State == QuasarBootloaderClient_State_Verify) {
    // The record is decoded only for the log; the module gets the raw bytes from the file. Reading
    // through a second Buffer leaves the position of m_File where it is, as each repetition needs
    // it.
    Buffer record{};
    Buffer_Attach(&record, const_cast<uint8_t*>(p), VerifyRecordSize, VerifyRecordSize);
    uint32_t start = 0, length = 0;
    uint16_t crc = 0;
    Buffer_ReadUInt32(&record, &start);
    Buffer_ReadUInt32(&record, &length);
    Buffer_ReadUInt16(&record, &crc);
    wrintf("startAddress: %u, length: %u, crc: %u\r\n", static_cast<unsigned>(start), static_cast<unsigned>(length),
           static_cast<unsigned>(crc));
    SetState(c, QuasarBootloaderClient_State_Veryfing);
  } else if (now < c->m_ResendTime) {
    return 0;
  }
  Fill(m, MethodVerify);
  if (Buffer_AddBuffer(&m->body, p, VerifyRecordSize) != 0) return 0;
  c->m_ResendTime = now + RepeatMs;
  return 1;
}

// Erase and Reboot: an empty command, repeated until answered (or, for Reboot, the deadline).
int SendCommand(Client* c, ComMessage* m, uint64_t now, const char* method, int32_t first, int32_t waiting) {
  // The first call sends at once and enters the waiting state, which starts its deadline; later
  // calls send only when RepeatMs has passed since the last one.
  if (c->m_State == first) {
    SetState(c, waiting);
  } else if (now < c->m_ResendTime) {
    return 0;
  }
  Fill(m, method);
  c->m_ResendTime = now + RepeatMs;
  return 1;
}

// ---- Answers ------------------------------------------------------------------------

void Programmed(Client* c, ComMessage* m, uint64_t now) {
  // A late echo of the line before (its repetition crossed the answer) answers nothing.
  const uint8_t* echo = Buffer_GetReadPtr(&m->body);
  const uint8_t* line = Buffer_GetReadPtr(&c->m_File);
  const uint32_t n = m->body.m_BytesLeft;
  // Dropped only if it equals the line before and differs from the current one. Where two
  // successive lines are identical the echo cannot be told apart and counts for the current line;
  // without that exception such a pair would never get past its second line.
  if (echo != nullptr && line != nullptr && c->m_LastLineSize > 0 && n == c->m_LastLineSize &&
      std::memcmp(echo, c->m_LastLine, n) == 0 && (n != c->m_LineSize || std::memcmp(echo, line, n) != 0))
    return;
  // Guards the copy and the skip below, which both trust m_LineSize. m_LastLine must have room for
  // a line of 256 bytes.
  if (c->m_File.m_BytesLeft == 0 || c->m_LineSize == 0 || c->m_LineSize > c->m_File.m_BytesLeft) {
    Fail(c, QuasarBootloaderClient_Error_ProgrammedNoLine);
    return;
  }
  std::memcpy(c->m_LastLine, line, c->m_LineSize);
  c->m_LastLineSize = c->m_LineSize;
  // The confirmed line is consumed only after it has been saved in m_LastLine; `line` points into
  // the same buffer.
  Buffer_Read(&c->m_File, nullptr, c->m_LineSize);
  ++c->m_LinesDone;
  // With 200 lines in all and 50 confirmed this gives 25 percent.
  c->m_Progress = c->m_LinesTotal > 0 ? static_cast<float>(c->m_LinesDone) * 100.0f / static_cast<float>(c->m_LinesTotal)
                                      : 100.0f;
  wrintf("\rUpdating firmware %2.2f%%...", static_cast<double>(c->m_Progress));
  c->m_Deadline = now + StateTimeoutMs;
  SetState(c, QuasarBootloaderClient_State_Program);
}

}  // namespace

// ---- Public ----------------------------------------------------------------------------

int QuasarBootloader_NameIsSafe(const char* name) {
  // Dots alone are allowed, as in "v1.2", but ".." is refused because it could climb out of the
  // folder the name is put into; the slash is refused by the character list below.
  if (name == nullptr || name[0] == 0 || std::strstr(name, "..") != nullptr) return 0;
  for (const char* p = name; *p; ++p) {
    const char ch = *p;
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                    ch == '_' || ch == '-';
    if (!ok) return 0;
  }
  return 1;
}

// Returns 0, or -1 with `info` unchanged: everything is read into locals first. The read order is
// the wire order, and bytes after the last field are ignored.
int QuasarBootloader_ReadHeartbeat(Buffer* body, QuasarBootloader_HWInfo* info) {
  uint8_t version = 0, mode = 0, model = 0, hw = 0, beta = 0;
  uint32_t fw = 0;
  char name[ModelNameMax + 1] = {};
  if (Buffer_ReadUInt8(body, &version) != 0 || version != HeartbeatVersion) return -1;
  if (Buffer_ReadUInt8(body, &mode) != 0 || Buffer_ReadUInt8(body, &model) != 0) return -1;
  if (!ReadText(body, name, ModelNameMax)) return -1;
  if (Buffer_ReadUInt8(body, &hw) != 0 || Buffer_ReadUInt8(body, &beta) != 0 || Buffer_ReadUInt32(body, &fw) != 0)
    return -1;
  // An unknown mode is not an error; the module's other data is still taken.
  if (mode > Mode_Max) mode = Mode_Unknown;
  uint32_t target = info->fwTarget;
  char release[ReleaseMax + 1] = "stable";
  // Only running firmware sends its target and release. In bootloader mode the old target stays
  // and the release becomes "stable"; in any other mode both stay as they were.
  if (mode == Mode_Firmware && (Buffer_ReadUInt32(body, &target) != 0 || !ReadText(body, release, ReleaseMax)))
    return -1;
  info->mode = mode;
  info->modelID = model;
  std::memcpy(info->modelName, name, sizeof name);
  info->hwVersion = hw;
  info->hwBeta = beta == 1;
  info->fwVersion = fw;
  if (mode == Mode_Firmware) info->fwTarget = target;
  if (mode == Mode_Firmware || mode == Mode_Bootloader) std::memcpy(info->fwRelease, release, sizeof release);
  return 0;
}

int QuasarBootloader_CheckFile(const uint8_t* data, uint32_t size, QuasarBootloader_FileHeader* h) {
  *h = QuasarBootloader_FileHeader{};
  // Guarantees that the hash and the length can be read, so the two reads below need no check.
  if (data == nullptr || size < HashedOffset) return QuasarBootloader_File_Short;
  Buffer b{};
  Buffer_Attach(&b, const_cast<uint8_t*>(data), size, size);
  Buffer_Read(&b, nullptr, HashSize);
  Buffer_ReadUInt32(&b, &h->m_Length);
  // Added in 64 bits: in 32 bits a length of 0xFFFFFFFF would wrap round to HashedOffset - 1.
  // Equality also refuses extra bytes behind the hashed part.
  if (static_cast<uint64_t>(h->m_Length) + HashedOffset != size) return QuasarBootloader_File_Size;
  uint8_t digest[MD5_DigestSize];
  if (MD5_Hash(data + HashedOffset, h->m_Length, digest) != 0 || std::memcmp(digest, data, HashSize) != 0)
    return QuasarBootloader_File_Hash;
  if (Buffer_ReadUInt32(&b, &h->m_CompileTime) != 0 || !ReadText(&b, h->m_Release, HeaderTextMax) ||
      !ReadText(&b, h->m_ModelName, HeaderTextMax) || !ReadText(&b, h->m_SwName, HeaderTextMax) ||
      Buffer_ReadUInt8(&b, &h->m_ModelID) != 0 || Buffer_ReadUInt32(&b, &h->m_FwVersion) != 0 ||
      !ReadText(&b, h->m_Build, HeaderTextMax) || Buffer_ReadUInt32(&b, &h->m_LineCount) != 0)
    return QuasarBootloader_File_Fields;
  // What has been read so far, hash and length included, which is the offset of the first line
  // from the start of the file.
  h->m_LinesOffset = size - b.m_BytesLeft;
  // Every line must be there, and exactly the verify record behind the last one.
  uint64_t at = h->m_LinesOffset;
  // Example: lines start at 100 and have length bytes 16 and 4, so `at` goes 100, 117, 122, and
  // the file must be 122 + VerifyRecordSize long.
  for (uint32_t i = 0; i < h->m_LineCount; ++i) {
    // At least one byte must remain before the verify record, which also keeps data[at] inside the
    // file. A line that runs too far is caught by the next pass or by the test after the loop.
    if (at + VerifyRecordSize >= size) return QuasarBootloader_File_Lines;
    at += 1u + data[at];
  }
  if (at + VerifyRecordSize != size) return QuasarBootloader_File_Lines;
  return QuasarBootloader_File_OK;
}

int QuasarBootloaderClient_Initialize(Client* c, dIdeSession* session, const char* folder, const char* base,
                                      QuasarBootloader_HWInfo* info) {
  // Dispose looks at m_Http, so it must be null before the first failure can lead there. On a
  // client in use this would lose its buffers.
  std::memset(c, 0, sizeof *c);
  c->m_Session = session;
  c->m_HWInfo = info;
  ComValue_SetString(&c->m_Function, Function, 0);
  ComValue_SetString(&c->m_Channel, Channel, 0);
  if (wString_Initialize(&c->m_Folder, 16) != 0 || wString_Initialize(&c->m_BaseAddress, 64) != 0 ||
      Buffer_Initialize(&c->m_File, -1) != 0 || Buffer_Reserve(&c->m_File, 1024) != 0) {
    QuasarBootloaderClient_Dispose(c);
    return -1;
  }
  wString_Set(&c->m_Folder, folder);
  // Firmware comes only from an https server whose certificate is checked.
  if (base != nullptr && strncasecmp(base, "https://", 8) == 0) wString_Set(&c->m_BaseAddress, base);
  return 0;
}

void QuasarBootloaderClient_Dispose(Client* c) {
  DropHttp(c);
  wString_Dispose(&c->m_Folder);
  wString_Dispose(&c->m_BaseAddress);
  Buffer_Dispose(&c->m_File);
}

void QuasarBootloaderClient_Work(Client* c, uint64_t now) {
  g_Now = now;
  // An ended client is released before Step, so before Parse reads the file it downloaded.
  if (c->m_HttpEnded) DropHttp(c);
  CapHttp(c);
  // Catches a state written directly into m_State, without SetState, and gives it a deadline and a
  // log line. The range test protects the lookup in the name table.
  if (c->m_State != c->m_LastState && c->m_State >= 0 && c->m_State < QuasarBootloaderClient_State_Count) {
    c->m_LastState = c->m_State;
    c->m_Deadline = now + StateTimeoutMs;
    LogState(c->m_State);
  }
  Step(c, now);
}

// Returns 1 when `m` has been filled and should be sent, 0 when there is nothing to send now. It
// must be called repeatedly: the repetitions and the step from Erase, Program, Verify and Restart
// to their waiting states happen only here.
int QuasarBootloaderClient_NextMessage(Client* c, ComMessage* m, uint64_t now) {
  g_Now = now;
  switch (c->m_State) {
    case QuasarBootloaderClient_State_Erase:
    case QuasarBootloaderClient_State_Erasing:
      return SendCommand(c, m, now, MethodErase, QuasarBootloaderClient_State_Erase, QuasarBootloaderClient_State_Erasing);
    case QuasarBootloaderClient_State_Program:
    case QuasarBootloaderClient_State_Programing: return SendLine(c, m, now);
    case QuasarBootloaderClient_State_Verify:
    case QuasarBootloaderClient_State_Veryfing: return SendVerify(c, m, now);
    case QuasarBootloaderClient_State_Restart:
    case QuasarBootloaderClient_State_Restarting:
      return SendCommand(c, m, now, MethodReboot, QuasarBootloaderClient_State_Restart,
                         QuasarBootloaderClient_State_Restarting);
    default: return 0;
  }
}

// Returns 1 for each known method, even if the current state ignores it, and 0 for others. An
// answer counts only in its own waiting state, so a late or doubled "Erased" cannot start the
// programming again.
int QuasarBootloaderClient_MessageReceived(Client* c, ComMessage* m, uint64_t now) {
  g_Now = now;
  if (MethodIs(m, MethodHeartbeat) || MethodIs(m, MethodHeartBeat)) {
    Heartbeat(c, m, now);
  } else if (MethodIs(m, MethodErased)) {
    if (c->m_State == QuasarBootloaderClient_State_Erasing) SetState(c, QuasarBootloaderClient_State_InitProgram);
  } else if (MethodIs(m, MethodProgrammed)) {
    if (c->m_State == QuasarBootloaderClient_State_Programing) Programmed(c, m, now);
  } else if (MethodIs(m, MethodVerified)) {
    if (c->m_State == QuasarBootloaderClient_State_Veryfing) {
      wrintf("Firmware verified\r\n");
      // Only here is the module known to have taken the firmware, so only here does the attempt
      // count start afresh.
      c->m_Attempts = 0;
      SetState(c, QuasarBootloaderClient_State_Restart);
    }
  } else {
    return 0;
  }
  return 1;
}

namespace {
void OpWork(void* c, uint64_t now) { QuasarBootloaderClient_Work(static_cast<Client*>(c), now); }
int OpState(void* c) { return static_cast<Client*>(c)->m_State; }
int OpNext(void* c, ComMessage* m, uint64_t now) { return QuasarBootloaderClient_NextMessage(static_cast<Client*>(c), m, now); }
int OpReceived(void* c, ComMessage* m, uint64_t now) {
  return QuasarBootloaderClient_MessageReceived(static_cast<Client*>(c), m, now);
}
}  // namespace

// The table passes the client as an untyped pointer; it must be used only with a
// QuasarBootloaderClient, since the adapters above cast without a check.
const Hardware_LoaderOps QuasarBootloaderClient_LoaderOps = {OpWork, OpState, OpNext, OpReceived};
