#pragma once
#include <cstdint>

#include "dide/message.hpp"

// The two line records that carrier and data-link blocks hand each other through their
// "CARRIER_LINE" and "NETWORK_LINE" outputs. Both are plain memory owned by the block
// that offers them; the block that reads one never keeps a copy of a pointer beyond a
// cycle, except the operations it copies once into its own link.

// A byte stream: the carrier's own object and the operations on it. An operation the
// carrier does not offer is null; users check what they need.
struct LogicsCarrierLine {
  void* m_Context;
  int (*open)(void* context);       // 0 open (the dIde link also takes 2: still connecting)
  int (*flushRX)(void* context);
  int (*flushTX)(void* context);
  int (*read)(void* context, uint8_t* buffer, int32_t capacity);  // bytes, 0 nothing, <0 error
  int (*write)(void* context, const uint8_t* data, int32_t length);  // bytes taken, <0 error
  int (*close)(void* context);
  int (*getBaud)(void* context);
  // The descriptor the line reads from, for the scheduler's wait; -1 (or no operation)
  // when there is none to watch.
  int (*getFd)(void* context);
};

// A frame-level link: the layer above fills the upper binding, the link block publishes
// its link object and size function in the lower one.
struct LogicsNetworkLine {
  uint32_t m_Reserved;
  ComMessage_FuncOut m_Upper;
  ComMessage_FuncIn m_Lower;
};

// The carrier line read through an input slot, or null while unconnected.
inline const LogicsCarrierLine* LogicsSlot_CARRIER_LINE(const void* slot) {
  return static_cast<const LogicsCarrierLine*>(slot);
}
// The network line of an input slot (the layer above writes into it), or null.
inline LogicsNetworkLine* LogicsSlot_NETWORK_LINE(const void* slot) {
  return const_cast<LogicsNetworkLine*>(static_cast<const LogicsNetworkLine*>(slot));
}
