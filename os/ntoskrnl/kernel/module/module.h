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
// Beside the registry: the walk over the code sections of every module in the process,
// which the shared-object list and the profiler learn their address ranges from.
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

// Calls fn(module_path, start, end, arg) for the ".text" section of every module loaded in
// the process, in the order the system lists them, until fn returns 1. Returns 1 when fn
// stopped the walk, 0 when it did not, -1 when the modules could not be listed.
using code_section_f = int (*)(const char* module_path, const void* start, const void* end,
                               void* arg);
int code_section_walk(code_section_f fn, void* arg);

}  // namespace vumo
