// Slot bitmaps: the searches at word and map boundaries, the bit operations, and bits of
// one word changed from two threads at once.
#include "lib/bitmap/bitmap.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <initializer_list>
#include <thread>
#include <vector>

#include "os/ntoskrnl/kernel/mem/mem.h"

namespace vumo {
namespace {

TEST(BitmapAlloc, WordsForBitsZeroed) {
  struct Row {
    uint32_t bits, words;
  } const rows[] = {
      {0, 0}, {1, 1}, {32, 1}, {33, 2}, {64, 2}, {20480, 640}, {UINT32_MAX, 134217728}};
  for (const Row& r : rows) EXPECT_EQ(r.words, bitmap_words(r.bits)) << r.bits;
  static_assert(bitmap_words(33) == 2);

  for (uint32_t bits : {0u, 1u, 33u, 20480u}) {
    SCOPED_TRACE(bits);
    uint32_t* map = bitmap_alloc(bits);
    ASSERT_NE(nullptr, map);
    uint32_t words = bits ? bitmap_words(bits) : 1;  // a 0-bit map still gets a word
    EXPECT_EQ(words * sizeof(uint32_t), _msize(map));
    for (uint32_t i = 0; i < words; ++i) EXPECT_EQ(0u, map[i]);
    mem_free(map);
  }
}

TEST(BitmapBits, SetClearTestAddressWordAndBit) {
  uint32_t map[2] = {};
  bitmap_set(map, 40);
  EXPECT_EQ(0u, map[0]);
  EXPECT_EQ(1u << 8, map[1]);
  bitmap_set(map, 0);
  bitmap_set(map, 31);
  EXPECT_EQ(0x80000001u, map[0]);
  EXPECT_TRUE(bitmap_test(map, 40));
  EXPECT_TRUE(bitmap_test(map, 31));
  EXPECT_FALSE(bitmap_test(map, 41));
  bitmap_set(map, 40);  // setting a set bit changes nothing
  EXPECT_EQ(1u << 8, map[1]);
  bitmap_clear(map, 31);
  bitmap_clear(map, 40);
  bitmap_clear(map, 63);  // clearing a clear bit changes nothing
  EXPECT_EQ(1u, map[0]);
  EXPECT_EQ(0u, map[1]);
  EXPECT_FALSE(bitmap_test(map, 40));
}

enum Search { kSet, kClear };

TEST(BitmapSearch, Boundaries) {
  constexpr uint32_t kAll = 0xFFFFFFFF;
  struct Row {
    const char* what;
    uint32_t size;
    uint32_t words[4];  // the map, words beyond size's last word unused
    Search search;
    uint32_t offset, expected;
  } const rows[] = {
      {"zero map: no set bit", 128, {0, 0, 0, 0}, kSet, 0, 128},
      {"zero map: clear at 0", 128, {0, 0, 0, 0}, kClear, 0, 0},
      {"zero map: clear at the last bit", 128, {0, 0, 0, 0}, kClear, 127, 127},
      {"offset at size", 128, {0, 0, 0, 0}, kClear, 128, 128},
      {"offset beyond size", 128, {0, 0, 0, 0}, kSet, 4000, 128},
      {"only bit 69 of 70", 70, {0, 0, 1u << 5, 0}, kSet, 0, 69},
      {"only bit 69 of 70, from 69", 70, {0, 0, 1u << 5, 0}, kSet, 69, 69},
      {"only bit 69 of 70, from 70", 70, {0, 0, 1u << 5, 0}, kSet, 70, 70},
      {"full 64 bits", 64, {kAll, kAll, 0, 0}, kClear, 0, 64},
      {"full 64 bits, set from 63", 64, {kAll, kAll, 0, 0}, kSet, 63, 63},
      {"bit 0", 33, {1, 0, 0, 0}, kSet, 0, 0},
      {"after bit 0", 33, {1, 0, 0, 0}, kSet, 1, 33},
      {"first clear after bit 0", 33, {1, 0, 0, 0}, kClear, 0, 1},
      {"bits 31 and 32", 64, {1u << 31, 1, 0, 0}, kSet, 0, 31},
      {"from the word boundary", 64, {1u << 31, 1, 0, 0}, kSet, 32, 32},
      {"clear across the boundary", 64, {1u << 31, 1, 0, 0}, kClear, 31, 33},
      {"bits below offset ignored", 32, {0x1F, 0, 0, 0}, kSet, 5, 32},
      {"bits below offset ignored, later bit", 32, {0x41F, 0, 0, 0}, kSet, 5, 10},
      {"partial word: set bits beyond size ignored", 40, {0, 0xFFFFFF00, 0, 0}, kSet, 0, 40},
      {"partial word full: clear bits beyond size", 40, {kAll, 0xFF, 0, 0}, kClear, 0, 40},
      {"partial word: clear search ignores junk", 40, {kAll, kAll, 0, 0}, kClear, 3, 40},
      {"last bit of a whole word", 96, {kAll, kAll, 0x7FFFFFFF, 0}, kClear, 0, 95},
      {"last bit of a whole word, set", 128, {0, 0, 0, 1u << 31}, kSet, 0, 127},
      {"one-bit map", 1, {0, kAll, 0, 0}, kSet, 0, 1},
      {"one-bit map, clear", 1, {0, 0, 0, 0}, kClear, 0, 0},
      {"empty map", 0, {kAll, 0, 0, 0}, kSet, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    uint32_t got = r.search == kSet ? bitmap_next_set(r.words, r.size, r.offset)
                                    : bitmap_next_clear(r.words, r.size, r.offset);
    EXPECT_EQ(r.expected, got);
  }
  // With the offset at or beyond the size no word is read at all.
  EXPECT_EQ(10u, bitmap_next_set(nullptr, 10, 10));
  EXPECT_EQ(10u, bitmap_next_clear(nullptr, 10, UINT32_MAX));
}

// One candidate bit at every position of a ten-word map, searched from every offset up to
// it, with junk beyond the size in the last word: the searches skip empty words in groups.
TEST(BitmapSearch, LoneCandidateAnywhereFromAnyOffset) {
  constexpr uint32_t kSize = 300, kWords = bitmap_words(kSize);  // 12 bits of the last word
  for (uint32_t p = 0; p < kSize; ++p) {
    SCOPED_TRACE(p);
    uint32_t one[kWords] = {}, hole[kWords];
    for (uint32_t& w : hole) w = 0xFFFFFFFF;
    one[kWords - 1] = ~0u << (kSize % 32);  // set bits beyond the size
    hole[kWords - 1] = ~one[kWords - 1];    // clear bits beyond the size
    bitmap_set(one, p);
    bitmap_clear(hole, p);
    for (uint32_t offset = 0; offset <= p; ++offset) {
      ASSERT_EQ(p, bitmap_next_set(one, kSize, offset));
      ASSERT_EQ(p, bitmap_next_clear(hole, kSize, offset));
    }
    EXPECT_EQ(kSize, bitmap_next_set(one, kSize, p + 1));
    EXPECT_EQ(kSize, bitmap_next_clear(hole, kSize, p + 1));
  }
}

TEST(BitmapSearch, WalksAndAllocatesAsTheTablesDo) {
  constexpr uint32_t kSize = 300;
  uint32_t* map = bitmap_alloc(kSize);
  ASSERT_NE(nullptr, map);
  std::vector<uint32_t> used;
  for (uint32_t nr = 0; nr < kSize; nr += 7) used.push_back(nr);
  used.push_back(kSize - 1);
  for (uint32_t nr : used) bitmap_set(map, nr);

  std::vector<uint32_t> walked;
  for (uint32_t i = bitmap_next_set(map, kSize, 0); i != kSize;
       i = bitmap_next_set(map, kSize, i + 1))
    walked.push_back(i);
  EXPECT_EQ(used, walked);

  uint32_t slots = 0;
  for (uint32_t i; (i = bitmap_next_clear(map, kSize, 0)) != kSize; ++slots) {
    ASSERT_FALSE(bitmap_test(map, i));
    bitmap_set(map, i);
  }
  EXPECT_EQ(kSize - used.size(), slots);
  mem_free(map);
}

// Two threads toggle their own bits of the same word; each checks its bit right after each
// change. A read-modify-write that is not locked would let one thread's store undo the
// other's change now and then.
TEST(BitmapBits, ChangesToOneWordFromTwoThreadsAreNotLost) {
  alignas(4) uint32_t map[1] = {};
  std::atomic<int> lost{0};
  auto toggle = [&](uint32_t first) {
    for (int i = 0; i < 200000; ++i) {
      uint32_t nr = first + static_cast<uint32_t>(i % 16);
      bitmap_set(map, nr);
      if (!bitmap_test(map, nr)) lost.fetch_add(1);
      bitmap_clear(map, nr);
      if (bitmap_test(map, nr)) lost.fetch_add(1);
    }
  };
  std::thread a(toggle, 0), b(toggle, 16);
  a.join();
  b.join();
  EXPECT_EQ(0, lost.load());
  EXPECT_EQ(0u, map[0]);
}

}  // namespace
}  // namespace vumo
