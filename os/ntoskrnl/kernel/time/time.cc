// Ticks from the processor's time-stamp counter, scaled to the performance counter's time
// line; the performance counter itself where the stamp counter cannot serve. Time from the
// system clock.
//
// A counter query is a system call (about 100 ns or more under some systems), and tick_us and
// tick_ms sit on every queued call, timer check and loop pass. Where the processor reports an
// invariant stamp counter (one rate in every power state, the same on every core), a reading
// is one `rdtsc` and a multiplication. Until the stamp counter's rate is known the counter
// serves; the first reading 100 ms after start-up measures the rate against it and switches
// over, and readings 6.4 s, 7 min and 7 h after start-up refine the rate over those spans,
// so that the two clocks stay together over the process's life.
//
// Monotonic across the switches: the first stamp-counter line starts a little ahead of every
// counter value read before it (the counter's resolution plus the uncertainty of the
// measurement); a refined line takes over at a stamp 50 ms in the future, where it equals the
// line before it, and it is published before that stamp, so that every reader switches at
// the same stamp whenever it looks.
//
// The counter frequency is fixed at system start, so it is asked once.
#include "os/ntoskrnl/kernel/time/time.h"

#include <cpuid.h>

#include <atomic>

#include "os/ntoskrnl/win.h"  // also struct timeval
#include "vumo.h"

namespace vumo {
namespace {

inline constexpr uint32_t kNsPerSecond = 1000000000;
inline constexpr uint32_t kUsPerSecond = 1000000;
inline constexpr uint32_t kMsPerSecond = 1000;

// Microseconds from 1601-01-01, the origin of file times, to 1970-01-01.
inline constexpr uint64_t kUsFrom1601To1970 = 11644473600000000ull;

// Written once by time_init before any caller can run; plain reads afterwards cannot tear.
constinit uint64_t g_frequency = 0;
constinit uint64_t g_start_tick_ns = 0;
constinit uint64_t g_start_time_us = 0;

// A counter reading in a unit, when the frequency and the unit divide one another (10 MHz
// gives ns = count * 100, us = count / 10, ms = count / 10000): one multiplication or one
// division instead of the general three 64-bit divisions, which cost as much as the
// counter query itself on this 32-bit target. {0, 0}: use the general conversion.
struct counter_scale {
  uint32_t mul;
  uint32_t div;
};
constinit counter_scale g_scale_ns{}, g_scale_us{}, g_scale_ms{};

// Milliseconds to add to the system's tick count to land on tick_ms's time line.
constinit int64_t g_coarse_offset_ms = 0;

counter_scale scale_for(uint64_t freq, uint32_t per_second) {
  if (freq && per_second % freq == 0) return {static_cast<uint32_t>(per_second / freq), 1};
  if (freq && freq % per_second == 0 && freq / per_second <= UINT32_MAX)
    return {1, static_cast<uint32_t>(freq / per_second)};
  return {0, 0};
}

uint64_t query_frequency() {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  return static_cast<uint64_t>(f.QuadPart);
}

uint64_t query_counter() {
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return static_cast<uint64_t>(c.QuadPart);
}

uint64_t count_in(uint64_t count, uint32_t per_second, const counter_scale& scale) {
  if (scale.div == 1) return count * scale.mul;
  if (scale.mul == 1) return count / scale.div;
  // Only library start-up code running before time_init can find the frequency unset.
  uint64_t f = g_frequency ? g_frequency : query_frequency();
  return ticks_from_counter(count, f, per_second);
}

// ---- the stamp counter ------------------------------------------------------------------

// The fence keeps the stamp read from running ahead of the loads before it: a tick read
// after seeing another thread's tick must not be taken earlier than that one.
uint64_t read_stamp() {
  uint32_t lo, hi;
  asm volatile("lfence\n\trdtsc" : "=a"(lo), "=d"(hi) : : "memory");
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

// The stamp counter serves only when it runs at one rate whatever the cores do (the
// invariant flag), and the fence before it exists (SSE2).
bool stamp_usable() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  constexpr unsigned kTsc = 1u << 4, kSse2 = 1u << 26, kInvariant = 1u << 8;
  if ((d & (kTsc | kSse2)) != (kTsc | kSse2)) return false;
  if (__get_cpuid_max(0x80000000, nullptr) < 0x80000007) return false;
  __get_cpuid(0x80000007, &a, &b, &c, &d);
  return (d & kInvariant) != 0;
}

// A stamp and a counter value read at the same moment, up to `width` stamps: the counter
// query bracketed by two stamp reads, the tightest of a few tries.
struct stamp_pair {
  uint64_t stamp;  // the middle of the bracket
  uint64_t ns;     // the counter, in nanoseconds
  uint64_t width;
};

stamp_pair read_pair() {
  stamp_pair best{0, 0, UINT64_MAX};
  for (int i = 0; i < 5; ++i) {
    uint64_t before = read_stamp();
    uint64_t count = query_counter();
    uint64_t after = read_stamp();
    if (after - before < best.width)
      best = {before + (after - before) / 2, count_in(count, kNsPerSecond, g_scale_ns),
              after - before};
  }
  return best;
}

// ns(stamp) = ns + ((stamp - from) * mult >> shift), from `from` on.
struct stamp_line {
  uint64_t from;
  uint64_t ns;
  uint32_t mult;
  uint32_t shift;
};

uint64_t line_ns(const stamp_line& l, uint64_t stamp) {
  if (stamp <= l.from) return l.ns;
  uint64_t d = stamp - l.from;
  // The 96-bit product in two halves: 32 x 32 multiplications are all this target has.
  uint64_t lo = static_cast<uint64_t>(static_cast<uint32_t>(d)) * l.mult;
  uint64_t hi = static_cast<uint64_t>(static_cast<uint32_t>(d >> 32)) * l.mult;
  return l.ns + (hi << (32 - l.shift)) + (lo >> l.shift);
}

// The line through `at` with the rate measured from `origin`, `ahead` ns above the counter.
stamp_line line_from(const stamp_pair& origin, const stamp_pair& at, uint64_t ahead) {
  long double ns_per_stamp = static_cast<long double>(at.ns - origin.ns) /
                             static_cast<long double>(at.stamp - origin.stamp);
  uint32_t shift = 32;
  while (shift > 0 && ns_per_stamp * (1ull << shift) >= 4294967295.0L) --shift;
  auto mult = static_cast<uint32_t>(ns_per_stamp * (1ull << shift) + 0.5L);
  return {at.stamp, at.ns + ahead, mult, shift};
}

// Immutable once published. A refined clock's line takes over at its `from` stamp, published
// at least 25 ms ahead of it; before that stamp a reader follows the clock it replaced.
struct stamp_clock {
  stamp_line line;
  const stamp_clock* before;  // null for the first
  uint64_t refine_at;         // the stamp after which a reader refines the rate
};

inline constexpr uint64_t kFirstSpanNs = 100000000;  // 100 ms of counter before switching
inline constexpr uint64_t kSwitchLeadNs = 50000000;  // a refined line takes over 50 ms ahead
inline constexpr uint64_t kRefineGrowth = 64;        // each span 64 times the one before
inline constexpr uint64_t kMarginNs = 1000;          // what two cores may see of one store late
inline constexpr int kClocks = 4;                    // 0.1 s, 6.4 s, 7 min, 7 h

constinit bool g_stamp_usable = false;
constinit stamp_pair g_origin{};
// Never reused: a reader may hold a pointer to any of them.
constinit stamp_clock g_clocks[kClocks]{};
constinit int g_clocks_used = 0;  // under g_writing
constinit std::atomic<const stamp_clock*> g_clock{nullptr};
constinit std::atomic<int> g_writing{0};  // one thread measures at a time

// The line in force at `stamp`: the same for every reader of that stamp, whichever clock it
// loaded, since a clock is published before its line takes over.
uint64_t clock_ns(const stamp_clock* c, uint64_t stamp) {
  while (c->before && stamp < c->line.from) c = c->before;
  return line_ns(c->line, stamp);
}

// Refinements come at 64, 4096 and 262144 times the first span after the origin, whatever
// the moment of the first measurement: `clocks` published so far, `rate` the latest line.
uint64_t refine_at(const stamp_line& rate, int clocks) {
  if (clocks == kClocks) return UINT64_MAX;
  uint64_t span_ns = kFirstSpanNs;
  for (int i = 0; i < clocks; ++i) span_ns *= kRefineGrowth;
  // ns to stamps: (span_ns << shift) / mult would overflow; whole milliseconds suffice.
  uint64_t stamps_per_ms = (uint64_t{1000000} << rate.shift) / rate.mult;
  return g_origin.stamp + span_ns / 1000000 * stamps_per_ms;
}

// Measures the rate against the counter and publishes a line; `current` is the clock the
// caller saw (null: still on the counter). Another thread measuring, or one that published
// meanwhile, makes this a no-op.
void calibrate(const stamp_clock* current) {
  if (g_writing.exchange(1) != 0) return;
  if (g_clock.load(std::memory_order_acquire) == current && g_clocks_used < kClocks) {
    stamp_pair at = read_pair();
    stamp_clock& next = g_clocks[g_clocks_used];
    if (!current) {
      // Ahead of every counter value read so far: the counter's resolution, the bracket and
      // a margin.
      uint64_t resolution = (kNsPerSecond + g_frequency - 1) / g_frequency;
      stamp_line first = line_from(g_origin, at, 0);
      uint64_t ahead = resolution + (line_ns(first, at.stamp + at.width) - first.ns) + kMarginNs;
      first.ns += ahead;
      next = {first, nullptr, refine_at(first, g_clocks_used + 1)};
      ++g_clocks_used;
      g_clock.store(&next, std::memory_order_release);
    } else {
      stamp_line rate = line_from(g_origin, at, 0);
      uint64_t lead = (kSwitchLeadNs << rate.shift) / rate.mult;
      uint64_t switch_at = at.stamp + lead;
      stamp_line line{switch_at, clock_ns(current, switch_at), rate.mult, rate.shift};
      next = {line, current, refine_at(line, g_clocks_used + 1)};
      // Published well before its switch, or not at all (a later reading tries again). Only
      // a writer held off the processor for over 25 ms between this test and the store
      // could let readers of one stamp disagree, by the rate change over that delay.
      if (read_stamp() < switch_at - lead / 2) {
        ++g_clocks_used;
        g_clock.store(&next, std::memory_order_release);
      }
    }
  }
  g_writing.store(0, std::memory_order_release);
}

// Once a clock is published. The clock is loaded after the stamp: every clock whose line is
// in force at this stamp was published before it.
uint64_t stamp_tick_ns() {
  uint64_t stamp = read_stamp();
  const stamp_clock* c = g_clock.load(std::memory_order_acquire);
  if (c->refine_at <= stamp) calibrate(c);
  return clock_ns(c, stamp);
}

// The tick in a unit while the stamp counter does not serve (yet).
uint64_t counter_tick(uint32_t per_second, const counter_scale& scale) {
  uint64_t count = query_counter();
  if (g_stamp_usable) {
    if (count_in(count, kNsPerSecond, g_scale_ns) - g_origin.ns >= kFirstSpanNs) calibrate(nullptr);
    // Switched meanwhile: every reading now comes from the line, which this counter value,
    // read after the switch, might overtake.
    if (g_clock.load(std::memory_order_acquire))
      return stamp_tick_ns() / (kNsPerSecond / per_second);
  }
  return count_in(count, per_second, scale);
}

}  // namespace

uint64_t ticks_from_counter(uint64_t count, uint64_t freq, uint32_t per_second) {
  // Whole seconds, then the remainder: remainder * per_second < freq * 1e9 fits in 64 bits.
  return count / freq * per_second + count % freq * per_second / freq;
}

// Each unit divides the nanosecond tick, so that the units agree at every moment.
uint64_t tick_ns() {
  if (g_clock.load(std::memory_order_acquire)) return stamp_tick_ns();
  return counter_tick(kNsPerSecond, g_scale_ns);
}

uint64_t tick_us() {
  if (g_clock.load(std::memory_order_acquire))
    return stamp_tick_ns() / (kNsPerSecond / kUsPerSecond);
  return counter_tick(kUsPerSecond, g_scale_us);
}

uint64_t tick_ms() {
  if (g_clock.load(std::memory_order_acquire))
    return stamp_tick_ns() / (kNsPerSecond / kMsPerSecond);
  return counter_tick(kMsPerSecond, g_scale_ms);
}

int tick_rate_measurements() {
  const stamp_clock* c = g_clock.load(std::memory_order_acquire);
  return c ? static_cast<int>(c - g_clocks) + 1 : 0;
}

uint64_t tick_ms_coarse() {
  return static_cast<uint64_t>(static_cast<int64_t>(GetTickCount64()) + g_coarse_offset_ms);
}

uint64_t time_us() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  uint64_t units = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return units / 10 - kUsFrom1601To1970;  // 100 ns units since 1601
}

uint64_t start_tick_ns() { return g_start_tick_ns; }
uint64_t start_time_us() { return g_start_time_us; }

void time_init() {
  g_frequency = query_frequency();
  g_scale_ns = scale_for(g_frequency, kNsPerSecond);
  g_scale_us = scale_for(g_frequency, kUsPerSecond);
  g_scale_ms = scale_for(g_frequency, kMsPerSecond);
  if (stamp_usable()) {
    g_origin = read_pair();
    g_stamp_usable = true;
  }
  g_coarse_offset_ms = static_cast<int64_t>(tick_ms()) - static_cast<int64_t>(GetTickCount64());
  g_start_tick_ns = tick_ns();
  g_start_time_us = time_us();
}

}  // namespace vumo

using namespace vumo;

namespace {

int64_t seconds_of(const timeval* tv) { return tv->tv_sec; }
int64_t micros_of(const timeval* tv) { return tv->tv_usec; }

}  // namespace

extern "C" {

VUMO_API vumo_ts_t __cdecl vumo_tick_ns(void) { return tick_ns(); }
VUMO_API vumo_ts_t __cdecl vumo_tick_us(void) { return tick_us(); }
VUMO_API vumo_ts_t __cdecl vumo_tick_now(void) { return tick_ms(); }

VUMO_API vumo_ts_t __cdecl vumo_time_us(void) { return time_us(); }
VUMO_API vumo_ts_t __cdecl vumo_time_ms(void) { return time_us() / 1000; }
VUMO_API vumo_ts_t __cdecl vumo_time_sec(void) { return time_us() / 1000000; }

VUMO_API vumo_ts_t __cdecl vumo_start_tick_ns(void) { return g_start_tick_ns; }
VUMO_API vumo_ts_t __cdecl vumo_start_tick_us(void) { return g_start_tick_ns / 1000; }
VUMO_API vumo_ts_t __cdecl vumo_start_tick_ms(void) { return g_start_tick_ns / 1000000; }
VUMO_API vumo_ts_t __cdecl vumo_start_time_us(void) { return g_start_time_us; }
VUMO_API vumo_ts_t __cdecl vumo_start_time_ms(void) { return g_start_time_us / 1000; }
VUMO_API vumo_ts_t __cdecl vumo_start_time_sec(void) { return g_start_time_us / 1000000; }

// Signed arithmetic throughout; the microseconds are cut to milliseconds on their own first,
// truncating toward zero, as a 32-bit value.
VUMO_API vumo_ts_t __cdecl vumo_ms_from_tv(const struct timeval* tv) {
  return static_cast<vumo_ts_t>(seconds_of(tv) * 1000 + static_cast<int32_t>(tv->tv_usec) / 1000);
}
VUMO_API vumo_ts_t __cdecl vumo_us_from_tv(const struct timeval* tv) {
  return static_cast<vumo_ts_t>(seconds_of(tv) * 1000000 + micros_of(tv));
}
VUMO_API vumo_ts_t __cdecl vumo_ns_from_tv(const struct timeval* tv) {
  return static_cast<vumo_ts_t>((seconds_of(tv) * 1000000 + micros_of(tv)) * 1000);
}

}  // extern "C"
