// Reference objects: id-addressed holders of a caller pointer. Calls bound to an object run
// under its read lock while it lives.
#pragma once

#include <atomic>
#include <stdint.h>

#include "os/ntoskrnl/kernel/rwlock/rwlock.h"
#include "vumo.h"

inline constexpr uint32_t REFOBJ_DESTROYED = 1u << 31;
inline constexpr uint32_t REFOBJ_NO_CALL_LOCK = 1u << 30;

struct vumo_refobj {
  std::atomic<uint32_t> flags;
  vumo_rwlock lock;
};

namespace vumo {

// The object ref names with a reference taken, or null.
vumo_refobj* refobj_get(vumo_ref_t ref);
void refobj_put(vumo_refobj* obj);

}  // namespace vumo
