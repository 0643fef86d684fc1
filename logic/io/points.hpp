#pragma once
#include <cstdint>

#include "foundation/wstring.hpp"
#include "logic/engine/block.hpp"

// The point blocks (2 BooleanInput, 3 BooleanOutput, 4 DecimalInput, 5 DecimalOutput,
// 6 StringInput, 7 StringOutput) and the inline page (0).
//
// A point block may publish or receive its value as a shared point (scopes 3 to 5) and as a
// point of its application's virtual device; an input block with scope 1 reads an output
// block of the same application named by its "link"; the input and output blocks of a
// child application are the boundary of the inline page that runs it.
//
// A block knows its shared point only by the handle the point service gave it. When the
// service stops it tells the block, which forgets the handle and registers again once a
// service is back; no block keeps a pointer into the service.

struct VirtualPoint;

inline constexpr uint32_t LOGICS_TYPE_INLINEPAGE = 0;
inline constexpr uint32_t LOGICS_TYPE_BOOLEANINPUT = 2;
inline constexpr uint32_t LOGICS_TYPE_BOOLEANOUTPUT = 3;
inline constexpr uint32_t LOGICS_TYPE_DECIMALINPUT = 4;
inline constexpr uint32_t LOGICS_TYPE_DECIMALOUTPUT = 5;
inline constexpr uint32_t LOGICS_TYPE_STRINGINPUT = 6;
inline constexpr uint32_t LOGICS_TYPE_STRINGOUTPUT = 7;

// Texts written into a shared or virtual point are cut to this many bytes, at a character
// boundary.
inline constexpr uint32_t LOGICS_POINT_TEXT_MAX = 128;
// Path of a shared point: "<application full name>/<Name>".
inline constexpr uint32_t LOGICS_POINT_PATH_MAX = 1023;
// A point registration the service refused is tried again after this long (seconds).
inline constexpr double LOGICS_POINT_RETRY_S = 1.0;

struct LogicsPointFamily;

struct LogicsPointBlock {
  LogicsBlock* m_Block;
  const void* m_Source;          // input blocks: the linked or page source; outputs: the "Value" input
  uint8_t m_Online;              // output blocks; stays 0
  uint8_t m_Bool;                // "Value" of the BOOL blocks
  double m_Dec;                  // "Value" of the DEC blocks
  wString m_Text;                // "Value" of the STRING blocks
  uint8_t m_Error;
  uint8_t m_InitBool;            // input blocks: the "Value" constant
  double m_InitDec;
  wString m_InitText;
  uint32_t m_Scope;
  LogicsBlock* m_Linked;         // input blocks, scope 1: the resolved link target
  uint8_t m_Link[16];
  char m_LinkText[37];
  // The shared point (scope above 2), by handle.
  uint32_t m_PointHandle;
  uint8_t m_PointRegistered;
  double m_PointRetry;           // monotonic seconds before which a refused registration waits
  VirtualPoint* m_VirtualPoint;  // scope above 2, on the application's virtual device
  const LogicsPointFamily* m_Family;
};

struct LogicsInlinePage {
  LogicsBlock* m_Block;
  const void* m_PageEnable;
  uint8_t m_Enabled;             // "PageEnabled"
  uint8_t m_PageError;           // "PageError"
  LogicsApp* m_Child;
  int m_LastFailure;             // the last creation failure printed (0 none)
};

// 0 with *instance; -1 out of memory; -2 the shared point was refused.
int Logics_BooleanInput_Initialize(LogicsBlock* block, void** instance);
int Logics_BooleanOutput_Initialize(LogicsBlock* block, void** instance);
int Logics_DecimalInput_Initialize(LogicsBlock* block, void** instance);
int Logics_DecimalOutput_Initialize(LogicsBlock* block, void** instance);
int Logics_StringInput_Initialize(LogicsBlock* block, void** instance);
int Logics_StringOutput_Initialize(LogicsBlock* block, void** instance);

// The inline page; created by the factory itself (only memory can fail it).
int Logics_InlinePage_Initialize(LogicsBlock* block, void** instance);
int Logics_InlinePage_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_InlinePage_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_InlinePage_Work(void* instance, int32_t pulse, double now);
void Logics_InlinePage_Dispose(void* instance);

// Tools that run an application offline stand in for its shared points: the source slot of
// an input point block (2, 4, 6) of that kind, named "Value". 1 with *slot, else 0.
int LogicsIO_StandInSlot(LogicsBlock* block, const char* kind, const char* name, const void*** slot);

// Factory entries: 0 InlinePage and 2 to 7, sorted by type number.
const LogicsBlockType* LogicsIO_GetPointTypes(uint32_t* count);

// Hands the block families of this folder (these and the hardware blocks) to the engine's
// factory. Idempotent.
void LogicsIO_Register();
