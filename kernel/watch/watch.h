// The watchdog queue "vumo_angel" and what runs on it: stall detection (and, with a running
// profile, sampling), plus the queue statistics callers read.
//
// Threads. The watchdog exists while any queue is registered; it is created and stopped by
// the thread whose registration or teardown changes the queue table's counts, under the
// table's write lock. Its timers, and everything the stall check touches besides the
// queues' progress words, belong to the watchdog's own thread.
//
// Lock order: the queue table lock (which the watchdog only tries, since its creator and its
// stopper hold it while waiting for it), then the notifier lock. Notifiers run under the
// notifier lock held for reading.
#pragma once

#include "kernel/mpq/mpq.h"

namespace vumo {

inline constexpr uint32_t kStallCycles = 9;
inline constexpr int32_t kStallMs = 9000;
inline constexpr int32_t kStallCheckMs = 1000;

// The library constructor's step: the notifier list and the queue table's hook.
void watch_init();

// Stall notifiers, called on the watchdog with the longest stall in seconds and the
// reported queues' names, each cut to 32 characters and followed by ';'. add: 0 or -ENOMEM;
// remove (every entry of f): 0, or -ENOENT when there was none.
using stall_notifier_f = void (*)(int seconds, const char* names);
int stall_notifier_add(stall_notifier_f f);
int stall_notifier_remove(stall_notifier_f f);

// On the watchdog's thread, every second: reports the queues that made no progress.
void stall_init();
void stall_check();
void stall_notify(int seconds, const char* names);

}  // namespace vumo
