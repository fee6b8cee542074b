// Bitmap allocation and the two searches of the id tables' allocation and walking paths.
#include "lib/bitmap/bitmap.h"

#include "os/ntoskrnl/kernel/mem/mem.h"

namespace vumo {
namespace {

// `flip` is 0 to look for set bits and all ones for clear bits, so one loop serves both.
inline uint32_t candidates(const uint32_t* map, uint32_t i, uint32_t flip) {
  return __atomic_load_n(&map[i], __ATOMIC_RELAXED) ^ flip;
}

// Skips words without a candidate four at a time, up to `last`: a nearly full table is where
// the allocation search runs longest. Returns the first word that may hold one.
inline uint32_t skip_empty_words(const uint32_t* map, uint32_t i, uint32_t last, uint32_t flip) {
  while (i + 3 <= last && !(candidates(map, i, flip) | candidates(map, i + 1, flip) |
                            candidates(map, i + 2, flip) | candidates(map, i + 3, flip)))
    i += 4;
  return i;
}

// Word at a time. The first word drops the bits below `offset`; a candidate found in the
// last, partial word at or beyond `size` counts as none. `__builtin_ctz` is the bit scan
// forward (bsf/tzcnt) that finds the lowest candidate.
inline uint32_t next_bit(const uint32_t* map, uint32_t size, uint32_t offset, uint32_t flip) {
  if (offset >= size) return size;
  uint32_t i = offset / 32;
  const uint32_t last = (size - 1) / 32;
  uint32_t w = candidates(map, i, flip) & (~0u << (offset % 32));
  while (!w) {
    if (++i > last) return size;
    i = skip_empty_words(map, i, last, flip);
    w = candidates(map, i, flip);
  }
  uint32_t nr = i * 32 + static_cast<uint32_t>(__builtin_ctz(w));
  return nr < size ? nr : size;
}

}  // namespace

uint32_t* bitmap_alloc(uint32_t bits) {
  uint32_t words = bitmap_words(bits);
  return static_cast<uint32_t*>(mem_calloc(words ? words : 1, sizeof(uint32_t)));
}

uint32_t bitmap_next_set(const uint32_t* map, uint32_t size, uint32_t offset) {
  return next_bit(map, size, offset, 0);
}

uint32_t bitmap_next_clear(const uint32_t* map, uint32_t size, uint32_t offset) {
  return next_bit(map, size, offset, ~0u);
}

}  // namespace vumo
