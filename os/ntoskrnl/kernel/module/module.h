// The modules loaded in the process, as the system lists them: the walk over their code
// sections, which the shared-object list (so.h) and the profiler learn their address ranges
// from.
// The registry of named modules is kernel/module.
#pragma once

namespace vumo {

// Calls fn(module_path, start, end, arg) for the ".text" section of every module loaded in
// the process, in the order the system lists them, until fn returns 1. Returns 1 when fn
// stopped the walk, 0 when it did not, -1 when the modules could not be listed.
using code_section_f = int (*)(const char* module_path, const void* start, const void* end,
                               void* arg);
int code_section_walk(code_section_f fn, void* arg);

}  // namespace vumo
