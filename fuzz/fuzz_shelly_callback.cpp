// Callback requests come from anyone who reaches port 8181: the request parser and the
// whole handling of a complete head, with one input switch whose "ip" is 127.0.0.1 and a
// peer that is alternately that address and another, so both the refusal and the button
// paths run.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/log_quiet.hpp"
#include "foundation/uuid.hpp"
#include "virtual/shelly.hpp"
#include "virtual/virtual.hpp"

const LogQuiet g_Quiet;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Rig {
  Shelly2Server m_Server{};
  Shelly2Device m_Device{};
  Shelly2PlusI4 m_State{};
  VirtualPoint m_Buttons[Shelly2_Plus_i4_Buttons]{};
  Rig() {
    LinkedList_Initialize(&m_Server.m_Connections);
    LinkedList_Initialize(&m_Server.m_Devices);
    m_Device.m_Server = &m_Server;
    uint8_t id[uuid_OutputSize];
    uuid_Parse(id, "5e11e000-0000-4000-8000-0000000000a4");
    std::memcpy(m_Device.m_Uuid, id, 16);
    std::memcpy(m_Device.m_UuidText, id + 16, 37);
    m_Device.m_Data = json_pack("{s:s, s:s}", "name", "Hall", "ip", "127.0.0.1");
    m_Device.m_Address = 0x7f000001;
    m_Device.m_Plugin = &g_Shelly2Device_DeviceList[1];
    m_Device.m_State = &m_State;
    for (int i = 0; i < Shelly2_Plus_i4_Buttons; ++i) {
      ComValue_SetBool(&m_Buttons[i].m_Value, 0);
      m_State.m_Buttons[i] = &m_Buttons[i];
    }
    LinkedList_AddLast(&m_Server.m_Devices, &m_Device);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  if (size > Shelly2Connection_BufferSize - 1) return 0;  // the connection never holds more
  Shelly2Callback cb;
  int rc = Shelly2Callback_Parse(data, static_cast<uint32_t>(size), &cb);
  if (rc == Shelly2Callback_Ok) {
    Check(cb.m_Reference[0] != 0 && std::strlen(cb.m_Reference) <= Shelly2Callback_MaxReference);
    Check(std::strlen(cb.m_Query) <= Shelly2Callback_MaxQuery && cb.m_HeadLength <= size);
    char value[32];
    Shelly2Callback_QueryValue(cb.m_Query, "button", value, sizeof value);
  }
  uint32_t peer = (size & 1) ? 0x7f000001 : 0x7f000002;
  uint32_t taken = rig.m_State.m_Callbacks;
  int status = Shelly2Connection_HandleIncomming(&rig.m_Server, peer, data, static_cast<uint32_t>(size));
  Check(status == 200 || status == 400);
  // Only the device's own address ever moves a button.
  Check(peer == 0x7f000001 || rig.m_State.m_Callbacks == taken);
  Check(status == 400 || rc == Shelly2Callback_Ok);
  return 0;
}
