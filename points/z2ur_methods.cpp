// What other controllers and the central service ask of the point service: the binary
// methods between controllers (search, value events, history reads, lists, echo) and the
// JSON methods (discovery, lists, bindings, point settings, change logs, signed writes).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dide/session.hpp"
#include "foundation/buffer.hpp"
#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "foundation/uuid.hpp"
#include "foundation/wstring.hpp"
#include "points/history/vireveva.hpp"
#include "points/z2ur.hpp"

namespace {

// The string member may be read only when the type says STRING, so other types give null, which
// the dispatcher takes as not its own message.
const char* MethodText(const ComMessage* m) {
  return m->method.m_Type == ComValue_Type_STRING ? m->method.m_Value.string : nullptr;
}

// A response on session A, its body built by `fill`.
template <typename Fill>
void Answer(Z2URDevice* d, ComMessage* request, Fill fill) {
  // Broadcasts and other unacknowledged messages get no answer, so handlers may call this without
  // checking the type themselves.
  if (d->m_SessionA == nullptr || request->type != ComMessage_Type_Request) return;
  ComMessage* m = nullptr;
  if (dIdeSession_CreateResponseMessage(d->m_SessionA, -1, request, &m) != 0 || m == nullptr) {
    wrintf("Failed to create reponse message!\r");
    return;
  }
  // Until it has been sent, the message belongs to this function. A body that could not be filled
  // completely is destroyed, so no half-built answer goes out; the requester then gets nothing at
  // all.
  if (!fill(&m->body)) {
    dIdeSession_DestroyMessage(d->m_SessionA->m_Device, m);
    return;
  }
  int rc = dIdeSession_SendMessage(d->m_SessionA, m, Z2UR_RequestTimeoutMs, Z2UR_RequestRetries, nullptr, nullptr);
  // A refused send leaves the message with this function, so it is destroyed here. After a
  // successful send the session has it and it must not be touched.
  if (rc != 0) {
    wrintf("dIdeSession_SendMessage: %i\r\n", rc);
    dIdeSession_DestroyMessage(d->m_SessionA->m_Device, m);
  }
}

// The short answer: a version byte and a signed code, two bytes in all. The longer answers begin
// with the same two, so a requester can read the code before it knows whether data follows.
void AnswerCode(Z2URDevice* d, ComMessage* request, int8_t code) {
  Answer(d, request, [&](Buffer* b) { return Buffer_AddUInt8(b, Z2UR_WireVersion) == 0 && Buffer_AddInt8(b, code) == 0; });
}

// The version byte and a point id; the registered point, or null (logged).
Z2UR* ReadTarget(Z2URDevice* d, Buffer* b, ComValue* id) {
  // Reads move the buffer's position, so on success it stands at the first field after the id and
  // the caller carries on from there. The version is checked before the id because another version
  // could lay out the rest differently.
  uint8_t version = 0;
  if (b->m_Buffer == nullptr || Buffer_ReadUInt8(b, &version) != 0 || version != Z2UR_WireVersion) return nullptr;
  if (Buffer_ReadComValue(b, id) != 0) return nullptr;
  Z2UR* p = Z2URDevice_Find(d, id);
  if (p == nullptr) wrintf("Not found!\r");
  return p;
}

// Answers whether this controller holds the point. Searches go out without a destination from
// StepResolve, so a controller that doesn't know the id stays silent and leaves the answer to the
// one that does.
void OnSearch(Z2URDevice* d, ComMessage* m) {
  ComValue id{};
  Buffer* b = &m->body;
  uint8_t version = 0;
  if (b->m_Buffer == nullptr || Buffer_ReadUInt8(b, &version) != 0 || version != Z2UR_WireVersion ||
      Buffer_ReadComValue(b, &id) != 0)
    return;
  wrintf("Search: %s\r\n", ComValue_ToString(&id));
  Z2UR* p = Z2URDevice_Find(d, &id);
  if (p == nullptr) {
    wrintf("Not found!\r");
    return;
  }
  // A local point is answered with its own code instead of silence.
  // Z2UR_Connection_BroadcastCallback accepts nothing but the Ok code, so such an answer does not
  // make a connection.
  AnswerCode(d, m, p->m_Scope >= Z2UR_Scope_Remote ? Z2UR_Code_Ok : Z2UR_Search_LocalOnly);
  wrintf("RESPONSE SENT!\r");
}

void OnEvents(Z2URDevice* d, ComMessage* m, uint64_t now) {
  ComValue target{};
  Buffer* b = &m->body;
  uint8_t version = 0;
  if (b->m_Buffer == nullptr || Buffer_ReadUInt8(b, &version) != 0 || Buffer_ReadComValue(b, &target) != 0) return;
  // Broadcasts and announcements are heard, not acted on.
  if (m->type != ComMessage_Type_Request || version != Z2UR_WireVersion) return;
  Z2UR* p = Z2URDevice_Find(d, &target);
  if (p == nullptr) {
    wrintf("Not found!\r");
    return;
  }
  ComValue source{}, value{};
  uint8_t events = 0, mode = 0;
  // The order of these reads is the one in which StepRemote writes them: source, events, mode,
  // value. A body that ends early, a source that is not a UUID or a mode beyond the last known one
  // is dropped without an answer.
  if (Buffer_ReadComValue(b, &source) != 0 || source.m_Type != ComValue_Type_UUID || Buffer_ReadUInt8(b, &events) != 0 ||
      Buffer_ReadUInt8(b, &mode) != 0 || mode > Z2UR_Mode_Shared || Buffer_ReadComValue(b, &value) != 0)
    return;
  if (p->m_Scope < Z2UR_Scope_Remote) {
    AnswerCode(d, m, Z2UR_Events_LocalOnly);
    return;
  }
  d->m_EventsReceived++;
  // StepLocal calls the same function for bindings inside the controller, so both kinds of binding
  // follow one set of rules. Any nonzero result is answered as refused; the exact number stays
  // here.
  int rc = Z2UR_RemoteEvents(p, &source, events, mode, &value, now);
  AnswerCode(d, m, rc == 0 ? Z2UR_Code_Ok : Z2UR_Events_Refused);
}

void OnGetValue(Z2URDevice* d, ComMessage* m) {
  ComValue id{};
  Buffer* b = &m->body;
  Z2UR* p = ReadTarget(d, b, &id);
  if (p == nullptr) return;
  uint64_t requested = 0;
  if (Buffer_ReadUInt64(b, &requested) != 0) {
    wrintf("Failed to read time!\r");
    return;
  }
  // t goes in as the requested time and may come back changed, so the original is kept apart for
  // the case where nothing is found.
  uint64_t t = requested;
  ComValue v{};
  // A point without history takes the same path as a failed read. The requester still gets the Ok
  // code, with its own time and a cleared value, and has to recognise missing data by that value.
  int rc = p->m_History != nullptr ? VireveVA_GetValue(p->m_History, &t, &v, 1) : Z2UR_CDB_NoHistory;
  if (rc != 0) {
    wrintf("VireveVA_GetValue(%i): \r\n", rc);
    t = requested;
    ComValue_Clear(&v);
  }
  Answer(d, m, [&](Buffer* out) {
    return Buffer_AddUInt8(out, Z2UR_WireVersion) == 0 && Buffer_AddInt8(out, Z2UR_Code_Ok) == 0 &&
           Buffer_AddUInt64(out, t) == 0 && Buffer_AddComValue(out, &v) == 0;
  });
}

// The resampled copy as file bytes. 0, or the answer code.
int8_t BuildCopy(Z2UR* p, uint64_t start, uint64_t end, uint64_t interval, std::vector<uint8_t>& bytes) {
  // The size is worked out before anything is created, so an oversized request costs no temporary
  // file. The interval is tested for 0 first, which keeps a zero from reaching VireveVA_CopySize.
  uint64_t size = 0;
  if (interval == 0 || VireveVA_CopySize(p->m_History, start, end, interval, &size) != 0 ||
      size > VireveVA_MaxCopySize)
    return Z2UR_CDB_BadRange;
  VireveVA* copy = nullptr;
  int rc = VireveVA_InitializePtr(&copy, Z2UR_TempFolder, nullptr);
  // Success is 1 here, unlike the neighbouring calls, where it is 0.
  if (rc != 1) {
    wrintf("Z2UR_Initialize: %i\r\n", rc);
    VireveVA_DisposePtr(&copy);
    return Z2UR_CDB_NoHistory;
  }
  // The path is copied out first because the object holding it is gone after VireveVA_DisposePtr,
  // while the file is still needed for reading and for removal at the end.
  std::string path = copy->m_Path.m_Str;
  rc = VireveVA_CopyResampled(p->m_History, copy, start, end, interval);
  VireveVA_DisposePtr(&copy);
  // -1 and -2 from the copy are reported as a bad range, any other failure as no history. For
  // example -2 gives Z2UR_CDB_BadRange and -5 gives Z2UR_CDB_NoHistory.
  int8_t code = rc == 0 ? Z2UR_Code_Ok : (rc == -2 || rc == -1 ? Z2UR_CDB_BadRange : Z2UR_CDB_NoHistory);
  FILE* f = nullptr;
  if (code == Z2UR_Code_Ok) {
    if (File_Open(&f, path.c_str(), "rb") != 0) {
      wrintf("File_Open(%s): %i", path.c_str(), -1);
      code = Z2UR_CDB_FileOpen;
    } else {
      int32_t n = File_GetSize(f);
      bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
      // The real file is measured again, since the earlier figure was calculated in advance. A
      // short read counts as a failure too, so bytes are never reported as good when part of them
      // is missing.
      if (n < 0 || n > static_cast<int32_t>(VireveVA_MaxCopySize) ||
          File_ReadAll(f, bytes.data(), n) != n)
        code = Z2UR_CDB_FileOpen;
      fclose(f);
    }
  }
  // Reached after a good read and after a failed copy or read alike, so the temporary file doesn't
  // stay behind in either case.
  unlink(path.c_str());
  return code;
}

// Sends a resampled piece of a point's history. An unreadable or unknown mode gets no answer, mode
// 0 gets its own code, and mode 1 goes on to read start, end and interval.
void OnGetCDB(Z2URDevice* d, ComMessage* m) {
  ComValue id{};
  Buffer* b = &m->body;
  Z2UR* p = ReadTarget(d, b, &id);
  if (p == nullptr) return;
  uint8_t mode = 0;
  if (Buffer_ReadUInt8(b, &mode) != 0) {
    wrintf("Failed to read mode!\r");
    return;
  }
  if (mode > 1) {
    wrintf("Failed to unknown mode!\r");
    return;
  }
  if (mode == 0) return AnswerCode(d, m, Z2UR_CDB_ModeZero);
  uint64_t start = 0, end = 0, interval = 0;
  if (Buffer_ReadUInt64(b, &start) != 0 || Buffer_ReadUInt64(b, &end) != 0 || Buffer_ReadUInt64(b, &interval) != 0) {
    wrintf("Failed to read start or end time!\r");
    return AnswerCode(d, m, Z2UR_CDB_NoTime);
  }
  // BuildCopy uses m_History without a test of its own, so this check has to come before it.
  if (p->m_History == nullptr) return AnswerCode(d, m, Z2UR_CDB_NoHistory);
  std::vector<uint8_t> bytes;
  const int8_t code = BuildCopy(p, start, end, interval, bytes);
  if (code != Z2UR_Code_Ok) return AnswerCode(d, m, code);
  wrintf("size = %u\r\n", static_cast<unsigned>(bytes.size()));
  // The length travels in 16 bits, so VireveVA_MaxCopySize must stay at or below 65535; with a
  // higher limit the cast would cut the length while the body still carried every byte.
  Answer(d, m, [&](Buffer* out) {
    return Buffer_AddUInt8(out, Z2UR_WireVersion) == 0 && Buffer_AddInt8(out, Z2UR_Code_Ok) == 0 &&
           Buffer_AddUInt16(out, static_cast<uint16_t>(bytes.size())) == 0 &&
           Buffer_AddBuffer(out, bytes.data(), static_cast<uint32_t>(bytes.size())) == 0;
  });
}

void OnLoadList(Z2URDevice* d, ComMessage* m) {
  uint8_t version = 0;
  Buffer* b = &m->body;
  if (b->m_Buffer == nullptr || Buffer_ReadUInt8(b, &version) != 0) return;
  if (version != Z2UR_WireVersion) {
    wrintf("Received unknown message version! Version: %u", version);
    return;
  }
  Answer(d, m, [&](Buffer* out) {
    if (Buffer_AddUInt8(out, Z2UR_WireVersion) != 0 || Buffer_AddInt8(out, Z2UR_Code_Ok) != 0) return false;
    // The ids follow one another without a count, so the reader takes them until the body ends. If
    // one can't be added the whole answer is dropped, because a shortened list would look
    // complete.
    for (auto& s : d->m_Slots) {
      if (s.m_Point != nullptr && s.m_Point->m_Scope >= Z2UR_Scope_Remote && Buffer_AddComValue(out, &s.m_Point->m_Id) != 0)
        return false;
    }
    return true;
  });
}

// Echoes the unread bytes of the request, without the version byte the other answers begin with.
// The pointer leads into the request's own buffer, which works because Answer fills the response
// before returning. An empty request gets an empty answer.
void OnTest(Z2URDevice* d, ComMessage* m) {
  Buffer* b = &m->body;
  const uint32_t n = b->m_Buffer != nullptr ? b->m_BytesLeft : 0;
  wrintf("Test: %u\r\n", n);
  const uint8_t* bytes = n > 0 ? b->m_ReadPtr : nullptr;
  Answer(d, m, [&](Buffer* out) { return n == 0 || Buffer_AddBuffer(out, bytes, n) == 0; });
}

}  // namespace

// Returns 1 when the method is one of those listed, even if its handler dropped the message as
// malformed, and 0 otherwise.
int Z2URDevice_MessageReceived(void* context, ComMessage* m, uint64_t now) {
  auto* d = static_cast<Z2URDevice*>(context);
  const char* method = MethodText(m);
  if (d == nullptr || method == nullptr) return 0;
  // Kept for code that gets no time argument, such as the JSON method Highspeed, which stamps its
  // start from m_Now.
  d->m_Now = now;
  if (std::strcmp(method, Z2UR_Method_Search) == 0) {
    OnSearch(d, m);
  } else if (std::strcmp(method, Z2UR_Method_Events) == 0) {
    OnEvents(d, m, now);
  } else if (std::strcmp(method, Z2UR_Method_GetValue) == 0) {
    OnGetValue(d, m);
  } else if (std::strcmp(method, Z2UR_Method_GetCDB) == 0) {
    OnGetCDB(d, m);
  } else if (std::strcmp(method, Z2UR_Method_LoadList) == 0) {
    OnLoadList(d, m);
  } else if (std::strcmp(method, Z2UR_Method_Test) == 0) {
    OnTest(d, m);
  } else {
    return 0;
  }
  return 1;
}

// ---- rights -----------------------------------------------------------------------------------

int Z2UR_RightsAllowWrite(const char* rights, const uint8_t signer[16]) {
  // Reads entries of the form identity#ccccc separated by semicolons; the third character after
  // the hash decides about writing. Without a rights text, or without a matching grant, the answer
  // is no.
  if (rights == nullptr) return 0;
  bool granted = false;
  for (const char* entry = rights; *entry != '\0';) {
    const char* end = std::strchr(entry, ';');
    const size_t length = end != nullptr ? static_cast<size_t>(end - entry) : std::strlen(entry);
    std::string e(entry, length);
    entry += length + (end != nullptr ? 1 : 0);
    const size_t hash = e.find('#');
    // An entry without a hash or with other than five characters behind it is passed over, so one
    // malformed entry does not affect the others. It also keeps the index hash + 3 inside the
    // string.
    if (hash == std::string::npos || e.size() - hash - 1 != 5) continue;
    std::string identity = e.substr(0, hash);
    // A one-letter prefix such as U- is cut off so that the plain UUID remains. The letter itself
    // has no influence on the result.
    if (identity.size() > 2 && identity[1] == '-' && std::strchr("AGNU", identity[0]) != nullptr) identity.erase(0, 2);
    uint8_t bytes[uuid_OutputSize];
    if (identity.size() > 37 || !uuid_Validate(identity.c_str()) || uuid_Parse(bytes, identity.c_str()) != 0) continue;
    // The nil UUID matches any signer, which makes such an entry a rule for everyone.
    if (!uuid_IsNil(bytes) && std::memcmp(bytes, signer, 16) != 0) continue;
    const char letter = e[hash + 3];
    // X ends the search at once, while W is noted and the scan goes on. A refusal therefore wins
    // wherever it stands: with ##W## for everyone and ##X## for the signer, the result is 0 in
    // either order.
    if (letter == 'X') return 0;
    if (letter == 'W') granted = true;
  }
  return granted ? 1 : 0;
}
