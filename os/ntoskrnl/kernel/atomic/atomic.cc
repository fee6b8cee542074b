// The exported atomic operations and barriers: each a real call around one instruction, so
// that callers get the same operation whatever their compiler.
#include "os/ntoskrnl/kernel/atomic/atomic.h"

#include "vumo.h"

// On this 32-bit platform the pointer-sized family is the 32-bit family under another name.
static_assert(sizeof(vumo_atomic_intptr_t) == sizeof(int32_t));

using namespace vumo;

namespace {

// The 32-bit helpers take int32_t words, so the pointer-sized functions below reach them through
// this cast. It holds only while both types have the same width, which the assertion above checks
// at build time: with a wider type, the helpers would update just part of the variable.
volatile int32_t* word(volatile vumo_atomic_intptr_t* v) {
  return reinterpret_cast<volatile int32_t*>(v);
}
const volatile int32_t* word(const volatile vumo_atomic_intptr_t* v) {
  return reinterpret_cast<const volatile int32_t*>(v);
}

}  // namespace

extern "C" {

// The load is whole but relaxed, so it doesn't order the accesses around it, and the value may be
// out of date by the time the caller uses it.
VUMO_API int32_t __cdecl vumo_atomic_read(const volatile vumo_atomic_t* v) {
  return atomic_read(v);
}
VUMO_API void __cdecl vumo_atomic_set(volatile vumo_atomic_t* v, int32_t i) { atomic_set(v, i); }
VUMO_API void __cdecl vumo_atomic_inc(volatile vumo_atomic_t* v) { atomic_inc(v); }
VUMO_API void __cdecl vumo_atomic_dec(volatile vumo_atomic_t* v) { atomic_dec(v); }
// Tests the new value, not the old one: from -1 it returns 1, from 0 it returns 0.
VUMO_API int __cdecl vumo_atomic_inc_and_test(volatile vumo_atomic_t* v) {
  return atomic_inc_and_test(v);
}
// When two threads drop a count of 2, exactly one of them gets 1, so that one can do the final
// cleanup.
VUMO_API int __cdecl vumo_atomic_dec_and_test(volatile vumo_atomic_t* v) {
  return atomic_dec_and_test(v);
}
// The amount first, the variable second, as callers of this family expect.
VUMO_API int32_t __cdecl vumo_atomic_add_return(int32_t i, volatile vumo_atomic_t* v) {
  // The builtin is used directly because atomic_xadd gives the old value and this function
  // promises the new one: 5 plus 3 returns 8. Overflow wraps around.
  return __atomic_add_fetch(v, i, __ATOMIC_SEQ_CST);
}
VUMO_API int32_t __cdecl vumo_atomic_sub_return(int32_t i, volatile vumo_atomic_t* v) {
  return __atomic_sub_fetch(v, i, __ATOMIC_SEQ_CST);
}
// Success shows only in the result. With 7 stored, old 7 and new_value 9 store 9 and return 7;
// with 8 stored, nothing changes and 8 comes back.
VUMO_API int32_t __cdecl vumo_atomic_cmpxchg(volatile vumo_atomic_t* v, int32_t old,
                                             int32_t new_value) {
  return atomic_cmpxchg(v, old, new_value);
}
VUMO_API int32_t __cdecl vumo_atomic_xchg(volatile vumo_atomic_t* v, int32_t new_value) {
  return atomic_xchg(v, new_value);
}

VUMO_API intptr_t __cdecl vumo_atomic_intptr_read(const volatile vumo_atomic_intptr_t* v) {
  return atomic_read(word(v));
}
VUMO_API void __cdecl vumo_atomic_intptr_set(volatile vumo_atomic_intptr_t* v, intptr_t i) {
  atomic_set(word(v), i);
}
VUMO_API void __cdecl vumo_atomic_intptr_inc(volatile vumo_atomic_intptr_t* v) {
  atomic_inc(word(v));
}
VUMO_API void __cdecl vumo_atomic_intptr_dec(volatile vumo_atomic_intptr_t* v) {
  atomic_dec(word(v));
}
VUMO_API int __cdecl vumo_atomic_intptr_inc_and_test(volatile vumo_atomic_intptr_t* v) {
  return atomic_inc_and_test(word(v));
}
VUMO_API int __cdecl vumo_atomic_intptr_dec_and_test(volatile vumo_atomic_intptr_t* v) {
  return atomic_dec_and_test(word(v));
}
VUMO_API intptr_t __cdecl vumo_atomic_intptr_add_return(intptr_t i,
                                                        volatile vumo_atomic_intptr_t* v) {
  return __atomic_add_fetch(v, i, __ATOMIC_SEQ_CST);
}
VUMO_API intptr_t __cdecl vumo_atomic_intptr_sub_return(intptr_t i,
                                                        volatile vumo_atomic_intptr_t* v) {
  return __atomic_sub_fetch(v, i, __ATOMIC_SEQ_CST);
}
// Only values are compared, so a word that changed and then changed back still matches.
VUMO_API intptr_t __cdecl vumo_atomic_intptr_cmpxchg(volatile vumo_atomic_intptr_t* v, intptr_t old,
                                                     intptr_t new_value) {
  return atomic_cmpxchg(word(v), old, new_value);
}
VUMO_API intptr_t __cdecl vumo_atomic_intptr_xchg(volatile vumo_atomic_intptr_t* v,
                                                  intptr_t new_value) {
  return atomic_xchg(word(v), new_value);
}

// The one fence of the three that keeps an earlier store ahead of a later load, as between
// vumo_atomic_set on one variable and vumo_atomic_read on another.
VUMO_API void __cdecl vumo_mb(void) { full_fence(); }
VUMO_API void __cdecl vumo_rmb(void) { load_fence(); }
VUMO_API void __cdecl vumo_wmb(void) { store_fence(); }

}  // extern "C"
