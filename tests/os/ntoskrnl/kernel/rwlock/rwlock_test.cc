// Read-write locks: try forms, exclusion under contention with an invariant checked inside
// the sections, queued readers granted together, upgrades and downgrades that keep writers
// out, and the abort when two readers upgrade at once.
#include "os/ntoskrnl/kernel/rwlock/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "os/ntoskrnl/kernel/event/event.h"
#include "tests/os/ntoskrnl/kernel/event/probe.h"
#include "vumo.h"

namespace vumo {
namespace {

// As a table's static lock is declared.
constinit vumo_rwlock g_static_lock{};

using vumo_test::eventually;

// The types of the threads queued in the semaphore, oldest first: 'r' reader, 'w' writer.
std::string queued(vumo_rwlock* rw) {
  LockGuard guard(&rw->sem.wait_lock);
  std::string s;
  for (rwlock_waiter* w = rw->sem.waiters.next; w != &rw->sem.waiters; w = w->next)
    s += w->type == kRwWaiterReader ? 'r' : 'w';
  return s;
}

// True once some thread waits to enter the writer mutex (held by the caller's side).
bool mutex_contended(vumo_rwlock* rw) { return vumo_test::lock_contended(&rw->writer_mutex); }

// Everything given back: free, nobody queued.
void expect_idle(vumo_rwlock* rw) {
  EXPECT_EQ(0, rw->sem.count.load());
  EXPECT_EQ("", queued(rw));
  EXPECT_EQ(0, rw->upgrading.load());
}

class RwLock : public testing::Test {
 protected:
  void SetUp() override { rwlock_init(&rw_); }
  void TearDown() override {
    expect_idle(&rw_);
    rwlock_fini(&rw_);
  }
  vumo_rwlock rw_{};
};

TEST(RwLockStatic, AConstinitGlobalWorksOnceInitialised) {
  rwlock_init(&g_static_lock);
  {
    ReadGuard a(&g_static_lock);
    ReadGuard b(&g_static_lock);
    EXPECT_EQ(2, g_static_lock.sem.count.load());
  }
  { WriteGuard w(&g_static_lock); }
  expect_idle(&g_static_lock);
  rwlock_fini(&g_static_lock);
}

TEST_F(RwLock, TryFormsFailAndSucceedWhenTheyShould) {
  EXPECT_EQ(1, vumo_rwlock_tryrdlock(&rw_));  // free
  EXPECT_EQ(1, vumo_rwlock_tryrdlock(&rw_));  // readers inside
  EXPECT_EQ(0, vumo_rwlock_trywrlock(&rw_));  // readers inside
  vumo_rwlock_rdunlock(&rw_);
  EXPECT_EQ(0, vumo_rwlock_trywrlock(&rw_));
  vumo_rwlock_rdunlock(&rw_);

  EXPECT_EQ(1, vumo_rwlock_trywrlock(&rw_));                               // free
  std::thread([&] { EXPECT_EQ(0, vumo_rwlock_tryrdlock(&rw_)); }).join();  // a writer inside
  vumo_rwlock_wrunlock(&rw_);

  // Against another writer a write try waits for it to leave, then succeeds.
  vumo_rwlock_wrlock(&rw_);
  std::atomic<int> got{-1};
  std::thread t([&] {
    got = vumo_rwlock_trywrlock(&rw_);
    if (got == 1) vumo_rwlock_wrunlock(&rw_);
  });
  ASSERT_TRUE(eventually([&] { return mutex_contended(&rw_); }));
  EXPECT_EQ(-1, got.load());
  vumo_rwlock_wrunlock(&rw_);
  t.join();
  EXPECT_EQ(1, got.load());
}

// Readers, writers, try forms and an upgrader all at once. Writers change three fields one
// at a time with pauses between: a reader that saw them differ, or anyone who met a writer
// in the section, shows broken exclusion. The upgrader checks that what it read still holds
// after the upgrade, and that no writer got in while it downgraded.
TEST_F(RwLock, ExcludesUnderContention) {
  std::atomic<int> a{0}, b{0}, c{0};
  std::atomic<int> readers_in{0}, writers_in{0};
  std::atomic<int> faults{0}, writes{0}, reads{0};
  // Everyone starts together once all threads exist: thread starts are slow enough here that
  // they would otherwise run one after the other.
  vumo_event go;
  event_init(&go);
  auto start = [&] {
    if (!event_timedwait(&go, 20000)) faults.fetch_add(1);
  };

  auto check_read = [&] {
    readers_in.fetch_add(1);
    if (writers_in.load() != 0) faults.fetch_add(1);
    int x = a.load();
    std::this_thread::yield();
    if (b.load() != x || c.load() != x) faults.fetch_add(1);
    reads.fetch_add(1);
    readers_in.fetch_sub(1);
    return x;
  };
  auto write = [&](int v) {
    if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) faults.fetch_add(1);
    a.store(v);
    std::this_thread::yield();
    b.store(v);
    std::this_thread::yield();
    c.store(v);
    writes.fetch_add(1);
    writers_in.fetch_sub(1);
  };

  std::vector<std::thread> ts;
  for (int r = 0; r < 4; ++r)
    ts.emplace_back([&, r] {
      start();
      for (int i = 0; i < 5000; ++i) {
        if ((i + r) % 3 == 0) {
          if (!vumo_rwlock_tryrdlock(&rw_)) continue;
        } else {
          vumo_rwlock_rdlock(&rw_);
        }
        check_read();
        vumo_rwlock_rdunlock(&rw_);
      }
    });
  for (int w = 0; w < 2; ++w)
    ts.emplace_back([&, w] {
      start();
      for (int i = 0; i < 300; ++i) {
        if (i % 2 == w) {
          if (!vumo_rwlock_trywrlock(&rw_)) continue;
        } else {
          vumo_rwlock_wrlock(&rw_);
        }
        write(writes.load() + 1000 * (w + 1));
        vumo_rwlock_wrunlock(&rw_);
      }
    });
  ts.emplace_back([&] {
    start();
    for (int i = 0; i < 300; ++i) {
      vumo_rwlock_rdlock(&rw_);
      int seen = check_read();
      vumo_rwlock_rd2wrlock(&rw_);
      if (a.load() != seen) faults.fetch_add(1);  // changed between our look and the upgrade
      write(-i - 1);
      vumo_rwlock_wr2rdlock(&rw_);
      if (check_read() != -i - 1) faults.fetch_add(1);  // a writer got in while downgrading
      vumo_rwlock_rdunlock(&rw_);
    }
  });
  event_set(&go);
  for (auto& t : ts) t.join();
  event_fini(&go);
  EXPECT_EQ(0, faults.load());
  EXPECT_GE(writes.load(), 300 + 300);  // the upgrader's and at least the blocking writes
  EXPECT_GT(reads.load(), 0);
}

// Readers that queue behind a writer are all let in together when it leaves.
TEST_F(RwLock, QueuedReadersAreGrantedTogether) {
  std::atomic<int> inside{0};
  std::atomic<bool> all_met{true};
  vumo_rwlock_wrlock(&rw_);
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&] {
      vumo_rwlock_rdlock(&rw_);
      inside.fetch_add(1);
      // Hold the read lock until all three are in: only a grant of all of them gets there.
      if (!eventually([&] { return inside.load() == 3; })) all_met = false;
      vumo_rwlock_rdunlock(&rw_);
    });
  ASSERT_TRUE(eventually([&] { return queued(&rw_) == "rrr"; }));
  EXPECT_EQ(0, inside.load());
  vumo_rwlock_wrunlock(&rw_);
  for (auto& t : ts) t.join();
  EXPECT_TRUE(all_met.load());
}

// A reader upgrading while another reads waits for that reader; a polling writer and a
// reader that came later both stay out until the upgrader's write section ends.
TEST_F(RwLock, UpgradeWaitsForReadersAndKeepsOthersOut) {
  std::atomic<int> order{0};
  std::atomic<int> upgraded_at{-1}, writer_at{-1}, late_reader_at{-1};
  std::atomic<bool> upgrader_done{false};

  vumo_rwlock_rdlock(&rw_);
  std::thread upgrader([&] {
    vumo_rwlock_rdlock(&rw_);
    vumo_rwlock_rd2wrlock(&rw_);
    upgraded_at = order.fetch_add(1);
    vumo_rwlock_wrunlock(&rw_);
    upgrader_done = true;
  });
  ASSERT_TRUE(eventually([&] { return queued(&rw_) == "w"; }));
  std::thread writer([&] {
    vumo_rwlock_wrlock(&rw_);
    writer_at = order.fetch_add(1);
    vumo_rwlock_wrunlock(&rw_);
  });
  ASSERT_TRUE(eventually([&] { return mutex_contended(&rw_); }));
  std::thread late_reader([&] {
    vumo_rwlock_rdlock(&rw_);
    late_reader_at = order.fetch_add(1);
    vumo_rwlock_rdunlock(&rw_);
  });
  ASSERT_TRUE(eventually([&] { return queued(&rw_) == "wr"; }));
  EXPECT_FALSE(upgrader_done.load());
  vumo_rwlock_rdunlock(&rw_);
  upgrader.join();
  writer.join();
  late_reader.join();
  EXPECT_EQ(0, upgraded_at.load());
  EXPECT_GT(writer_at.load(), 0);
  EXPECT_GT(late_reader_at.load(), 0);
}

// After one upgrade has ended, another reader's upgrade proceeds, even while a writer polls:
// the ended write section leaves no sign of an upgrader behind.
TEST_F(RwLock, UpgradesOneAfterAnotherWhileAWriterPolls) {
  vumo_rwlock_rdlock(&rw_);
  vumo_rwlock_rd2wrlock(&rw_);
  vumo_rwlock_wrunlock(&rw_);

  std::atomic<bool> upgraded{false}, writer_saw_upgrade{false};
  vumo_rwlock_rdlock(&rw_);
  std::thread writer([&] {
    vumo_rwlock_wrlock(&rw_);  // polls while we read
    writer_saw_upgrade = upgraded.load();
    vumo_rwlock_wrunlock(&rw_);
  });
  std::thread other([&] {
    vumo_rwlock_rdlock(&rw_);
    vumo_rwlock_rd2wrlock(&rw_);
    upgraded = true;
    vumo_rwlock_wr2rdlock(&rw_);
    vumo_rwlock_rdunlock(&rw_);
  });
  ASSERT_TRUE(eventually([&] { return queued(&rw_) == "w"; }));  // waits for our read lock
  vumo_rwlock_rdunlock(&rw_);
  other.join();
  writer.join();
  EXPECT_TRUE(upgraded.load());
  EXPECT_TRUE(writer_saw_upgrade.load());
}

// A downgrade lets readers in but not the writer that waits for the mutex.
TEST_F(RwLock, DowngradeLetsReadersInButNoWriter) {
  std::atomic<int> value{0};
  vumo_rwlock_wrlock(&rw_);
  value = 1;
  std::thread writer([&] {
    vumo_rwlock_wrlock(&rw_);
    value = 2;
    vumo_rwlock_wrunlock(&rw_);
  });
  ASSERT_TRUE(eventually([&] { return mutex_contended(&rw_); }));
  vumo_rwlock_wr2rdlock(&rw_);
  std::thread([&] {
    EXPECT_EQ(1, vumo_rwlock_tryrdlock(&rw_));
    EXPECT_EQ(1, value.load());
    vumo_rwlock_rdunlock(&rw_);
  }).join();
  EXPECT_EQ(1, value.load());
  vumo_rwlock_rdunlock(&rw_);
  writer.join();
  EXPECT_EQ(2, value.load());
}

TEST(RwLockCreate, ExportedRecordsWork) {
  vumo_rwlock_t rw = vumo_rwlock_create();
  ASSERT_NE(nullptr, rw);
  vumo_rwlock_rdlock(rw);
  vumo_rwlock_rdunlock(rw);
  vumo_rwlock_wrlock(rw);
  vumo_rwlock_wrunlock(rw);
  expect_idle(rw);
  vumo_rwlock_destroy(rw);
}

// Two readers upgrading at once would each wait for the other for good.
TEST(RwLockDeathTest, TwoUpgradersAbort) {
  EXPECT_DEATH(
      {
        vumo_rwlock rw{};
        rwlock_init(&rw);
        vumo_rwlock_rdlock(&rw);
        std::thread([&] {
          vumo_rwlock_rdlock(&rw);
          vumo_rwlock_rd2wrlock(&rw);  // waits for our read lock
        }).detach();
        if (eventually([&] { return rw.upgrading.load() == 1; })) vumo_rwlock_rd2wrlock(&rw);
      },
      "");
  EXPECT_DEATH(
      {
        vumo_rwlock rw{};
        rwlock_init(&rw);
        vumo_rwlock_wrlock(&rw);
        vumo_rwlock_rd2wrlock(&rw);  // the writer itself: would poll for good
      },
      "");
}

}  // namespace
}  // namespace vumo
