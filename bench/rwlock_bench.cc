// Uncontended read and write lock-unlock pairs of vumo's read-write lock, called through the
// DLL as a caller would, against the system's slim reader-writer lock.
#include "bench.h"
#include "vumo.h"

namespace {

constexpr int kPairs = 2000000;
constexpr int kRuns = 7;

// One run covers kPairs pairs, so a run of 0.04 s comes out as 0.04 * 1e9 / 2000000 = 20 ns.
double ns_per_pair(double seconds) { return seconds * 1e9 / kPairs; }

}  // namespace

int main() {
  vumo_rwlock_t rw = vumo_rwlock_create();
  // Static initialisation is all a slim lock needs; it has no matching destroy call, unlike rw.
  SRWLOCK srw = SRWLOCK_INIT;

  double vumo_read = bench::best_of(kRuns, [&] {
    for (int i = 0; i < kPairs; ++i) {
      // Each pair is released before the next begins, on this one thread, so the lock is free at
      // every acquire.
      vumo_rwlock_rdlock(rw);
      vumo_rwlock_rdunlock(rw);
    }
  });
  double srw_read = bench::best_of(kRuns, [&] {
    for (int i = 0; i < kPairs; ++i) {
      AcquireSRWLockShared(&srw);
      ReleaseSRWLockShared(&srw);
    }
  });
  bench::report("rwlock read lock + unlock, uncontended", ns_per_pair(vumo_read),
                ns_per_pair(srw_read), ">= 0.67x");

  double vumo_write = bench::best_of(kRuns, [&] {
    for (int i = 0; i < kPairs; ++i) {
      vumo_rwlock_wrlock(rw);
      vumo_rwlock_wrunlock(rw);
    }
  });
  double srw_write = bench::best_of(kRuns, [&] {
    for (int i = 0; i < kPairs; ++i) {
      // A slim lock is not recursive: acquiring it again before the release would deadlock this
      // thread.
      AcquireSRWLockExclusive(&srw);
      ReleaseSRWLockExclusive(&srw);
    }
  });
  bench::report("rwlock write lock + unlock, uncontended", ns_per_pair(vumo_write),
                ns_per_pair(srw_write), ">= 0.67x");

  vumo_rwlock_destroy(rw);
  return 0;
}
