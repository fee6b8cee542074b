// The id tables' slot allocation at its worst: bitmap_next_clear over a full timer table
// (20480 slots) whose only free slot is the last. Baseline: the same search a bit at a time.
#include <stdint.h>

#include "bench.h"
#include "lib/bitmap/bitmap.h"
#include "os/ntoskrnl/kernel/mem/mem.h"

namespace {

constexpr uint32_t kBits = 20480;
constexpr int kSearches = 20000;

// Out of line and fed through volatile, so that neither search is hoisted out of its loop.
__attribute__((noinline)) uint32_t next_clear_by_bits(const uint32_t* map, uint32_t size,
                                                      uint32_t offset) {
  for (uint32_t i = offset; i < size; ++i)
    if (!((map[i / 32] >> (i % 32)) & 1u)) return i;
  return size;
}

}  // namespace

int main() {
  uint32_t* map = vumo::bitmap_alloc(kBits);
  if (!map) return 1;
  for (uint32_t i = 0; i + 1 < kBits; ++i) vumo::bitmap_set(map, i);

  volatile uint32_t offset = 0;
  volatile uint32_t sink = 0;
  double words = bench::best_of(5, [&] {
    for (int i = 0; i < kSearches; ++i) sink = vumo::bitmap_next_clear(map, kBits, offset);
  });
  if (sink != kBits - 1) printf("wrong result %u\n", static_cast<unsigned>(sink));
  double bits = bench::best_of(5, [&] {
    for (int i = 0; i < kSearches; ++i) sink = next_clear_by_bits(map, kBits, offset);
  });
  if (sink != kBits - 1) printf("wrong result %u\n", static_cast<unsigned>(sink));

  bench::report("bitmap_next_clear, 20480 bits, last one free", words * 1e9 / kSearches,
                bits * 1e9 / kSearches, "word at a time");
  vumo::mem_free(map);
  return 0;
}
