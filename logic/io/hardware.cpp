#include "logic/io/hardware.hpp"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <iterator>

#include "logic/blocks/blockutil.hpp"

LogicsHardwareBinding g_LogicsHardwareBinding{};

const uint8_t Logics_AIN_STYPE_TO_MTYPE[LOGICS_AIN_SENSOR_TYPES] = {0, 1, 2, 1, 1, 0, 0, 1, 0, 0, 0,
                                                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Pt1000 resistances (ohm) from -50 to 119 degrees C.
const float Logics_AnalogInput_PT1000_LookupTable[LOGICS_PT1000_POINTS] = {
    803.1f,  807.0f,  811.0f,  815.0f,  818.9f,  822.9f,  826.9f,  830.8f,  834.8f,  838.8f,  842.9f,  846.7f,
    850.6f,  854.6f,  858.5f,  862.5f,  866.4f,  870.4f,  874.3f,  878.3f,  882.2f,  886.2f,  890.1f,  894.0f,
    898.0f,  901.9f,  905.9f,  909.8f,  913.7f,  917.7f,  921.6f,  925.5f,  929.5f,  933.4f,  937.3f,  941.2f,
    945.2f,  949.1f,  953.0f,  956.9f,  960.9f,  964.8f,  968.7f,  972.6f,  976.5f,  980.4f,  984.4f,  988.3f,
    992.2f,  996.1f,  1000.0f, 1003.9f, 1007.8f, 1011.7f, 1015.6f, 1019.5f, 1023.4f, 1027.3f, 1031.2f, 1035.1f,
    1039.0f, 1042.9f, 1046.8f, 1050.7f, 1054.6f, 1058.5f, 1062.4f, 1066.3f, 1070.2f, 1074.0f, 1077.9f, 1081.8f,
    1085.7f, 1089.6f, 1093.5f, 1097.3f, 1101.2f, 1105.1f, 1109.0f, 1112.8f, 1116.7f, 1120.6f, 1124.5f, 1128.3f,
    1132.2f, 1136.1f, 1139.9f, 1143.8f, 1147.7f, 1151.5f, 1155.4f, 1159.3f, 1163.1f, 1167.0f, 1170.8f, 1174.7f,
    1178.5f, 1182.4f, 1186.2f, 1190.1f, 1194.0f, 1197.8f, 1201.6f, 1205.5f, 1209.3f, 1213.2f, 1217.0f, 1220.9f,
    1224.7f, 1228.6f, 1232.4f, 1236.2f, 1240.1f, 1243.9f, 1247.7f, 1251.6f, 1255.4f, 1259.2f, 1263.1f, 1266.9f,
    1270.7f, 1274.5f, 1278.4f, 1282.2f, 1286.0f, 1289.8f, 1293.7f, 1297.5f, 1301.3f, 1305.1f, 1308.9f, 1312.7f,
    1316.6f, 1320.4f, 1324.2f, 1328.0f, 1331.8f, 1335.6f, 1339.4f, 1343.2f, 1347.0f, 1350.8f, 1354.6f, 1358.4f,
    1362.2f, 1366.0f, 1369.8f, 1373.6f, 1377.4f, 1381.2f, 1385.0f, 1388.8f, 1392.6f, 1396.4f, 1400.2f, 1403.9f,
    1407.7f, 1411.5f, 1415.3f, 1419.1f, 1422.9f, 1426.6f, 1430.4f, 1434.2f, 1438.0f, 1441.7f, 1445.5f, 1449.3f,
    1453.1f, 1456.8f};

// Ni1000 (LG) resistances (ohm) from -50 to 120 degrees C.
const uint16_t Logics_AnalogInput_NI_1000_LG_LookupTable[LOGICS_NI1000_POINTS] = {
    791,  811,  831,  851,  872,  893,  914,  935,  956,  978,  1000, 1022, 1045, 1068, 1091, 1114, 1138, 1162,
    1186, 1210, 1235, 1260, 1285, 1311, 1337, 1364, 1390, 1417, 1444, 1472, 1500, 1528, 1557, 1586, 1615};

// What tells the five blocks apart.
struct LogicsHardwareFamily {
  uint32_t m_BlockType;
  uint8_t m_PeripheralType;
  uint8_t m_Direction;
  uint8_t m_Analog;
  uint8_t m_ByName;           // the internal output: found by name
  int32_t m_DefaultChannel;
};

namespace {

using Block = LogicsHardwareBlock;

const LogicsHardwareFamily kDigitalInput = {LOGICS_TYPE_DIGITALINPUT, LOGICS_PERIPHERAL_DIGITALINPUT,
                                            LOGICS_PERIPHERAL_IN, 0, 0, 0};
const LogicsHardwareFamily kAnalogInput = {LOGICS_TYPE_ANALOGINPUT, LOGICS_PERIPHERAL_ANALOGINPUT,
                                           LOGICS_PERIPHERAL_IN, 1, 0, 0};
const LogicsHardwareFamily kDigitalOutput = {LOGICS_TYPE_DIGITALOUTPUT, LOGICS_PERIPHERAL_DIGITALOUTPUT,
                                             LOGICS_PERIPHERAL_OUT, 0, 0, 0};
const LogicsHardwareFamily kAnalogOutput = {LOGICS_TYPE_ANALOGOUTPUT, LOGICS_PERIPHERAL_ANALOGOUTPUT,
                                            LOGICS_PERIPHERAL_OUT, 1, 0, 0};
const LogicsHardwareFamily kInternalOutput = {LOGICS_TYPE_INTERNALDIGTALOUTPUT, LOGICS_PERIPHERAL_DIGITALOUTPUT,
                                              LOGICS_PERIPHERAL_OUT, 0, 1, LOGICS_INTERNAL_OUTPUT_CHANNEL};

const LogicsPort kDigitalInputOutputs[] = {
    {LOGICS_KIND_BOOL, "Output", offsetof(Block, m_Bool)},
    {LOGICS_KIND_BOOL, "Overriden", offsetof(Block, m_Overriden)},
    {LOGICS_KIND_BOOL, "Error", offsetof(Block, m_Error)},
};
const LogicsPort kAnalogInputOutputs[] = {
    {LOGICS_KIND_DEC, "Output", offsetof(Block, m_Dec)},
    {LOGICS_KIND_DEC, "Raw", offsetof(Block, m_Raw)},
    {LOGICS_KIND_BOOL, "Overriden", offsetof(Block, m_Overriden)},
    {LOGICS_KIND_BOOL, "Error", offsetof(Block, m_Error)},
};
const LogicsPort kDigitalOutputOutputs[] = {
    {LOGICS_KIND_BOOL, "Feedback", offsetof(Block, m_Bool)},
    {LOGICS_KIND_BOOL, "Overriden", offsetof(Block, m_Overriden)},
    {LOGICS_KIND_BOOL, "Error", offsetof(Block, m_Error)},
};
const LogicsPort kAnalogOutputOutputs[] = {
    {LOGICS_KIND_DEC, "Feedback", offsetof(Block, m_Dec)},
    {LOGICS_KIND_BOOL, "Overriden", offsetof(Block, m_Overriden)},
    {LOGICS_KIND_BOOL, "Error", offsetof(Block, m_Error)},
};
const LogicsPort kDigitalInputs[] = {{LOGICS_KIND_BOOL, "Input", offsetof(Block, m_Input)}};
const LogicsPort kAnalogInputs[] = {{LOGICS_KIND_DEC, "Input", offsetof(Block, m_Input)}};

// Where the block stands with its peripheral in this pass.
enum class Claim { NoHardware, NoMatch, Foreign, Held };

const LogicsHardwareBinding& Hw() { return g_LogicsHardwareBinding; }
// A binding with a gap counts as no service at all.
bool Present() {
  const LogicsHardwareBinding& h = Hw();
  return h.m_Present && h.m_Generation && h.m_Find && h.m_Claim && h.m_Release && h.m_Remote && h.m_SetLocal &&
         h.m_SetInputType && h.m_Present();
}

// The peripheral the block's settings name, or -1.
int FindTarget(const Block* b) {
  uint8_t type = 0, channel = 0, direction = 0;
  const char* name = nullptr;
  if (!LogicsHardware_Target(b->m_Block, &type, &channel, &direction, &name)) return -1;
  return Hw().m_Find(type, channel, direction, name);
}

void Forget(Block* b) {
  if (b->m_Peripheral >= 0 && Present())
    Hw().m_Release(static_cast<uint16_t>(b->m_Peripheral), b);
  b->m_Peripheral = -1;
}

// Keeps the claim while the service's peripherals stay as they were; otherwise looks the
// peripheral up again and claims it.
Claim Acquire(Block* b) {
  if (!Present()) {
    b->m_Peripheral = -1;  // a stopped service has forgotten every claim
    return Claim::NoHardware;
  }
  uint32_t generation = Hw().m_Generation();
  if (b->m_Peripheral >= 0 && generation == b->m_Generation) return Claim::Held;
  int id = FindTarget(b);
  if (b->m_Peripheral != id) Forget(b);
  b->m_Peripheral = -1;
  if (id < 0) return Claim::NoMatch;
  int rc = Hw().m_Claim(static_cast<uint16_t>(id), b);
  if (rc == -2) return Claim::Foreign;
  if (rc != 0) return Claim::NoMatch;
  b->m_Peripheral = id;
  b->m_Generation = generation;
  b->m_FreshClaim = 1;
  return Claim::Held;
}

// One access to the held peripheral; when it is refused (the service forgot the claim) the
// block claims again and retries once.
template <typename Access>
Claim WithPeripheral(Block* b, Access access) {
  Claim c = Acquire(b);
  for (int attempt = 0; c == Claim::Held; ++attempt) {
    if (access(static_cast<uint16_t>(b->m_Peripheral)) >= 0) return Claim::Held;
    b->m_Peripheral = -1;
    if (attempt == 1) return Claim::NoMatch;
    c = Acquire(b);
  }
  return c;
}

Claim ReadRemote(Block* b, ComValue* value) {
  return WithPeripheral(b, [&](uint16_t id) { return Hw().m_Remote(id, b, value); });
}

bool IsNumeric(const ComValue& v) {
  return (v.m_Type >= ComValue_Type_UI8 && v.m_Type <= ComValue_Type_I64) || v.m_Type == ComValue_Type_FLOAT ||
         v.m_Type == ComValue_Type_DOUBLE;
}

// A double narrowed to single precision, saturated at the float range (NaN stays NaN).
float ToFloat(double v) {
  if (v > FLT_MAX) return FLT_MAX;
  if (v < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(v);
}

float Pt1000(float v) {
  const float* t = Logics_AnalogInput_PT1000_LookupTable;
  if (v <= t[0]) return -50;
  if (v >= t[LOGICS_PT1000_POINTS - 1]) return 119;
  for (int i = 0; i < LOGICS_PT1000_POINTS - 1; ++i)
    if (t[i] <= v && v <= t[i + 1]) return (v - t[i]) / (t[i + 1] - t[i]) + static_cast<float>(i - 50);
  return 119;
}

float Ni1000(float v) {
  const uint16_t* t = Logics_AnalogInput_NI_1000_LG_LookupTable;
  if (v <= t[0]) return -50;
  if (v >= t[LOGICS_NI1000_POINTS - 1]) return 120;
  for (int i = 0; i < LOGICS_NI1000_POINTS - 1; ++i) {
    float lo = t[i], hi = t[i + 1];
    if (lo <= v && v <= hi) return (v - lo) / (hi - lo) * 5.0f + static_cast<float>(5 * i - 50);
  }
  return 120;
}

// ---- work ----------------------------------------------------------------------------------

void DigitalInputWork(void* instance, int32_t, double) {
  Block* b = static_cast<Block*>(instance);
  ComValue v{};
  switch (ReadRemote(b, &v)) {
    case Claim::NoHardware:
    case Claim::NoMatch:
      b->m_Bool = 0;
      b->m_Error = 1;
      return;
    case Claim::Foreign:
      b->m_Error = 1;
      return;
    case Claim::Held:
      break;
  }
  bool ok = v.m_Type == ComValue_Type_BOOL;
  b->m_Bool = ok && v.m_Value.boolean == 1 ? 1 : 0;  // a BOOL is true exactly when 1
  b->m_Error = ok ? 0 : 1;
}

// The analogue input's measuring type: the block's own is written into the peripheral when
// it differs. false when this pass is an error pass (no type data on the pass that claimed).
bool SyncInputType(Block* b) {
  bool fresh = b->m_FreshClaim;
  b->m_FreshClaim = 0;
  if (b->m_Peripheral < 0) return !fresh;
  int rc = Hw().m_SetInputType(static_cast<uint16_t>(b->m_Peripheral), b, static_cast<uint8_t>(b->m_InputType));
  return !(rc == -1 && fresh);
}

void AnalogInputWork(void* instance, int32_t, double) {
  Block* b = static_cast<Block*>(instance);
  ComValue v{};
  Claim c = ReadRemote(b, &v);
  if (c == Claim::Foreign) {
    b->m_Error = 1;
    return;
  }
  if (c != Claim::Held || !SyncInputType(b) || !IsNumeric(v)) {
    b->m_Dec = 0;
    b->m_Raw = 0;
    b->m_Error = 1;
    return;
  }
  b->m_Raw = ComValue_ToDouble(&v);
  b->m_Dec = Logics_AnalogInput_Convert(b->m_SensorType, b->m_Raw);
  b->m_Error = 0;
}

// An output without its peripheral in this pass.
void OutputUnclaimed(Block* b, Claim c) {
  bool internal = b->m_Family->m_ByName;
  b->m_Error = 1;
  // Without a service a digital or analogue output keeps its feedback; the internal output
  // keeps it while another user holds its peripheral (and says so through Error: a block
  // that never got its peripheral must not look healthy).
  if (c == (internal ? Claim::Foreign : Claim::NoHardware)) return;
  b->m_Bool = 0;
  b->m_Dec = 0;
}

void OutputWork(void* instance, int32_t, double) {
  Block* b = static_cast<Block*>(instance);
  const LogicsHardwareFamily* f = b->m_Family;
  ComValue local{};
  if (f->m_Analog) ComValue_SetFloat(&local, ToFloat(LogicsSlot_DEC(b->m_Input, 0.0)));
  else ComValue_SetBool(&local, LogicsSlot_BOOL(b->m_Input));
  Claim c = WithPeripheral(b, [&](uint16_t id) { return Hw().m_SetLocal(id, b, &local); });
  ComValue remote{};
  if (c == Claim::Held) c = ReadRemote(b, &remote);
  if (c != Claim::Held) {
    OutputUnclaimed(b, c);
    return;
  }
  uint8_t want = f->m_Analog ? ComValue_Type_FLOAT : ComValue_Type_BOOL;
  bool ok = remote.m_Type == want;
  if (f->m_Analog) b->m_Dec = ok ? remote.m_Value.f : 0;
  else b->m_Bool = ok && remote.m_Value.boolean == 1 ? 1 : 0;
  b->m_Error = ok ? 0 : 1;
}

// ---- ports and life ------------------------------------------------------------------------

Block* Create(LogicsBlock* block, const LogicsHardwareFamily* family) {
  Block* b = LogicsBlocks_NewInstance<Block>(block);
  if (!b) return nullptr;
  b->m_Family = family;
  b->m_Peripheral = -1;
  b->m_Channel = LogicsBlocks_ConstENUM(block, "Channel", family->m_DefaultChannel);
  wString_Initialize(&b->m_Description, 16);
  wString_Set(&b->m_Description, LogicsBlocks_ConstSTRING(block, "Description", ""));
  if (family->m_BlockType == LOGICS_TYPE_ANALOGINPUT) {
    b->m_SensorType = LogicsBlocks_ConstENUM(block, "SensorType", 0);
    b->m_InputType = Logics_AnalogInput_InputType(b->m_SensorType);
  }
  return b;
}

template <const LogicsHardwareFamily* F>
int Initialize(LogicsBlock* block, void** instance) {
  Block* b = Create(block, F);
  *instance = b;
  return b ? 0 : -1;
}

int GetInput(void* instance, const char* kind, const char* name, const void*** slot) {
  Block* b = static_cast<Block*>(instance);
  if (b->m_Family->m_Direction != LOGICS_PERIPHERAL_OUT) return 0;
  if (b->m_Family->m_Analog) return LogicsPorts_GetInput(kAnalogInputs, 1, instance, kind, name, slot);
  return LogicsPorts_GetInput(kDigitalInputs, 1, instance, kind, name, slot);
}

int GetOutput(void* instance, const char* kind, const char* name, void** value) {
  Block* b = static_cast<Block*>(instance);
  switch (b->m_Family->m_BlockType) {
    case LOGICS_TYPE_DIGITALINPUT:
      return LogicsPorts_GetOutput(kDigitalInputOutputs, std::size(kDigitalInputOutputs), instance, kind, name, value);
    case LOGICS_TYPE_ANALOGINPUT:
      return LogicsPorts_GetOutput(kAnalogInputOutputs, std::size(kAnalogInputOutputs), instance, kind, name, value);
    case LOGICS_TYPE_ANALOGOUTPUT:
      return LogicsPorts_GetOutput(kAnalogOutputOutputs, std::size(kAnalogOutputOutputs), instance, kind, name, value);
    default:
      return LogicsPorts_GetOutput(kDigitalOutputOutputs, std::size(kDigitalOutputOutputs), instance, kind, name,
                                   value);
  }
}

void Dispose(void* instance) {
  Block* b = static_cast<Block*>(instance);
  Forget(b);
  wString_Dispose(&b->m_Description);
  delete b;
}

const LogicsBlockType kHardwareBlocks[] = {
    {LOGICS_TYPE_DIGITALINPUT, "DigitalInput", Initialize<&kDigitalInput>, GetInput, GetOutput, DigitalInputWork,
     Dispose},
    {LOGICS_TYPE_ANALOGINPUT, "AnalogInput", Initialize<&kAnalogInput>, GetInput, GetOutput, AnalogInputWork,
     Dispose},
    {LOGICS_TYPE_DIGITALOUTPUT, "DigitalOutput", Initialize<&kDigitalOutput>, GetInput, GetOutput, OutputWork,
     Dispose},
    {LOGICS_TYPE_ANALOGOUTPUT, "AnalogOutput", Initialize<&kAnalogOutput>, GetInput, GetOutput, OutputWork,
     Dispose},
    {LOGICS_TYPE_INTERNALDIGTALOUTPUT, "InternalDigtalOutput", Initialize<&kInternalOutput>, GetInput, GetOutput,
     OutputWork, Dispose},
};

}  // namespace

uint8_t Logics_AnalogInput_InputType(int32_t sensorType) {
  if (sensorType < 0 || sensorType >= LOGICS_AIN_SENSOR_TYPES) return 0;
  return Logics_AIN_STYPE_TO_MTYPE[sensorType];
}

double Logics_AnalogInput_Convert(int32_t sensorType, double raw) {
  float v = ToFloat(raw);
  switch (sensorType) {
    case 3:
      return Pt1000(v);
    case 5:
      return v * 50.0f / 10.0f;
    case 6:
      return v * 100.0f / 10.0f;
    case 7:
      return Ni1000(v);
    default:
      return raw;
  }
}

int LogicsHardware_Target(const LogicsBlock* block, uint8_t* type, uint8_t* channel, uint8_t* direction,
                          const char** name) {
  if (!block || !block->m_Instance) return 0;
  uint32_t t = block->m_Type;
  if (t != LOGICS_TYPE_DIGITALINPUT && t != LOGICS_TYPE_ANALOGINPUT && t != LOGICS_TYPE_DIGITALOUTPUT &&
      t != LOGICS_TYPE_ANALOGOUTPUT && t != LOGICS_TYPE_INTERNALDIGTALOUTPUT)
    return 0;
  const Block* b = static_cast<const Block*>(block->m_Instance);
  const LogicsHardwareFamily* f = b->m_Family;
  if (f->m_ByName) {
    if (b->m_Channel != LOGICS_INTERNAL_OUTPUT_CHANNEL) return 0;
  } else if (b->m_Channel < 0 || b->m_Channel > 255) {
    return 0;
  }
  *type = f->m_PeripheralType;
  *channel = static_cast<uint8_t>(b->m_Channel);
  *direction = f->m_Direction;
  *name = f->m_ByName ? LOGICS_INTERNAL_OUTPUT_NAME : nullptr;
  return 1;
}

const LogicsBlockType* LogicsIO_GetHardwareTypes(uint32_t* count) {
  if (count) *count = static_cast<uint32_t>(std::size(kHardwareBlocks));
  return kHardwareBlocks;
}
