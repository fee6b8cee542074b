// The exported atomic operations (real calls into the library code, as callers make them)
// and the internal bit primitives the library's tables and bitmaps use.
#include "os/ntoskrnl/kernel/atomic/atomic.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <thread>

#include "vumo.h"

namespace {

enum class Op { kInc, kDec, kIncAndTest, kDecAndTest, kAddReturn, kSubReturn, kCmpxchg, kXchg };

// A case runs one operation once on a variable holding before, and checks the returned and the
// stored value separately. Only kCmpxchg reads b.
struct Row {
  Op op;
  int32_t before, a, b;  // a: the amount, or old / new for cmpxchg and xchg
  int32_t result;        // returned (0 where the function returns nothing)
  int32_t after;
};

// Subtracting INT_MIN from 0 would give 2^31, one more than INT_MAX, so it wraps back to INT_MIN,
// just as INT_MAX plus 1 does.
constexpr Row kRows[] = {
    {Op::kInc, 41, 0, 0, 0, 42},
    {Op::kDec, 0, 0, 0, 0, -1},
    {Op::kIncAndTest, -1, 0, 0, 1, 0},
    {Op::kIncAndTest, 0, 0, 0, 0, 1},
    {Op::kDecAndTest, 1, 0, 0, 1, 0},
    {Op::kDecAndTest, 0, 0, 0, 0, -1},
    {Op::kDecAndTest, 2, 0, 0, 0, 1},
    {Op::kAddReturn, 4, 3, 0, 7, 7},  // amount first: add_return(3, v)
    {Op::kAddReturn, 4, -6, 0, -2, -2},
    {Op::kAddReturn, INT_MAX, 1, 0, INT_MIN, INT_MIN},  // wraps
    {Op::kSubReturn, 4, 3, 0, 1, 1},
    {Op::kSubReturn, 4, -3, 0, 7, 7},
    {Op::kSubReturn, 0, INT_MIN, 0, INT_MIN, INT_MIN},
    {Op::kCmpxchg, 5, 5, 7, 5, 7},  // found equals old: stored
    {Op::kCmpxchg, 6, 5, 7, 6, 6},  // found differs: nothing stored
    {Op::kXchg, 9, -4, 0, 9, -4},
};

// One family of exported operations on words of type W: int32_t, or intptr_t (pointer-sized:
// as wide as int32_t on x86, twice as wide on x64).
template <class W>
struct Family {
  const char* name;
  W (*read)(const volatile W*);
  void (*set)(volatile W*, W);
  void (*inc)(volatile W*);
  void (*dec)(volatile W*);
  int (*inc_and_test)(volatile W*);
  int (*dec_and_test)(volatile W*);
  W (*add_return)(W, volatile W*);
  W (*sub_return)(W, volatile W*);
  W (*cmpxchg)(volatile W*, W, W);
  W (*xchg)(volatile W*, W);
};

const Family<vumo_atomic_t> kWordFamily = {
    "vumo_atomic_",           vumo_atomic_read,       vumo_atomic_set,
    vumo_atomic_inc,          vumo_atomic_dec,        vumo_atomic_inc_and_test,
    vumo_atomic_dec_and_test, vumo_atomic_add_return, vumo_atomic_sub_return,
    vumo_atomic_cmpxchg,      vumo_atomic_xchg};
const Family<vumo_atomic_intptr_t> kPointerFamily = {
    "vumo_atomic_intptr_",           vumo_atomic_intptr_read,       vumo_atomic_intptr_set,
    vumo_atomic_intptr_inc,          vumo_atomic_intptr_dec,        vumo_atomic_intptr_inc_and_test,
    vumo_atomic_intptr_dec_and_test, vumo_atomic_intptr_add_return, vumo_atomic_intptr_sub_return,
    vumo_atomic_intptr_cmpxchg,      vumo_atomic_intptr_xchg};

template <class W>
W apply(const Family<W>& f, const Row& r, W* v) {
  switch (r.op) {
    case Op::kInc:
      f.inc(v);
      return 0;
    case Op::kDec:
      f.dec(v);
      return 0;
    case Op::kIncAndTest:
      return f.inc_and_test(v);
    case Op::kDecAndTest:
      return f.dec_and_test(v);
    case Op::kAddReturn:
      return f.add_return(r.a, v);
    case Op::kSubReturn:
      return f.sub_return(r.a, v);
    case Op::kCmpxchg:
      return f.cmpxchg(v, r.a, r.b);
    case Op::kXchg:
      return f.xchg(v, r.a);
  }
  return -99;
}

// The 32-bit rows, wrapping included, hold for the pointer-sized family on x86, where it is
// 32 bits wide; on x64 the same sums no longer wrap at 32 bits.
template <class W>
void check_rows(const Family<W>& f) {
  for (const Row& r : kRows) {
    const bool wraps =
        (r.op == Op::kAddReturn || r.op == Op::kSubReturn) &&
        static_cast<int64_t>(r.before) + (r.op == Op::kAddReturn ? r.a : -int64_t{r.a}) != r.after;
    if (wraps && sizeof(W) > sizeof(int32_t)) continue;
    SCOPED_TRACE(testing::Message() << f.name << " op " << static_cast<int>(r.op) << " on "
                                    << r.before << " with " << r.a << ", " << r.b);
    W v;
    f.set(&v, r.before);
    EXPECT_EQ(W{r.result}, apply(f, r, &v));
    EXPECT_EQ(W{r.after}, f.read(&v));
  }
}

TEST(Atomic, ResultsAndStoredValues) {
  check_rows(kWordFamily);
  check_rows(kPointerFamily);
}

// Every bit of a pointer-sized word takes part: on x64 a value above 2^32 survives each
// operation whole, and carries cross the 32-bit halves.
TEST(Atomic, PointerSizedWordsKeepTheirHighHalf) {
  static_assert(sizeof(vumo_atomic_intptr_t) == sizeof(void*));
  const intptr_t big = sizeof(intptr_t) > 4 ? static_cast<intptr_t>((int64_t{1} << 40) + 5)
                                            : (intptr_t{1} << 30) + 5;
  vumo_atomic_intptr_t v = 0;
  vumo_atomic_intptr_set(&v, big);
  EXPECT_EQ(big, vumo_atomic_intptr_read(&v));
  EXPECT_EQ(big + 2, vumo_atomic_intptr_add_return(2, &v));
  EXPECT_EQ(big + 2, vumo_atomic_intptr_cmpxchg(&v, big + 2, big - 1));
  EXPECT_EQ(big - 1, vumo_atomic_intptr_xchg(&v, big));
  vumo_atomic_intptr_dec(&v);
  EXPECT_EQ(big - 1, vumo_atomic_intptr_read(&v));
  // Only the whole word equals: a value that matches in its low half alone is not taken.
  const intptr_t low_half = static_cast<intptr_t>(static_cast<uint32_t>(big - 1));
  if (low_half != big - 1) EXPECT_EQ(big - 1, vumo_atomic_intptr_cmpxchg(&v, low_half, 0));
  EXPECT_EQ(big - 1, vumo_atomic_intptr_read(&v));
  vumo_atomic_intptr_set(&v, static_cast<intptr_t>(UINT32_MAX));
  vumo_atomic_intptr_inc(&v);
  EXPECT_EQ(static_cast<intptr_t>(uint64_t{UINT32_MAX} + 1), vumo_atomic_intptr_read(&v));
}

// Four threads each add and take away through every locked form: nothing is lost.
TEST(Atomic, LockedFormsLoseNothingUnderContention) {
  constexpr int kPerThread = 50000;
  vumo_atomic_t v = 0;
  vumo_atomic_intptr_t p = 0;
  vumo_atomic_t zero_hits = 0;  // dec_and_test answers 1 only for the last one out
  std::thread ts[4];
  for (auto& t : ts)
    t = std::thread([&] {
      for (int i = 0; i < kPerThread; ++i) {
        vumo_atomic_inc(&v);
        vumo_atomic_add_return(2, &v);
        vumo_atomic_intptr_add_return(3, &p);
        // cmpxchg returns the value it found. If that is not seen, another thread got in between
        // and nothing was stored, so the loop reads again and retries until it has added exactly
        // 1.
        int32_t seen = vumo_atomic_read(&v);
        while (vumo_atomic_cmpxchg(&v, seen, seen + 1) != seen) seen = vumo_atomic_read(&v);
        vumo_atomic_intptr_sub_return(1, &p);
      }
    });
  for (auto& t : ts) t.join();
  // Each iteration adds 1 + 2 + 1 = 4 to v and 3 - 1 = 2 to p, so 4 threads of 50000 iterations
  // leave 800000 and 400000.
  EXPECT_EQ(4 * kPerThread * 4, vumo_atomic_read(&v));
  EXPECT_EQ(4 * kPerThread * 2, vumo_atomic_intptr_read(&p));

  // The count equals the total number of decrements, 200000, so exactly one of them may bring it
  // to zero. The threads were joined above, which also lets the array be assigned again.
  vumo_atomic_set(&v, 4 * kPerThread);
  for (auto& t : ts)
    t = std::thread([&] {
      for (int i = 0; i < kPerThread; ++i)
        if (vumo_atomic_dec_and_test(&v)) vumo_atomic_inc(&zero_hits);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(0, vumo_atomic_read(&v));
  EXPECT_EQ(1, vumo_atomic_read(&zero_hits));
}

TEST(Atomic, BarriersReturn) {
  vumo_mb();
  vumo_rmb();
  vumo_wmb();
}

TEST(AtomicBits, SetClearAndTestAcrossWords) {
  uint32_t map[2] = {0, 0};
  // Bit 40 lies in word 40 / 32 = 1, at position 40 % 32 = 8.
  vumo::set_bit(40, map);
  EXPECT_EQ(0u, map[0]);
  EXPECT_EQ(1u << 8, map[1]);
  vumo::set_bit(0, map);
  vumo::set_bit(31, map);
  EXPECT_EQ(0x80000001u, map[0]);
  // A set bit reads as -1, not 1. Bits 39 and 32 share a word with bit 40 and must still read 0.
  EXPECT_EQ(-1, vumo::test_bit(40, map));
  EXPECT_EQ(-1, vumo::test_bit(31, map));
  EXPECT_EQ(0, vumo::test_bit(39, map));
  EXPECT_EQ(0, vumo::test_bit(32, map));
  vumo::clear_bit(40, map);
  vumo::clear_bit(0, map);
  EXPECT_EQ(0u, map[1]);
  EXPECT_EQ(0x80000000u, map[0]);
}

TEST(AtomicBits, ScansAndByteSwap) {
  struct Row {
    uint32_t x, lowest_set, lowest_clear, highest_set;
  } const rows[] = {
      {1, 0, 1, 0},
      {0x80000000u, 31, 0, 31},
      {0x00F0F000u, 12, 0, 23},
      {0x7FFFFFFFu, 0, 31, 30},
      {0xFFFFFFFEu, 1, 0, 31},
  };
  // No row is 0 or all ones, which have no set or no clear bit to find. Only first_set_one_based
  // is given 0: its positions start at 1, which leaves 0 free to mean none. 0x00F0F000 has bits 12
  // to 15 and 20 to 23 set, hence 12, 0 and 23.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.x);
    EXPECT_EQ(r.lowest_set, vumo::lowest_set_bit(r.x));
    EXPECT_EQ(r.lowest_clear, vumo::lowest_clear_bit(r.x));
    EXPECT_EQ(r.highest_set, vumo::highest_set_bit(r.x));
    EXPECT_EQ(r.lowest_set + 1, vumo::first_set_one_based(r.x));
  }
  EXPECT_EQ(0u, vumo::first_set_one_based(0));
  EXPECT_EQ(1u, vumo::first_set_one_based(1));
  EXPECT_EQ(32u, vumo::first_set_one_based(0x80000000u));
  EXPECT_EQ(0x78563412u, vumo::byte_swap32(0x12345678u));
}

// Bits set and cleared from several threads at once in one word: none is lost.
TEST(AtomicBits, ConcurrentSetAndClearLoseNothing) {
  uint32_t map[1] = {0};
  std::thread ts[4];
  for (int t = 0; t < 4; ++t)
    ts[t] = std::thread([&map, t] {
      for (int i = 0; i < 20000; ++i) {
        // Thread t touches only bits t, t + 4, t + 8 and so on, so the threads share the word but
        // no bit, and a wrong bit at the end means one thread's write undid another's.
        for (uint32_t b = t; b < 32; b += 4) vumo::set_bit(b, map);
        for (uint32_t b = t; b < 32; b += 4) vumo::clear_bit(b, map);
      }
      // The step is now 8, so thread 1 sets bits 1, 9, 17 and 25. Together the four threads fill
      // the low half of each byte, and the high halves must have stayed clear.
      for (uint32_t b = t; b < 32; b += 8) vumo::set_bit(b, map);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(0x0F0F0F0Fu, map[0]);
}

}  // namespace
