// The layout of the ids of queues, timers and reference objects: the slot's generation
// (1..0xFFFF, never 0) in bits 31..16, the slot index in bits 15..0. An id with bit 15 set
// is invalid by construction, so -1 and -2 never resolve.
#pragma once

#include <stdint.h>

namespace vumo {

inline constexpr int32_t kIdSlotBits = 16;
inline constexpr uint32_t kIdSlotMask = 0xFFFF;
inline constexpr uint32_t kIdInvalidBit = 0x8000;

// The slot an id names, or -1 for an id that is invalid by construction.
constexpr int32_t id_slot(int32_t id) {
  return (static_cast<uint32_t>(id) & kIdInvalidBit) ? -1 : static_cast<int32_t>(id & kIdSlotMask);
}

}  // namespace vumo
