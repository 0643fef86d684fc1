/*
 * Latches a decimal and writes it through to the block's storage, so that the value survives a
 * reload. Initialize restores the output from the stored member; a Work pass then takes the input
 * over while storing is enabled and writes to the storage only if the value there differs. The
 * port tables hold byte offsets into the instance, which is how the lookups reach the slots that
 * Work reads.
 */
#include "logic/blocks/memory.hpp"

#include <cmath>
#include <cstddef>

#include "logic/blocks/blockutil.hpp"

namespace {

const LogicsPort kMemoryInputs[] = {
    {LOGICS_KIND_DEC, "Value", offsetof(LogicsMemory, m_Value)},
    {LOGICS_KIND_BOOL, "Store", offsetof(LogicsMemory, m_Store)},
};
const LogicsPort kMemoryOutputs[] = {
    {LOGICS_KIND_DEC, "Value", offsetof(LogicsMemory, m_Output)},
};

// 1 when the block's storage already holds `v` as its "value".
bool StorageHolds(LogicsBlock* block, double v) {
  // A missing storage object or a member that does not convert counts as "not held", so the caller
  // goes on to write.
  if (!block->m_Storage) return false;
  double stored = 0;
  return Logics_JSONToWLDEC(json_object_get(block->m_Storage, "value"), &stored) == 1 && stored == v;
}

}  // namespace

int Logics_Memory_Initialize(LogicsBlock* block, void** instance) {
  auto* m = LogicsBlocks_NewInstance<LogicsMemory>(block);
  if (!m) return -1;
  double restored = 0;
  if (LogicsBlock_GetStorage_WLDEC(block, "value", &restored) == 0) m->m_Output = restored;
  *instance = m;
  return 0;
}

int Logics_Memory_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kMemoryInputs, std::size(kMemoryInputs), instance, kind, name, slot);
}

int Logics_Memory_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kMemoryOutputs, std::size(kMemoryOutputs), instance, kind, name, value);
}

void Logics_Memory_Work(void* instance, int32_t, double) {
  auto* m = static_cast<LogicsMemory*>(instance);
  if (!m->m_Value) return;
  // A connected Store blocks only on 0.
  if (m->m_Store && LogicsSlot_BOOL(m->m_Store) == 0) return;
  double in = LogicsSlot_DEC(m->m_Value, 0);
  // A NaN never equals anything, so it is always taken over.
  if (in == m->m_Output) return;
  m->m_Output = in;
  // Saves a needless write when the output left the stored value and came back: 5, then NaN, then
  // 5 again changes the output twice, while the storage holds 5 throughout.
  if (StorageHolds(m->m_Block, in)) return;
  // JSON has no NaN or infinity: such a value lives only in memory.
  if (!std::isfinite(in)) return;
  LogicsBlock_SetStorageValue(m->m_Block, "value", json_real(in), 0);
}

void Logics_Memory_Dispose(void* instance) { delete static_cast<LogicsMemory*>(instance); }
