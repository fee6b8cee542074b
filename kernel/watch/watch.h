// The watchdog queue "vumo_angel" and what runs on it: stall detection and, with a running
// profile, sampling; plus the queue statistics callers read.
//
// Threads. The watchdog exists while any queue is registered or any thread is profiled; it
// is created and stopped under the queue table's write lock, by the thread whose
// registration or teardown changes the table's counts, or that registers the first profiled
// thread or clears them. Its timers, the profile's start and end, and everything the stall
// check touches besides the queues' progress words, belong to the watchdog's own thread.
// The profiled threads are guarded by the table's lock.
//
// Lock order: the queue table lock (which the watchdog only tries, since its creator and its
// stopper hold it while waiting for it), then the notifier lock; or the table lock, then the
// profile lock, then a text range's lock, which the sampler only tries. Notifiers run under
// the notifier lock held for reading, profile reports under the profile lock and a range's
// lock held for reading: a report's function may make a queue, which takes the table lock.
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

// The watchdog, under the queue table's lock: held for writing to create or stop it, for
// reading at least to queue to it. watchdog_start_locked creates it when there is none;
// watchdog_stop_unused_locked stops it when it exists while no queue is registered and no
// thread is profiled. watchdog_send_locked appends a call to it, forced (its room never
// refuses), bound to no object; false when there is no watchdog.
bool watchdog_exists_locked();
void watchdog_start_locked();
void watchdog_stop_unused_locked();
bool watchdog_send_locked(const char* name, vumo_argv_f f, uintptr_t argc, const uintptr_t* argv);

// On the watchdog's thread: takes the queue table's lock for reading by trying, since the
// thread that stops the watchdog holds it for writing while it waits. False, without the
// lock, once the watchdog was asked to end.
bool watchdog_table_rdlock();

// The profiler. profile_init is the library constructor's step: the text ranges of the
// modules loaded by then. A registering thread's code is told own or other by the
// shared-object list.
void profile_init();
// Under the table's lock: the number of profiled threads, and a walk over their handles.
uint32_t profile_thread_count_locked();
void profile_visit_threads_locked(void (*visit)(void* thread_handle, void* ctx), void* ctx);
// On the watchdog's thread, at its end: a running profile ends with it.
void profile_watchdog_ended();

}  // namespace vumo
