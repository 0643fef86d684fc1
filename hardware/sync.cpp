// Settings synchronisation with the module: whichever side changed its record later
// wins; equal change times mean both agree.
#include <cstring>

#include "foundation/log.hpp"
#include "hardware/hardware.hpp"

using namespace HardwareWire;

namespace {

// Meant for Sync_OK and Sync_NoChange alone: any other code would also read as "No change", so
// both callbacks test the code before they call it.
const char* OkText(int8_t code) { return code == Sync_OK ? "OK" : "No change"; }

// Error codes fill the top of the byte range. The cast makes a signed code comparable with that
// limit: -1 counts as 255 here, where a signed compare would put it below zero.
bool IsError(int8_t code) { return static_cast<uint8_t>(code) >= SyncErrorFirst; }

// A device record from the module, refused beyond the peripheral cap.
int ReadModuleDevice(Buffer* body, HardwareDeviceRecord* record) {
  int rc = HardwareDeviceRecord_Read(body, record);
  // The cap is checked before the caller sees the record, because the count goes into m_Settings
  // and the peripheral list is configured from it. A count equal to MaxPeripherals passes. The
  // result is the reader's own code or -4, and both callers treat nonzero as a refused record.
  if (rc == 0 && record->m_Peripherals > MaxPeripherals) {
    wrintf("Hardware: Peripherals %u refused (at most %u)\r\n", static_cast<unsigned>(record->m_Peripherals),
           static_cast<unsigned>(MaxPeripherals));
    return -4;
  }
  return rc;
}

void MarkSynced(Hardware* h) {
  // Setting the flag stops Hardware_SyncStep from sending the device record. The list is
  // configured afterwards, when m_Settings holds what both sides agreed on.
  h->m_DeviceSynced = 1;
  h->m_SyncDeadline = 0;
  Hardware_ConfigurePeripherals(h);
}

// One "Device" request with our record. 0 accepted by the transport.
int SendDevice(Hardware* h, uint64_t now) {
  // Set before anything can fail, so both early returns leave a retry time behind. Only a message
  // the transport accepted replaces it with the longer-term DeviceWaitMs deadline at the end.
  h->m_SyncDeadline = now + DeviceRetryMs;
  ComMessage* m = nullptr;
  if (dIdeSession_CreateMessage(h->m_Session, nullptr, ComMessage_Type_Request, MethodDevice,
                                static_cast<int32_t>(DeviceRecordSize), &m) != 0) {
    // A failed create may still hand back a message, which has to be destroyed here.
    if (m != nullptr) dIdeSession_DestroyMessage(h->m_Device, m);
    return -1;
  }
  HardwareDeviceRecord_Write(&h->m_Settings, &m->body);
  HardwareDeviceRecord_Log(&h->m_Settings, "WRITE HARDWARE SETTINGS");
  // The callback gets `h` as its context, so `h` must outlive the request. When the send fails the
  // message is still ours to destroy.
  if (dIdeSession_SendMessage(h->m_Session, m, DeviceTimeoutMs, 1, Hardware_Sync_Device_Callback, h) != 0) {
    dIdeSession_DestroyMessage(h->m_Device, m);
    return -1;
  }
  h->m_SyncDeadline = now + DeviceWaitMs;
  return 0;
}

// One "Peripheral" request. 0 accepted.
int SendPeripheral(Hardware* h, Peripheral* p) {
  wrintf("Hardware.Peripheral: SYNC: %s\r\n", p->m_Name);
  ComMessage* m = nullptr;
  if (dIdeSession_CreateMessage(h->m_Session, nullptr, ComMessage_Type_Request, MethodPeripheral, -1, &m) != 0) {
    if (m != nullptr) dIdeSession_DestroyMessage(h->m_Device, m);
    return -1;
  }
  // The id goes in front of the record, the same layout Hardware_PeripheralRequest reads from the
  // module. Answers carry a result code there instead of the id.
  Buffer_AddUInt16(&m->body, p->m_Id);
  int rc = Peripheral_WriteRecord(p, &m->body);
  if (rc == -2) wrintf("Hardware: Peripheral_Functions_Write: %i\r\n", rc);
  // A result of -2 from the record writer is only logged and the message still goes out; -1 drops
  // it. On either failure the state stays Needed, so a later step picks the peripheral again.
  if (rc == -1 || dIdeSession_SendMessage(h->m_Session, m, PeripheralTimeoutMs, 1, Peripheral_Sync_Callback, p) != 0) {
    dIdeSession_DestroyMessage(h->m_Device, m);
    return -1;
  }
  // The state and m_InFlight together hold the line to one peripheral request at a time.
  // Peripheral_Sync_Callback changes only the state, and the next PeripheralStep then clears the
  // pointer.
  p->m_SyncState = Peripheral_Sync_Outstanding;
  h->m_InFlight = p;
  return 0;
}

// The walk starts after the peripheral sent last, so one that keeps failing cannot starve
// the others (the list itself stays in id order).
void PeripheralStep(Hardware* h) {
  LinkedList* list = &h->m_PeripheralList;
  if (h->m_InFlight != nullptr && h->m_InFlight->m_SyncState != Peripheral_Sync_Outstanding) h->m_InFlight = nullptr;
  // Finds a peripheral still marked Outstanding although m_InFlight does not point at it, so that
  // no second request is sent beside it.
  for (LinkedList_Node* n = list->m_First; n != nullptr && h->m_InFlight == nullptr; n = n->m_Next) {
    auto* p = static_cast<Peripheral*>(n->m_Value);
    if (p->m_SyncState == Peripheral_Sync_Outstanding) h->m_InFlight = p;
  }
  if (h->m_InFlight != nullptr) return;
  Peripheral* first = nullptr;
  Peripheral* after = nullptr;
  for (LinkedList_Node* n = list->m_First; n != nullptr; n = n->m_Next) {
    auto* p = static_cast<Peripheral*>(n->m_Value);
    if (p->m_SyncState != Peripheral_Sync_Needed) continue;
    if (first == nullptr) first = p;
    if (after == nullptr && p->m_Id > h->m_LastSyncedId) after = p;
  }
  // With ids 1 to 4 all waiting and 2 sent last, `after` is 3 and goes next, then 4. After that no
  // higher id is left and the walk wraps round to `first`, which is 1.
  Peripheral* next = after != nullptr ? after : first;
  // The mark moves only when the send was accepted, so a refused send is tried again with the same
  // peripheral.
  if (next != nullptr && SendPeripheral(h, next) == 0) h->m_LastSyncedId = next->m_Id;
}

void Answer(Hardware* h, ComMessage* request, int8_t code, const HardwareDeviceRecord* device, const Peripheral* p,
            const char* failure) {
  // Callers pass on whatever message they handled; one that is not a request gets no answer.
  if (request->type != ComMessage_Type_Request) return;
  ComMessage* r = nullptr;
  if (dIdeSession_CreateResponseMessage(h->m_Session, -1, request, &r) != 0 || r == nullptr) {
    wrintf("%s", failure);
    return;
  }
  // The code always comes first and the record, if there is one, follows. The sync callbacks read
  // answers in this order.
  Buffer_AddInt8(&r->body, code);
  if (device != nullptr) {
    HardwareDeviceRecord_Write(device, &r->body);
    HardwareDeviceRecord_Log(device, "WRITE HARDWARE SETTINGS");
  }
  if (p != nullptr) Peripheral_WriteRecord(p, &r->body);
  if (dIdeSession_SendMessage(h->m_Session, r, PeripheralTimeoutMs, 0, nullptr, nullptr) != 0)
    dIdeSession_DestroyMessage(h->m_Device, r);
}

}  // namespace

// Until the device record is agreed, a successful send of it uses up the step and the peripherals
// wait. If that send fails, the peripheral walk runs all the same. The deadline is not tested
// here, so pacing has to come from the caller.
void Hardware_SyncStep(Hardware* hardware, uint64_t now) {
  if (!hardware->m_DeviceSynced && SendDevice(hardware, now) == 0) return;
  PeripheralStep(hardware);
}

void Hardware_DeviceRequest(Hardware* h, ComMessage* message) {
  static const char* const kNoAnswer = "Hardware: Sync: Failed to create response message\r\n";
  HardwareDeviceRecord r{};
  int rc = ReadModuleDevice(&message->body, &r);
  if (rc != 0) {
    wrintf("Hardware_ReadBuffer: %i\r\n", rc);
    ++h->m_Refused;
    // An unreadable record is answered with an error code, unlike an unreadable peripheral record,
    // which gets no answer.
    Answer(h, message, Sync_Unreadable, nullptr, nullptr, kNoAnswer);
    return;
  }
  HardwareDeviceRecord_Log(&r, "READ HARDWARE SETTINGS");
  if (r.m_Peripherals != h->m_Settings.m_Peripherals) {
    // The module has what it has: the count is its, whoever changed the rest later, and
    // the list and the file follow it at once.
    wrintf("Hardware: Peripheral count changed from %u to %u\r\n",
           static_cast<unsigned>(h->m_Settings.m_Peripherals), static_cast<unsigned>(r.m_Peripherals));
    // Taken over before the times are compared, so an answer with our newer settings already
    // carries the module's count. If the module's record is later, saving and configuring are left
    // to the branch that takes the whole record.
    h->m_Settings.m_Peripherals = r.m_Peripherals;
    if (r.m_SaveTime <= h->m_Settings.m_SaveTime) {
      Hardware_Save(h, "Hardware_MessageReceived.Device", 0);
      Hardware_ConfigurePeripherals(h);
    }
  }
  int8_t code;
  // With our time 100 and the module's 200 we take its record; at 200 and 200 nothing moves; at
  // 300 and 200 we answer with ours and the module is to take it.
  if (h->m_Settings.m_SaveTime < r.m_SaveTime) {
    if (Hardware_TakeSettings(h, &r, "Hardware_MessageReceived.Device") == 0) {
      MarkSynced(h);
      code = Sync_OK;
    } else {
      code = Sync_SaveFailed;
    }
  } else if (h->m_Settings.m_SaveTime == r.m_SaveTime) {
    // The flag is enough here: if the count differed, the list was already configured above.
    h->m_DeviceSynced = 1;
    code = Sync_NoChange;
  } else {
    code = Sync_ReceiverNewer;
  }
  Answer(h, message, code, code == Sync_ReceiverNewer ? &h->m_Settings : nullptr, nullptr, kNoAnswer);
}

void Hardware_PeripheralRequest(Hardware* h, ComMessage* message) {
  uint16_t id = 0;
  // A body without an id, or an id not in the list, gets no answer at all.
  if (Buffer_ReadUInt16(&message->body, &id) != 0) return;
  Peripheral* p = Hardware_FindPeripheral(h, id);
  if (p == nullptr) return;
  Peripheral_Header header{};
  int rc = Peripheral_ReadRecord(&message->body, &header);
  if (rc != 0) {
    wrintf("Hardware.Peripheral: Peripheral_Read_Buffer: %i\r\n", rc);
    ++h->m_Refused;
    return;
  }
  int8_t code;
  if (p->m_SaveTime < header.m_SaveTime) {
    // Peripheral_TakeRecord reads on in the same body after the header and may change the type, so
    // the old one is kept for comparison. m_Generation moves on a type change even if the save
    // then fails.
    const uint8_t oldType = p->m_Type;
    code = Peripheral_TakeRecord(p, &header, &message->body) == 0 && Peripheral_Save(p) == 0 ? Sync_OK
                                                                                          : Sync_SaveFailed;
    if (code == Sync_OK) p->m_SyncState = Peripheral_Sync_Done;
    if (oldType != p->m_Type) ++h->m_Generation;
  } else if (p->m_SaveTime == header.m_SaveTime) {
    p->m_SyncState = Peripheral_Sync_Done;
    code = Sync_NoChange;
  } else {
    code = Sync_ReceiverNewer;
  }
  Answer(h, message, code, nullptr, code == Sync_ReceiverNewer ? p : nullptr,
         "Hardware.Peripheral: Sync: Failed to create response message\r\n");
}

int Hardware_Sync_Device_Callback(void* context, int event, ComMessage* /*message*/, ComMessage* related,
                                  uint64_t /*now*/) {
  auto* h = static_cast<Hardware*>(context);
  wrintf("Hardware: Hardware_Sync_Device_Callback: %s\r\n", ComMessage_EventName(event));
  // Without a usable response m_DeviceSynced stays 0 and the deadline from SendDevice stands, so
  // the record is sent again later. Error codes and unknown codes end the same way.
  if (event != ComMessage_Event_RESPONSE || related == nullptr || related->body.m_BytesLeft == 0) return 1;
  int8_t code = 0;
  Buffer_ReadInt8(&related->body, &code);
  if (code == Sync_OK || code == Sync_NoChange) {
    wrintf("Hardware: Sync device response: %s\r\n", OkText(code));
    MarkSynced(h);
  } else if (IsError(code)) {
    wrintf("Hardware: Sync device response error: %i\r\n", static_cast<int>(code));
  } else if (code == Sync_ReceiverNewer || code == Sync_CountDiffers) {
    wrintf("Hardware: Sync device response: %i\r\n", static_cast<int>(code));
    HardwareDeviceRecord r{};
    // Both codes bring the module's record along. It is taken without comparing times again, since
    // the module has already decided.
    if (ReadModuleDevice(&related->body, &r) != 0) {
      ++h->m_Refused;
      return 1;
    }
    HardwareDeviceRecord_Log(&r, "READ HARDWARE SETTINGS");
    if (Hardware_TakeSettings(h, &r, "Hardware_Sync_Device_Callback") == 0)
      MarkSynced(h);
    else
      wrintf("Hardware: Hardware_Sync_Callback: Failed to save\r\n");
  } else {
    wrintf("Hardware: Sync device response unknown code: %i\r\n", static_cast<int>(code));
  }
  return 1;
}

namespace {

void TakePeripheralAnswer(Peripheral* p, Buffer* body) {
  Peripheral_Header header{};
  int rc = Peripheral_ReadRecord(body, &header);
  if (rc != 0) {
    wrintf("Hardware.Peripheral: Peripheral_Read_Buffer: %i\r\n", rc);
    ++p->m_Hardware->m_Refused;
    // Back to Needed, so the walk asks again; the request counts as refused.
    p->m_SyncState = Peripheral_Sync_Needed;
    return;
  }
  const uint8_t oldType = p->m_Type;
  if (Peripheral_TakeRecord(p, &header, body) != 0 || Peripheral_Save(p) != 0)
    wrintf("Hardware.Peripheral: Peripheral_Sync_Callback: Failed to save\r\n");
  if (oldType != p->m_Type) ++p->m_Hardware->m_Generation;
  p->m_SyncState = Peripheral_Sync_Done;
}

}  // namespace

int Peripheral_Sync_Callback(void* context, int event, ComMessage* /*message*/, ComMessage* related,
                             uint64_t /*now*/) {
  auto* p = static_cast<Peripheral*>(context);
  wrintf("Hardware.Peripheral: Peripheral_Sync_Callback(%u): %s\r\n", static_cast<unsigned>(p->m_Id),
         ComMessage_EventName(event));
  // A removal counts as a failure only while the request is open. If the answer was handled first,
  // the state is Done already and must not fall back to Needed.
  if (event == ComMessage_Event_TIMEOUT ||
      (event == ComMessage_Event_REMOVED && p->m_SyncState == Peripheral_Sync_Outstanding)) {
    p->m_SyncState = Peripheral_Sync_Needed;
    return 1;
  }
  // Other events leave the state Outstanding, which keeps PeripheralStep from sending the next
  // peripheral.
  if (event != ComMessage_Event_RESPONSE || related == nullptr || related->body.m_BytesLeft == 0) return 1;
  int8_t code = 0;
  Buffer_ReadInt8(&related->body, &code);
  if (code == Sync_OK || code == Sync_NoChange) {
    wrintf("Hardware.Peripheral: Sync peripheral response: %s\r\n", OkText(code));
    p->m_SyncState = Peripheral_Sync_Done;
  } else if (IsError(code)) {
    wrintf("Hardware.Peripheral: Sync peripheral response error: %i\r\n", static_cast<int>(code));
    p->m_SyncState = Peripheral_Sync_Needed;
  } else if (code == Sync_ReceiverNewer) {
    wrintf("Hardware.Peripheral: Sync peripheral response: %i\r\n", static_cast<int>(code));
    TakePeripheralAnswer(p, &related->body);
  } else {
    wrintf("Hardware.Peripheral: Sync peripheral response unknown code: %i\r\n", static_cast<int>(code));
    p->m_SyncState = Peripheral_Sync_Needed;
  }
  return 1;
}
