// The id table shared by queues, timers and reference objects (ids as base/id.h lays them
// out). The generation counter advances at every insertion, so an id whose record is gone
// does not resolve again until 65535 insertions later the same slot is reused.
//
// A slot is used from insert until release_slot: clear_entry makes the id stop resolving at
// once while the record's owner still tears it down, and only release_slot lets the slot be
// reused. The first 128 slots are static; the table grows by 64 up to MAX and never shrinks.
//
// One read-write lock guards everything: find reads, insert / clear_entry / release_slot
// write. The callbacks given to find, insert and release_slot run under that lock and must
// not take a lock that is held while the table lock is taken (a queue's lock, for instance).
#pragma once

#include <errno.h>

#include <atomic>
#include <stdint.h>
#include <string.h>

#include "base/err.h"
#include "base/id.h"
#include "lib/bitmap/bitmap.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/kernel/rwlock/rwlock.h"

namespace vumo {

template <class Rec, int32_t Rec::*ID, uint32_t MAX>
class IdTable {
 public:
  static constexpr uint32_t kStaticSlots = 128;
  static constexpr uint32_t kGrowth = 64;
  static_assert(MAX % 32 == 0 && MAX <= kIdInvalidBit && MAX >= kStaticSlots);

  constexpr IdTable() = default;
  IdTable(const IdTable&) = delete;
  IdTable& operator=(const IdTable&) = delete;

  // From the library constructor, before any other use.
  void init() { rwlock_init(&lock_); }

  // The record id names, with take(rec) run under the read lock (a reference count goes up
  // there, so the record outlives the lock); null when the id does not resolve.
  template <class Take>
  Rec* find(int32_t id, Take take) {
    int32_t slot = id_slot(id);
    if (slot < 0) return nullptr;
    ReadGuard guard(&lock_);
    if (static_cast<uint32_t>(slot) >= capacity_) return nullptr;
    Rec* rec = slots_[slot];
    if (!rec || rec->*ID != id) return nullptr;
    take(rec);
    return rec;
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
    BUG_ON(slots_[slot] != nullptr);
    bitmap_set(used_, slot);
    int32_t id = static_cast<int32_t>(static_cast<uint32_t>(generation_) << kIdSlotBits | slot);
    if (++generation_ == 0) generation_ = 1;
    rec->*ID = id;
    slots_[slot] = rec;
    size_.fetch_add(1, std::memory_order_relaxed);
    on_insert(rec);
    return id;
  }

  // The id stops resolving; the slot stays taken. False when the slot no longer held rec
  // (someone cleared it first).
  bool clear_entry(int32_t id, Rec* rec) {
    WriteGuard guard(&lock_);
    uint32_t slot = checked_slot(id);
    if (slots_[slot] != rec) return false;
    slots_[slot] = nullptr;
    return true;
  }

  // The slot may be reused. on_release() runs under the write lock.
  template <class OnRelease>
  void release_slot(int32_t id, OnRelease on_release) {
    WriteGuard guard(&lock_);
    bitmap_clear(used_, checked_slot(id));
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

  // The same with the lock already held by the caller.
  template <class Visit>
  void for_each_locked(Visit visit) {
    for (uint32_t i = bitmap_next_set(used_, capacity_, 0); i < capacity_;
         i = bitmap_next_set(used_, capacity_, i + 1))
      if (slots_[i] && visit(slots_[i])) return;
  }

  vumo_rwlock* lock() { return &lock_; }

  // Slots taken, records being torn down included; read without the lock (a live count).
  uint32_t size() const { return size_.load(std::memory_order_relaxed); }

 private:
  uint32_t checked_slot(int32_t id) {
    int32_t slot = id_slot(id);
    BUG_ON(slot < 0 || static_cast<uint32_t>(slot) >= capacity_);
    return static_cast<uint32_t>(slot);
  }

  // Under the write lock, with every slot taken.
  int grow() {
    if (capacity_ >= MAX) return -EOVERFLOW;
    uint32_t bigger = capacity_ + kGrowth;
    uint32_t* used = bitmap_alloc(bigger);
    auto** slots = static_cast<Rec**>(mem_calloc(bigger, sizeof(Rec*)));
    if (!used || !slots) {
      mem_free(used);
      mem_free(slots);
      return -ENOMEM;
    }
    memcpy(used, used_, bitmap_words(capacity_) * sizeof(uint32_t));
    memcpy(slots, slots_, capacity_ * sizeof(Rec*));
    if (used_ != static_used_) mem_free(used_);
    if (slots_ != static_slots_) mem_free(slots_);
    used_ = used;
    slots_ = slots;
    capacity_ = bigger;
    return 0;
  }

  vumo_rwlock lock_{};
  std::atomic<uint32_t> size_{0};
  uint32_t capacity_ = kStaticSlots;
  uint16_t generation_ = 1;
  Rec** slots_ = static_slots_;
  uint32_t* used_ = static_used_;
  Rec* static_slots_[kStaticSlots] = {};
  uint32_t static_used_[kStaticSlots / 32] = {};
};

}  // namespace vumo
