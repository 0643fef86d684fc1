#include "update/updater.hpp"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/atomic_file.hpp"
#include "foundation/clock.hpp"
#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "foundation/md5.hpp"
#include "net/httputil.hpp"
#include "net/simplehttpclient.hpp"
#include "runtime/args.hpp"
#include "runtime/scheduler.hpp"

Updater_Host g_UpdaterHost = {0, nullptr, nullptr, nullptr, 0};
// m_Config holds its own reference and outlives a stop, so a later start finds the same settings.
// m_Updater is null while the updater is not running.
UpdaterNAPP g_UpdaterNAPP = {nullptr, nullptr, nullptr};

namespace {

// URL buffers are kMaxUrl + 1 bytes. Updater_Normalize accepts a configured base of at most half
// this length, leaving the rest for the path that ResourceUrl appends.
constexpr size_t kMaxUrl = SimpleHTTPClient_MaxUrl;

bool IsHttps(const char* url) { return url && strncasecmp(url, "https://", 8) == 0 && url[8] != '\0'; }

// The channel goes into the request path: plain identifier characters only.
bool ChannelIsValid(const char* channel) {
  // A slash fails the character test below, and ".." is refused here because dots are otherwise
  // allowed; so "beta-2" passes, while "a/b" and "a..b" fall back to the default channel.
  if (!channel || !*channel || strlen(channel) > 64 || strstr(channel, "..")) return false;
  for (const char* p = channel; *p; ++p) {
    const char c = *p;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  }
  return true;
}

// "<digits>.bin" with a value of at most 0xFFFFFF, else 0.
uint32_t VersionFromName(const char* name) {
  if (!name) return 0;
  const char* p = name;
  uint64_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    // Testing after each digit keeps the value small, so a very long run of digits cannot wrap
    // around to a valid number.
    if (value > UPDATER_MAX_VERSION) return 0;
    ++p;
  }
  // The whole rest of the name must match: "12.bin" gives 12, while ".bin" (no digits) and
  // "12.bin.hash" give 0.
  if (p == name || strcmp(p, ".bin") != 0) return 0;
  return static_cast<uint32_t>(value);
}

// Base used when the configuration has no usable url. A download_url setting that fails the checks
// is logged and replaced by the built-in server, and "/devices" is appended in both cases.
std::string DefaultUrl() {
  const char* server = Args_GetString("download_url", UPDATER_DEFAULT_SERVER);
  if (!IsHttps(server) || !HTTP_UrlIsSafe(server)) {
    wrintf("Invalid setting %s=%s\r\n", "download_url", server);
    server = UPDATER_DEFAULT_SERVER;
  }
  return std::string(server) + "/devices";
}

// The returned text belongs to m_Config and is valid only until SetConfig replaces that object.
const char* ConfigUrl(const Updater* u) {
  return u->m_Config ? json_string_value(json_object_get(u->m_Config, "url")) : nullptr;
}

const char* ConfigChannel(const Updater* u) {
  const char* c = u->m_Config ? json_string_value(json_object_get(u->m_Config, "channel")) : nullptr;
  return c ? c : UPDATER_DEFAULT_CHANNEL;
}

// 0 means no fixed release, so the server's list decides. The cast loses nothing because
// Updater_Normalize has limited the number to UPDATER_MAX_VERSION.
uint32_t ConfigRelease(const Updater* u) {
  json_t* r = u->m_Config ? json_object_get(u->m_Config, "release") : nullptr;
  return json_is_integer(r) ? static_cast<uint32_t>(json_integer_value(r)) : 0;
}

// "<base>/<device type>/hw<n>/<channel>/<suffix>"; false when it does not fit.
bool ResourceUrl(const Updater* u, const char* suffix, char* out, size_t size) {
  std::string base = ConfigUrl(u) ? ConfigUrl(u) : DefaultUrl();
  int n = snprintf(out, size, "%s/%s/hw%u/%s/%s", base.c_str(), UPDATER_DEVICE_TYPE, UPDATER_HARDWARE,
                   ConfigChannel(u), suffix);
  // snprintf returns the length the full text would need, so a result equal to or above size means
  // the URL was cut and must not be requested.
  return n > 0 && static_cast<size_t>(n) < size;
}

// Callbacks are not given the time, so the retry wait counts from m_Now, the start of the latest
// Updater_Work run. The Failed state lasts until the next run, which reports it and returns to
// Idle; Idle then waits for m_RetryAt.
void Fail(Updater* u) {
  u->m_State = Updater_State_Failed;
  u->m_RetryAt = u->m_Now + UPDATER_RETRY_MS;
}

void SetConfig(Updater* u, json_t* config) {
  json_incref(config);
  json_decref(u->m_Config);
  u->m_Config = config;
  wrintf("Updater_SetConfig: %s\r\n", JSON_CompactText(config, "null").c_str());
}

// The body of the response the client holds, and its length.
const char* Body(SimpleHTTPClient* client, uint32_t* length) {
  *length = client ? client->m_Response.m_DataSize : 0;
  // The result is never null, so callers can hand it to the parser or a string directly. They must
  // use the length and not look for a terminator.
  return client && client->m_Response.m_Buffer ? reinterpret_cast<const char*>(client->m_Response.m_Buffer) : "";
}

// Starts one request for the resource `suffix` (GET into memory, or DOWNLOAD into
// `file`) taking at most `maxBody` bytes; the URL is left in `url` for the log. The
// client's result, or `failure` when the URL does not fit.
int StartRequest(Updater* u, const char* suffix, SimpleHTTPClient_Callback callback, uint32_t timeout,
                 uint64_t maxBody, const char* file, int failure, char (&url)[kMaxUrl + 1]) {
  if (!ResourceUrl(u, suffix, url, sizeof url)) {
    url[0] = '\0';
    return failure;
  }
  SimpleHTTPClient_Request r{};
  r.m_Url = url;
  r.m_Context = u;
  r.m_Callback = callback;
  r.m_Timeout = timeout;
  r.m_Handle = &u->m_Request;
  r.m_MaxBody = maxBody;
  if (!file) return SimpleHTTPClient_GET(&r);
  r.m_FilePath = file;
  r.m_FileMode = 0600;
  return SimpleHTTPClient_DOWNLOAD(&r);
}

void Digest(const uint8_t* data, size_t size, char out[33]) {
  uint8_t digest[MD5_DigestSize];
  MD5_Hash(data, size, digest);
  MD5_DigestToHex(digest, out);
}

}  // namespace

const char* Updater_ProgramPath() { return Args_GetString("filename", UPDATER_DEFAULT_PROGRAM); }

const char* Updater_DownloadFile() {
  return g_UpdaterHost.m_DownloadFile ? g_UpdaterHost.m_DownloadFile : UPDATER_DOWNLOAD_FILE;
}

int64_t Updater_MaxProgram() {
  return g_UpdaterHost.m_MaxProgram > 0 ? g_UpdaterHost.m_MaxProgram : UPDATER_MAX_PROGRAM;
}

int UpdaterNAPP_EventCallback(void*, int, const char*) { return 0; }

// Builds a fresh object with exactly version, url, channel and release, whatever the input holds;
// unknown keys are dropped, and a null or non-object input gives pure defaults. The caller owns
// the returned reference.
json_t* Updater_Normalize(const json_t* in) {
  const json_t* src = json_is_object(in) ? in : nullptr;
  json_t* out = json_object();
  if (!out) return nullptr;
  json_object_set_new(out, "version", json_integer(1));
  const char* url = src ? json_string_value(json_object_get(src, "url")) : nullptr;
  // Only an https base with a checked certificate may deliver a program.
  if (!IsHttps(url) || !HTTP_UrlIsSafe(url) || strlen(url) > kMaxUrl / 2) {
    json_object_set_new(out, "url", json_string(DefaultUrl().c_str()));
  } else {
    json_object_set_new(out, "url", json_string(url));
  }
  const char* channel = src ? json_string_value(json_object_get(src, "channel")) : nullptr;
  json_object_set_new(out, "channel", json_string(ChannelIsValid(channel) ? channel : UPDATER_DEFAULT_CHANNEL));
  json_t* release = src ? json_object_get(src, "release") : nullptr;
  // A release that is no integer or is out of range becomes 0, which means follow the list: both
  // -5 and the string "7" end up as 0.
  json_int_t r = json_is_integer(release) ? json_integer_value(release) : 0;
  if (r < 0 || r > static_cast<json_int_t>(UPDATER_MAX_VERSION)) r = 0;
  json_object_set_new(out, "release", json_integer(r));
  return out;
}

// Picks the highest number, not the last entry or the greatest text: "9.bin", "10.bin" and
// "10.bin.hash" give 10. Entries without a usable name count as 0, and 0 is also the answer when
// there is no list.
uint32_t Updater_LatestFromList(const json_t* document) {
  json_t* list = json_is_object(document) ? json_object_get(document, "list") : nullptr;
  if (!json_is_array(list)) return 0;
  uint32_t latest = 0;
  size_t i;
  json_t* item;
  json_array_foreach(list, i, item) {
    uint32_t v = VersionFromName(json_string_value(json_object_get(item, "name")));
    if (v > latest) latest = v;
  }
  return latest;
}

int UpdaterNAPP_Start(void*) {
  Log_Printf("UpdaterNAPP_Start();\r\n");
  if (!g_UpdaterNAPP.m_App) return -1;
  if (g_UpdaterNAPP.m_Updater) return 0;
  auto* u = static_cast<Updater*>(calloc(1, sizeof(Updater)));
  if (!u) return -2;
  u->m_Napp = &g_UpdaterNAPP;
  u->m_EventCallback = UpdaterNAPP_EventCallback;
  u->m_Task = StateMachineWorker_CreateTask(u, Updater_TaskFunc, "Updater", nullptr);
  if (!u->m_Task) {
    free(u);
    return -2;
  }
  uint64_t now = 0;
  SystemMonotonicMS(&now);
  u->m_Task->m_WakeMono = now + UPDATER_FIRST_RUN_MS;
  json_t* config = g_UpdaterNAPP.m_Config;
  json_t* normalized = config ? nullptr : Updater_Normalize(nullptr);
  SetConfig(u, config ? config : normalized);
  json_decref(normalized);
  g_UpdaterNAPP.m_Updater = u;
  return 0;
}

json_t* UpdaterNAPP_Configure(void*, json_t* configuration) { return Updater_Normalize(configuration); }

void UpdaterNAPP_Apply(void*, json_t* effective) {
  if (!json_is_object(effective)) return;
  json_incref(effective);
  json_decref(g_UpdaterNAPP.m_Config);
  g_UpdaterNAPP.m_Config = effective;
  if (g_UpdaterNAPP.m_Updater)
    SetConfig(g_UpdaterNAPP.m_Updater, effective);
  else
    wrintf("Updater_SetConfig: %s\r\n", JSON_CompactText(effective, "null").c_str());
}

int UpdaterNAPP_MessageReceived(void*, ComMessage* message, json_t* document, json_t** out, uint64_t) {
  const char* method = g_UpdaterHost.m_MessageMethod && message ? g_UpdaterHost.m_MessageMethod(message) : nullptr;
  if (method && strcmp(method, "Discover") == 0) {
    if (out) *out = json_pack("{s:i}", "version", 1);
    return 0;
  }
  Log_Printf("%s\r\n%s\r\n", ">UpdaterNAPP_MessageReceived<", JSON_CompactText(document, "null").c_str());
  wrintf("Method: \"%s\"\r\n", method ? method : "");
  return 0;
}

int UpdaterNAPP_Stop(void*) {
  Log_Printf("UpdaterNAPP_Stop();\r\n");
  Updater* u = g_UpdaterNAPP.m_Updater;
  wrintf("Updater_Dispose();\r\n");
  if (!u) return 0;
  // A request still running is cancelled: its callback must never see the freed record.
  if (u->m_Request) SimpleHTTPClient_Dispose(u->m_Request);
  u->m_Request = nullptr;
  if (u->m_Task) {
    u->m_Task->m_Context = nullptr;
    u->m_Task->m_Dispose = 1;
  }
  json_decref(u->m_Config);
  free(u);
  g_UpdaterNAPP.m_Updater = nullptr;
  return 0;
}

void Updater_TaskFunc(StateMachineTask* task, uint64_t now) {
  if (!task || !task->m_Context) return;
  Updater_Work(static_cast<Updater*>(task->m_Context), now);
  // A step that sets a new state is followed up one period later at the earliest, since callbacks
  // do not wake the task.
  task->m_WakeMono = now + UPDATER_PERIOD_MS;
}

void Updater_Work(Updater* u, uint64_t now) {
  if (!u) return;
  // Must come before any step, because Fail computes the retry time from it.
  u->m_Now = now;
  const uint32_t state = u->m_State;
  wrintf("Updater_Work: State = %u (%s)\r\n", state, Updater_ProgramPath());
  const uint32_t running = g_UpdaterHost.m_RunningVersion;
  switch (state) {
    case Updater_State_Idle: {
      if (now < u->m_RetryAt) break;
      const uint32_t release = ConfigRelease(u);
      // A fixed release bypasses the list entirely; once it is the running version, Idle has
      // nothing to do.
      if (release != 0) {
        if (release != running) Updater_DownloadVersion(u, release);
      } else if (!u->m_Checked || now - u->m_LastCheck >= UPDATER_CHECK_PERIOD_MS) {
        Updater_CheckForUpdate(u);
      }
      break;
    }
    case Updater_State_ListReceived:
      u->m_LastCheck = now;
      u->m_Checked = 1;
      // Updater_DownloadVersion refuses any state but Idle, so this has to precede the call. It is
      // also the resting state when the list offers nothing new.
      u->m_State = Updater_State_Idle;
      // A different version is installed even when its number is lower.
      if (u->m_LatestVersion != 0 && u->m_LatestVersion != running) Updater_DownloadVersion(u, u->m_LatestVersion);
      break;
    case Updater_State_Downloaded:
      // Updater_ValidateVersion likewise starts only from Idle.
      u->m_State = Updater_State_Idle;
      Updater_ValidateVersion(u, u->m_ValidateVersion);
      break;
    case Updater_State_HashMatched:
      Updater_PerformVersion(u);
      break;
    case Updater_State_Replaced:
      // This state falls into the default branch on later runs, so no further update begins before
      // the process ends.
      u->m_State = Updater_State_ExitScheduled;
      if (g_UpdaterHost.m_SetExitDeadline) g_UpdaterHost.m_SetExitDeadline(now + UPDATER_EXIT_DELAY_MS);
      break;
    case Updater_State_Failed:
      if (u->m_EventCallback) u->m_EventCallback(u->m_EventContext, 0, "");
      u->m_State = Updater_State_Idle;
      break;
    default:
      break;  // waiting for a request or for the process to end
  }
}

int Updater_CheckForUpdate(Updater* u) {
  char url[kMaxUrl + 1];
  int rc = StartRequest(u, "?json=true", Updater_GetLatest_Callback, UPDATER_LIST_TIMEOUT_MS, UPDATER_MAX_LIST,
                        nullptr, -1, url);
  if (rc != 0) {
    wrintf("Updater_CheckForUpdate: SimpleHTTPClient_GET failed: %i\r\n", rc);
    Fail(u);
    return rc;
  }
  u->m_State = Updater_State_ListRequested;
  return 0;
}

void Updater_GetLatest_Callback(void* context, int event, SimpleHTTPClient* client) {
  auto* u = static_cast<Updater*>(context);
  u->m_Request = nullptr;
  if (event != SimpleHTTPClient_Event_Done) {
    wrintf("Updater_GetLatest_Callback: SimpleHTTPClient_Event_Error\r\n");
    Fail(u);
    return;
  }
  uint32_t length = 0;
  const char* body = Body(client, &length);
  json_error_t error;
  json_t* doc = json_loadb(body, length, 0, &error);
  if (!doc) {
    wrintf("Updater_GetLatest_Callback: Failed to parse JSON response.\r\n");
    Fail(u);
    return;
  }
  Log_Printf("%s\r\n", JSON_CompactText(doc, "null").c_str());
  u->m_LatestVersion = Updater_LatestFromList(doc);
  json_decref(doc);
  u->m_State = Updater_State_ListReceived;
}

int Updater_DownloadVersion(Updater* u, uint32_t version) {
  if (version == 0 || version > UPDATER_MAX_VERSION) {
    wrintf("Updater_DownloadVersion: Invalid version: %u\r\n", version);
    return -1;
  }
  if (version == g_UpdaterHost.m_RunningVersion) {
    wrintf("Updater_DownloadVersion: Already on version %u\r\n", version);
    return -1;
  }
  if (u->m_State != Updater_State_Idle) {
    wrintf("Updater_DownloadVersion: Invalid state: %u\r\n", u->m_State);
    return -1;
  }
  char name[32];
  snprintf(name, sizeof name, "%u.bin", version);
  char url[kMaxUrl + 1];
  const char* path = Updater_DownloadFile();
  // Whatever lies at the download path (an old download, a planted link) goes first; the
  // new file is created exclusively, readable by the controller alone.
  unlink(path);
  int rc = StartRequest(u, name, Updater_DownloadVersion_Callback, UPDATER_DOWNLOAD_TIMEOUT_MS,
                        static_cast<uint64_t>(Updater_MaxProgram()), path, -2, url);
  if (rc != 0) {
    wrintf("Updater_DownloadVersion: SimpleHTTPClient_DOWNLOAD(%s) failed: %i\r\n", HTTP_MaskedUrl(url).c_str(), rc);
    Fail(u);
    return rc;
  }
  Log_Printf("Downloading new software version: %s\r\n", HTTP_MaskedUrl(url).c_str());
  u->m_DownloadVersion = version;
  u->m_State = Updater_State_Downloading;
  return 0;
}

void Updater_DownloadVersion_Callback(void* context, int event, SimpleHTTPClient*) {
  auto* u = static_cast<Updater*>(context);
  u->m_Request = nullptr;
  if (event != SimpleHTTPClient_Event_Done) {
    wrintf("Updater_DownloadVersion_Callback: SimpleHTTPClient_Event_Error\r\n");
    Fail(u);
    return;
  }
  wrintf("Updater_DownloadVersion_Callback: SimpleHTTPClient_Event_Done\r\n");
  // Remembers which version the file holds, so that the hash of that same version is requested
  // next.
  u->m_ValidateVersion = u->m_DownloadVersion;
  u->m_State = Updater_State_Downloaded;
}

int Updater_ValidateVersion(Updater* u, uint32_t version) {
  if (u->m_State != Updater_State_Idle) {
    wrintf("Updater_ValidateVersion: Invalid state: %u\r\n", u->m_State);
    return -1;
  }
  char name[40];
  snprintf(name, sizeof name, "%u.bin.hash", version);
  char url[kMaxUrl + 1];
  int rc = StartRequest(u, name, Updater_ValidateVersion_Callback, UPDATER_HASH_TIMEOUT_MS, UPDATER_MAX_HASH, nullptr,
                        -1, url);
  if (rc != 0) {
    wrintf("Updater_ValidateVersion: SimpleHTTPClient_GET(%s) failed: %i\r\n", HTTP_MaskedUrl(url).c_str(), rc);
    unlink(Updater_DownloadFile());
    Fail(u);
    return rc;
  }
  Log_Printf("Downloading new software hash: %s\r\n", HTTP_MaskedUrl(url).c_str());
  u->m_State = Updater_State_HashRequested;
  return 0;
}

void Updater_ValidateVersion_Callback(void* context, int event, SimpleHTTPClient* client) {
  auto* u = static_cast<Updater*>(context);
  u->m_Request = nullptr;
  const char* path = Updater_DownloadFile();
  if (event != SimpleHTTPClient_Event_Done) {
    wrintf("Updater_ValidateVersion_Callback: SimpleHTTPClient_Event_Error\r\n");
    unlink(path);
    Fail(u);
    return;
  }
  wrintf("Updater_ValidateVersion_Callback: SimpleHTTPClient_Event_Done\r\n");
  // Stays empty when the file cannot be hashed. The test of computed[0] below then prevents an
  // empty response from counting as a match.
  char computed[33] = "";
  uint8_t digest[16];
  if (File_Hash(nullptr, path, digest) == 0) MD5_DigestToHex(digest, computed);
  uint32_t length = 0;
  const char* body = Body(client, &length);
  // The received text must be the 32 digits and nothing else (a trailing line feed too
  // is a mismatch).
  std::string received(body, length);
  if (computed[0] && received == computed) {
    wrintf("Updater_ValidateVersion_Callback: Hash match\r\n");
    // Kept for Updater_PerformVersion, which compares the bytes it is about to install with this
    // text.
    memcpy(u->m_Hash, computed, sizeof u->m_Hash);
    u->m_State = Updater_State_HashMatched;
    return;
  }
  // The received text is outside input: shown with its control bytes masked.
  for (char& c : received)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  if (received.size() > 64) received.resize(64);
  wrintf("Updater_ValidateVersion_Callback: Hash mismatch \"%s\" != \"%s\"\r\n", computed, received.c_str());
  unlink(path);
  Fail(u);
}

void Updater_PerformVersion(Updater* u) {
  wrintf("Updater_PerformVersion update\r\n");
  u->m_State = Updater_State_Replacing;
  const char* program = Updater_ProgramPath();
  const char* download = Updater_DownloadFile();
  wrintf("Updater_PerformVersion: AppPath = %s\r\n", program);
  // The new program is read from the download once, checked again against the hash it
  // was validated with, and written beside the program as a whole new file (fsynced,
  // mode 0700) that is renamed over it: a failure at any point leaves the old program.
  bool ok = false;
  int fd = open(download, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  std::vector<uint8_t> data;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      st.st_size > Updater_MaxProgram()) {
    wrintf("Read from file \"%s\" failed! (%i)", download, fd < 0 ? errno : -1);
  } else {
    try {
      data.resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
      data.clear();
    }
    size_t got = 0;
    while (!data.empty() && got < data.size()) {
      ssize_t n = read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    char again[33];
    if (data.empty() || got != data.size()) {
      wrintf("Read from file \"%s\" failed! (%i)", download, errno);
    } else if (Digest(data.data(), data.size(), again), strcmp(again, u->m_Hash) != 0) {
      wrintf("Read from file \"%s\" failed! (%i)", download, -2);
    } else {
      int rc = AtomicFile_Write(program, data.data(), data.size(), 0700);
      if (rc == AtomicFile_Ok || rc == AtomicFile_ErrSyncDir)
        ok = true;
      else
        wrintf("Write to file \"%s\" failed! (%i)", program, rc);
    }
  }
  if (fd >= 0) close(fd);
  unlink(download);
  if (!ok) {
    wrintf("Updater_PerformVersion: Failed to copy new version to %s\r\n", program);
    Fail(u);
    return;
  }
  u->m_State = Updater_State_Replaced;
}
