/*
 * Computes two-input and one-input Boolean blocks from byte slots into an output byte of 0 or 1.
 * The port tables hold offsets into the two instance records, and the lookup functions pass them
 * to shared helpers. AND, OR and XOR work on one record whose inversion flags are set at creation,
 * while NOT and Inverter work on the other. The work functions ignore the pulse and the time, and
 * differ mainly in how they treat bytes other than 0 and 1 and an unconnected input.
 */
#include "logic/blocks/gates.hpp"

#include <cstddef>

#include "logic/blocks/blockutil.hpp"

namespace {

// The offsets fit LogicsGate only, so an instance passed to a lookup with this table must be of
// that type.
const LogicsPort kGateInputs[] = {
    {LOGICS_KIND_BOOL, "Input1", offsetof(LogicsGate, m_Input1)},
    {LOGICS_KIND_BOOL, "Input2", offsetof(LogicsGate, m_Input2)},
};
const LogicsPort kGateOutputs[] = {
    {LOGICS_KIND_BOOL, "Output", offsetof(LogicsGate, m_Output)},
};
const LogicsPort kNotInputs[] = {
    {LOGICS_KIND_BOOL, "Input", offsetof(LogicsNot, m_Input)},
};
const LogicsPort kNotOutputs[] = {
    {LOGICS_KIND_BOOL, "Output", offsetof(LogicsNot, m_Output)},
};

// AND and OR operands: an inverted operand is true when its byte is 0, a plain one only
// when it is exactly 1.
bool Operand(uint8_t value, uint8_t invert) { return invert ? value == 0 : value == 1; }

}  // namespace

// Also creates the instances of OR and XOR. The inversion flags are read here once, so Work sees
// them as fixed. On failure the result is -1 and *instance is not written.
int Logics_AND_Initialize(LogicsBlock* block, void** instance) {
  auto* gate = LogicsBlocks_NewInstance<LogicsGate>(block);
  if (!gate) return -1;
  gate->m_InvertInput1 = LogicsBlocks_ConstBOOL(block, "InvertInput1", 0);
  gate->m_InvertInput2 = LogicsBlocks_ConstBOOL(block, "InvertInput2", 0);
  gate->m_InvertOutput = LogicsBlocks_ConstBOOL(block, "InvertOutput", 0);
  *instance = gate;
  return 0;
}

int Logics_AND_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kGateInputs, std::size(kGateInputs), instance, kind, name, slot);
}

int Logics_AND_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kGateOutputs, std::size(kGateOutputs), instance, kind, name, value);
}

// A byte of 2 is false as a plain operand and also false as an inverted one, because Operand
// compares with exactly 1 or 0.
void Logics_AND_Work(void* instance, int32_t, double) {
  auto* g = static_cast<LogicsGate*>(instance);
  bool a = Operand(LogicsSlot_BOOL(g->m_Input1), g->m_InvertInput1);
  bool b = Operand(LogicsSlot_BOOL(g->m_Input2), g->m_InvertInput2);
  bool out = a && b;
  // The output inversion works on the finished bool, so the stored byte is 0 or 1 whatever the
  // inputs held.
  g->m_Output = (g->m_InvertOutput ? !out : out) ? 1 : 0;
}

// The cast gives delete the type the instance was created with; deleting through a void pointer is
// undefined.
void Logics_AND_Dispose(void* instance) { delete static_cast<LogicsGate*>(instance); }

int Logics_OR_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kGateOutputs, std::size(kGateOutputs), instance, kind, name, value);
}

// Uses the same operand rule as AND: inputs 2 and 0 without inversion give 0, since neither is
// exactly 1.
void Logics_OR_Work(void* instance, int32_t, double) {
  auto* g = static_cast<LogicsGate*>(instance);
  bool a = Operand(LogicsSlot_BOOL(g->m_Input1), g->m_InvertInput1);
  bool b = Operand(LogicsSlot_BOOL(g->m_Input2), g->m_InvertInput2);
  bool out = a || b;
  g->m_Output = (g->m_InvertOutput ? !out : out) ? 1 : 0;
}

void Logics_OR_Dispose(void* instance) { delete static_cast<LogicsGate*>(instance); }

int Logics_XOR_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kGateOutputs, std::size(kGateOutputs), instance, kind, name, value);
}

// Unlike AND and OR, plain bytes are not reduced to true or false first: 1 and 2 differ and give
// 1. With both inputs inverted, each becomes 0 and the result is 0.
void Logics_XOR_Work(void* instance, int32_t, double) {
  auto* g = static_cast<LogicsGate*>(instance);
  // XOR inverts by plain negation of the byte and compares the results as they are.
  uint8_t in1 = LogicsSlot_BOOL(g->m_Input1);
  uint8_t in2 = LogicsSlot_BOOL(g->m_Input2);
  uint8_t a = g->m_InvertInput1 ? static_cast<uint8_t>(!in1) : in1;
  uint8_t b = g->m_InvertInput2 ? static_cast<uint8_t>(!in2) : in2;
  // Inverting the output turns the test into equality, so equal operands then give 1.
  g->m_Output = (g->m_InvertOutput ? a == b : a != b) ? 1 : 0;
}

void Logics_XOR_Dispose(void* instance) { delete static_cast<LogicsGate*>(instance); }

int Logics_NOT_Initialize(LogicsBlock* block, void** instance) {
  auto* n = LogicsBlocks_NewInstance<LogicsNot>(block);
  if (!n) return -1;
  *instance = n;
  return 0;
}

int Logics_NOT_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kNotInputs, std::size(kNotInputs), instance, kind, name, slot);
}

int Logics_NOT_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kNotOutputs, std::size(kNotOutputs), instance, kind, name, value);
}

// An unconnected input gives 0, not the inverse of a false input. When connected, only a byte of 1
// counts as true, so 0 and 2 both give 1.
void Logics_NOT_Work(void* instance, int32_t, double) {
  auto* n = static_cast<LogicsNot*>(instance);
  n->m_Output = (n->m_Input && LogicsSlot_BOOL(n->m_Input) != 1) ? 1 : 0;
}

void Logics_NOT_Dispose(void* instance) { delete static_cast<LogicsNot*>(instance); }

int Logics_Inverter_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kNotInputs, std::size(kNotInputs), instance, kind, name, slot);
}

int Logics_Inverter_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kNotOutputs, std::size(kNotOutputs), instance, kind, name, value);
}

// Differs from NOT only when unconnected; the instance is the same record, made by
// Logics_NOT_Initialize.
void Logics_Inverter_Work(void* instance, int32_t, double) {
  auto* n = static_cast<LogicsNot*>(instance);
  // Unconnected: the output holds whatever it last was.
  if (!n->m_Input) return;
  n->m_Output = LogicsSlot_BOOL(n->m_Input) != 1 ? 1 : 0;
}

void Logics_Inverter_Dispose(void* instance) { delete static_cast<LogicsNot*>(instance); }
