// Modules: named entry points that components register and others find by name and call.
//
// The registry is one tree of module records ordered by name (bytes compared unsigned),
// guarded by one read-write lock: look-ups read, register and unregister write. A record's
// `refs` is 1 for the registration plus one per look-up not yet given back; it changes
// atomically outside the lock. Unregister takes the record out of the tree first, so no new
// reference can be taken, and frees it once the count is back to the registration's own.
// No entry runs and no library is loaded under the lock: a library loaded by name registers
// its module from its own load-time code, on the loading thread.
//
// The registry keeps its records in the library's red-black tree, so it sits on the kernel
// floor; the walk over the modules the system has loaded is os/ntoskrnl/kernel/module.
#pragma once

#include <stdint.h>

#include <atomic>

#include "vumo.h"

struct vumo_module {
  vumo_rb_node_t node;  // first: the tree hands back node pointers
  const char* name;     // the registering caller's string, not copied
  std::atomic<int32_t> refs;
  vumo_module_entry_f entry;
};

namespace vumo {

inline constexpr uintptr_t kModuleMaxCopiedArgs = 64;

// The library constructor's step: the registry's lock and its empty tree.
void module_init();

int module_register(const char* name, vumo_module_entry_f entry);  // 0 or -EINVAL/-EEXIST/-ENOMEM
int module_unregister(const char* name);                           // 0 or -EINVAL/-ENOENT
// The module with one more reference, loading "lib<name>.dll" when it is not registered;
// null when it cannot be found; -EINVAL (as a pointer) for a null or empty name, and for a
// name that is not registered and holds '/', '\\', ':' or "..", which is never loaded.
vumo_module* module_get(const char* name);
void module_put(vumo_module* m);

}  // namespace vumo
