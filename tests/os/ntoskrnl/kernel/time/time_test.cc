// Ticks and time: the counter conversion, unit consistency, monotonicity across threads,
// the start values and the timeval conversions.
#include "os/ntoskrnl/kernel/time/time.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <time.h>
#include <winsock2.h>

#include <cpuid.h>

#include <atomic>
#include <thread>

#include "vumo.h"

namespace {

// Frequencies real machines report: the 10 MHz of current systems, the ACPI timer's
// 3.579545 MHz, and a processor clock above 1 GHz that is not a multiple of it. Neither
// long uptimes nor frequencies that do not divide the unit may bend the clock.
TEST(TickConversion, ExactForAnyFrequencyAndUptime) {
  constexpr uint64_t kDay = 86400;
  struct Row {
    uint64_t count, freq;
    uint32_t per_second;
    uint64_t expected;
  } const rows[] = {
      {123456789012ull, 10000000, 1000000000, 12345678901200ull},
      {123456789012ull, 10000000, 1000000, 12345678901ull},
      {123456789012ull, 10000000, 1000, 12345678ull},
      // 20 years at 10 MHz: count * 1e9 would overflow 64 bits many times over.
      {10000000ull * kDay * 365 * 20, 10000000, 1000000000, kDay * 365 * 20 * 1000000000ull},
      // 30 days plus one count of the ACPI timer.
      {3579545ull * kDay * 30 + 1, 3579545, 1000000000, kDay * 30 * 1000000000ull + 279},
      {3579545ull * kDay * 30 + 1, 3579545, 1000, kDay * 30 * 1000},
      // An hour and one count short of a second at 2.9 GHz.
      {2900000000ull * 3600 + 2899999999ull, 2900000000ull, 1000000000, 3600999999999ull},
      {2900000000ull * 3600 + 2899999999ull, 2900000000ull, 1000000, 3600999999ull},
      {2900000000ull * 3600 + 2899999999ull, 2900000000ull, 1000, 3600999ull},
      {0, 3579545, 1000000000, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.count << " at " << r.freq << " in 1/" << r.per_second);
    EXPECT_EQ(r.expected, vumo::ticks_from_counter(r.count, r.freq, r.per_second));
  }
}

// Each coarser unit is the finer one divided, read at the same moment: bracketed between
// two finer readings.
TEST(Tick, UnitsAgree) {
  for (int i = 0; i < 1000; ++i) {
    uint64_t ns0 = vumo_tick_ns();
    uint64_t us = vumo_tick_us();
    uint64_t ms = vumo_tick_now();
    uint64_t ns1 = vumo_tick_ns();
    ASSERT_LE(ns0 / 1000, us);
    ASSERT_LE(us, ns1 / 1000);
    ASSERT_LE(ns0 / 1000000, ms);
    ASSERT_LE(ms, ns1 / 1000000);
    // The internal clocks are the same ones (read in sequence: macro arguments are not).
    uint64_t internal_us = vumo::tick_us();
    uint64_t exported_us = vumo_tick_us();
    uint64_t internal_ms = vumo::tick_ms();
    ASSERT_LE(internal_us, exported_us);
    ASSERT_LE(ms, internal_ms);
    ASSERT_LE(internal_ms, vumo::tick_ns() / 1000000);
  }
  // The tick moves at the speed of the wall clock (within a generous margin: the machine is
  // shared, but a scale off by a factor, as a rounded frequency could give, shows).
  uint64_t t0 = vumo_tick_us(), w0 = vumo_time_us();
  Sleep(300);  // time has to pass: nothing else can stand in
  uint64_t t1 = vumo_tick_us(), w1 = vumo_time_us();
  double ratio = static_cast<double>(t1 - t0) / static_cast<double>(w1 - w0);
  EXPECT_GT(ratio, 0.8);
  EXPECT_LT(ratio, 1.25);
}

// A tick read after seeing another thread's tick is never smaller, in any unit.
TEST(Tick, NeverGoesBackwardsAcrossThreads) {
  std::atomic<uint64_t> last_ns{0}, last_us{0}, last_ms{0};
  std::atomic<int> backwards{0};
  auto advance = [&](std::atomic<uint64_t>& last, uint64_t (*read)()) {
    uint64_t seen = last.load();
    uint64_t now = read();
    if (now < seen) backwards.fetch_add(1);
    while (seen < now && !last.compare_exchange_weak(seen, now)) {
    }
  };
  std::thread ts[4];
  for (auto& t : ts)
    t = std::thread([&] {
      for (int i = 0; i < 20000; ++i) {
        advance(last_ns, [] { return static_cast<uint64_t>(vumo_tick_ns()); });
        advance(last_us, [] { return static_cast<uint64_t>(vumo_tick_us()); });
        advance(last_ms, [] { return static_cast<uint64_t>(vumo_tick_now()); });
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(0, backwards.load());
}

TEST(Time, AgreesWithTheCRuntimeAndItsOwnUnits) {
  time_t c0 = time(nullptr);
  uint64_t sec = vumo_time_sec();
  time_t c1 = time(nullptr);
  EXPECT_LE(static_cast<uint64_t>(c0), sec);
  EXPECT_LE(sec, static_cast<uint64_t>(c1));

  uint64_t us0 = vumo_time_us();
  uint64_t ms = vumo_time_ms();
  uint64_t s = vumo_time_sec();
  uint64_t us1 = vumo_time_us();
  EXPECT_LE(us0 / 1000, ms);
  EXPECT_LE(ms, us1 / 1000);
  EXPECT_LE(us0 / 1000000, s);
  EXPECT_LE(s, us1 / 1000000);
}

TEST(Time, StartValuesWereTakenAtLoad) {
  uint64_t start_ns = vumo_start_tick_ns();
  EXPECT_NE(0u, start_ns);
  EXPECT_EQ(start_ns / 1000, vumo_start_tick_us());
  EXPECT_EQ(start_ns / 1000000, vumo_start_tick_ms());
  EXPECT_LE(vumo_start_tick_ms(), vumo_tick_now());
  EXPECT_LE(start_ns, vumo_tick_ns());

  uint64_t start_us = vumo_start_time_us();
  EXPECT_EQ(start_us / 1000, vumo_start_time_ms());
  EXPECT_EQ(start_us / 1000000, vumo_start_time_sec());
  // Loaded before main, and this program runs for minutes at most.
  uint64_t now_sec = vumo_time_sec();
  EXPECT_LE(vumo_start_time_sec(), now_sec);
  EXPECT_GE(vumo_start_time_sec() + 600, now_sec);
  // Both clocks were read together: what the tick says has passed since start, the wall
  // clock says too (with a margin for the gap between the two readings).
  int64_t by_tick = static_cast<int64_t>(vumo_tick_us() - vumo_start_tick_us());
  int64_t by_time = static_cast<int64_t>(vumo_time_us() - start_us);
  EXPECT_NEAR(by_tick, by_time, 2000000);
}

TEST(TimevalConversion, SignedFields) {
  struct Row {
    long sec, usec;
    int64_t ms, us, ns;
  } const rows[] = {
      {1, 999999, 1999, 1999999, 1999999000},
      {-1, -1500, -1001, -1001500, -1001500000},  // the microseconds truncate toward zero
      {2, -1, 2000, 1999999, 1999999000},
      {0, 1, 0, 1, 1000},
      {0, -999, 0, -999, -999000},
      {-2, 0, -2000, -2000000, -2000000000},
      {LONG_MAX, 999999, LONG_MAX * 1000LL + 999, LONG_MAX * 1000000LL + 999999,
       (LONG_MAX * 1000000LL + 999999) * 1000},
      {LONG_MIN, -999999, LONG_MIN * 1000LL - 999, LONG_MIN * 1000000LL - 999999,
       (LONG_MIN * 1000000LL - 999999) * 1000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "{" << r.sec << ", " << r.usec << "}");
    timeval tv;
    tv.tv_sec = r.sec;
    tv.tv_usec = r.usec;
    EXPECT_EQ(r.ms, static_cast<int64_t>(vumo_ms_from_tv(&tv)));
    EXPECT_EQ(r.us, static_cast<int64_t>(vumo_us_from_tv(&tv)));
    EXPECT_EQ(r.ns, static_cast<int64_t>(vumo_ns_from_tv(&tv)));
  }
}

// Where the processor has an invariant time-stamp counter, the tick switches to it.
bool stamp_counter_invariant() {
  unsigned a, b, c, d;
  if (__get_cpuid_max(0x80000000, nullptr) < 0x80000007) return false;
  __get_cpuid(0x80000007, &a, &b, &c, &d);
  return (d & (1u << 8)) != 0;
}

uint64_t counter_ns(const LARGE_INTEGER& count, const LARGE_INTEGER& freq) {
  return vumo::ticks_from_counter(static_cast<uint64_t>(count.QuadPart),
                                  static_cast<uint64_t>(freq.QuadPart), 1000000000);
}

// Readings of the tick over `span_ns` of counter time that lie outside the performance
// counter read just before and just after them by more than a small tolerance (the
// stamp-counter line starts slightly ahead of the counter and its rate is measured, not
// given), and readings below the one before.
struct CounterAgreement {
  int apart = 0, backwards = 0;
};

CounterAgreement compare_with_counter(uint64_t span_ns) {
  constexpr uint64_t kToleranceNs = 200000;
  CounterAgreement r;
  LARGE_INTEGER freq, c0, c1;
  QueryPerformanceFrequency(&freq);
  QueryPerformanceCounter(&c0);
  uint64_t end = counter_ns(c0, freq) + span_ns, last = 0;
  for (uint64_t now = 0; now < end;) {
    QueryPerformanceCounter(&c0);
    uint64_t tick = vumo::tick_ns();
    QueryPerformanceCounter(&c1);
    now = counter_ns(c1, freq);
    if (tick + kToleranceNs < counter_ns(c0, freq) || tick > now + kToleranceNs) ++r.apart;
    if (tick < last) ++r.backwards;
    last = tick;
  }
  return r;
}

// Over 300 ms, which take the clock past its switch from the counter to the stamp counter
// when the process is young enough.
TEST(Tick, AgreesWithThePerformanceCounter) {
  CounterAgreement r = compare_with_counter(300000000);
  EXPECT_EQ(0, r.apart);
  EXPECT_EQ(0, r.backwards);
  if (stamp_counter_invariant()) EXPECT_LE(1, vumo::tick_rate_measurements());
}

// Threads that publish what they read never see a later reading go back, in any unit, while
// the clock switches from the counter to the stamp counter and refines the stamp counter's
// rate (the first refinement comes about 6.5 s after start-up; the test reads until then).
TEST(Tick, NeverGoesBackwardsAcrossThreadsThroughRateChanges) {
  std::atomic<uint64_t> last_ns{0}, last_us{0}, last_ms{0};
  std::atomic<int> backwards{0}, reads{0};
  std::atomic<bool> stop{false};
  auto advance = [&](std::atomic<uint64_t>& last, uint64_t now_value, uint64_t seen) {
    if (now_value < seen) backwards.fetch_add(1);
    while (seen < now_value && !last.compare_exchange_weak(seen, now_value)) {
    }
  };
  std::thread ts[4];
  for (auto& t : ts)
    t = std::thread([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        uint64_t seen = last_ns.load();
        advance(last_ns, vumo::tick_ns(), seen);
        seen = last_us.load();
        advance(last_us, vumo::tick_us(), seen);
        seen = last_ms.load();
        advance(last_ms, vumo::tick_ms(), seen);
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  // Until the first refinement, bounded by 8 s from library start.
  int want = stamp_counter_invariant() ? 2 : 0;
  while (vumo::tick_rate_measurements() < want && vumo_tick_now() < vumo_start_tick_ms() + 8000) {
    SwitchToThread();
  }
  stop = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(0, backwards.load());
  EXPECT_LT(0, reads.load());
  EXPECT_LE(want, vumo::tick_rate_measurements());
  // The refined rate keeps the tick on the counter's time line.
  CounterAgreement r = compare_with_counter(100000000);
  EXPECT_EQ(0, r.apart);
  EXPECT_EQ(0, r.backwards);
}

}  // namespace
