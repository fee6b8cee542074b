// Slot bitmaps of the id tables (queues, timers, reference objects): one bit per slot, set
// while the slot is in use.
//
// A map of `size` bits is bitmap_words(size) 32-bit words; bit n is bit n % 32 (least
// significant first) of word n / 32. Bits at and beyond `size` in the last word are never
// looked at by the searches.
//
// Threads: the table owners search under their table lock and change bits only with
// bitmap_set / bitmap_clear, locked read-modify-writes, so a bit never loses a concurrent
// change to a neighbour in the same word. Words are read with relaxed atomic loads: the
// table lock orders the searches against the changes that matter, and a plain x86 load is
// all a relaxed load costs.
#pragma once

#include <stdint.h>

#include <atomic>

namespace vumo {

// Words for `bits` bits, without the overflow of (bits + 31) / 32 near 2^32.
constexpr uint32_t bitmap_words(uint32_t bits) { return bits / 32 + (bits % 32 != 0); }

// bitmap_words(bits) zeroed words from mem_calloc (one word for 0 bits, so that null only
// ever means that memory ran out); null when memory runs out. The owner frees with mem_free.
uint32_t* bitmap_alloc(uint32_t bits);

// The first set (clear) bit at or after `offset` and below `size`; `size` when there is
// none, and when offset >= size.
uint32_t bitmap_next_set(const uint32_t* map, uint32_t size, uint32_t offset);
uint32_t bitmap_next_clear(const uint32_t* map, uint32_t size, uint32_t offset);

// Locked bit-test-and-set / -reset of bit nr (which may lie beyond the first word), a full
// barrier like every locked instruction. The result of the or/and is unused, so GCC emits
// `lock or` / `lock and` on the word: the same atomicity and ordering as `lock bts` / `lock
// btr`, without the register form's bit-string addressing, which the word index replaces.
inline void bitmap_set(uint32_t* map, uint32_t nr) {
  std::atomic_ref(map[nr / 32]).fetch_or(1u << (nr % 32), std::memory_order_seq_cst);
}

inline void bitmap_clear(uint32_t* map, uint32_t nr) {
  std::atomic_ref(map[nr / 32]).fetch_and(~(1u << (nr % 32)), std::memory_order_seq_cst);
}

// The bit's value at one moment, unlocked (a relaxed load: the caller orders it, when it
// needs to, with the lock that guards its table).
inline bool bitmap_test(const uint32_t* map, uint32_t nr) {
  return (__atomic_load_n(&map[nr / 32], __ATOMIC_RELAXED) >> (nr % 32)) & 1u;
}

}  // namespace vumo
