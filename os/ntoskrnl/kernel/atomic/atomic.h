// Atomic operations on 32-bit words and single bits, and bit scans.
//
// Each operation is one x86 instruction: the read-modify-writes carry the lock prefix and
// are therefore full barriers as well, which callers rely on (a counter decrement that
// publishes the end of a call needs no fence of its own). They are written with the
// compiler's __atomic builtins at seq_cst, which on this processor family compile to exactly
// that locked instruction, and which, unlike std::atomic_ref, accept the volatile words that
// callers of the exported functions hand in. Library code that owns its word declares it
// std::atomic instead and uses its members with the same orders; these are for words shared
// with C callers and for bitmaps, whose words are plain arrays.
//
// Bit `nr` of a bitmap at `addr` is bit nr % 32 of the 32-bit word nr / 32, least significant
// bit first; `nr` may lie beyond the first word.
#pragma once

#include <stdint.h>

namespace vumo {

// The old value; lock xadd.
inline int32_t atomic_xadd(volatile int32_t* v, int32_t i) {
  return __atomic_fetch_add(v, i, __ATOMIC_SEQ_CST);
}

// lock add; no result, so the compiler need not fetch the old value.
inline void atomic_add(volatile int32_t* v, int32_t i) {
  __atomic_add_fetch(v, i, __ATOMIC_SEQ_CST);
}

inline void atomic_inc(volatile int32_t* v) { __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST); }
inline void atomic_dec(volatile int32_t* v) { __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST); }

// True when the new value is 0: lock inc / lock dec and the zero flag.
inline bool atomic_inc_and_test(volatile int32_t* v) {
  return __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST) == 0;
}
inline bool atomic_dec_and_test(volatile int32_t* v) {
  return __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST) == 0;
}

// The value found: equal to `old` exactly when `new_value` was stored. lock cmpxchg.
inline int32_t atomic_cmpxchg(volatile int32_t* v, int32_t old, int32_t new_value) {
  __atomic_compare_exchange_n(v, &old, new_value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return old;
}

// The previous value; xchg with memory is locked by nature.
inline int32_t atomic_xchg(volatile int32_t* v, int32_t new_value) {
  return __atomic_exchange_n(v, new_value, __ATOMIC_SEQ_CST);
}

// Plain aligned load and store: whole, but with no ordering of their own. Callers that need
// order pair them with the fences below.
inline int32_t atomic_read(const volatile int32_t* v) {
  return __atomic_load_n(v, __ATOMIC_RELAXED);
}
inline void atomic_set(volatile int32_t* v, int32_t i) { __atomic_store_n(v, i, __ATOMIC_RELAXED); }

// The fences the exported vumo_mb / vumo_rmb / vumo_wmb are made of: the instructions
// themselves, since that is what those functions promise (a C++ seq_cst fence may compile to
// a locked no-op instead, and acquire or release fences to nothing). The memory clobber also
// keeps the compiler from moving loads and stores across them.
inline void full_fence() { asm volatile("mfence" ::: "memory"); }
inline void load_fence() { asm volatile("lfence" ::: "memory"); }
inline void store_fence() { asm volatile("sfence" ::: "memory"); }

namespace atomic_detail {
inline volatile uint32_t* word_of(uint32_t nr, volatile void* addr) {
  return static_cast<volatile uint32_t*>(addr) + nr / 32;
}
inline uint32_t mask_of(uint32_t nr) { return 1u << (nr % 32); }
}  // namespace atomic_detail

// lock or / lock and of the bit's word: the same effect as a locked bts / btr on the
// bitmap, and a full barrier.
inline void set_bit(uint32_t nr, volatile void* addr) {
  __atomic_fetch_or(atomic_detail::word_of(nr, addr), atomic_detail::mask_of(nr), __ATOMIC_SEQ_CST);
}
inline void clear_bit(uint32_t nr, volatile void* addr) {
  __atomic_fetch_and(atomic_detail::word_of(nr, addr), ~atomic_detail::mask_of(nr),
                     __ATOMIC_SEQ_CST);
}

// All ones (-1) when the bit is set, 0 when clear. Not locked: it reads a bit that other
// threads may be changing and gives the value of one moment (relaxed).
inline int32_t test_bit(uint32_t nr, const volatile void* addr) {
  uint32_t w =
      __atomic_load_n(static_cast<const volatile uint32_t*>(addr) + nr / 32, __ATOMIC_RELAXED);
  return (w & atomic_detail::mask_of(nr)) ? -1 : 0;
}

// Bit scans: bsf / bsr. Undefined for the input named, as the instructions are.
inline uint32_t lowest_set_bit(uint32_t x) { return __builtin_ctz(x); }        // x != 0
inline uint32_t lowest_clear_bit(uint32_t x) { return __builtin_ctz(~x); }     // x != ~0
inline uint32_t highest_set_bit(uint32_t x) { return 31 - __builtin_clz(x); }  // x != 0
// One-based: 0 for 0, else the index of the lowest set bit plus 1.
inline uint32_t first_set_one_based(uint32_t x) { return __builtin_ffs(static_cast<int>(x)); }

// bswap: the four bytes of x in reverse order.
inline uint32_t byte_swap32(uint32_t x) { return __builtin_bswap32(x); }

}  // namespace vumo
