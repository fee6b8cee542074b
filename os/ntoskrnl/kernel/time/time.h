// Ticks and wall-clock time.
//
// The tick is the performance counter's time line in nanoseconds, with coarser units divided
// from it; it is monotonic across threads and never steps. Where the processor has an
// invariant time-stamp counter it is read from that, at a rate measured against the
// performance counter (see time.cc), and otherwise from the performance counter itself.
// The time is the system clock in microseconds since 1970. Both start values are written
// once by time_init, from the library constructor before any caller can run, and read
// without a lock afterwards.
#pragma once

#include <stdint.h>

namespace vumo {

// The start-up step: captures the counter frequency, then the start tick, then the start
// time.
void time_init();

// The tick in nanoseconds, microseconds and milliseconds, read afresh (each coarser unit
// equals the nanosecond tick divided, truncating). tick_ms is the clock of vumo_tick_now.
uint64_t tick_ns();
uint64_t tick_us();
uint64_t tick_ms();
// How often the time-stamp counter's rate has been measured and a line published: 0 while
// ticks still come from the performance counter (always, without an invariant stamp
// counter), 1 from about 100 ms after start-up, 2 from about 6.5 s, up to 4.
int tick_rate_measurements();

// A millisecond tick on tick_ms's time line, at the system timer's resolution (10 to 16 ms)
// and read without a system call: for progress stamps, which only need to tell seconds
// apart. It may trail tick_ms by up to that resolution.
uint64_t tick_ms_coarse();

// Microseconds since 1970-01-01 00:00 UTC.
uint64_t time_us();

uint64_t start_tick_ns();
uint64_t start_time_us();

// A counter reading in units of 1/per_second seconds, truncated: count * per_second / freq
// computed without overflowing 64 bits (exact for any frequency below 18 GHz and any
// count), so that neither a long uptime nor a frequency that does not divide the unit
// makes the clock wrong.
uint64_t ticks_from_counter(uint64_t count, uint64_t freq, uint32_t per_second);

}  // namespace vumo
