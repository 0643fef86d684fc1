// The message bus on arbitrary frames: each input is a series of frame bodies (a two-byte
// big-endian length, then the bytes) handed to a network layer whose upper layer is the
// bus interface "Cloud"; the bus hands them to the shared transport and its device, and
// what the transport sends comes back through the "Cloud" queue and the network layer.
// Checked: nothing above 3 hops reaches the transport, the queue never exceeds its
// limit, every frame fits 500 bytes, and the queued messages carry increasing sequences.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <jansson.h>

#include "dide/bus.hpp"
#include "dide/device.hpp"
#include "dide/network.hpp"
#include "dide/session.hpp"
#include "dide/transport.hpp"
#include "foundation/log_quiet.hpp"

// Every refusal is logged; the log stays off for the whole run.
const LogQuiet g_Quiet;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

int DeviceReceived(void*, ComMessage* m, uint64_t) {
  Check(m->hops <= wBusInterface_MaxHops);
  return 1;
}

int Json(void*, ComMessage* m, json_t*, json_t**) {
  Check(m->hops <= wBusInterface_MaxHops);
  return 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;

  wBus bus{};
  if (wBus_Initialize(&bus, nullptr) != 0) return 0;
  dIdeNetwork network{};
  dIdeNetwork_Initialize(&network);
  network.m_RequestState = 0;
  wBusInterface* cloud = nullptr;
  Check(wBus_CreateNetworkInterface(&bus, "Cloud", &network, &cloud) == 0);
  dIdeTransport_SetNow(bus.m_Transport, 0);

  // A device and a session with addresses short inputs can hit: UI8 values.
  ComValue id{}, net{}, fn{}, ch{};
  ComValue_SetUInt8(&id, 1);
  ComValue_SetUInt8(&net, 2);
  ComValue_SetUInt8(&fn, 3);
  ComValue_SetUInt8(&ch, 4);
  dIdeDevice* device = nullptr;
  Check(dIdeTransport_CreateDevice(bus.m_Transport, &net, &id, &device) == 0);
  ComMessage_FuncOut_Bind(&device->m_FuncOut, nullptr, nullptr, DeviceReceived);
  dIdeSession* session = nullptr;
  Check(dIdeDevice_CreateSession(device, nullptr, &fn, &ch, nullptr, &session) == 0);
  ComMessage_FuncOut_Bind(&session->m_FuncOut, nullptr, nullptr, nullptr, Json);

  wBusHandler handler{};
  LinkedList_Initialize(&handler.m_Buses);
  LinkedList_AddLast(&handler.m_Buses, &bus);

  uint64_t now = 10;
  auto drain = [&](uint64_t t) {
    for (int i = 0; i < 8; ++i) {
      wBusHandler_Work(&handler, t);
      Check(cloud->m_QueueCount <= cloud->m_QueueLimit);
    }
    uint8_t frame[500];
    for (int i = 0; i < 600; ++i) {
      ComMessage link{};
      Buffer_Attach(&link.body, frame, sizeof(frame), 0);
      if (dIdeNetwork_NextMessage(&network, &link, t) != 1) break;
      Check(link.body.m_DataSize <= sizeof(frame));
    }
  };
  // The BUS interface numbers what it pulls, in order: the queue holds rising sequences.
  auto sequenceCheck = [&]() {
    bool have = false;
    uint64_t previous = 0;
    uint32_t count = 0;
    for (wBusQueueItem* q = cloud->m_QueueHead; q != nullptr; q = q->m_Next) {
      const ComValue& s = q->m_Message->sequence;
      Check(s.m_Type == ComValue_Type_UI64);
      if (have) Check(s.m_Value.ui64 == previous + 1);
      previous = s.m_Value.ui64;
      have = true;
      ++count;
    }
    Check(count == cloud->m_QueueCount);
  };

  size_t pos = 0;
  int frames = 0;
  while (pos + 2 <= size && frames < 64) {
    size_t n = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
    pos += 2;
    if (n > size - pos) n = size - pos;
    if (n > 500) n = 500;
    uint8_t copy[500];
    std::memcpy(copy, data + pos, n);
    pos += n;
    ComMessage in{};
    Buffer_Attach(&in.body, n ? copy : nullptr, static_cast<uint32_t>(n), static_cast<uint32_t>(n));
    dIdeNetwork_MessageReceived(&network, &in, now);
    ++frames;
    for (int i = 0; i < 4; ++i) wBusHandler_Work(&handler, now);
    sequenceCheck();
    now += 50;
  }
  drain(now);
  drain(now + 5000);

  LinkedList_Dispose(&handler.m_Buses);
  dIdeSession_Dispose(session);
  wBus_DestroyInterface(&bus, cloud);
  wBus_Dispose(&bus);
  dIdeNetwork_Dispose(&network);
  return 0;
}
