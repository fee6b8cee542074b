// The poll backends: producers racing a queue that keeps falling asleep post a wake-up only
// while it sleeps, and every packet is taken again; a queue that never runs out of calls
// still takes its completions and still accounts for its waits. And the waits around a
// queue's start and end, which first try without sleeping: the creator and the waiter for
// the end get their answer in order whether it comes at once or only after they slept.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel/mpq/mpq.h"
#include "os/ntoskrnl/win.h"
#include "support/fd_pair.h"
#include "support/queue.h"
#include "support/wait.h"

namespace vumo {
namespace {

using vumo_test::eventually;

constexpr int kProducers = 8, kEach = 1500;

std::atomic<int> g_ran{0};
vumo_test::Event g_all_ran;
void __cdecl tally(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t*) {
  if (++g_ran == kProducers * kEach) g_all_ran.set();
}

TEST(PollIocp, NoWakeUpLostAndEveryPacketTaken) {
  vumo_test::Queue queue(VUMO_MPQ_F_IO, 100000, "sleepy");
  const vumo_mpq_t qid = queue.id();
  ASSERT_NE(-1, qid);
  QueueRef q(mpq_get(qid));
  ASSERT_TRUE(q);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_EQ(0, vumo_mpq_queue(qid, -1, -1, "tally", tally, 0));
        // Now and then the queue falls asleep meanwhile: the next calls race its wake-up.
        if ((i + p) % 64 == 0) ASSERT_TRUE(eventually([&] { return q->waiting.load() != 0; }));
      }
    });
  for (auto& t : producers) t.join();
  EXPECT_TRUE(g_all_ran.wait());
  EXPECT_EQ(kProducers * kEach, g_ran.load());
  // The loop takes the last packets before it sleeps again without a limit.
  EXPECT_TRUE(eventually([&] { return q->backend.iocp.pending.load() == 0; }));
  EXPECT_EQ(0, q->backend.iocp.pending.load());
  EXPECT_EQ(0, q->queued.load());
}

// Where a queue without anything of the system to wait for sleeps: on its word when the
// system has address waits, else on its kernel object.
int32_t idle_mode() { return os_addr_wait_supported() ? kAsleepOnWord : kAsleepInSystem; }

struct Bursts {
  std::atomic<int> ran{0};
  int want = 0;
  vumo_test::Event all;
};
void __cdecl burst_call(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  auto* b = reinterpret_cast<Bursts*>(argv[0]);
  if (++b->ran == b->want) b->all.set();
}

// Bursts of calls from many producers at once, each burst begun only once the queue has
// fallen asleep again: every burst races the sleep and the one claim that ends it.
TEST(PollSleep, BurstsFromManyProducersIntoAQueueThatSleepsBetweenThem) {
  for (unsigned flags : {0u, static_cast<unsigned>(VUMO_MPQ_F_IO)}) {
    SCOPED_TRACE(flags ? "I/O queue" : "event queue");
    constexpr int kBursts = 40, kPerBurst = 25;
    Bursts b;  // outlives the queue
    b.want = kBursts * kProducers * kPerBurst;
    vumo_test::Queue queue(flags, 100000, "bursts");
    ASSERT_NE(-1, queue.id());
    QueueRef q(mpq_get(queue.id()));
    ASSERT_TRUE(q);
    for (int burst = 0; burst < kBursts; ++burst) {
      ASSERT_TRUE(eventually([&] { return q->waiting.load() == idle_mode(); }));
      std::vector<std::thread> producers;
      for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&] {
          for (int i = 0; i < kPerBurst; ++i)
            EXPECT_EQ(0, vumo_mpq_queue(queue.id(), -1, -1, "burst", burst_call, 1,
                                        reinterpret_cast<uintptr_t>(&b)));
        });
      for (auto& t : producers) t.join();
    }
    EXPECT_TRUE(b.all.wait());
    EXPECT_EQ(b.want, b.ran.load());
    if (flags) EXPECT_EQ(0, q->backend.iocp.pending.load());  // no packet for a word sleep
  }
}

struct Ticks {
  std::atomic<int> fired{0};
  vumo_test::Event enough;
};
void __cdecl tick(vumo_timer_t, const vumo_ts_t*, uintptr_t, uintptr_t* argv) {
  auto* t = reinterpret_cast<Ticks*>(argv[0]);
  if (++t->fired == 5) t->enough.set();
}
void __cdecl arm_ticks(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  vumo_mpq_set_timer(10, tick, nullptr, 1, argv[0]);
}

// A sleep bounded by the next timer ends at the timer, also while calls keep waking it early.
TEST(PollSleep, BoundedSleepEndsAtTheTimerAndCallsStillWakeIt) {
  for (unsigned flags : {0u, static_cast<unsigned>(VUMO_MPQ_F_IO)}) {
    SCOPED_TRACE(flags ? "I/O queue" : "event queue");
    // Both outlive the queue, whose timer fires until it ends.
    Ticks t;
    Bursts b;
    b.want = 200;
    vumo_test::Queue queue(flags, 100000, "bounded");
    ASSERT_NE(-1, queue.id());
    ASSERT_EQ(0, vumo_mpq_queue(queue.id(), -1, -1, "arm", arm_ticks, 1,
                                reinterpret_cast<uintptr_t>(&t)));
    for (int i = 0; i < b.want; ++i) {
      ASSERT_EQ(0, vumo_mpq_queue(queue.id(), -1, -1, "early", burst_call, 1,
                                  reinterpret_cast<uintptr_t>(&b)));
      if (i % 20 == 0) Sleep(1);  // pacing, not waiting: some calls find it in a bounded sleep
    }
    EXPECT_TRUE(b.all.wait());
    EXPECT_TRUE(t.enough.wait());
  }
}

struct Received {
  std::atomic<size_t> bytes{0};
  vumo_test::Event got;
};
void __cdecl on_data(void*, size_t len, uintptr_t, uintptr_t* argv, void*) {
  auto* r = reinterpret_cast<Received*>(argv[0]);
  if ((r->bytes += len) >= 5) r->got.set();
}
void __cdecl on_event(vumo_fd_t, int, uintptr_t, uintptr_t*) {}

// An I/O queue asleep on its word gets its first descriptor: the call that adds it wakes the
// queue from the word, and its next sleep is on the port, where the socket's data wakes it.
TEST(PollSleep, IoQueueGetsItsFirstDescriptorWhileAsleep) {
  // Outlive the queue, whose end closes the socket and may still report to them.
  Received r;
  vumo_test::SocketPair pair = vumo_test::socket_pair();
  ASSERT_TRUE(pair.ok());
  {
    vumo_test::Queue queue(VUMO_MPQ_F_IO, 1000, "first fd");
    ASSERT_NE(-1, queue.id());
    QueueRef q(mpq_get(queue.id()));
    ASSERT_TRUE(q);
    ASSERT_TRUE(eventually([&] { return q->waiting.load() == idle_mode(); }));
    ASSERT_EQ(0, vumo_mpq_add_stream_socket_on_q(queue.id(), pair.fd(), 4096, nullptr, on_data,
                                                 on_event, 1, reinterpret_cast<uintptr_t>(&r)));
    ASSERT_TRUE(eventually([&] { return q->waiting.load() == kAsleepInSystem; }));
    ASSERT_TRUE(vumo_test::send_all(pair.b, "hello", 5));
    EXPECT_TRUE(r.got.wait());
    EXPECT_EQ(5u, r.bytes.load());
  }
  closesocket(pair.b);
}

// A stream of calls that never lets its queue sleep: each call queues the next one on the
// same queue, until the queue has taken `want` foreign completions (I/O queues) or run
// kMinCalls calls (event queues). Everything here is touched on the queue's thread only,
// except `started` and `done`.
struct Stream {
  static constexpr int kMinCalls = 300;
  vumo_mpq_t qid;
  bool io;
  uint64_t want;
  int calls = 0;
  uint64_t first_wait_end = 0, last_wait_end = 0;
  HANDLE started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ~Stream() {
    CloseHandle(started);
    CloseHandle(done);
  }
};

void __cdecl stream_call(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  auto* s = reinterpret_cast<Stream*>(argv[0]);
  mpq* q = mpq_this();
  if (s->calls++ == 0) {
    // An operation out as far as the backend can tell: its port may hold completions.
    if (s->io) q->backend.iocp.pending_io.store(1);
    s->first_wait_end = q->wait_end;
    SetEvent(s->started);
  }
  bool enough = s->io ? q->backend.iocp.delivered >= s->want : s->calls >= Stream::kMinCalls;
  if (enough) {
    if (s->io) q->backend.iocp.pending_io.store(0);
    s->last_wait_end = q->wait_end;
    SetEvent(s->done);
    return;
  }
  ASSERT_EQ(0, vumo_mpq_queue(s->qid, -1, -1, "stream", stream_call, 1, argv[0]));
}

TEST(PollBackends, CompletionsAndAccountingUnderAStreamOfCalls) {
  for (unsigned flags : {0u, static_cast<unsigned>(VUMO_MPQ_F_IO)}) {
    SCOPED_TRACE(flags ? "I/O queue" : "event queue");
    constexpr int kPackets = 50;
    vumo_mpq_t qid = vumo_mpq_create_flags(flags, 0, 1000, "stream", nullptr, nullptr, nullptr);
    ASSERT_NE(-1, qid);
    Stream s;
    s.qid = qid;
    s.io = flags != 0;
    s.want = kPackets;
    {
      QueueRef q(mpq_get(qid));
      ASSERT_TRUE(q);
      ASSERT_EQ(0, vumo_mpq_queue(qid, -1, -1, "stream", stream_call, 1,
                                  reinterpret_cast<uintptr_t>(&s)));
      ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(s.started, 20000));
      // Completions of no descriptor the queue knows, with a key that is not the wake key.
      if (s.io)
        for (int i = 0; i < kPackets; ++i)
          ASSERT_TRUE(
              PostQueuedCompletionStatus(static_cast<HANDLE>(q->backend.iocp.port), 0, 1, nullptr));
      ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(s.done, 20000));
      if (s.io) EXPECT_EQ(uint64_t{kPackets}, q->backend.iocp.delivered);
    }
    // The queue never slept, yet every turn of its loop was accounted as a wait.
    EXPECT_GT(s.last_wait_end, s.first_wait_end);
    EXPECT_GE(s.calls, s.io ? 1 : Stream::kMinCalls);
    EXPECT_EQ(0, vumo_mpq_destroy_wait(qid));
  }
}

// An init or fini that takes longer than the creator or the waiter yields for (a wait of
// 30 ms on an event nobody sets), or no time at all.
struct SlowEnds {
  int init_ms, fini_ms;
  std::atomic<int> inits{0}, finis{0};
  HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ~SlowEnds() { CloseHandle(never); }
};

int __cdecl slow_init(void* arg) {
  auto* s = static_cast<SlowEnds*>(arg);
  if (s->init_ms) WaitForSingleObject(s->never, s->init_ms);
  s->inits.fetch_add(1);
  return 0;
}

void __cdecl slow_fini(void* arg) {
  auto* s = static_cast<SlowEnds*>(arg);
  if (s->fini_ms) WaitForSingleObject(s->never, s->fini_ms);
  s->finis.fetch_add(1);
}

TEST(QueueHandshakes, CreatorAndWaiterGetTheirAnswerInOrder) {
  struct Row {
    unsigned flags;
    int init_ms, fini_ms;
  } const rows[] = {{0, 0, 0}, {0, 30, 0}, {0, 0, 30}, {VUMO_MPQ_F_IO, 30, 30}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.flags << " " << r.init_ms << " " << r.fini_ms);
    SlowEnds s;
    s.init_ms = r.init_ms;
    s.fini_ms = r.fini_ms;
    vumo_mpq_t qid = vumo_mpq_create_flags(r.flags, 0, 100, "ends", slow_init, slow_fini, &s);
    ASSERT_NE(-1, qid);
    EXPECT_EQ(1, s.inits.load());  // init returned before the creator did
    EXPECT_EQ(0, s.finis.load());
    EXPECT_EQ(0, vumo_mpq_destroy_wait(qid));
    EXPECT_EQ(1, s.finis.load());  // the end was seen after teardown ran fini
    QueueRef gone(mpq_get(qid));
    EXPECT_FALSE(gone);
  }
}

// Run on the queue: associates the handle in argv[0] with the queue's port.
void __cdecl associate(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  *reinterpret_cast<int*>(argv[1]) =
      mpq_iocp_associate(mpq_this(), reinterpret_cast<void*>(argv[0]), 1);
}

// The kernel object of a queue that ended is kept for the next queue, unless it is a port
// that had a handle, whose completions could still arrive. An event queue has none where it
// sleeps on its word.
TEST(PollObjects, KeptForTheNextQueueUnlessAPortHadAHandle) {
  struct Row {
    unsigned flags;
    bool associate;
    bool kept;
  } const rows[] = {{0, false, true}, {VUMO_MPQ_F_IO, false, true}, {VUMO_MPQ_F_IO, true, false}};
  char folder[MAX_PATH], path[MAX_PATH];
  ASSERT_NE(0u, GetTempPathA(sizeof folder, folder));
  ASSERT_NE(0u, GetTempFileNameA(folder, "vpo", 0, path));
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.flags << (r.associate ? " with a handle" : ""));
    PollObject kind = r.flags ? PollObject::kPort : PollObject::kEvent;
    while (void* h = poll_object_take(kind)) CloseHandle(h);
    vumo_mpq_t qid = vumo_mpq_create_flags(r.flags, 0, 100, "kept", nullptr, nullptr, nullptr);
    ASSERT_NE(-1, qid);
    void* object;
    {
      QueueRef q(mpq_get(qid));
      ASSERT_TRUE(q);
      object = r.flags ? q->backend.iocp.port : q->backend.event;
    }
    if (!r.flags && os_addr_wait_supported()) EXPECT_EQ(nullptr, object);
    HANDLE file = INVALID_HANDLE_VALUE;
    if (r.associate) {
      file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
      ASSERT_NE(INVALID_HANDLE_VALUE, file);
      int result = -1;
      ASSERT_EQ(0,
                vumo_mpq_call(qid, -1, "associate", associate, 2, reinterpret_cast<uintptr_t>(file),
                              reinterpret_cast<uintptr_t>(&result)));
      EXPECT_EQ(0, result);
    }
    ASSERT_EQ(0, vumo_mpq_destroy_wait(qid));
    void* taken = poll_object_take(kind);
    EXPECT_EQ(r.kept ? object : nullptr, taken);
    if (taken) CloseHandle(taken);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  DeleteFileA(path);
}

}  // namespace
}  // namespace vumo
