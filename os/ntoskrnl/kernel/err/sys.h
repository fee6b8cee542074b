// Failures of the system as the library's results, written once. A system error code (an
// ERROR_ or WSAE constant) travels negated in the error range of base/err.h; a failed
// completion's NTSTATUS first becomes the system error code it stands for.
#pragma once

#include <stdint.h>

namespace vumo {

// What status_error gives for a status the system cannot translate.
inline constexpr int kUntranslatedStatus = -20000;

// A system error code as a result.
constexpr int sys_error(uint32_t code) { return -static_cast<int>(code); }

// The calling thread's last system error, and its last Windows Sockets error, as results:
// read straight after the failed call.
int last_sys_error();
int last_wsa_error();

// A failed completion's NTSTATUS as a result: the system error it stands for, or
// kUntranslatedStatus.
int status_error(uint32_t ntstatus);

// Looks up the system's translation of statuses; a step of the library constructor, before
// any completion can fail.
void sys_error_init();

}  // namespace vumo
