// The exported atomic operations and barriers: each a real call around one instruction, so
// that callers get the same operation whatever their compiler.
#include "os/ntoskrnl/kernel/atomic/atomic.h"

#include "vumo.h"

// The pointer-sized family works on the whole word: 32 bits on x86, 64 on x64. Each is the
// same single instruction as the 32-bit family's, in its pointer-sized form.
static_assert(sizeof(vumo_atomic_intptr_t) == sizeof(void*));

using namespace vumo;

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
  return __atomic_load_n(v, __ATOMIC_RELAXED);  // a plain load, as vumo_atomic_read
}
VUMO_API void __cdecl vumo_atomic_intptr_set(volatile vumo_atomic_intptr_t* v, intptr_t i) {
  __atomic_store_n(v, i, __ATOMIC_RELAXED);  // a plain store, as vumo_atomic_set
}
VUMO_API void __cdecl vumo_atomic_intptr_inc(volatile vumo_atomic_intptr_t* v) {
  __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST);
}
VUMO_API void __cdecl vumo_atomic_intptr_dec(volatile vumo_atomic_intptr_t* v) {
  __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST);
}
VUMO_API int __cdecl vumo_atomic_intptr_inc_and_test(volatile vumo_atomic_intptr_t* v) {
  return __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST) == 0;
}
VUMO_API int __cdecl vumo_atomic_intptr_dec_and_test(volatile vumo_atomic_intptr_t* v) {
  return __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST) == 0;
}
VUMO_API intptr_t __cdecl vumo_atomic_intptr_add_return(intptr_t i,
                                                        volatile vumo_atomic_intptr_t* v) {
  return __atomic_add_fetch(v, i, __ATOMIC_SEQ_CST);
}
VUMO_API intptr_t __cdecl vumo_atomic_intptr_sub_return(intptr_t i,
                                                        volatile vumo_atomic_intptr_t* v) {
  return __atomic_sub_fetch(v, i, __ATOMIC_SEQ_CST);
}
VUMO_API intptr_t __cdecl vumo_atomic_intptr_cmpxchg(volatile vumo_atomic_intptr_t* v, intptr_t old,
                                                     intptr_t new_value) {
  __atomic_compare_exchange_n(v, &old, new_value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return old;
}
VUMO_API intptr_t __cdecl vumo_atomic_intptr_xchg(volatile vumo_atomic_intptr_t* v,
                                                  intptr_t new_value) {
  return __atomic_exchange_n(v, new_value, __ATOMIC_SEQ_CST);
}

// The one fence of the three that keeps an earlier store ahead of a later load, as between
// vumo_atomic_set on one variable and vumo_atomic_read on another.
VUMO_API void __cdecl vumo_mb(void) { full_fence(); }
VUMO_API void __cdecl vumo_rmb(void) { load_fence(); }
VUMO_API void __cdecl vumo_wmb(void) { store_fence(); }

}  // extern "C"
