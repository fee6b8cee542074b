// The id table shared by queues, timers and reference objects (ids as base/id.h lays them
// out). The generation counter advances at every insertion, so an id whose record is gone
// does not resolve again until 65535 insertions later the same slot is reused.
//
// A slot is used from insert until release_slot: clear_entry makes the id stop resolving at
// once while the record's owner still tears it down, and only release_slot lets the slot be
// reused. The first 128 slots are static; the table grows by segments of 64 up to MAX and
// never shrinks. A segment, once there, never moves and is never freed: a lookup may read a
// slot while another thread grows the table.
//
// Lookups take no lock. A slot is one atomic pointer; find reads it, takes the record with
// one atomic step that refuses a record being torn down, and reads the slot again: a record
// that left its slot meanwhile is given back. The step touches the record, whose memory the
// owner must therefore keep until no lookup can still reach it: release_slot waits for every
// lookup in progress (each thread counts its lookups on a line of its own, LookupSection),
// and the owner frees the record only after release_slot and once the references that
// lookups took are back.
//
// Writers, insert / clear_entry / release_slot, take the read-write lock for writing;
// for_each reads under it. The callbacks given to insert and release_slot run under that
// lock and must not take a lock that is held while the table lock is taken (a queue's lock,
// for instance).
#pragma once

#include <errno.h>

#include <atomic>
#include <new>
#include <stdint.h>

#include "base/err.h"
#include "base/id.h"
#include "lib/bitmap/bitmap.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/kernel/rwlock/rwlock.h"
#include "os/ntoskrnl/kernel/thread/thread.h"

namespace vumo {

// Lookups in progress, counted by thread: every table's lookups raise the count of their
// thread's stripe while they may touch a record they found in a slot. A thread keeps to its
// stripe's line, so lookups from several threads write no common word; threads whose ids
// share a stripe only share that line.
inline constexpr uint32_t kLookupStripes = 32;
inline constexpr size_t kLookupStripeBytes = 64;  // a cache line
struct alignas(kLookupStripeBytes) LookupStripe {
  std::atomic<uint32_t> active{0};
};
inline constinit LookupStripe g_lookup_stripes[kLookupStripes];

// One lookup's time with a record it read from a slot.
class [[nodiscard]] LookupSection {
 public:
  // Thread ids are multiples of 4: the bits above pick the stripe.
  LookupSection() : stripe_(&g_lookup_stripes[(os_thread_self() >> 2) % kLookupStripes]) {
    // seq_cst, a locked instruction: the raise is visible before the slot is read, so a
    // writer that cleared the slot and then drains cannot miss a lookup that read it first.
    stripe_->active.fetch_add(1);
  }
  // Release: what the lookup did with the record comes before a drain that sees it ended.
  ~LookupSection() { stripe_->active.fetch_sub(1, std::memory_order_release); }
  LookupSection(const LookupSection&) = delete;
  LookupSection& operator=(const LookupSection&) = delete;

 private:
  LookupStripe* stripe_;
};

// Returns once every lookup that was in progress at the call has ended; lookups that begin
// later find only what the slots hold by then. Never from within a lookup. A lookup lasts a
// few instructions: the wait spins, and sleeps only for one whose thread lost the processor.
inline void idtable_drain_lookups() {
  constexpr int kDrainSpins = 4096;
  for (LookupStripe& stripe : g_lookup_stripes) {
    // seq_cst loads: ordered after the seq_cst store that cleared the slot.
    for (int spins = 0; stripe.active.load() != 0; ++spins) {
      if (spins < kDrainSpins)
        __builtin_ia32_pause();
      else
        os_sleep_ms(1);
    }
  }
}

// The take step for records that count their references and are torn down by the one that
// gives the last back: a reference taken, unless the count is already 0.
inline bool idtable_take_live(std::atomic<int32_t>& refs) {
  int32_t n = refs.load(std::memory_order_relaxed);  // a first guess; the exchange checks it
  do {
    if (n == 0) return false;
  } while (
      !refs.compare_exchange_weak(n, n + 1, std::memory_order_seq_cst, std::memory_order_relaxed));
  return true;
}

template <class Rec, int32_t Rec::*ID, uint32_t MAX>
class IdTable {
 public:
  static constexpr uint32_t kStaticSlots = 128;
  static constexpr uint32_t kGrowth = 64;
  static constexpr uint32_t kSegments = (MAX - kStaticSlots) / kGrowth;
  static_assert(MAX % 32 == 0 && MAX <= kIdInvalidBit && MAX >= kStaticSlots);
  static_assert((MAX - kStaticSlots) % kGrowth == 0);

  constexpr IdTable() = default;
  IdTable(const IdTable&) = delete;
  IdTable& operator=(const IdTable&) = delete;

  // From the library constructor, before any other use.
  void init() { rwlock_init(&lock_); }

  // The record id names with a reference taken, or null when the id does not resolve.
  // take(rec) takes the reference in one atomic step, false for a record being torn down;
  // undo(rec) gives back one that was taken while the record left its slot, and may end it.
  template <class Take, class Undo>
  Rec* find(int32_t id, Take take, Undo undo) {
    std::atomic<Rec*>* entry = entry_of(id);
    if (!entry) return nullptr;
    Rec* rec;
    {
      LookupSection section;
      rec = entry->load();  // seq_cst: after the section's raise (see idtable_drain_lookups)
      if (!rec || rec->*ID != id || !take(rec)) return nullptr;
    }
    // The reference keeps rec. A clear_entry that came before the take is seen here.
    if (entry->load() == rec) return rec;
    undo(rec);
    return nullptr;
  }

  // Enters rec and stores its new id in rec->*ID: the id, or -ENOMEM / -EOVERFLOW.
  // on_insert(rec) runs under the write lock once the slot is taken.
  template <class OnInsert>
  int32_t insert(Rec* rec, OnInsert on_insert) {
    WriteGuard guard(&lock_);
    uint32_t slot = bitmap_next_clear(used_, capacity_, 0);
    if (slot == capacity_) {
      int err = grow();
      if (err) return err;
      slot = bitmap_next_clear(used_, capacity_, 0);
      BUG_ON(slot == capacity_);
    }
    std::atomic<Rec*>* entry = entry_at(slot);
    BUG_ON(entry->load(std::memory_order_relaxed) != nullptr);  // writers hold the lock
    bitmap_set(used_, slot);
    int32_t id = static_cast<int32_t>(static_cast<uint32_t>(generation_) << kIdSlotBits | slot);
    if (++generation_ == 0) generation_ = 1;
    rec->*ID = id;
    on_insert(rec);
    entry->store(rec);  // publishes the record and its id to lookups
    size_.fetch_add(1, std::memory_order_relaxed);
    return id;
  }

  // The id stops resolving; the slot stays taken. False when the slot no longer held rec
  // (someone cleared it first).
  bool clear_entry(int32_t id, Rec* rec) {
    WriteGuard guard(&lock_);
    std::atomic<Rec*>* entry = entry_at(checked_slot(id));
    if (entry->load(std::memory_order_relaxed) != rec) return false;
    entry->store(nullptr);  // seq_cst: before the loads of the next drain
    return true;
  }

  // The slot may be reused, once the lookups that may still touch the record cleared from it
  // have ended. on_release() runs under the write lock.
  template <class OnRelease>
  void release_slot(int32_t id, OnRelease on_release) {
    idtable_drain_lookups();
    WriteGuard guard(&lock_);
    uint32_t slot = checked_slot(id);
    BUG_ON(entry_at(slot)->load(std::memory_order_relaxed) != nullptr);
    bitmap_clear(used_, slot);
    size_.fetch_sub(1, std::memory_order_relaxed);
    on_release();
  }

  // visit(rec) for every record that resolves, in slot order, under the read lock; stops
  // when visit returns true.
  template <class Visit>
  void for_each(Visit visit) {
    ReadGuard guard(&lock_);
    for_each_locked(visit);
  }

  // The same with the lock already held by the caller. Relaxed loads: the slots change only
  // under the write lock.
  template <class Visit>
  void for_each_locked(Visit visit) {
    for (uint32_t i = bitmap_next_set(used_, capacity_, 0); i < capacity_;
         i = bitmap_next_set(used_, capacity_, i + 1)) {
      Rec* rec = entry_at(i)->load(std::memory_order_relaxed);
      if (rec && visit(rec)) return;
    }
  }

  vumo_rwlock* lock() { return &lock_; }

  // Slots taken, records being torn down included; read without the lock (a live count).
  uint32_t size() const { return size_.load(std::memory_order_relaxed); }

 private:
  // The slot id names, or null when it lies beyond what the table has grown to.
  std::atomic<Rec*>* entry_of(int32_t id) {
    int32_t slot = id_slot(id);
    if (slot < 0) return nullptr;
    if (static_cast<uint32_t>(slot) < kStaticSlots) return &static_slots_[slot];
    uint32_t past = static_cast<uint32_t>(slot) - kStaticSlots;
    if (past / kGrowth >= kSegments) return nullptr;
    // Acquire: the segment's slots were set to null before it was published.
    std::atomic<Rec*>* segment = segments_[past / kGrowth].load(std::memory_order_acquire);
    return segment ? segment + past % kGrowth : nullptr;
  }

  // A slot below capacity_, under the lock.
  std::atomic<Rec*>* entry_at(uint32_t slot) {
    if (slot < kStaticSlots) return &static_slots_[slot];
    uint32_t past = slot - kStaticSlots;
    return segments_[past / kGrowth].load(std::memory_order_relaxed) + past % kGrowth;
  }

  uint32_t checked_slot(int32_t id) {
    int32_t slot = id_slot(id);
    BUG_ON(slot < 0 || static_cast<uint32_t>(slot) >= capacity_);
    return static_cast<uint32_t>(slot);
  }

  // Under the write lock, with every slot taken.
  int grow() {
    if (capacity_ >= MAX) return -EOVERFLOW;
    void* mem = mem_alloc(kGrowth * sizeof(std::atomic<Rec*>));
    if (!mem) return -ENOMEM;
    auto* segment = static_cast<std::atomic<Rec*>*>(mem);
    for (uint32_t i = 0; i < kGrowth; ++i) new (&segment[i]) std::atomic<Rec*>(nullptr);
    segments_[(capacity_ - kStaticSlots) / kGrowth].store(segment, std::memory_order_release);
    capacity_ += kGrowth;
    return 0;
  }

  vumo_rwlock lock_{};
  std::atomic<uint32_t> size_{0};
  uint32_t capacity_ = kStaticSlots;  // changed and read under the lock
  uint16_t generation_ = 1;
  std::atomic<Rec*> static_slots_[kStaticSlots] = {};
  std::atomic<std::atomic<Rec*>*> segments_[kSegments] = {};
  uint32_t used_[MAX / 32] = {};
};

}  // namespace vumo
