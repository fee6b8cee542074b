/*
 * Turns an address into the code section around it and keeps such sections in an append-only
 * linked list. Both start-up and registration run the module walk with a Range as its in-out
 * argument; look-ups only scan the list. so_init must run first, as it sets up the lock.
 */
#include "os/ntoskrnl/kernel/module/so.h"

#include <stdlib.h>

#include "base/err.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/kernel/module/module.h"
#include "os/ntoskrnl/kernel/rwlock/rwlock.h"
#include "vumo.h"

namespace vumo {
namespace {

constinit vumo_rwlock g_so_lock{};
constinit so_entry g_own{"vumo", nullptr, nullptr, nullptr};
constinit so_entry* g_head = &g_own;
// Never null, since the list starts with g_own, so an append needs no empty-list case.
constinit so_entry* g_tail = &g_own;
constinit uint32_t g_count = 1;

struct Range {
  const void* addr;  // what the range must hold
  const void* start = nullptr;
  const void* end = nullptr;
};

// Returning 1 ends the walk at the first match; an address equal to `end` belongs to no match.
int __cdecl take_range_holding(const char*, const void* start, const void* end, void* arg) {
  auto* r = static_cast<Range*>(arg);
  if (r->addr < start || r->addr >= end) return 0;
  r->start = start;
  r->end = end;
  return 1;
}

bool holds(const so_entry* e, const void* addr) { return e->start <= addr && addr < e->end; }

}  // namespace

void so_init() {
  rwlock_init(&g_so_lock);
  // The function's own address serves as the probe for this library's section.
  Range own{reinterpret_cast<const void*>(&so_init)};
  if (code_section_walk(take_range_holding, &own) != 1) abort();
  g_own.start = own.start;
  g_own.end = own.end;
}

const so_entry* so_find(const void* addr) {
  ReadGuard guard(&g_so_lock);
  for (const so_entry* e = g_head; e; e = e->next)
    if (holds(e, addr)) return e;
  return nullptr;
}

int so_register(const char* name, const void* addr) {
  if (!name) return -EINVAL;
  Range found{addr};
  if (code_section_walk(take_range_holding, &found) != 1) return -ENOENT;
  // Allocated before the lock is taken, which keeps the write section short; a duplicate costs a
  // free afterwards.
  auto* entry = static_cast<so_entry*>(mem_alloc(sizeof(so_entry)));
  if (!entry) return -ENOMEM;
  *entry = {name, nullptr, found.start, found.end};
  {
    WriteGuard guard(&g_so_lock);
    bool listed = false;
    // A second address in a listed section yields the same start, hence -EEXIST.
    for (const so_entry* e = g_head; e && !listed; e = e->next) listed = holds(e, found.start);
    if (!listed) {
      g_tail->next = entry;
      g_tail = entry;
      ++g_count;
      return 0;
    }
  }
  mem_free(entry);
  return -EEXIST;
}

}  // namespace vumo

extern "C" VUMO_API int __cdecl vumo_so_register(const char* name, const void* addr) {
  return vumo::errno_result(vumo::so_register(name, addr));
}
