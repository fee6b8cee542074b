// Queue pools through the exported interface: member names, least-loaded selection and
// growth, serialisation, tail calls, shrinking, destroying, GENP lending, and giving idle
// members back.
//
// The lending test expects the GENP pool to start empty: nothing else in this program
// touches GENP.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"
#include "vumo.h"

namespace {

using vumo_test::Event;
using vumo_test::eventually;
using vumo_test::kBound;

// A pool for the length of a test; its members' inits and finis are counted.
struct Pool {
  std::atomic<int> inits{0}, finis{0};
  vumo_mpqp_t p;
  explicit Pool(const char* name, int max_queues = 3, unsigned flags = 0, int max_queued = 1000,
                int idle = -1)
      : p(vumo_mpqp_create(max_queues, flags, 0, max_queued, idle, name, init, fini, this)) {}
  ~Pool() { vumo_mpqp_destroy(p, 1); }
  static int __cdecl init(void* self) {
    ++static_cast<Pool*>(self)->inits;
    return 0;
  }
  static void __cdecl fini(void* self) { ++static_cast<Pool*>(self)->finis; }
};

// Blocks the queue it runs on until the event in argv[0] is set.
void __cdecl block(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  WaitForSingleObject(reinterpret_cast<HANDLE>(argv[0]), kBound);
}

void __cdecl noop(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t*) {}

// Where a call ran: the queue's id and its thread's name.
struct Where {
  Event ran;
  vumo_mpq_t qid = -1;
  char name[64] = {};
};

void __cdecl where(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  auto* w = reinterpret_cast<Where*>(argv[0]);
  w->qid = vumo_mpq_this();
  vumo_thrd_getname(GetCurrentThreadId(), w->name, sizeof w->name);
  w->ran.set();
}

// Counts the finis of a pool's members, and says when `expect` of them have run.
struct Ends {
  explicit Ends(int n) : expect(n) {}
  const int expect;
  std::atomic<int> finis{0};
  Event all;
  static void __cdecl fini(void* self) {
    auto* e = static_cast<Ends*>(self);
    if (++e->finis == e->expect) e->all.set();
  }
};

std::string name_of(vumo_mpq_t qid) {
  Where w;
  if (vumo_mpq_call(qid, -1, "where", where, 1, reinterpret_cast<uintptr_t>(&w)) != 0) return "?";
  return w.name;
}

// Queue qid has nothing queued.
bool settles(vumo_mpq_t qid) {
  return eventually([=] { return vumo_mpq_queued_count(qid) == 0; });
}

// Queue qid's end has begun: its id no longer resolves.
bool ends(vumo_mpq_t qid) {
  return eventually([=] { return vumo_mpq_queued_count(qid) == -1; });
}

bool finis_reach(const std::atomic<int>& finis, int n) {
  return eventually([&] { return finis.load() >= n; });
}

TEST(MpqpCreate, RejectsArgumentsOutOfRange) {
  struct Row {
    int max_queues;
    unsigned flags;
    int priority, max_queued, idle;
  } const rows[] = {{0, 0, 0, 10, -1},        {65537, 0, 0, 10, -1},  {1, 0x10000, 0, 10, -1},
                    {1, 0, 0, 0, -1},         {1, 0, 0, 1000001, -1}, {1, 0, 0, 10, 0},
                    {1, 0, 0, 10, 715827883}, {1, 0, 6, 10, -1},      {1, 0, -1, 10, -1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.max_queues << ' ' << r.flags << ' ' << r.priority << ' '
                                    << r.max_queued << ' ' << r.idle);
    errno = 0;
    EXPECT_EQ(nullptr, vumo_mpqp_create(r.max_queues, r.flags, r.priority, r.max_queued, r.idle,
                                        "bad", nullptr, nullptr, nullptr));
    EXPECT_EQ(EINVAL, errno);
  }
  vumo_mpqp_t p =
      vumo_mpqp_create(65536, 0xFFFF, 5, 1000000, 715827882, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, p);
  vumo_mpqp_destroy(p, 1);
}

TEST(MpqpCreate, NullPoolIsRefused) {
  uintptr_t w[1] = {0};
  struct Row {
    const char* what;
    int r;
  } const rows[] = {
      {"queue", vumo_mpqp_queue(nullptr, -1, -1, "n", noop, 0)},
      {"queue_argv", vumo_mpqp_queue_argv(nullptr, -1, -1, "n", noop, 1, w)},
      {"call", vumo_mpqp_call(nullptr, -1, "n", noop, 0)},
      {"tail", vumo_mpqp_pool_tail_queue(nullptr, -1, -1, "n", noop, 0)},
      {"shrink", vumo_mpqp_shrink(nullptr)},
      {"shrink_all", vumo_mpqp_shrink_all(nullptr, 1)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(-1, r.r);
  }
  vumo_mpqp_destroy(nullptr, 1);
}

// Members are named after the pool and their slot, cut to 31 characters, and refuse to be
// destroyed by callers.
TEST(MpqpQueue, FirstMemberIsNamedAfterPoolAndSlot) {
  struct Row {
    const char* pool;
    const char* member;
  } const rows[] = {
      {"NET", "NET.0"},
      {"", ".0"},
      {"a-pool-name-of-forty-characters-exactly", "a-pool-name-of-forty-characters"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pool);
    Pool pool(r.pool);
    ASSERT_NE(nullptr, pool.p);
    Where w;
    vumo_mpq_t qid =
        vumo_mpqp_queue(pool.p, -1, -1, "where", where, 1, reinterpret_cast<uintptr_t>(&w));
    ASSERT_NE(-1, qid);
    ASSERT_TRUE(w.ran.wait());
    EXPECT_EQ(qid, w.qid);
    EXPECT_STREQ(r.member, w.name);
    EXPECT_EQ(1, pool.inits.load());
    errno = 0;
    EXPECT_EQ(-1, vumo_mpq_destroy(qid));
    EXPECT_EQ(EPERM, errno);
  }
}

TEST(MpqpQueue, OversizedCallsAreRefusedBeforeAMemberIsMade) {
  Pool pool("BIG");
  static uintptr_t words[65];
  static char data[8193];
  struct Row {
    const char* what;
    int (*go)(vumo_mpqp_t);
    int err;
  } const rows[] = {
      {"queue_argv 65",
       [](vumo_mpqp_t p) { return vumo_mpqp_queue_argv(p, -1, -1, "a", noop, 65, words); }, E2BIG},
      {"queue 65", [](vumo_mpqp_t p) { return vumo_mpqp_queue(p, -1, -1, "a", noop, 65); }, E2BIG},
      {"call_argv 65",
       [](vumo_mpqp_t p) { return vumo_mpqp_call_argv(p, -1, "a", noop, 65, words); }, E2BIG},
      {"queue_data 8193",
       [](vumo_mpqp_t p) { return vumo_mpqp_queue_data(p, -1, -1, "d", noop, 8193, data); },
       EMSGSIZE},
      {"call_data 8193",
       [](vumo_mpqp_t p) { return vumo_mpqp_call_data(p, -1, "d", noop, 8193, data); }, EMSGSIZE},
      {"tail 65", [](vumo_mpqp_t p) { return vumo_mpqp_pool_tail_queue(p, -1, -1, "t", noop, 65); },
       E2BIG},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    errno = 0;
    EXPECT_EQ(-1, r.go(pool.p));
    EXPECT_EQ(r.err, errno);
  }
  EXPECT_EQ(0, pool.inits.load());
  // 64 words and 8192 bytes are taken.
  EXPECT_NE(-1, vumo_mpqp_call_argv(pool.p, -1, "a", noop, 64, words));
  EXPECT_NE(-1, vumo_mpqp_call_data(pool.p, -1, "d", noop, 8192, data));
}

// A member is added only when every member has work queued, one per selection, up to the
// maximum; then the least-loaded member is chosen, the lower slot on ties.
TEST(MpqpSelect, GrowsWhileAllAreBusyThenPicksTheLeastLoaded) {
  Pool pool("G");
  Event gate[4];
  vumo_mpq_t id[4];
  for (int i = 0; i < 4; ++i) {
    id[i] = vumo_mpqp_queue(pool.p, -1, -1, "block", block, 1, gate[i].word());
    ASSERT_NE(-1, id[i]);
  }
  EXPECT_NE(id[0], id[1]);
  EXPECT_NE(id[1], id[2]);
  EXPECT_NE(id[0], id[2]);
  EXPECT_EQ(id[0], id[3]);  // full pool, all equally busy: slot 0
  EXPECT_EQ(3, pool.inits.load());

  // Loads 2, 0, 0: slot 1 gets the next call.
  gate[1].set();
  gate[2].set();
  ASSERT_TRUE(settles(id[1]));
  ASSERT_TRUE(settles(id[2]));
  EXPECT_EQ(2, vumo_mpq_queued_count(id[0]));
  Where w;
  EXPECT_EQ(id[1],
            vumo_mpqp_queue(pool.p, -1, -1, "where", where, 1, reinterpret_cast<uintptr_t>(&w)));
  ASSERT_TRUE(w.ran.wait());
  EXPECT_STREQ("G.1", w.name);
  gate[0].set();
  gate[3].set();
  EXPECT_EQ(3, pool.inits.load());
}

struct Serial {
  std::atomic<int> inside{0}, most{0}, runs{0};
};

void __cdecl serial_step(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  auto* s = reinterpret_cast<Serial*>(argv[0]);
  int now = ++s->inside;
  for (int m = s->most.load(); now > m && !s->most.compare_exchange_weak(m, now);) {
  }
  SwitchToThread();  // a second call running now would be seen inside
  --s->inside;
  ++s->runs;
}

// A pool of one queue runs everything on that queue, one call at a time, also when a
// member may hold a single call (max queued 1: selection's reservation must not count as
// the call itself).
TEST(MpqpSelect, PoolOfOneSerialises) {
  for (int max_queued : {1000, 1}) {
    SCOPED_TRACE(max_queued);
    Pool pool("ONE", 1, 0, max_queued);
    Serial s;
    std::atomic<vumo_mpq_t> first{-1};
    std::atomic<int> other_queue{0}, failed{0};
    constexpr int kPerProducer = 200;
    std::thread producers[4];
    for (auto& t : producers)
      t = std::thread([&] {
        for (int i = 0; i < kPerProducer; ++i) {
          vumo_mpq_t q = vumo_mpqp_queue(pool.p, -1, -1, "serial", serial_step, 1,
                                         reinterpret_cast<uintptr_t>(&s));
          if (q == -1) ++failed;
          vumo_mpq_t none = -1;
          if (!first.compare_exchange_strong(none, q) && none != q) ++other_queue;
        }
      });
    for (auto& t : producers) t.join();
    EXPECT_EQ(first.load(), vumo_mpqp_call(pool.p, -1, "drain", noop, 0));
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ(0, other_queue.load());
    EXPECT_EQ(4 * kPerProducer, s.runs.load());
    EXPECT_EQ(1, s.most.load());
    EXPECT_EQ(1, pool.inits.load());
  }
}

struct Tail {
  std::atomic<int> marks{0};
  std::atomic<int> runs{0};
  int marks_at_first_run = -1;
  vumo_mpq_t first_on = -1, first_done = -1, second_on = -1, second_done = 0;
  vumo_mpq_t done_q = -1;
  uintptr_t word = 0;
  Event finished;
};

void __cdecl mark(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  ++reinterpret_cast<Tail*>(argv[0])->marks;
}

void __cdecl tail_fn(const vumo_ts_t*, vumo_refobj_t, uintptr_t argc, uintptr_t* argv) {
  auto* t = reinterpret_cast<Tail*>(argv[0]);
  int run = ++t->runs;
  if (run == 1) {
    t->marks_at_first_run = t->marks.load();
    t->first_on = vumo_mpq_this();
    t->first_done = vumo_mpq_run_func_done_qid();
    t->word = argc == 2 ? argv[1] : 0;
  } else {
    t->second_on = vumo_mpq_this();
    t->second_done = vumo_mpq_run_func_done_qid();
  }
  if (run == 1 && t->done_q == -1) t->finished.set();
  if (run == 2) t->finished.set();
}

// The tail call runs its function once, after each member has run the calls queued to it
// before, then once more on the done queue.
TEST(MpqpTail, RunsOnceAfterEveryMemberReachedIt) {
  Pool pool("T");
  vumo_mpq_t done_q = vumo_mpq_create(0, 1000, "done", nullptr, nullptr, nullptr);
  ASSERT_NE(-1, done_q);
  Event gate[3];
  vumo_mpq_t id[3];
  for (int i = 0; i < 3; ++i)
    ASSERT_NE(-1, id[i] = vumo_mpqp_queue(pool.p, -1, -1, "block", block, 1, gate[i].word()));
  Tail t;
  t.done_q = done_q;
  for (vumo_mpq_t q : id)
    for (int i = 0; i < 5; ++i)
      ASSERT_EQ(0, vumo_mpq_queue(q, -1, -1, "mark", mark, 1, reinterpret_cast<uintptr_t>(&t)));
  ASSERT_EQ(0, vumo_mpqp_pool_tail_queue(pool.p, done_q, -1, "tail", tail_fn, 2,
                                         reinterpret_cast<uintptr_t>(&t), uintptr_t{77}));
  for (int i = 2; i >= 0; --i) gate[i].set();
  ASSERT_TRUE(t.finished.wait());
  EXPECT_EQ(2, t.runs.load());
  EXPECT_EQ(15, t.marks_at_first_run);
  EXPECT_TRUE(t.first_on == id[0] || t.first_on == id[1] || t.first_on == id[2]);
  EXPECT_EQ(done_q, t.first_done);
  EXPECT_EQ(77u, t.word);
  EXPECT_EQ(done_q, t.second_on);
  EXPECT_EQ(-1, t.second_done);
  EXPECT_EQ(0, vumo_mpq_destroy_wait(done_q));
  EXPECT_EQ(2, t.runs.load());
}

struct BoundTail {
  std::atomic<int> runs{0};
  vumo_refobj_t first = nullptr, second = nullptr;
  int first_still_running = -1;
  Event finished;
};

void __cdecl bound_tail_fn(const vumo_ts_t*, vumo_refobj_t robj, uintptr_t, uintptr_t* argv) {
  auto* t = reinterpret_cast<BoundTail*>(argv[0]);
  if (++t->runs == 1) {
    t->first = robj;
    return;
  }
  t->second = robj;
  t->first_still_running = vumo_mpq_running_refobj(t->first);
  t->finished.set();
}

// A bound tail call whose done queue has ended gets its second run at once, free-only, as an
// ordinary call does: its object is no longer bound then, so that the run may destroy it.
TEST(MpqpTail, FreeOnlyRunAfterTheObjectIsReleased) {
  Pool pool("B");
  vumo_mpq_t done_q = vumo_mpq_create(0, 1000, "gone", nullptr, nullptr, nullptr);
  ASSERT_NE(-1, done_q);
  ASSERT_EQ(0, vumo_mpq_destroy_wait(done_q));
  vumo_ref_t ref = vumo_ref_create(nullptr, nullptr, 0, 0, 0);
  ASSERT_NE(-1, ref);
  BoundTail t;
  ASSERT_EQ(0, vumo_mpqp_pool_tail_queue(pool.p, done_q, ref, "bound", bound_tail_fn, 1,
                                         reinterpret_cast<uintptr_t>(&t)));
  ASSERT_TRUE(t.finished.wait());
  EXPECT_EQ(2, t.runs.load());
  EXPECT_NE(VUMO_INVALID_REFOBJ, t.first);
  EXPECT_EQ(VUMO_INVALID_REFOBJ, t.second);
  EXPECT_EQ(0, t.first_still_running);
  EXPECT_EQ(0, vumo_ref_destroy(ref, 1));
}

// A tail call on a pool without members makes the first one.
TEST(MpqpTail, EmptyPoolGetsItsFirstMember) {
  Pool pool("TE");
  Tail t;
  const uintptr_t words[1] = {reinterpret_cast<uintptr_t>(&t)};
  ASSERT_EQ(0, vumo_mpqp_pool_tail_queue_argv(pool.p, -1, -1, "tail", tail_fn, 1, words));
  ASSERT_TRUE(t.finished.wait());
  EXPECT_EQ(1, t.runs.load());
  EXPECT_EQ(1, pool.inits.load());
}

// Members that refuse to wait for room: when the first member is full nothing is appended
// and the function never runs; when a later one is full it still gets its step, so the
// function runs once after all.
TEST(MpqpTail, FullNonblockingMembers) {
  Pool pool("TF", 2, VUMO_MPQ_F_NONBLOCK, 1);
  Event gate0, gate1;
  vumo_mpq_t q0 = vumo_mpqp_queue(pool.p, -1, -1, "block", block, 1, gate0.word());
  ASSERT_NE(-1, q0);
  Tail refused;
  errno = 0;
  EXPECT_EQ(-1, vumo_mpqp_pool_tail_queue(pool.p, -1, -1, "tail", tail_fn, 1,
                                          reinterpret_cast<uintptr_t>(&refused)));
  EXPECT_EQ(EAGAIN, errno);

  vumo_mpq_t q1 = vumo_mpqp_queue(pool.p, -1, -1, "block", block, 1, gate1.word());
  ASSERT_NE(-1, q1);
  EXPECT_NE(q0, q1);
  gate0.set();
  ASSERT_TRUE(settles(q0));
  Tail t;
  ASSERT_EQ(0, vumo_mpqp_pool_tail_queue(pool.p, -1, -1, "tail", tail_fn, 1,
                                         reinterpret_cast<uintptr_t>(&t)));
  EXPECT_FALSE(t.finished.wait(200));  // q1 has not reached it yet
  gate1.set();
  ASSERT_TRUE(t.finished.wait());
  EXPECT_EQ(1, t.runs.load());
  EXPECT_EQ(q1, t.first_on);
  EXPECT_EQ(0, refused.runs.load());
}

TEST(MpqpShrink, RemovesTheLastMemberButNeverTheFirst) {
  Pool pool("S");
  Event gate;
  vumo_mpq_t q0 = vumo_mpqp_queue(pool.p, -1, -1, "block", block, 1, gate.word());
  ASSERT_NE(-1, q0);
  errno = 0;
  EXPECT_EQ(-1, vumo_mpqp_shrink(pool.p));  // one member
  EXPECT_EQ(EPERM, errno);
  vumo_mpq_t q1 = vumo_mpqp_queue(pool.p, -1, -1, "block", block, 1, gate.word());
  ASSERT_NE(q0, q1);
  EXPECT_EQ(0, vumo_mpqp_shrink(pool.p));
  gate.set();
  EXPECT_TRUE(ends(q1));  // after running what it had
  EXPECT_TRUE(finis_reach(pool.finis, 1));
  EXPECT_EQ(-1, vumo_mpqp_shrink(pool.p));

  // Shrinking all with wait: every member has ended (its fini ran) on return, and the pool
  // starts again from slot 0.
  EXPECT_EQ(0, vumo_mpqp_shrink_all(pool.p, 1));
  EXPECT_EQ(2, pool.finis.load());
  EXPECT_EQ(-1, vumo_mpq_queued_count(q0));
  vumo_mpq_t again = vumo_mpqp_call(pool.p, -1, "noop", noop, 0);
  ASSERT_NE(-1, again);
  EXPECT_EQ("S.0", name_of(again));
}

TEST(MpqpDestroy, DefaultPoolsStayAndUserPoolsEnd) {
  vumo_mpqp_destroy(vumo_cpup(), 1);
  Where w;
  vumo_mpq_t q =
      vumo_mpqp_call(vumo_cpup(), -1, "where", where, 1, reinterpret_cast<uintptr_t>(&w));
  ASSERT_NE(-1, q);
  EXPECT_STREQ("CPUP.0", w.name);
  EXPECT_EQ(static_cast<int>(VUMO_MPQ_F_NO_DESTROY), vumo_mpq_get_flags(q));

  // Without waiting, members still ending call the pool's fini after the destroy returned.
  Ends ends(2);
  vumo_mpqp_t p = vumo_mpqp_create(2, 0, 0, 100, -1, "D", nullptr, Ends::fini, &ends);
  ASSERT_NE(nullptr, p);
  Event gate;
  ASSERT_NE(-1, vumo_mpqp_queue(p, -1, -1, "block", block, 1, gate.word()));
  ASSERT_NE(-1, vumo_mpqp_queue(p, -1, -1, "block", block, 1, gate.word()));
  vumo_mpqp_destroy(p, 0);
  gate.set();
  ASSERT_TRUE(ends.all.wait());
}

TEST(MpqpDefaults, LtwpMembersLeaveStallDetection) {
  Where w;
  vumo_mpq_t q =
      vumo_mpqp_call(vumo_ltwp(), -1, "where", where, 1, reinterpret_cast<uintptr_t>(&w));
  ASSERT_NE(-1, q);
  EXPECT_STREQ("LTWP.0", w.name);
  EXPECT_EQ(static_cast<int>(VUMO_MPQ_F_NO_DESTROY | VUMO_MPQ_F_NO_STALL), vumo_mpq_get_flags(q));
  vumo_mpqp_t pools[] = {vumo_cpup(), vumo_gpup(), vumo_genp(), vumo_ltwp()};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(nullptr, pools[i]);
    for (int j = 0; j < i; ++j) EXPECT_NE(pools[i], pools[j]);
  }
}

TEST(MpqAlloc, LendsOwnQueuesUntilGivenBack) {
  vumo_mpq_t a = vumo_mpq_alloc();
  vumo_mpq_t b = vumo_mpq_alloc();
  ASSERT_NE(-1, a);
  ASSERT_NE(-1, b);
  EXPECT_EQ("GENP.0", name_of(a));
  EXPECT_EQ("GENP.1", name_of(b));

  // The last member is lent: it cannot be shrunk away.
  errno = 0;
  EXPECT_EQ(-1, vumo_mpqp_shrink(vumo_genp()));
  EXPECT_EQ(EPERM, errno);

  EXPECT_EQ(0, vumo_mpq_free(a));
  errno = 0;
  EXPECT_EQ(-1, vumo_mpq_free(a));
  EXPECT_EQ(EPERM, errno);

  vumo_mpq_t mine = vumo_mpq_create(0, 10, "mine", nullptr, nullptr, nullptr);
  for (vumo_mpq_t q : {mine, vumo_mpq_t{-1}, vumo_mpq_t{VUMO_MPQ_THIS}}) {
    SCOPED_TRACE(q);
    errno = 0;
    EXPECT_EQ(-1, vumo_mpq_free(q));
    EXPECT_EQ(EINVAL, errno);
  }
  EXPECT_EQ(0, vumo_mpq_destroy_wait(mine));

  EXPECT_EQ(0, vumo_mpq_free(b));
  EXPECT_EQ(0, vumo_mpqp_shrink(vumo_genp()));
  EXPECT_TRUE(ends(b));
  vumo_shrink_resources();
  EXPECT_TRUE(ends(a));
}

// Members of a pool with an idle threshold give themselves back: the last one after idle
// seconds without work, all of them after twice that.
TEST(MpqpIdle, IdleMembersAreGivenBack) {
  Ends ends(3);
  vumo_mpqp_t p = vumo_mpqp_create(3, 0, 0, 100, 1, "IDLE", nullptr, Ends::fini, &ends);
  ASSERT_NE(nullptr, p);
  Event gate;
  vumo_mpq_t id[3];
  for (vumo_mpq_t& q : id)
    ASSERT_NE(-1, q = vumo_mpqp_queue(p, -1, -1, "block", block, 1, gate.word()));
  gate.set();
  ASSERT_TRUE(ends.all.wait());
  for (vumo_mpq_t q : id) EXPECT_EQ(-1, vumo_mpq_queued_count(q));
  vumo_mpqp_destroy(p, 1);
}

}  // namespace
