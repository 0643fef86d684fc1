#pragma once
#include <cstdint>

#include "foundation/comvalue.hpp"

// How blocks and other services publish values as shared points without holding anything
// of the point service: a point is registered by its UUID and known afterwards only by a
// handle (a slot number and a generation). A handle that outlived its point, or a service
// that stopped and started again, is refused with a code; the holder then registers again
// by id. The point service fills the record while it runs and withdraws it when it stops.

// Results of the operations.
inline constexpr int PointApi_Ok = 0;
inline constexpr int PointApi_Unchanged = 1;     // Set: the point already held that value
inline constexpr int PointApi_NoMemory = -1;
inline constexpr int PointApi_BadDesc = -2;      // no id, type NONE or above 17, scope below 3
inline constexpr int PointApi_Duplicate = -3;    // a point with that id is registered already
inline constexpr int PointApi_NoSlot = -4;       // every slot is taken
inline constexpr int PointApi_NoService = -5;    // the point service is not running
inline constexpr int PointApi_StaleHandle = -6;  // the handle names no registered point
inline constexpr int PointApi_WrongType = -7;    // Set with a value of another type

inline constexpr int32_t PointApi_DirectionOutput = 0;  // publishes its value
inline constexpr int32_t PointApi_DirectionInput = 1;   // receives values
inline constexpr int32_t PointApi_ScopeLocal = 3;       // known on this controller only
inline constexpr int32_t PointApi_ScopeRemote = 4;      // visible to other controllers

struct PointApi_Desc {
  uint8_t m_Id[16];            // the point's UUID (its data file and history are named by it)
  int32_t m_Direction;         // PointApi_Direction*
  uint8_t m_Type;              // ComValue type, fixed for the point's life
  int32_t m_Scope;             // 3 local, 4 or 5 visible remotely
  const char* m_Path;          // display path (may be null)
  const char* m_Description;   // (may be null)
  const char* m_Unit;          // (may be null)
  const char* m_InitialValue;  // value text used when the point has no stored value (may be null)
  int8_t m_Writable;           // -1 as stored, 0 no, 1 may be written remotely
};

// Events of the notification.
inline constexpr int PointApi_Event_Changed = 0;  // the value was changed by someone else
inline constexpr int PointApi_Event_Gone = 1;     // the point is gone (service stopped): register again

// Called from the point service's task, never from inside a Set or Register call.
using PointApi_NotifyFunction = void (*)(void* context, uint32_t handle, int event, const ComValue* value);

struct PointApi_Ops {
  void* m_Context;
  int (*m_Register)(void* context, const PointApi_Desc* desc, PointApi_NotifyFunction notify, void* notifyContext,
                    uint32_t* handle);
  int (*m_Set)(void* context, uint32_t handle, const ComValue* value);
  int (*m_Read)(void* context, uint32_t handle, ComValue* value);
  int (*m_Unregister)(void* context, uint32_t handle);
};

// The service offers its operations (copied) / withdraws them (only its own).
void PointApi_Provide(const PointApi_Ops* ops);
void PointApi_Withdraw(void* context);
// 1 while a service is there.
int PointApi_Available();

// Through the record; PointApi_NoService without one.
int PointApi_Register(const PointApi_Desc* desc, PointApi_NotifyFunction notify, void* notifyContext,
                      uint32_t* handle);
int PointApi_Set(uint32_t handle, const ComValue* value);
int PointApi_Read(uint32_t handle, ComValue* value);
int PointApi_Unregister(uint32_t handle);
