// The library constructor's helpers that other modules use.
#pragma once

namespace vumo {

// Registers fn in the process's exit table (the C runtime's, run by exit() before the
// process ends), not in this library's own, which runs only when the library is unloaded.
void crt_atexit(void(__cdecl* fn)());

}  // namespace vumo
