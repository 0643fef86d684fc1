/*
 * Puts a network header in front of outgoing messages, strips it from incoming ones, and runs a
 * small dialogue in which two peers exchange network and device identifiers. The lower layer polls
 * dIdeNetwork_NextMessage, where m_RequestState decides whether an identifier answer, an
 * identifier request or a message from the upper layer goes out. Incoming frames enter
 * dIdeNetwork_MessageReceived, which parses the header in place so that the body is left at the
 * payload, then consumes the identifier dialogue itself and hands the rest up. Both directions and
 * the size calculation share one field table. The device identity must be set before
 * dIdeNetwork_Initialize, and the bindings made after it.
 */
#include "dide/network.hpp"

#include <cstdio>
#include <cstring>

#include "dide/link.hpp"
#include "dide/transport.hpp"
#include "dide/wire.hpp"
#include "foundation/log.hpp"
#include "foundation/uuid.hpp"

using namespace dIdeWire;

namespace {

// The header fields in wire order with their flag and their build / parse failure codes.
struct HeaderField {
  // A pointer to member lets the build, size and parse loops reach the same field of whichever
  // message they work on.
  ComValue ComMessage::*m_Member;
  uint8_t m_Flag;
  int m_BuildCode;
  int m_ParseCode;
  const char* m_Name;
};

// Row order is the order of the values on the wire, and nothing but the flags byte tells a reader
// which ones follow. Moving a row changes the format for both directions. The failure codes do not
// follow row order, so they cannot be derived from the position.
constexpr HeaderField kFields[] = {
    {&ComMessage::id, FlagId, -1, -4, "id"},
    {&ComMessage::sequence, FlagSequence, -2, -5, "sequence"},
    {&ComMessage::network, FlagNetwork, -3, -6, "network"},
    {&ComMessage::src, FlagSrc, -6, -7, "src"},
    {&ComMessage::dst, FlagDst, -7, -8, "dst"},
    {&ComMessage::function, FlagFunction, -4, -9, "function"},
    {&ComMessage::channel, FlagChannel, -5, -10, "channel"},
    {&ComMessage::method, FlagMethod, -8, -11, "method"},
};

// RSA_Validated, RSA_Decrypted and AES_Decrypted do not count: they have no bit in the header, so
// a message with only those set gets no cryptography block.
bool CryptographyPresent(const ComMessage& m) {
  return m.cryptography.RSA_Signed || m.cryptography.RSA_Encrypted || m.cryptography.AES_Encrypted;
}

void EnsureSequence(ComMessage* m) {
  // An absent sequence becomes a 64-bit 0, which is counted as 1 + 8 = 9 bytes.
  if (!ComValue_Present(m->sequence)) ComValue_SetUInt64(&m->sequence, 0);
}

void LogBuildFailure(const char* field, int code) {
  wrintf("dIdeNetwork_BuildMessage.ComMessage_WriteValue.%s: %i\r\n", field, code);
}

// Writes the header of `src` and then its body into dst->body. 0, or the failure code.
int BuildMessage(ComMessage* dst, ComMessage* src) {
  // dst and src must be different messages, since the body of one is read while the other is
  // written. Output is appended, and nothing is rolled back: after a failure code dst->body may
  // hold part of a header.
  Buffer* out = &dst->body;
  uint8_t flags = 0;
  // The flags are gathered in a pass of their own because they stand in the fixed part, ahead of
  // the values they announce.
  for (const HeaderField& f : kFields) {
    if (ComValue_Present(src->*f.m_Member)) flags |= f.m_Flag;
  }
  flags |= FlagSequence;  // always written, NONE when absent
  // One non-zero part is enough to send all three. With no id, address 0 and size 1000 the block
  // is a NONE type byte and two 4-byte numbers, 9 bytes in all.
  bool segment = ComValue_Present(src->segment.id) || src->segment.size != 0 || src->segment.address != 0;
  bool crypto = CryptographyPresent(*src);
  uint8_t options = 0;
  if (segment) options |= OptSegment;
  if (src->highSpeed) options |= OptHighSpeed;
  if (crypto) options |= OptCryptography;
  // A hop count must never wrap back to 0, or a looping message would travel for ever.
  uint8_t hops = src->hops == 0xFF ? 0xFF : static_cast<uint8_t>(src->hops + 1);

  // This order must match the reads at the top of dIdeNetwork_MessageReceived. Type, proto and
  // content are cut to one byte, which the present enums fit with room to spare.
  uint8_t fixed[HeaderFixedSize] = {HeaderVersion,
                                    flags,
                                    options,
                                    hops,
                                    static_cast<uint8_t>(src->type),
                                    static_cast<uint8_t>(src->proto),
                                    static_cast<uint8_t>(src->content)};
  if (Buffer_AddBuffer(out, fixed, sizeof(fixed)) != 0) return -14;

  for (const HeaderField& f : kFields) {
    if (!(flags & f.m_Flag)) continue;
    if (Buffer_AddComValue(out, &(src->*f.m_Member)) != 0) {
      LogBuildFailure(f.m_Name, f.m_BuildCode);
      return f.m_BuildCode;
    }
  }
  if (segment) {
    if (Buffer_AddComValue(out, &src->segment.id) != 0) {
      LogBuildFailure("segment.id", -9);
      return -9;
    }
    if (Buffer_AddUInt32(out, src->segment.address) != 0) {
      LogBuildFailure("segment.address", -10);
      return -10;
    }
    if (Buffer_AddUInt32(out, src->segment.size) != 0) {
      LogBuildFailure("segment.size", -11);
      return -11;
    }
  }
  if (crypto) {
    if (Buffer_AddUInt8(out, CryptoVersion) != 0) {
      LogBuildFailure("cryptography.version", -12);
      return -12;
    }
    uint8_t bits = 0;
    if (src->cryptography.RSA_Signed) bits |= CryptoRSASigned;
    if (src->cryptography.RSA_Encrypted) bits |= CryptoRSAEncrypted;
    if (src->cryptography.AES_Encrypted) bits |= CryptoAESEncrypted;
    if (Buffer_AddUInt8(out, bits) != 0) {
      LogBuildFailure("cryptographyBits", -13);
      return -13;
    }
  }
  const Buffer& body = src->body;
  // Just the unread part is sent, starting at m_ReadPtr, so bytes already consumed from the source
  // body stay out of the frame.
  uint32_t n = body.m_Buffer != nullptr ? body.m_BytesLeft : 0;
  if (n > 0) {
    // A fixed buffer must have the room already, while a growable one is left to Buffer_AddBuffer.
    // With 40 bytes written and 230 to add, a fixed buffer of 256 is refused because 270 would be
    // needed.
    bool fits = out->m_DataSize + n <= out->m_BufferSize || out->m_Expandable;
    if (!fits || Buffer_AddBuffer(out, body.m_ReadPtr, n) != 0) {
      ComMessage_Print("dIdeNetwork_BuildMessage", src);
      wrintf("_Dst->buffer.m_DataSize: %u\r\n", out->m_DataSize);
      wrintf("dIdeNetwork_BuildMessage.Buffer_AddBuffer._Src->buffer.m_Data: %i\r\n", -14);
      return -14;
    }
  }
  return 0;
}

// Builds a network service message in `m` (whose body has room).
void StartServiceMessage(ComMessage* m) {
  m->type = ComMessage_Type_Service;
  // The receiver keeps a Service message in this layer when highSpeed is set too; without the flag
  // it would be handed to the upper layer.
  m->highSpeed = 1;
  m->proto = ComMessage_ProtoType_DIDE;
}

// Body of a command-2 service message: our identifiers in the form of `version`.
// 0, or -1 when they cannot be written.
int WriteIdentifiers(dIdeNetwork* net, Buffer* body, uint8_t version) {
  // Version, command, network and device are written in the order in which HandleServiceMessage
  // reads them.
  if (Buffer_AddUInt8(body, version) != 0 || Buffer_AddUInt8(body, ServiceCmdIds) != 0) return -1;
  if (Buffer_AddComValue(body, &net->m_Network) != 0) return -1;
  if (version == 1) {
    // Version 1 carries the identifier as a UUID value of its text.
    uint8_t packed[16];
    // ComID_Pack reports success as 1, unlike the Buffer calls around it, which report 0.
    if (ComID_Pack(&net->m_DeviceId, packed) != 1) return -1;
    ComValue v{};
    ComValue_SetUUID(&v, packed);
    return Buffer_AddComValue(body, &v) == 0 ? 0 : -1;
  }
  return Buffer_AddComID(body, &net->m_DeviceId) == 0 ? 0 : -1;
}

int HandleServiceMessage(dIdeNetwork* net, ComMessage* m) {
  // Returns 1 when the message was understood and a negative code otherwise. The read position
  // must already be behind the network header.
  Buffer* b = &m->body;
  uint8_t version = 0;
  if (Buffer_ReadUInt8(b, &version) != 0) {
    wrintf("dIdeNetwork_MessageReceived: Failed to read version from service message!\r\n");
    return -19;
  }
  if (version != 1 && version != 2) {
    wrintf("dIdeNetwork_MessageReceived: Unknown service message version: %u\r\n", static_cast<unsigned>(version));
    return -20;
  }
  uint8_t command = 0;
  if (Buffer_ReadUInt8(b, &command) != 0) {
    wrintf("dIdeNetwork_MessageReceived: Failed to read command from service message!\r\n");
    return -21;
  }
  if (command == ServiceCmdRequestIds) {
    // The version doubles as the mark that an answer is due, and fixes the form of that answer. It
    // replaces a pending request time, so once the answer is out this side asks no further.
    net->m_RequestState = version;  // answered on the next send opportunity
    return 1;
  }
  if (command != ServiceCmdIds) {
    wrintf("dIdeNetwork_MessageReceived: Unknown command in service message: %u\r\n", static_cast<unsigned>(command));
    return -24;
  }
  // Both identifiers are read into locals first. A message that breaks off halfway returns before
  // net is changed.
  ComValue networkId{};
  if (Buffer_ReadComValue(b, &networkId) != 0) {
    wrintf("dIdeNetwork_MessageReceived: Failed to read networkID from service message!\r\n");
    return -22;
  }
  ComID deviceId{};
  if (version == 1) {
    ComValue v{};
    if (Buffer_ReadComValue(b, &v) != 0) {
      wrintf("dIdeNetwork_MessageReceived: Failed to read deviceID from service message!\r\n");
      return -23;
    }
    // The identifier is the value's own text, without the TYPE( ) wrapper.
    char text[ComValue_ValueSize * 2 + 8];
    if (ComValue_FormatValue(&v, text, sizeof(text)) < 0 || ComID_Parse(text, &deviceId) != 1) {
      wrintf("dIdeNetwork_MessageReceived: Failed to parse ComValue deviceID from service message!\r\n");
      return -23;
    }
  } else {
    int r = Buffer_ReadComID(b, &deviceId);
    // Code 1 has not been logged yet, so it gets its message here.
    if (r == 1) {
      wrintf("dIdeNetwork_MessageReceived: Failed to read deviceID from service message!\r\n");
      return -23;
    }
    if (r != 0) return -23;  // Buffer_ReadComID has printed why
  }
  // Comparing the packed 16 bytes keeps a repeated assignment of the same identifier from being
  // logged as a change.
  uint8_t oldPacked[16] = {};
  uint8_t newPacked[16] = {};
  ComID_Pack(&net->m_DeviceId, oldPacked);
  ComID_Pack(&deviceId, newPacked);
  if (std::memcmp(oldPacked, newPacked, sizeof(oldPacked)) != 0) {
    // ComID_ToString has one static buffer: copy the old text first.
    char oldText[40];
    std::snprintf(oldText, sizeof(oldText), "%s", ComID_ToString(&net->m_DeviceId));
    wrintf("dIdeNetwork_MessageReceived: DeviceID changed from: %s to: %s\r\n", oldText, ComID_ToString(&deviceId));
    net->m_DeviceId = deviceId;
  }
  net->m_Network = networkId;
  wrintf("dIdeNetwork_MessageReceived: Network ID set to: %s\r\n", ComValue_ToString(&net->m_Network));
  // State 0 ends the requests and lets dIdeNetwork_NextMessage poll the upper layer.
  net->m_RequestState = 0;
  return 1;
}

}  // namespace

// Counts the type byte plus the data, and must agree with what Buffer_AddComValue writes, or the
// body limit derived from it is wrong. A type not listed counts as 0.
int dIdeNetwork_WireSize(const ComValue* v) {
  switch (v->m_Type) {
    case ComValue_Type_NONE:
    case ComValue_Type_IP:  // only the type byte travels
      return 1;
    case ComValue_Type_UI8:
    case ComValue_Type_I8:
    case ComValue_Type_BOOL:
      return 2;
    case ComValue_Type_UI16:
    case ComValue_Type_I16:
      return 3;
    case ComValue_Type_UI32:
    case ComValue_Type_I32:
    case ComValue_Type_FLOAT:
      return 5;
    case ComValue_Type_UI64:
    case ComValue_Type_I64:
    case ComValue_Type_DOUBLE:
      return 9;
    case ComValue_Type_STRING: {
      // The scan is bounded by the value's storage, so a text that fills it without a terminator
      // is not read past its end.
      size_t n = strnlen(v->m_Value.string, ComValue_ValueSize);
      if (n > static_cast<size_t>(ComValue_MaxWireStringLength)) n = ComValue_MaxWireStringLength;
      // Type byte, text and one byte more: "abc" takes 5.
      return 1 + static_cast<int>(n) + 1;
    }
    case ComValue_Type_BUFFER:
      // Type byte, length byte and data, so 10 bytes of data take 12. A length beyond the value's
      // storage is cut to it.
      return 1 + 1 + (v->m_Length > ComValue_ValueSize ? ComValue_ValueSize : v->m_Length);
    case ComValue_Type_UUID:
      return 1 + 16;
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC:
      return 1 + 6;
    default:
      return 0;
  }
}

int dIdeNetwork_GetHeaderSize(ComMessage* m) {
  // The message is changed here: a missing sequence is filled in and stays, so a later build of
  // the same record writes the size counted.
  if (!ComValue_Present(m->sequence)) EnsureSequence(m);
  int seqSize = ComValue_GetSize(&m->sequence);
  // A short sequence is reported and nothing more; the total below uses its wire size as it is.
  if (seqSize < 8) wrintf("dIdeNetwork_GetHeaderSize: Sequence size is less than 8 bytes! (%i)\r\n", seqSize);
  // Example: the 7 fixed bytes, a 64-bit sequence (9) and a 32-bit src (5) make 21. A segment with
  // a 32-bit id adds 5 + 8, giving 34, and a cryptography block 2 more, giving 36.
  int size = static_cast<int>(HeaderFixedSize);
  for (const HeaderField& f : kFields) {
    const ComValue& v = m->*f.m_Member;
    if (f.m_Flag == FlagSequence || ComValue_Present(v)) size += dIdeNetwork_WireSize(&v);
  }
  bool segment = ComValue_Present(m->segment.id) || m->segment.size != 0 || m->segment.address != 0;
  if (segment) size += dIdeNetwork_WireSize(&m->segment.id) + 8;
  if (CryptographyPresent(*m)) size += 2;
  return size;
}

int dIdeNetwork_GetMaxSize(void* context, ComMessage* message) {
  dIdeNetwork* net = static_cast<dIdeNetwork*>(context);
  // FrameMaxBody stands in when no lower layer has been bound for size queries.
  int below = static_cast<int>(FrameMaxBody);
  if (net->m_FuncIn.GetMaxSize != nullptr) below = net->m_FuncIn.GetMaxSize(net->m_FuncIn.m_Context, message);
  int size = below - dIdeNetwork_GetHeaderSize(message);
  // With 200 bytes below and a header of 36, 164 remain for the body. A header larger than the
  // frame gives 0, never a negative size.
  return size < 0 ? 0 : size;
}

namespace {
ComValue s_OwnNetwork;
ComID s_OwnDeviceId;
}  // namespace

void dIdeNetwork_SetDeviceIdentity(const ComValue* network, const ComID* deviceId) {
  // Kept once for the whole process and copied by dIdeNetwork_Initialize, so a later call does not
  // reach networks that are already initialized.
  s_OwnNetwork = *network;
  s_OwnDeviceId = *deviceId;
}

int dIdeNetwork_Initialize(dIdeNetwork* network) {
  wrintf("dIdeNetwork_Initialize: %p\r\n", static_cast<void*>(network));
  // This also wipes the bindings to both neighbours, which is why they have to be made afterwards.
  std::memset(network, 0, sizeof(*network));
  // Start from the controller's configured identity, so the peer gets real identifiers
  // even before it assigns any.
  network->m_Network = s_OwnNetwork;
  network->m_DeviceId = s_OwnDeviceId;
  // One field holds three kinds of value: 0 for idle, 1 or 2 for an answer due in that version,
  // and from dIdeNetwork_RequestStart on the time of the next request. That constant must
  // therefore stay above 2.
  network->m_RequestState = dIdeNetwork_RequestStart;
  network->m_Requests = 0;
  network->m_DebugLevel = 0;
  return 0;
}

void dIdeNetwork_Dispose(dIdeNetwork* network) {
  if (network == nullptr) return;
  wrintf("dIdeNetwork_Dispose: %p\r\n", static_cast<void*>(network));
  // No storage is freed, and the lower layer keeps its pointer to this record. While the memory
  // lives, a poll finds state 0 and no upper layer and returns 0.
  std::memset(network, 0, sizeof(*network));
}

int dIdeNetwork_NextMessage(void* context, ComMessage* message, uint64_t now) {
  dIdeNetwork* net = static_cast<dIdeNetwork*>(context);
  // Built in a local message over stack storage: nothing is allocated per frame.
  uint8_t storage[FrameMaxBody];
  ComMessage local{};
  local.type = ComMessage_Type_NONE;
  // The body borrows the stack array, so there is nothing to dispose on the many return paths. Its
  // bytes are copied into the caller's message before the array goes away.
  Buffer_Attach(&local.body, storage, sizeof(storage), 0);

  if (net->m_RequestState == 1 || net->m_RequestState == 2) {
    uint8_t version = static_cast<uint8_t>(net->m_RequestState);
    // Cleared before the answer is written, so a failed write is not retried at each poll; the
    // peer has to ask again.
    net->m_RequestState = 0;
    StartServiceMessage(&local);
    if (WriteIdentifiers(net, &local.body, version) != 0) {
      wrintf("dIdeNetwork_NextMessage: Cannot write network ID: %s\r\n", ComValue_ToString(&net->m_Network));
      return 0;
    }
    wrintf("dIdeNetwork_NextMessage: Sending network ID: %s\r\n", ComValue_ToString(&net->m_Network));
  } else if (net->m_RequestState >= dIdeNetwork_RequestStart) {
    // While a request is outstanding the upper layer is not polled at all. Its messages wait until
    // the identifiers arrive or the requests run out.
    if (now < net->m_RequestState) return 0;
    // The limit is tested when the next request falls due, so the last one still gets its full
    // period for a reply. This poll sends nothing, and the next one reaches the upper layer.
    if (net->m_Requests >= ServiceMaxRequests) {
      wrintf("dIdeNetwork_NextMessage: Too many requests for network ID. Stopping requests.\r\n");
      net->m_RequestState = 0;
      return 0;
    }
    net->m_Requests++;
    net->m_RequestState = now + ServiceRequestPeriodMs;
    StartServiceMessage(&local);
    // The version sent here is the one the peer uses for its answer, so the device identifier
    // comes back in ComID form.
    Buffer_AddUInt8(&local.body, 2);
    Buffer_AddUInt8(&local.body, ServiceCmdRequestIds);
    wrintf("dIdeNetwork_NextMessage: Requesting network ID from service.\r\n");
  } else {
    if (net->m_FuncOut.next == nullptr) return 0;
    local.proto = ComMessage_ProtoType_DIDE;
    int r = net->m_FuncOut.next(net->m_FuncOut.m_Context, &local, now);
    if (r != 0 && r != 1) wrintf("dIdeNetwork_NextMessage.m_FuncOut.next: %i\r\n", r);
    // Failures of the upper layer are logged and then look like "nothing to send" to the caller.
    if (r != 1) return 0;
  }

  // The caller's record gets the fields as the sender set them, while the raised hop count exists
  // only in the bytes: hops 0 stays 0 in message and travels as 1.
  ComMessage_Set(message, &local);
  int r = BuildMessage(message, &local);
  if (r != 0) {
    wrintf("dIdeNetwork_NextMessage.dIdeNetwork_BuildMessage: %i\r\n", r);
    return 0;
  }
  // Level 3 leaves out service messages and level 4 prints them too. For received messages the
  // same pair is 1 and 2.
  if (net->m_DebugLevel >= 4 || (net->m_DebugLevel == 3 && message->type != ComMessage_Type_Service)) {
    ComMessage_Print("dIdeNetwork_NextMessage", message);
  }
  return 1;
}

int dIdeNetwork_MessageReceived(void* context, ComMessage* m, uint64_t now) {
  dIdeNetwork* net = static_cast<dIdeNetwork*>(context);
  Buffer* b = &m->body;
  uint8_t version = 0;
  // A missing buffer, an empty one and version 0 all end with 0, not with a parse code. Other
  // version numbers are read with the layout below.
  if (b->m_Buffer == nullptr || Buffer_ReadUInt8(b, &version) != 0 || version == 0) {
    wrintf("Unknown message version received: %u\r\n", static_cast<unsigned>(version));
    return 0;
  }
  // Checking the length ahead of each group allows the reads after it to ignore their results.
  // Together with the version byte the fixed part is 1 + 2 + 4 = 7 bytes.
  if (b->m_BytesLeft < 2) return -1;
  uint8_t flags = 0, options = 0;
  Buffer_ReadUInt8(b, &flags);
  Buffer_ReadUInt8(b, &options);
  if (b->m_BytesLeft < 4) return -2;
  uint8_t hops = 0, type = 0, proto = 0, content = 0;
  Buffer_ReadUInt8(b, &hops);
  Buffer_ReadUInt8(b, &type);
  Buffer_ReadUInt8(b, &proto);
  Buffer_ReadUInt8(b, &content);
  // Content must be a known value, whereas type and proto are stored as received and print as "?"
  // when unknown.
  if (content > ComMessage_Content_JSON) return -3;
  m->hops = hops;
  m->type = type;
  m->proto = proto;
  m->content = content;
  m->highSpeed = (options & OptHighSpeed) ? 1 : 0;

  for (const HeaderField& f : kFields) {
    ComValue* v = &(m->*f.m_Member);
    if (!(flags & f.m_Flag)) {
      // The record may carry values from earlier use, so a field that is not on the wire has to be
      // cleared.
      ComValue_Clear(v);
      continue;
    }
    // Returns at once with the field's own code; the fields before it have then already been
    // overwritten.
    if (Buffer_ReadComValue(b, v) != 0) return f.m_ParseCode;
  }
  if (options & OptSegment) {
    if (Buffer_ReadComValue(b, &m->segment.id) != 0) return -12;
    if (Buffer_ReadUInt32(b, &m->segment.address) != 0) return -13;
    if (Buffer_ReadUInt32(b, &m->segment.size) != 0) return -14;
  } else {
    ComValue_Clear(&m->segment.id);
    m->segment.address = 0;
    m->segment.size = 0;
  }

  // The results of checking and decrypting are reset along with the rest. They have no wire bit,
  // so a sender cannot claim them, and signer is cleared to match.
  m->cryptography = ComMessage_Cryptography{};
  std::memset(m->signer, 0, sizeof(m->signer));
  if (options & OptCryptography) {
    uint8_t cv = 0, bits = 0;
    if (Buffer_ReadUInt8(b, &cv) != 0) return -15;
    if (cv != CryptoVersion) return -16;
    if (Buffer_ReadUInt8(b, &bits) != 0) return -17;
    // A value above the known range is refused as a whole, not masked, because the payload could
    // not be interpreted reliably.
    if (bits > CryptoBitsMax) {
      Log_Printf("cryptographyBits error!\r\n");
      return -18;
    }
    m->cryptography.RSA_Signed = (bits & CryptoRSASigned) ? 1 : 0;
    m->cryptography.RSA_Encrypted = (bits & CryptoRSAEncrypted) ? 1 : 0;
    m->cryptography.AES_Encrypted = (bits & CryptoAESEncrypted) ? 1 : 0;
  }

  m->time = now;
  if (net->m_DebugLevel >= 2 || (net->m_DebugLevel == 1 && m->type != ComMessage_Type_Service)) {
    ComMessage_Print("dIdeNetwork_MessageReceived", m);
  }

  // Parse and service failures go back as negative codes. An answer from the upper layer is
  // reduced to 1 for consumed or 0 for anything else.
  if (m->type == ComMessage_Type_Service && m->highSpeed) return HandleServiceMessage(net, m);

  if (net->m_FuncOut.received == nullptr) return 0;
  return net->m_FuncOut.received(net->m_FuncOut.m_Context, m, now) == 1 ? 1 : 0;
}

void dIdeNetwork_BindLink(dIdeNetwork* network, dIdeLink* link) {
  // Two directions are joined: the link calls up into the network for frames, and the network asks
  // the link for its size limit. Each keeps a raw pointer to the other, so both must outlive the
  // binding.
  dIdeNetwork_BindBelow(network, &link->m_FuncOut);
  ComMessage_FuncIn_Bind(&network->m_FuncIn, link, dIdeLink_GetMaxSize);
}

void dIdeNetwork_BindBelow(dIdeNetwork* network, ComMessage_FuncOut* lowerFuncOut) {
  // Sets the upward direction alone. Size queries keep whatever m_FuncIn holds, and the lower
  // side's json slot is cleared by the default argument.
  ComMessage_FuncOut_Bind(lowerFuncOut, network, dIdeNetwork_NextMessage, dIdeNetwork_MessageReceived);
}
