// The error convention, written once.
//
// Inside the library a function returns a value >= 0 (a count, an id, a pointer) or a
// negated C runtime error number in the same word. A word is an error exactly when it lies
// in -19999..-1; read as unsigned that is >= 0xFFFFB1E1, so pointers (which never reach the
// top 20000 bytes of the address space) are results too. Windows system codes on I/O paths
// travel negated through the same range.
//
// The exported wrapper converts once: an error becomes -1 (or NULL) with errno set to its
// negation; success leaves errno alone. errno is the library's C runtime's: a caller built
// against another runtime reads the same number through vumo_errno, so every failure the
// library reports goes through set_errno, which sets both.
//
// set_errno and the fatal reports below are defined on the os floor
// (os/ntoskrnl/kernel/err), the lowest that reaches the system: this floor is headers only.
#pragma once

#include <errno.h>
#include <stdint.h>

#include <source_location>

namespace vumo {

// errno, and the calling thread's last library error that vumo_errno returns.
void set_errno(int err);

inline constexpr intptr_t kErrLowest = -19999;

constexpr bool is_err(intptr_t r) {
  return static_cast<uintptr_t>(r) >= static_cast<uintptr_t>(kErrLowest);
}

inline bool is_err(const void* p) { return is_err(reinterpret_cast<intptr_t>(p)); }

// A pointer-or-error word: err_ptr(-ENOMEM) travels where a T* does.
template <class T = void>
T* err_ptr(int err) {
  return reinterpret_cast<T*>(static_cast<intptr_t>(err));
}

inline int ptr_err(const void* p) { return static_cast<int>(reinterpret_cast<intptr_t>(p)); }

// The exported edge: -1 with errno set for an error, the value itself otherwise.
inline int errno_result(int r) {
  if (!is_err(r)) return r;
  set_errno(-r);
  return -1;
}

// The same for pointer results: NULL with errno set for an error word.
template <class T>
T* errno_result(T* p) {
  if (!is_err(p)) return p;
  set_errno(-ptr_err(p));
  return nullptr;
}

}  // namespace vumo

// A broken internal invariant: report where it was found and who called, then abort.
#define BUG_ON(cond)                                                                  \
  do {                                                                                \
    if (__builtin_expect(!!(cond), 0))                                                \
      ::vumo::fatal_report(__FILE__, __LINE__, __builtin_return_address(0), nullptr); \
  } while (0)

namespace vumo {
[[noreturn]] void fatal_report(const char* file, int line, const void* caller, const char* format,
                               ...);

// A system call that must not fail did: the fatal report, naming the call and the system's
// error code (GetLastError(), read by the caller right after the call), at the caller's
// place in the source.
[[noreturn]] void fatal_system_error(const char* call, unsigned long error,
                                     std::source_location where = std::source_location::current());
}  // namespace vumo
