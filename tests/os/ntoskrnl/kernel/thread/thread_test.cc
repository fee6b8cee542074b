// Thread creation: names, priority levels and the start handshake.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "os/ntoskrnl/kernel/thread/thread.h"
#include "support/wait.h"
#include "os/ntoskrnl/win.h"
#include "support/wait.h"

namespace vumo {
namespace {

// What a debugger would have been told: the vectored handler sees the name exception before
// the thread's own frame handler swallows it.
thread_local std::string t_announced;
thread_local int t_announcements = 0;

// The exception's thread word names the thread that raises it either by its id or as -1,
// "the caller": a debugger gives the name to this thread in both cases.
bool names_this_thread(ULONG_PTR word) {
  return static_cast<DWORD>(word) == GetCurrentThreadId() || static_cast<DWORD>(word) == ~0u;
}

LONG CALLBACK watch_names(EXCEPTION_POINTERS* ep) {
  const EXCEPTION_RECORD* rec = ep->ExceptionRecord;
  if (rec->ExceptionCode == 0x406D1388 && rec->NumberParameters == 4 &&
      rec->ExceptionInformation[0] == 0x1000 && names_this_thread(rec->ExceptionInformation[2])) {
    t_announced = reinterpret_cast<const char*>(rec->ExceptionInformation[1]);
    ++t_announcements;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

struct Seen {
  vumo_lock lock;
  vumo_cond cond;
  bool done = false;
  uint32_t tid = 0;
  int priority = -100;
  int announcements = 0;
  std::string name;
};

void record(void* arg) {
  auto* s = static_cast<Seen*>(arg);
  LockGuard guard(&s->lock);
  s->tid = GetCurrentThreadId();
  s->priority = GetThreadPriority(GetCurrentThread());
  s->announcements = t_announcements;
  s->name = t_announced;
  s->done = true;
  os_cond_broadcast(&s->cond);
}

// Runs record() on a new thread and waits until it has finished.
int run(Seen* s, const char* name, unsigned priority, uint32_t* tid) {
  os_lock_init(&s->lock);
  os_cond_init(&s->cond);
  int r = os_thread_create(tid, name, priority, record, s);
  if (r == 0) {
    os_lock_lock(&s->lock);
    for (int woken = 0; !s->done && woken == 0;) {
      woken = os_cond_wait_ms(&s->cond, &s->lock, vumo_test::kBound);
      EXPECT_EQ(0, woken);
    }
    os_lock_unlock(&s->lock);
  }
  os_cond_fini(&s->cond);
  os_lock_fini(&s->lock);
  return r;
}

class Thread : public testing::Test {
 protected:
  static void SetUpTestSuite() { handler_ = AddVectoredExceptionHandler(1, watch_names); }
  static void TearDownTestSuite() { RemoveVectoredExceptionHandler(handler_); }
  static void* handler_;
};
void* Thread::handler_ = nullptr;

TEST_F(Thread, NamesAreAnnouncedAndCut) {
  const std::string n31(31, 'a'), n32 = std::string(31, 'b') + "c", n40(40, 'z');
  struct Row {
    const char* name;
    int announcements;
    std::string announced;
  } const rows[] = {
      {"worker", 1, "worker"},
      {n31.c_str(), 1, n31},
      {n32.c_str(), 1, std::string(31, 'b')},
      {n40.c_str(), 1, std::string(31, 'z')},
      {nullptr, 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.announced);
    Seen s;
    uint32_t tid = 0;
    ASSERT_EQ(0, run(&s, r.name, VUMO_THRD_PRI_DEFAULT, &tid));
    EXPECT_EQ(tid, s.tid);
    EXPECT_EQ(r.announcements, s.announcements);
    EXPECT_EQ(r.announced, s.name);
  }
}

TEST_F(Thread, PriorityLevels) {
  int inherited = GetThreadPriority(GetCurrentThread());
  const int expected[] = {inherited,
                          THREAD_PRIORITY_BELOW_NORMAL,
                          THREAD_PRIORITY_NORMAL,
                          THREAD_PRIORITY_ABOVE_NORMAL,
                          THREAD_PRIORITY_HIGHEST,
                          THREAD_PRIORITY_TIME_CRITICAL};
  for (unsigned level = 0; level <= 5; ++level) {
    SCOPED_TRACE(level);
    Seen s;
    uint32_t tid = 0;
    ASSERT_EQ(0, run(&s, "prio", level, &tid));
    EXPECT_EQ(expected[level], s.priority);
  }
  for (unsigned bad : {6u, static_cast<unsigned>(-1)}) {
    Seen s;
    uint32_t tid = 12345;
    EXPECT_EQ(-EINVAL, run(&s, "bad", bad, &tid));
    EXPECT_EQ(12345u, tid);  // nothing was made
    EXPECT_FALSE(s.done);
  }
}

// The start record lives on the creator's stack: a creator returning at once and reusing
// its stack must not disturb the threads it started.
TEST_F(Thread, StartRecordMayVanishAfterCreate) {
  static std::atomic<int> ran{0};
  static std::atomic<uintptr_t> sum{0};
  static vumo_test::Event all_ran;
  for (uintptr_t i = 1; i <= 20; ++i) {
    char name[16];
    snprintf(name, sizeof name, "t%u", static_cast<unsigned>(i));
    uint32_t tid;
    ASSERT_EQ(0, os_thread_create(
                     &tid, name, 0,
                     [](void* a) {
                       sum += reinterpret_cast<uintptr_t>(a);
                       if (++ran == 20) all_ran.set();
                     },
                     reinterpret_cast<void*>(i)));
    memset(name, 0, sizeof name);
  }
  EXPECT_TRUE(all_ran.wait());
  EXPECT_EQ(20, ran.load());
  EXPECT_EQ(210u, sum.load());
}

// A creator that keeps the handle finds it stored before the entry runs, a handle on the new
// thread with which it can wait for the thread's end, read its times and its context; also
// while the creators race each other and their start records vanish at once.
TEST_F(Thread, KeptHandleIsTheNewThreads) {
  constexpr int kThreads = 16;
  struct Kept {
    void* handle = nullptr;
    uint32_t tid = 0;
    std::atomic<DWORD> seen_tid{0};  // GetThreadId of the stored handle, seen by the entry
    vumo_test::Event go;
  } kept[kThreads];
  std::atomic<int> created{0};
  std::thread creators[4];
  for (int c = 0; c < 4; ++c)
    creators[c] = std::thread([&, c] {
      for (int i = c; i < kThreads; i += 4) {
        Kept& k = kept[i];
        // The entry reads the handle where the creator keeps it: in the creator's record.
        created += os_thread_create(
                       &k.tid, "kept", 0,
                       [](void* a) {
                         auto* k = static_cast<Kept*>(a);
                         k->seen_tid = GetThreadId(static_cast<HANDLE>(k->handle));
                         EXPECT_TRUE(k->go.wait());
                       },
                       &k, &k.handle) == 0;
      }
    });
  for (auto& t : creators) t.join();
  ASSERT_EQ(kThreads, created.load());
  for (Kept& k : kept) {
    ASSERT_NE(nullptr, k.handle);
    HANDLE h = static_cast<HANDLE>(k.handle);
    EXPECT_EQ(k.tid, GetThreadId(h));
    EXPECT_TRUE(vumo_test::eventually([&] { return k.seen_tid.load() == k.tid; }));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(h, 0));  // still running
    FILETIME t[4];
    EXPECT_TRUE(GetThreadTimes(h, &t[0], &t[1], &t[2], &t[3]));
    EXPECT_NE(0u, os_thread_pc(h));
    k.go.set();
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(h, vumo_test::kBound));
    EXPECT_TRUE(os_thread_ended(h));
    os_thread_close(h);
  }
}

DWORD WINAPI spin(void* p) {
  auto* stop = static_cast<std::atomic<bool>*>(p);
  while (!stop->load()) {
  }
  return 0;
}

TEST(ThreadSample, ReadsTheInstructionAddress) {
  std::atomic<bool> stop{false};
  HANDLE h = CreateThread(nullptr, 0, spin, &stop, 0, nullptr);
  ASSERT_NE(nullptr, h);
  EXPECT_NE(0u, os_thread_pc(h));
  stop = true;
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, vumo_test::kBound));
  CloseHandle(h);
  EXPECT_EQ(0u, os_thread_pc(nullptr));
  EXPECT_NE(0u, os_thread_self());
}

}  // namespace
}  // namespace vumo

namespace vumo {
namespace {

// Two signals given back to back, before either woken waiter has taken the lock back, wake
// two waiters: a producer freed by the second slot must not sleep on.
TEST(OsCond, BackToBackSignalsWakeDistinctWaiters) {
  struct Shared {
    vumo_lock lock;
    vumo_cond cond;
    int tickets = 0;  // under lock
    std::atomic<int> woken{0};
  } s;
  os_lock_init(&s.lock);
  os_cond_init(&s.cond);
  auto waiter = [](void* p) {
    auto* s = static_cast<Shared*>(p);
    os_lock_lock(&s->lock);
    while (s->tickets == 0) os_cond_wait_ms(&s->cond, &s->lock, -1);
    --s->tickets;
    os_lock_unlock(&s->lock);
    s->woken.fetch_add(1);
  };
  uint32_t tid;
  ASSERT_EQ(0, os_thread_create(&tid, "w1", 0, waiter, &s));
  ASSERT_EQ(0, os_thread_create(&tid, "w2", 0, waiter, &s));
  auto listed = [&] {
    LockGuard guard(&s.cond.lock);
    int n = 0;
    for (os_wait_entry* e = s.cond.waiters.next; e != &s.cond.waiters; e = e->next) ++n;
    return n;
  };
  ASSERT_TRUE(vumo_test::eventually([&] { return listed() == 2; }));
  {
    LockGuard guard(&s.lock);
    s.tickets = 2;
    os_cond_signal(&s.cond);
    os_cond_signal(&s.cond);
  }
  // A lost wake-up leaves the second waiter asleep for good.
  ASSERT_TRUE(vumo_test::eventually([&] { return s.woken.load() == 2; }));
  os_cond_fini(&s.cond);
  os_lock_fini(&s.lock);
}

}  // namespace
}  // namespace vumo
