// Ticks from the performance counter, time from the system clock.
//
// The counter frequency is fixed at system start, so it is asked once: tick_us and
// tick_ms sit on every queued call and timer check, and a second system call per reading
// would double their cost for nothing.
#include "os/ntoskrnl/kernel/time/time.h"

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

uint64_t counter_in(uint32_t per_second, const counter_scale& scale) {
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  auto count = static_cast<uint64_t>(c.QuadPart);
  if (scale.div == 1) return count * scale.mul;
  if (scale.mul == 1) return count / scale.div;
  // Only library start-up code running before time_init can find the frequency unset.
  uint64_t f = g_frequency ? g_frequency : query_frequency();
  return ticks_from_counter(count, f, per_second);
}

}  // namespace

uint64_t ticks_from_counter(uint64_t count, uint64_t freq, uint32_t per_second) {
  // Whole seconds, then the remainder: remainder * per_second < freq * 1e9 fits in 64 bits.
  return count / freq * per_second + count % freq * per_second / freq;
}

uint64_t tick_ns() { return counter_in(kNsPerSecond, g_scale_ns); }
uint64_t tick_us() { return counter_in(kUsPerSecond, g_scale_us); }
uint64_t tick_ms() { return counter_in(kMsPerSecond, g_scale_ms); }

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
