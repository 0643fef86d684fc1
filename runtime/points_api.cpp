#include "runtime/points_api.hpp"

namespace {
PointApi_Ops g_Ops{};
bool g_Provided = false;
}  // namespace

void PointApi_Provide(const PointApi_Ops* ops) {
  if (ops == nullptr) return;
  g_Ops = *ops;
  g_Provided = true;
}

void PointApi_Withdraw(void* context) {
  if (!g_Provided || g_Ops.m_Context != context) return;
  g_Ops = PointApi_Ops{};
  g_Provided = false;
}

int PointApi_Available() { return g_Provided ? 1 : 0; }

int PointApi_Register(const PointApi_Desc* desc, PointApi_NotifyFunction notify, void* notifyContext,
                      uint32_t* handle) {
  if (!g_Provided || g_Ops.m_Register == nullptr) return PointApi_NoService;
  return g_Ops.m_Register(g_Ops.m_Context, desc, notify, notifyContext, handle);
}

int PointApi_Set(uint32_t handle, const ComValue* value) {
  if (!g_Provided || g_Ops.m_Set == nullptr) return PointApi_NoService;
  return g_Ops.m_Set(g_Ops.m_Context, handle, value);
}

int PointApi_Read(uint32_t handle, ComValue* value) {
  if (!g_Provided || g_Ops.m_Read == nullptr) return PointApi_NoService;
  return g_Ops.m_Read(g_Ops.m_Context, handle, value);
}

int PointApi_Unregister(uint32_t handle) {
  if (!g_Provided || g_Ops.m_Unregister == nullptr) return PointApi_NoService;
  return g_Ops.m_Unregister(g_Ops.m_Context, handle);
}
