/*
 * Keeps the controller's record of its I/O module: settings and peripherals live in files, while
 * values and requests travel over a private message stack. Hardware_Initialize comes first and
 * builds the stack, the sessions on it, then the settings and the peripheral list they call for.
 * Hardware_Work then drives the line, with Hardware_MessageReceived taking what arrives and
 * Hardware_NextMessage supplying what goes out. Both meet in the Peripheral records, where
 * m_RemoteValue is what the module reported and m_LocalValue what is sent to it. Removing a
 * peripheral must be followed by ListChanged, because the send cursor points into the list.
 */
#include "hardware/hardware.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/clock.hpp"
#include "foundation/log.hpp"

using namespace HardwareWire;

namespace {

const char* const kModeText = "Master";

bool MethodIs(const ComMessage* m, const char* name) {
  // The type is tested first because m_Value.string means something only while the value holds a
  // string.
  return m->method.m_Type == ComValue_Type_STRING && std::strcmp(m->method.m_Value.string, name) == 0;
}

// An empty string counts as no method, which is how value reports are told from named requests;
// Hardware_NextMessage sends its own values with the same empty method.
bool HasMethod(const ComMessage* m) {
  return m->method.m_Type == ComValue_Type_STRING && m->method.m_Value.string[0] != 0;
}

// m_HWInfo holds a second copy of these two settings, so this has to run after m_Settings is
// replaced, or the two disagree.
void CopyToHWInfo(Hardware* h) {
  h->m_HWInfo.fwTarget = h->m_Settings.m_FWTarget;
  std::memcpy(h->m_HWInfo.fwRelease, h->m_Settings.m_FWRelease, ReleaseSize);
}

// 0 with the settings read from "device"; otherwise the failure was logged.
int ReadSettings(Hardware* h) {
  int fd = HWFS_Open(h->m_Hwfs, DeviceFile, "r");
  if (fd < 0) {
    wrintf("Hardware: %s > %s\r\n", DeviceFile, HWFS_Error_String(h->m_Hwfs->m_Error));
    return -1;
  }
  uint8_t bytes[DeviceRecordSize];
  int n = HWFS_Read(h->m_Hwfs, fd, bytes, sizeof bytes);
  HWFS_Close(h->m_Hwfs, fd);
  if (n < 0) {
    wrintf("Hardware: READ: %s\r\n", HWFS_Error_String(h->m_Hwfs->m_Error));
    return -1;
  }
  // A shorter file is refused as a whole, so a partly filled record is never parsed.
  if (n != static_cast<int>(DeviceRecordSize)) {
    wrintf("Hardware: READ: %i\r\n", n);
    return -1;
  }
  Buffer b{};
  Buffer_Attach(&b, bytes, sizeof bytes, sizeof bytes);
  HardwareDeviceRecord r{};
  int rc = HardwareDeviceRecord_Read(&b, &r);
  // The count decides how many records Hardware_ConfigurePeripherals allocates, so one above the
  // limit is treated like a parse failure; -4 appears only in the log line.
  if (rc == 0 && r.m_Peripherals > MaxPeripherals) rc = -4;
  if (rc != 0) {
    wrintf("Hardware: ReadBuffer: %i\r\n", rc);
    return -1;
  }
  // The settings are assigned only after every check has passed, so a failed read leaves
  // m_Settings as it was.
  h->m_Settings = r;
  HardwareDeviceRecord_Log(&r, "READ HARDWARE SETTINGS");
  return 0;
}

// Builds from the bottom up, each layer initialised before it is bound to the one below. The link
// belongs to the caller and is only remembered here.
void BuildStack(Hardware* h, dIdeLink* link) {
  h->m_Link = link;
  dIdeNetwork_Initialize(&h->m_Network);
  dIdeNetwork_BindLink(&h->m_Network, link);
  dIdeTransport_Initialize(&h->m_Transport);
  dIdeTransport_BindNetwork(&h->m_Transport, &h->m_Network);
}

void Heard(Hardware* h, uint64_t now) {
  // The time is stored on each message, but the log line appears only when a silence had been
  // announced, so one silence gives one pair of lines.
  h->m_LastHeard = now;
  if (h->m_Silent) {
    h->m_Silent = 0;
    wrintf("Hardware: Module answering again\r\n");
  }
}

// A module in its boot loader speaks only on the loader's session: that counts as heard too.
int LoaderReceived(void* context, ComMessage* message, uint64_t now) {
  auto* h = static_cast<Hardware*>(context);
  Heard(h, now);
  // The loader is optional and may fill in only some of its operations, so each pointer is tested
  // before the call; 0 tells the caller that nobody took the message.
  if (h->m_Loader == nullptr || h->m_LoaderOps == nullptr || h->m_LoaderOps->m_Received == nullptr) return 0;
  return h->m_LoaderOps->m_Received(h->m_Loader, message, now);
}

// The loader's messages go out on its own session, so they carry its function and channel.
int LoaderNext(void* context, ComMessage* message, uint64_t now) {
  auto* h = static_cast<Hardware*>(context);
  if (h->m_Loader == nullptr || h->m_LoaderOps == nullptr || h->m_LoaderOps->m_Next == nullptr) return 0;
  return h->m_LoaderOps->m_Next(h->m_Loader, message, now);
}

// Needs the transport from BuildStack. A failure part of the way returns at once and leaves what
// was made in the record, where Hardware_Dispose finds it.
int BuildSessions(Hardware* h) {
  ComValue network{};
  ComValue_SetString(&network, LineNetwork, 0);
  if (dIdeTransport_CreateDevice(&h->m_Transport, &network, nullptr, &h->m_Device) != 0) return -1;
  if (dIdeDevice_CreateSession(h->m_Device, nullptr, nullptr, nullptr, nullptr, &h->m_Session) != 0) return -1;
  // The hardware record is the context of both sessions, so the callbacks can cast it back without
  // a look-up.
  h->m_Session->m_FuncOut.m_Context = h;
  h->m_Session->m_FuncOut.next = Hardware_NextMessage;
  h->m_Session->m_FuncOut.received = Hardware_MessageReceived;
  ComValue function{}, channel{};
  // Hardware_MessageReceived compares against this same function name, so the two strings must
  // stay equal.
  ComValue_SetString(&function, "QSR-BTL", 0);
  ComValue_SetString(&channel, "BTL", 0);
  if (dIdeDevice_CreateSession(h->m_Device, nullptr, &function, &channel, nullptr, &h->m_LoaderSession) != 0) return -1;
  h->m_LoaderSession->m_FuncOut.m_Context = h;
  h->m_LoaderSession->m_FuncOut.received = LoaderReceived;
  h->m_LoaderSession->m_FuncOut.next = LoaderNext;
  return 0;
}

// Also used for a record that never reached the list, as when Hardware_ConfigurePeripherals fails
// half-way. The transport must still be alive, so this has to run before dIdeTransport_Dispose.
void FreePeripheral(Hardware* h, Peripheral* p) {
  // Nothing queued may call back into a record that is gone.
  dIdeTransport_RemoveCallbacks(&h->m_Transport, p);
  // m_InFlight is a plain pointer to a record in the list; left alone it would point to freed
  // memory.
  if (h->m_InFlight == p) h->m_InFlight = nullptr;
  Peripheral_Dispose(p);
  std::free(p);
}

// The cursor is a list node and may be one just removed, so sending starts again from the first
// peripheral. The raised generation tells holders of an id to look their record up again.
void ListChanged(Hardware* h) {
  h->m_SendCursor = nullptr;
  ++h->m_Generation;
}

// A value report: u16 id, one ComValue.
void ValueReport(Hardware* h, ComMessage* m, uint64_t now) {
  uint16_t id = 0;
  ComValue v{};
  // The id has to be read before the value because both come from the same read position. A body
  // too short for either is counted as refused and changes nothing.
  if (Buffer_ReadUInt16(&m->body, &id) != 0 || Buffer_ReadComValue(&m->body, &v) != 0) {
    ++h->m_Refused;
    return;
  }
  Peripheral* p = Hardware_FindPeripheral(h, id);
  // A report for an id that is not in the list is dropped, and counts neither as a value received
  // nor as refused.
  if (p == nullptr) return;
  ++h->m_ValuesIn;
  // A repeat of the same value and type ends here, so m_RemoteTime is the time of the last change
  // and not of the last report. The type is compared as well, so an equal number in another type
  // is still stored.
  if (ComValue_Compare(&v, &p->m_RemoteValue) == 0 && v.m_Type == p->m_RemoteValue.m_Type) return;
  p->m_RemoteValue = v;
  p->m_RemoteTime = now;
  // An input's local value follows the module, and a send time of 0 makes it due the next time the
  // cursor reaches it.
  if (p->m_Direction == DirectionInput) {
    p->m_LocalValue = v;
    p->m_NextSendTime = 0;
  }
}

void FirmwareReport(ComMessage* m) {
  uint8_t version = 0;
  if (Buffer_ReadUInt8(&m->body, &version) != 0) {
    wrintf("Failed to read version from message!\r\n");
    return;
  }
  if (version != FirmwareInfoVersion) {
    wrintf("Unknown message version! > %u\r\n", static_cast<unsigned>(version));
    return;
  }
  uint8_t mode = 0, model = 0, hwVersion = 0, beta = 0;
  uint32_t fw = 0;
  Buffer_ReadUInt8(&m->body, &mode);
  Buffer_ReadUInt8(&m->body, &model);
  // The name has no length field, so its end is searched for within the bytes left in the message;
  // without a terminator the report is refused instead of being read past its end.
  const uint8_t* p = Buffer_GetReadPtr(&m->body);
  const void* nul = p != nullptr ? std::memchr(p, 0, m->body.m_BytesLeft) : nullptr;
  if (nul == nullptr) {
    wrintf("Failed to read version from message!\r\n");
    return;
  }
  const size_t length = static_cast<size_t>(static_cast<const uint8_t*>(nul) - p);
  char name[ModelNameMax + 1] = {};
  // At most ModelNameMax bytes are copied into a zeroed array one byte larger, so the text is
  // terminated even when the name is too long and is only logged.
  std::memcpy(name, p, length < ModelNameMax ? length : ModelNameMax);
  if (length > ModelNameMax) {
    wrintf("Model name is too long! > %s\r\n", name);
    return;
  }
  // The extra 1 steps over the terminator, so the next read starts at the hardware version.
  Buffer_SetReadPtr(&m->body, p + length + 1);
  Buffer_ReadUInt8(&m->body, &hwVersion);
  Buffer_ReadUInt8(&m->body, &beta);
  Buffer_ReadUInt32(&m->body, &fw);
  wrintf("Firmware: %u, %u, %s, %u, %u, %u\r\n", static_cast<unsigned>(mode), static_cast<unsigned>(model), name,
         static_cast<unsigned>(hwVersion), static_cast<unsigned>(beta), static_cast<unsigned>(fw));
}

}  // namespace

// ---- Record ----------------------------------------------------------------------------------

int Hardware_Initialize(Hardware* hardware, HWFS* hwfs, dIdeLink* link, uint64_t now) {
  wrintf("Hardware: Hardware_Initialize > %s\r\n", kModeText);
  // Zeroing comes first, as Hardware_Dispose relies on null pointers and a zero count to tell what
  // a failed start had already built.
  std::memset(hardware, 0, sizeof(*hardware));
  hardware->m_Mode = Hardware_ModeMaster;
  hardware->m_Hwfs = hwfs;
  hardware->m_StartedAt = now;
  // Ids start at 0, so -1 is needed to say that none has been sent.
  hardware->m_LastSyncedId = -1;
  BuildStack(hardware, link);
  dIdeTransport_SetNow(&hardware->m_Transport, now);
  if (BuildSessions(hardware) != 0) {
    Hardware_Dispose(hardware);
    return -1;
  }
  // Finds or creates the folder for the peripheral files. A failure is only logged, and the start
  // goes on.
  if (HWFS_TableFindPath(hwfs, PeripheralFolder, 1, 1) < 0)
    wrintf("Hardware: %s > %s\r\n", PeripheralFolder, HWFS_Error_String(hwfs->m_Error));
  if (ReadSettings(hardware) == 0) {
    Hardware_ConfigurePeripherals(hardware);
    CopyToHWInfo(hardware);
    return 0;
  }
  // Reached when the settings file is missing, unreadable or malformed: a default record replaces
  // it and is saved at once. The peripheral list is not built on this path.
  hardware->m_Settings = HardwareDeviceRecord{};
  HardwareDeviceRecord_SetRelease(&hardware->m_Settings, DefaultRelease);
  if (Hardware_Save(hardware, "Hardware_Initialize", 1) != 0) {
    wrintf("Hardware: Hardware_Initialize: %i\r\n", -1);
    wrintf("Hardware_InitializePtr: %i\r\n", -2);
    Hardware_Dispose(hardware);
    return -2;
  }
  CopyToHWInfo(hardware);
  return 0;
}

// Peripherals go first, while the transport can still drop their callbacks. It also serves a
// half-built record, since the sessions and the link are tested for null.
void Hardware_Dispose(Hardware* hardware) {
  while (hardware->m_PeripheralList.m_Count > 0)
    FreePeripheral(hardware, static_cast<Peripheral*>(LinkedList_RemoveLast(&hardware->m_PeripheralList)));
  LinkedList_Dispose(&hardware->m_PeripheralList);
  ListChanged(hardware);
  // Sessions first: the transport's dispose detaches them from the device.
  if (hardware->m_Session != nullptr) dIdeSession_Dispose(hardware->m_Session);
  if (hardware->m_LoaderSession != nullptr) dIdeSession_Dispose(hardware->m_LoaderSession);
  // Cleared so that a second call does not dispose the sessions again.
  hardware->m_Session = hardware->m_LoaderSession = nullptr;
  dIdeTransport_Dispose(&hardware->m_Transport);
  dIdeNetwork_Dispose(&hardware->m_Network);
  // The link is not owned, so it is left alive and only its callbacks into this stack are cleared.
  if (hardware->m_Link != nullptr) ComMessage_FuncOut_Clear(&hardware->m_Link->m_FuncOut);
  hardware->m_Device = nullptr;
}

int Hardware_Save(Hardware* hardware, const char* reason, int updateTime) {
  wrintf("Hardware: Hardware_Save(%s)\r\n", reason);
  // Only the value 1 stamps the time; with 0 the record's own save time goes to the file.
  if (updateTime == 1) hardware->m_Settings.m_SaveTime = SystemTimeMS(nullptr);
  uint8_t bytes[DeviceRecordSize];
  Buffer b{};
  // Attached with a data size of 0 because the record is written into it; ReadSettings attaches
  // the same kind of buffer as already full.
  Buffer_Attach(&b, bytes, sizeof bytes, 0);
  HardwareDeviceRecord_Write(&hardware->m_Settings, &b);
  if (HWFS_ReplaceFile(hardware->m_Hwfs, DeviceFile, bytes, b.m_DataSize) != 0) {
    const int e = hardware->m_Hwfs->m_Error;
    // Running out of space (4) or a failed block write (10) becomes -3; other codes, such as 14
    // for a file open for writing, become -2.
    if (e == HWFS_OutOfSpace || e == HWFS_IOWriteError) {
      wrintf("Hardware: HWFS_Write: %s\r\n", HWFS_Error_String(e));
      return -3;
    }
    wrintf("Hardware: %s > %s\r\n", DeviceFile, HWFS_Error_String(e));
    return -2;
  }
  HardwareDeviceRecord_Log(&hardware->m_Settings, "WRITE HARDWARE SETTINGS");
  return 0;
}

// Shrinks or grows the list at its end only, so ids stay equal to positions. With three records
// and a wanted count of five, the loop adds ids 3 and 4. Records added before a failure stay in
// the list.
int Hardware_ConfigurePeripherals(Hardware* hardware) {
  LinkedList* list = &hardware->m_PeripheralList;
  const uint32_t want = hardware->m_Settings.m_Peripherals;
  if (static_cast<uint32_t>(list->m_Count) == want) return 0;
  while (static_cast<uint32_t>(list->m_Count) > want)
    FreePeripheral(hardware, static_cast<Peripheral*>(LinkedList_RemoveLast(list)));
  ListChanged(hardware);
  while (static_cast<uint32_t>(list->m_Count) < want) {
    auto* p = static_cast<Peripheral*>(std::malloc(sizeof(Peripheral)));
    if (p == nullptr) return -2;
    Peripheral_Initialize(p, hardware, static_cast<uint16_t>(list->m_Count));
    // A peripheral whose file cannot be loaded is saved with its initial values, which creates the
    // file; only when that fails too is the record given up.
    if (Peripheral_Load(p) != 0 && Peripheral_Save(p) != 0) {
      wrintf("Hardware: PIO Init: %i\r\n", -3);
      wrintf("Hardware: Hardware_ConfigurePeripherals: Failed to initialize peripheral: %i\r\n", -2);
      FreePeripheral(hardware, p);
      return -2;
    }
    // The add is judged by the count, which catches both an id already present and an append that
    // did not happen. The record is then still ours to free.
    const int32_t before = list->m_Count;
    if (Hardware_FindPeripheral(hardware, p->m_Id) == nullptr) LinkedList_AddLast(list, p);
    if (list->m_Count == before) {
      wrintf("Hardware: Hardware_ConfigurePeripherals: Failed to register peripheral\r\n");
      FreePeripheral(hardware, p);
      return -2;
    }
  }
  return 0;
}

int Hardware_TakeSettings(Hardware* hardware, const HardwareDeviceRecord* record, const char* reason) {
  // The new settings stay in memory even if the save fails. Saving with updateTime 0 keeps the
  // save time that came with the record.
  hardware->m_Settings = *record;
  CopyToHWInfo(hardware);
  return Hardware_Save(hardware, reason, 0);
}

// ---- Peripheral files --------------------------------------------------------------------------

int Peripheral_Load(Peripheral* peripheral) {
  HWFS* fs = peripheral->m_Hardware->m_Hwfs;
  char path[32];
  std::snprintf(path, sizeof path, PeripheralFileFormat, static_cast<unsigned>(peripheral->m_Id));
  int fd = HWFS_Open(fs, path, "r");
  if (fd < 0) {
    wrintf("Hardware.Peripheral: PIO: %s > %s\r\n", path, HWFS_Error_String(fs->m_Error));
    return -1;
  }
  uint8_t bytes[PeripheralRecordMax];
  int n = HWFS_Read(fs, fd, bytes, sizeof bytes);
  // The code is copied before the close, which is another operation on the same file system and
  // could replace it.
  const int error = fs->m_Error;
  HWFS_Close(fs, fd);
  if (n < 0) {
    wrintf("Hardware: PIO-READ: %s\r\n", HWFS_Error_String(error));
    return -2;
  }
  Buffer b{};
  // Only the n bytes actually read count as data, so parsing cannot run into the unused rest of
  // the array.
  Buffer_Attach(&b, bytes, sizeof bytes, static_cast<uint32_t>(n));
  Peripheral_Header h{};
  int rc = Peripheral_ReadHeader(&b, &h);
  if (rc != 0) {
    wrintf("PHardware: IO-Peripheral_Read_Buffer: %i\r\n", rc);
    return -3;
  }
  // The type is checked before Peripheral_TakeRecord, so a record with an unknown type never
  // reaches the peripheral.
  if (h.m_Type > TypeMax) {
    wrintf("Hardware.Peripheral: PIO: %s > Invalid type: %u\r\n", path, static_cast<unsigned>(h.m_Type));
    return -4;
  }
  Peripheral_TakeRecord(peripheral, &h, &b);
  return 0;
}

int Peripheral_Save(Peripheral* peripheral) {
  HWFS* fs = peripheral->m_Hardware->m_Hwfs;
  char path[32];
  std::snprintf(path, sizeof path, PeripheralFileFormat, static_cast<unsigned>(peripheral->m_Id));
  uint8_t bytes[PeripheralRecordMax];
  Buffer b{};
  // The capacity is the header's maximum plus what this type needs, so type data that outgrows its
  // share makes the write fail.
  Buffer_Attach(&b, bytes, PeripheralHeaderMax + Peripheral_Function_FileSize(peripheral->m_Type), 0);
  int rc = Peripheral_WriteRecord(peripheral, &b);
  if (rc != 0) {
    wrintf("Hardware: Peripheral_Functions_Write: %i\r\n", rc);
    wrintf("PHardware: IO-BuildBuffer: %i\r\n", -1);
    return -2;
  }
  if (HWFS_ReplaceFile(fs, path, bytes, b.m_DataSize) != 0) {
    wrintf("PIO-WRITE: %s\r\n", HWFS_Error_String(fs->m_Error));
    return -1;
  }
  wrintf("Hardware.Peripheral: PIO-SAVE: %s\r\n", peripheral->m_Name);
  return 0;
}

// ---- Look-ups and claims ------------------------------------------------------------------------

Peripheral* Hardware_FindPeripheral(Hardware* hardware, uint16_t id) {
  // Null is accepted and finds nothing, so callers need not test the record first.
  if (hardware == nullptr) return nullptr;
  for (LinkedList_Node* n = hardware->m_PeripheralList.m_First; n != nullptr; n = n->m_Next) {
    auto* p = static_cast<Peripheral*>(n->m_Value);
    if (p->m_Id == id) return p;
  }
  return nullptr;
}

Peripheral* Hardware_FindPeripheralByName(Hardware* hardware, const char* name) {
  if (hardware == nullptr || name == nullptr) return nullptr;
  for (LinkedList_Node* n = hardware->m_PeripheralList.m_First; n != nullptr; n = n->m_Next) {
    auto* p = static_cast<Peripheral*>(n->m_Value);
    // At most NameMax characters are compared, so names that differ only after that count as
    // equal, and the first in the list wins.
    if (std::strncmp(p->m_Name, name, NameMax) == 0) return p;
  }
  return nullptr;
}

Peripheral* Hardware_FindPeripheralFor(Hardware* hardware, uint8_t type, uint8_t channel, uint8_t direction) {
  if (hardware == nullptr) return nullptr;
  for (LinkedList_Node* n = hardware->m_PeripheralList.m_First; n != nullptr; n = n->m_Next) {
    auto* p = static_cast<Peripheral*>(n->m_Value);
    if (p->m_Type == type && p->m_Channel == channel && p->m_Direction == direction) return p;
  }
  return nullptr;
}

int Peripheral_Claim(Peripheral* peripheral, void* owner) {
  // There is no claim count: an owner may claim again, but a single release gives the peripheral
  // up.
  if (peripheral->m_Owner != nullptr && peripheral->m_Owner != owner) return -1;
  peripheral->m_Owner = owner;
  return 0;
}

void Peripheral_Release(Peripheral* peripheral, void* owner) {
  // A release by someone who is not the owner does nothing, so it cannot take away another user's
  // claim.
  if (peripheral->m_Owner == owner) peripheral->m_Owner = nullptr;
}

int Peripheral_SetLocalValue(Peripheral* peripheral, const ComValue* value) {
  // Setting the same value again must not reset the send time, or a caller that repeats it would
  // defeat the repeat interval.
  if (ComValue_Compare(value, &peripheral->m_LocalValue) == 0 && value->m_Type == peripheral->m_LocalValue.m_Type)
    return 0;
  peripheral->m_LocalValue = *value;
  peripheral->m_NextSendTime = 0;
  return 1;
}

int Peripheral_ConfigurationChanged(Peripheral* peripheral) {
  // The time is stamped before the save so that the file carries it. The record is marked for
  // synchronisation even when the save fails.
  peripheral->m_SaveTime = SystemTimeMS(nullptr);
  int rc = Peripheral_Save(peripheral);
  peripheral->m_SyncState = Peripheral_Sync_Needed;
  return rc;
}

// ---- Session callbacks ---------------------------------------------------------------------------

int Hardware_LoaderOwnsLine(const Hardware* hardware) {
  if (hardware->m_Loader == nullptr || hardware->m_LoaderOps == nullptr || hardware->m_LoaderOps->m_State == nullptr)
    return 0;
  // Both limits belong to the range: states 7 and 15 own the line, 6 and 16 do not.
  const int s = hardware->m_LoaderOps->m_State(hardware->m_Loader);
  return s >= Hardware_LoaderOwnsLineFirst && s <= Hardware_LoaderOwnsLineLast ? 1 : 0;
}

int Hardware_MessageReceived(void* context, ComMessage* message, uint64_t now) {
  auto* h = static_cast<Hardware*>(context);
  Heard(h, now);
  // Loader messages can also arrive on the plain session, so they are passed on before the method
  // is looked at.
  if (message->function.m_Type == ComValue_Type_STRING && std::strcmp(message->function.m_Value.string, "QSR-BTL") == 0)
    return LoaderReceived(h, message, now);
  if (!HasMethod(message)) {
    ValueReport(h, message, now);
  } else if (MethodIs(message, MethodDevice)) {
    Hardware_DeviceRequest(h, message);
  } else if (MethodIs(message, MethodPeripheral)) {
    Hardware_PeripheralRequest(h, message);
  } else if (MethodIs(message, MethodFirmware)) {
    FirmwareReport(message);
  }
  return 1;
}

int Hardware_NextMessage(void* context, ComMessage* message, uint64_t now) {
  auto* h = static_cast<Hardware*>(context);
  // The loader's own messages come from its session (LoaderNext).
  if (Hardware_LoaderOwnsLine(h)) return 0;
  // Each call looks at one peripheral. With three in the list, calls visit ids 0, 1 and 2, then
  // one call finds the end and sends nothing, and the next starts again at 0.
  h->m_SendCursor = h->m_SendCursor == nullptr ? h->m_PeripheralList.m_First : h->m_SendCursor->m_Next;
  if (h->m_SendCursor == nullptr) return 0;
  auto* p = static_cast<Peripheral*>(h->m_SendCursor->m_Value);
  // A peripheral that is not due ends the call; the cursor has already moved on, so the next call
  // tries its neighbour.
  if (now < p->m_NextSendTime) return 0;
  // The value goes out again after this interval even if it has not changed; a change sets the
  // time to 0 and so skips the wait.
  p->m_NextSendTime = now + ValueRepeatMs;
  message->type = ComMessage_Type_UnAck;
  message->content = ComMessage_Content_RAW;
  ComMessage_SetMethodString(message, "");
  if (Buffer_AddUInt16(&message->body, p->m_Id) != 0 || Buffer_AddComValue(&message->body, &p->m_LocalValue) != 0)
    return 0;
  ++h->m_ValuesOut;
  return 1;
}

void Hardware_Work(Hardware* hardware, uint64_t now) {
  // Link and transport run before the loader, and also while it owns the line, since its messages
  // use them too.
  dIdeLink_Work(hardware->m_Link, now);
  dIdeTransport_Work(&hardware->m_Transport, now);
  if (hardware->m_Loader != nullptr && hardware->m_LoaderOps != nullptr && hardware->m_LoaderOps->m_Work != nullptr) {
    hardware->m_LoaderOps->m_Work(hardware->m_Loader, now);
    // While the loader owns the line, neither the silence check nor the synchronisation runs.
    if (Hardware_LoaderOwnsLine(hardware)) return;
  }
  // Zero means nothing has been heard yet, so the silence is measured from the start instead.
  const uint64_t heard = hardware->m_LastHeard != 0 ? hardware->m_LastHeard : hardware->m_StartedAt;
  if (!hardware->m_Silent && now >= heard + ModuleSilentMs) {
    hardware->m_Silent = 1;
    wrintf("Hardware: Module silent for %llu ms\r\n", static_cast<unsigned long long>(now - heard));
  }
  // The first pass that gets this far starts the delay, so the first synchronisation waits
  // SyncStartDelayMs from here and not from Hardware_Initialize.
  if (hardware->m_SyncTimerState == 0) {
    hardware->m_SyncTimerState = 1;
    hardware->m_SyncDeadline = now + SyncStartDelayMs;
  }
  if (now < hardware->m_SyncDeadline) return;
  Hardware_SyncStep(hardware, now);
}
