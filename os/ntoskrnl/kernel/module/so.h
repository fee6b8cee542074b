// The shared-object list: the code ranges that count as the library's own family of
// modules. The first entry is this library's own ".text" section, found at start-up; callers
// add the ".text" section of a module of theirs with vumo_so_register. Entries are never
// removed, so an entry found stays valid for good.
//
// One read-write lock guards the list: registration appends under the write lock; look-ups,
// which run on profiling and crash-handling paths, take the read lock. The walk over the
// process's modules runs outside it.
#pragma once

#include <stdint.h>

struct so_entry {
  const char* name;  // the registering caller's string, not copied
  so_entry* next;
  const void* start;  // first byte of the ".text" section
  const void* end;    // one past its last byte
};

namespace vumo {

// The library constructor's step: the lock and the built-in entry. The process aborts when
// the library cannot find its own code section.
void so_init();

// The first entry whose range holds addr, or null.
const so_entry* so_find(const void* addr);

// 0, or -EINVAL for a null name, -ENOENT when addr lies in no loaded module's ".text"
// section, -EEXIST when the section found starts inside a listed range, -ENOMEM.
int so_register(const char* name, const void* addr);

}  // namespace vumo
