// Descriptors on queues from the inside: connects and their timeout, the lifetime of records
// whose operations outlive their deletion or their close, the table, and records of
// asynchronous files sharing it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "net/fd/fd.h"
#include "net/net_queue.h"
#include "support/fd_pair.h"
#include "support/wait.h"

using namespace vumo;
using namespace vumo_test;

namespace {

struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::string data;
  std::vector<int> events;
  std::vector<uint32_t> queued_at_drained;  // writes still queued when drained was reported
  int calls = 0;

  template <class P>
  bool wait(P pred) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(kBound), pred);
  }
  int count() {
    std::lock_guard<std::mutex> lock(m);
    return calls;
  }
};

Seen* seen(uintptr_t argv[]) { return reinterpret_cast<Seen*>(argv[0]); }

void __cdecl on_data(void* data, size_t len, uintptr_t, uintptr_t argv[], void*) {
  Seen* s = seen(argv);
  {
    std::lock_guard<std::mutex> lock(s->m);
    s->data.append(static_cast<char*>(data), len);
    ++s->calls;
  }
  s->cv.notify_all();
}

void __cdecl on_event(vumo_fd_t fd, int event, uintptr_t, uintptr_t argv[]) {
  Seen* s = seen(argv);
  uint32_t queued = 0;
  if (fd_rec* r = fd_lookup_desc(fd)) {
    queued = r->outq_count;
    fd_put(r);
  }
  {
    std::lock_guard<std::mutex> lock(s->m);
    s->events.push_back(event);
    if (event == VUMO_FD_DRAINED) s->queued_at_drained.push_back(queued);
    ++s->calls;
  }
  s->cv.notify_all();
}

// Tells when a record has been freed: its destructor is wrapped.
struct Freed {
  Event ev;
  void (*dtor)(fd_head*) = nullptr;
};
Freed* g_freed = nullptr;

void __cdecl freed_dtor(fd_head* h) {
  g_freed->dtor(h);
  g_freed->ev.set();
}

void watch_free(vumo_fd_t fd, Freed* f) {
  fd_head* h = fd_lookup(fd);
  ASSERT_NE(nullptr, h);
  g_freed = f;
  f->dtor = h->dtor;
  h->dtor = freed_dtor;  // read only by the last fd_put, which this reference holds off
  fd_put(h);
}

LPFN_CONNECTEX connect_ex(SOCKET s) {
  GUID guid = WSAID_CONNECTEX;
  LPFN_CONNECTEX f = nullptr;
  DWORD n = 0;
  WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &f, sizeof f, &n, nullptr,
           nullptr);
  return f;
}

// An addition of a connecting socket, on the queue it runs on; with `start` the connect to
// *addr is started, with `writes` two writes are asked for behind it, with `del` the
// descriptor is deleted at once.
struct Connect {
  SOCKET s;
  const sockaddr_in* addr;
  int32_t timeout_ms;
  bool start, writes, del;
  Seen* seen;
  Freed* freed = nullptr;
  int result = -1;
};

void __cdecl connect_here(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t argv[]) {
  auto* c = reinterpret_cast<Connect*>(argv[0]);
  mpq* q = mpq_this();
  uintptr_t word = reinterpret_cast<uintptr_t>(c->seen);
  fd_spec desc{static_cast<vumo_fd_t>(c->s),
               c->timeout_ms,
               1024,
               0,
               FD_CONNECTING,
               stream_read,
               stream_write,
               nullptr,
               nullptr,
               on_data,
               on_event,
               1,
               &word};
  if ((c->result = fd_add(q, desc))) return;
  if (c->freed) watch_free(desc.fd, c->freed);
  FdRef r(fd_lookup_desc(desc.fd));
  if (c->start) {
    sockaddr_in any = loopback();
    bind(c->s, reinterpret_cast<sockaddr*>(&any), sizeof any);
    fd_wreq* w = fd_wreq_alloc(0, 0);
    w->data_start = w->data_end = nullptr;
    fd_hold(r.get());
    DWORD n;
    if (!connect_ex(c->s)(c->s, reinterpret_cast<const sockaddr*>(c->addr), sizeof *c->addr,
                          nullptr, 0, &n, &w->ov) &&
        WSAGetLastError() != ERROR_IO_PENDING) {
      c->result = -WSAGetLastError();
      return;
    }
    fd_inflight_add(r.get(), w);
  }
  if (c->writes) {  // in place: this is the owning queue
    vumo_write(desc.fd, "one", 3);
    vumo_write(desc.fd, "two", 3);
  }
  if (c->del) c->result = fd_del(q, r.get());
}

class FdUnit : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    wsa_start();
    q_ = vumo_mpq_create_flags(VUMO_MPQ_F_IO, 0, 1000, "fd_unit", nullptr, nullptr, nullptr);
    ASSERT_NE(-1, q_);
  }
  static int run_connect(Connect* c) {
    int r = vumo_mpq_call(q_, -1, "connect_here", connect_here, 1, c);
    return r ? r : c->result;
  }
  static vumo_mpq_t q_;
};

vumo_mpq_t FdUnit::q_ = -1;

TEST_F(FdUnit, WritesQueuedDuringAConnectGoOutOnceItCompletesThenDrainedIsReported) {
  sockaddr_in where;
  SOCKET l = loopback_listener(&where);
  ASSERT_NE(INVALID_SOCKET, l);
  Seen s;
  Connect c{overlapped_socket(), &where, -1, true, true, false, &s};
  ASSERT_EQ(0, run_connect(&c));
  SOCKET peer = accept(l, nullptr, nullptr);
  char got[6];
  ASSERT_TRUE(recv_all(peer, got, 6));
  EXPECT_EQ("onetwo", std::string(got, 6));
  ASSERT_TRUE(s.wait([&] { return !s.events.empty(); }));
  ASSERT_TRUE(send_all(peer, "back", 4));  // the connect started reading
  ASSERT_TRUE(s.wait([&] { return s.data == "back"; }));
  EXPECT_EQ(VUMO_FD_DRAINED, s.events[0]);
  EXPECT_EQ(0u, s.queued_at_drained[0]);
  EXPECT_EQ(0, vumo_close(static_cast<vumo_fd_t>(c.s)));
  closesocket(peer);
  closesocket(l);
}

TEST_F(FdUnit, AConnectThatTimesOutIsReportedAndDeletedButStaysOpen) {
  Seen s;
  Connect c{overlapped_socket(), nullptr, 50, false, false, false, &s};
  ASSERT_EQ(0, run_connect(&c));
  ASSERT_TRUE(s.wait([&] { return !s.events.empty(); }));
  EXPECT_EQ(std::vector<int>{-ETIMEDOUT}, s.events);
  // The record leaves the queue once the event callback has returned: a call that runs on
  // the queue after it has seen that happen.
  auto nothing = [](const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t*) {};
  ASSERT_EQ(0, vumo_mpq_call(q_, -1, "after", nothing, 0));
  EXPECT_EQ(nullptr, fd_lookup(static_cast<vumo_fd_t>(c.s)));
  EXPECT_TRUE(fd_is_socket(static_cast<vumo_fd_t>(c.s)));
  EXPECT_EQ(0, vumo_close(static_cast<vumo_fd_t>(c.s)));
  EXPECT_FALSE(fd_is_socket(static_cast<vumo_fd_t>(c.s)));
}

TEST_F(FdUnit, CompletionsForADeletedRecordOnlyGiveBackWhatTheyHold) {
  // A read outstanding when the descriptor was deleted, and a connect.
  for (bool connecting : {false, true}) {
    SCOPED_TRACE(connecting);
    Seen s;
    Freed freed;
    sockaddr_in where;
    SOCKET l = loopback_listener(&where);
    SOCKET peer = INVALID_SOCKET;
    vumo_fd_t fd;
    if (connecting) {
      // Deleted in the call that started it: its completion cannot come first.
      Connect c{overlapped_socket(), &where, -1, true, false, true, &s, &freed};
      ASSERT_EQ(0, run_connect(&c));
      fd = static_cast<vumo_fd_t>(c.s);
      peer = accept(l, nullptr, nullptr);
    } else {
      SocketPair p = socket_pair();
      ASSERT_TRUE(p.ok());
      fd = p.fd();
      peer = p.b;
      uintptr_t word = reinterpret_cast<uintptr_t>(&s);
      ASSERT_EQ(0, vumo_mpq_add_fd_on_q(q_, fd, 1024, stream_read, stream_write, nullptr, on_data,
                                        on_event, 1, word));
      watch_free(fd, &freed);
      ASSERT_EQ(0, vumo_mpq_del_fd(fd));
      ASSERT_TRUE(send_all(peer, "lost", 4));  // completes the outstanding read
    }
    ASSERT_TRUE(freed.ev.wait());
    EXPECT_EQ(0, s.count());
    EXPECT_TRUE(fd_is_socket(fd));
    EXPECT_EQ(0, vumo_close(fd));
    closesocket(peer);
    closesocket(l);
  }
}

TEST_F(FdUnit, CloseFromAnotherThreadFreesTheRecordAfterItsPendingReadAndWrite) {
  PipePair p = pipe_pair(4096);
  ASSERT_TRUE(p.ok());
  Seen s;
  Freed freed;
  vumo_fd_t fd = fd_of(p.server);
  ASSERT_EQ(0, vumo_mpq_add_fd_on_q(q_, fd, 1024, VUMO_FD_BUILTIN_READ, VUMO_FD_BUILTIN_WRITE,
                                    nullptr, on_data, on_event, 1, &s));
  watch_free(fd, &freed);
  std::string big(1 << 20, 'w');  // far more than the pipe holds: the write stays pending
  ASSERT_EQ(static_cast<int>(big.size()), vumo_write(fd, big.data(), big.size()));
  ASSERT_EQ(3, vumo_write(fd, "end", 3));  // queued behind it
  {
    FdRef r(fd_lookup_desc(fd));
    ASSERT_TRUE(r);
    EXPECT_EQ(1u, r->outq_count);
  }
  ASSERT_EQ(0, vumo_close(fd));
  const int calls = s.count();
  ASSERT_TRUE(freed.ev.wait());  // the aborted read and write gave their references back
  EXPECT_EQ(calls, s.count());
  EXPECT_EQ(0, calls);
  CloseHandle(p.client);
}

TEST_F(FdUnit, TheTableHoldsAValueOnceAndRemovesOnlyItsOwnRecord) {
  fd_head a{}, b{};
  a.fd = b.fd = 0x7FFF0010;
  a.kind = b.kind = kFdKindDesc;
  a.refs = b.refs = 1;
  fd_head none{};
  none.fd = kNoFd;
  EXPECT_EQ(-EBADF, fd_table_insert(&none));
  EXPECT_EQ(nullptr, fd_lookup(kNoFd));
  ASSERT_EQ(0, fd_table_insert(&a));
  EXPECT_EQ(-EBUSY, fd_table_insert(&b));
  EXPECT_EQ(-ENOENT, fd_table_remove(&b));
  fd_head* found = fd_lookup(a.fd);
  EXPECT_EQ(&a, found);
  EXPECT_EQ(2, a.refs.load());
  a.refs.fetch_sub(1);
  EXPECT_EQ(0, fd_table_remove(&a));
  EXPECT_EQ(-ENOENT, fd_table_remove(&a));
  ASSERT_EQ(0, fd_table_insert(&b));
  EXPECT_GT(b.serial, a.serial);
  EXPECT_EQ(0, fd_table_remove(&b));
}

TEST_F(FdUnit, AFileRecordsValueIsNoDescriptorForThisLayer) {
  fd_head file{};
  PipePair p = pipe_pair();
  ASSERT_TRUE(p.ok());
  file.fd = fd_of(p.server);
  file.kind = kFdKindFile;
  file.refs = 1;
  ASSERT_EQ(0, fd_table_insert(&file));
  uintptr_t word;
  EXPECT_EQ(-1, vumo_write(file.fd, "x", 1));
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(-1, vumo_mpq_del_fd(file.fd));
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(-1, vumo_mpq_fd_arg(file.fd, 0, &word));
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(-1, vumo_close(file.fd));
  EXPECT_EQ(EBADF, errno);
  Seen s;
  EXPECT_EQ(-1, vumo_mpq_add_fd_on_q(q_, file.fd, 1024, VUMO_FD_BUILTIN_READ, VUMO_FD_BUILTIN_WRITE,
                                     nullptr, on_data, on_event, 1, &s));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ(1, file.refs.load());
  EXPECT_EQ(0, fd_table_remove(&file));
  CloseHandle(p.server);
  CloseHandle(p.client);
}

TEST_F(FdUnit, AnEndingQueueFreesItsRecordsOnceTheirOperationsAreBack) {
  // A pipe with a read and a write pending and one queued; a socket with a read pending.
  for (bool pipe : {true, false}) {
    SCOPED_TRACE(pipe);
    vumo_mpq_t q2 =
        vumo_mpq_create_flags(VUMO_MPQ_F_IO, 0, 100, "fd_unit_end", nullptr, nullptr, nullptr);
    ASSERT_NE(-1, q2);
    Seen s;
    Freed freed;
    PipePair pp{};
    SocketPair sp{};
    vumo_fd_t fd;
    if (pipe) {
      pp = pipe_pair(4096);
      ASSERT_TRUE(pp.ok());
      fd = fd_of(pp.server);
      ASSERT_EQ(0, vumo_mpq_add_fd_on_q(q2, fd, 1024, VUMO_FD_BUILTIN_READ, VUMO_FD_BUILTIN_WRITE,
                                        nullptr, on_data, on_event, 1, &s));
    } else {
      sp = socket_pair();
      ASSERT_TRUE(sp.ok());
      fd = sp.fd();
      ASSERT_EQ(0, vumo_mpq_add_fd_on_q(q2, fd, 1024, stream_read, stream_write, nullptr, on_data,
                                        on_event, 1, &s));
    }
    watch_free(fd, &freed);
    if (pipe) {
      std::string big(1 << 20, 'w');
      ASSERT_EQ(static_cast<int>(big.size()), vumo_write(fd, big.data(), big.size()));
      ASSERT_EQ(3, vumo_write(fd, "end", 3));
    }
    ASSERT_EQ(0, vumo_mpq_destroy_wait(q2));
    EXPECT_TRUE(freed.ev.wait());
    EXPECT_EQ(0, s.count());
    if (pipe) CloseHandle(pp.client);
    if (!pipe) closesocket(sp.b);
  }
}

// A stream socket of the library's own on queue qid, skipping the port for operations that
// finish at once: true, or false when the system does not honour the skip.
bool skipping_socket(vumo_mpq_t qid, const SocketPair& p, Seen* s) {
  EXPECT_EQ(0, vumo_mpq_add_stream_socket_on_q(qid, p.fd(), 4096, nullptr, on_data, on_event, 1,
                                               reinterpret_cast<uintptr_t>(s)));
  FdRef r(fd_lookup_desc(p.fd()));
  return r && (r->flags & FD_SKIP_PORT);
}

// Writes made from calls that the system finishes at once leave no packet: their completions
// are held for the queue's next wait, which takes nothing from the port for them. Between the
// writes the queue sleeps on its port (its socket's read is out) and is woken by each call;
// every write reports drained, and the peer gets every byte in order.
TEST_F(FdUnit, WritesFinishedAtOnceInCallsTakeNoPacketFromThePort) {
  SocketPair p = socket_pair();
  ASSERT_TRUE(p.ok());
  Seen s;
  if (!skipping_socket(q_, p, &s)) GTEST_SKIP() << "the system does not skip the port";
  QueueRef q(mpq_get(q_));
  ASSERT_TRUE(q);
  constexpr int kWrites = 20;
  std::string sent;
  uint64_t delivered_before = 0, delivered_after = 0;
  for (int i = 0; i < kWrites; ++i) {
    ASSERT_TRUE(eventually([&] { return q->waiting.load() == kAsleepInSystem; }));
    const std::string piece = "piece " + std::to_string(i) + ";";
    sent += piece;
    int written = 0;
    ASSERT_EQ(0, on_queue(q_, [&] {
                if (i == 0) delivered_before = mpq_this()->backend.iocp.delivered;
                written = vumo_write(p.fd(), piece.data(), piece.size());
              }));
    ASSERT_EQ(static_cast<int>(piece.size()), written);
    ASSERT_TRUE(s.wait([&] { return s.events.size() == static_cast<size_t>(i + 1); }));
  }
  ASSERT_EQ(0, on_queue(q_, [&] { delivered_after = mpq_this()->backend.iocp.delivered; }));
  EXPECT_EQ(delivered_before, delivered_after);
  EXPECT_EQ(std::vector<int>(kWrites, VUMO_FD_DRAINED), s.events);
  std::string got(sent.size(), '\0');
  ASSERT_TRUE(recv_all(p.b, got.data(), got.size()));
  EXPECT_EQ(sent, got);
  EXPECT_EQ(0, vumo_close(p.fd()));
  closesocket(p.b);
}

// A call that writes a byte to one socket and queues itself again: every wait has a held
// completion to run. The queue still takes what its port holds: the other socket's input
// arrives while the stream of calls goes on.
struct HeldStream {
  vumo_mpq_t qid;
  vumo_fd_t out;
  Seen* in;
  DWORD t0;
  bool arrived = false;
  Event done;
};

void __cdecl write_and_requeue(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t argv[]) {
  auto* st = reinterpret_cast<HeldStream*>(argv[0]);
  st->arrived = st->in->count() > 0;
  if (st->arrived || GetTickCount() - st->t0 > kBound / 3) {
    st->done.set();
    return;
  }
  vumo_write(st->out, "x", 1);
  vumo_mpq_queue(st->qid, -1, -1, "write_and_requeue", write_and_requeue, 1, argv[0]);
}

TEST_F(FdUnit, HeldCompletionsOnEveryTurnLeaveThePortReachable) {
  SocketPair out = socket_pair(), in = socket_pair();
  ASSERT_TRUE(out.ok() && in.ok());
  Seen out_seen, in_seen;
  if (!skipping_socket(q_, out, &out_seen)) GTEST_SKIP() << "the system does not skip the port";
  ASSERT_EQ(0, vumo_mpq_add_stream_socket_on_q(q_, in.fd(), 4096, nullptr, on_data, on_event, 1,
                                               reinterpret_cast<uintptr_t>(&in_seen)));
  HeldStream st{q_, out.fd(), &in_seen, GetTickCount()};
  ASSERT_EQ(0, vumo_mpq_queue(q_, -1, -1, "write_and_requeue", write_and_requeue, 1,
                              reinterpret_cast<uintptr_t>(&st)));
  ASSERT_TRUE(send_all(in.b, "hello", 5));
  ASSERT_TRUE(st.done.wait());
  EXPECT_TRUE(st.arrived);
  EXPECT_TRUE(in_seen.wait([&] { return in_seen.data == "hello"; }));
  EXPECT_EQ(0, vumo_close(out.fd()));
  EXPECT_EQ(0, vumo_close(in.fd()));
  closesocket(out.b);
  closesocket(in.b);
}

// A queue asked to end right after a write that finished at once never waits again: its end
// runs the held completion, which gives back the record's reference.
TEST_F(FdUnit, AnEndingQueueRunsTheCompletionsItHeld) {
  vumo_mpq_t q2 =
      vumo_mpq_create_flags(VUMO_MPQ_F_IO, 0, 100, "fd_unit_held", nullptr, nullptr, nullptr);
  ASSERT_NE(-1, q2);
  SocketPair p = socket_pair();
  ASSERT_TRUE(p.ok());
  Seen s;
  if (!skipping_socket(q2, p, &s)) {
    EXPECT_EQ(0, vumo_mpq_destroy_wait(q2));
    closesocket(p.b);
    GTEST_SKIP() << "the system does not skip the port";
  }
  Freed freed;
  watch_free(p.fd(), &freed);
  uint32_t held = 0;
  ASSERT_EQ(0, on_queue(q2, [&] {
              ASSERT_EQ(1, vumo_write(p.fd(), "x", 1));
              held = mpq_this()->backend.iocp.held;
              mpq_request_exit(mpq_this());
            }));
  EXPECT_EQ(1u, held);
  EXPECT_TRUE(freed.ev.wait());
  vumo_mpq_destroy_wait(q2);  // it may be gone by now
  EXPECT_EQ(0, s.count());
  closesocket(p.b);
}

// A queue whose only descriptor has no operation out (its reading paused after a read, no
// output) has nothing to come through its port: it sleeps on its word, a call still wakes
// it, and once reading resumes the queue sleeps on its port again and the data arrives.
TEST_F(FdUnit, AQueueWhoseDescriptorsRestSleepsOnItsWord) {
  if (!os_addr_wait_supported()) GTEST_SKIP() << "no address waits: every sleep is on the port";
  Queue queue("fd_unit_rest", VUMO_MPQ_F_IO);
  ASSERT_NE(-1, queue.id());
  SocketPair p = socket_pair();
  ASSERT_TRUE(p.ok());
  Seen s;
  ASSERT_EQ(0, vumo_mpq_add_stream_socket_on_q(queue.id(), p.fd(), 4096, nullptr, on_data, on_event,
                                               1, reinterpret_cast<uintptr_t>(&s)));
  QueueRef q(mpq_get(queue.id()));
  ASSERT_TRUE(q);
  ASSERT_EQ(0, vumo_fd_pause_read(p.fd()));
  ASSERT_TRUE(send_all(p.b, "one", 3));  // ends the read that was out; none follows it
  ASSERT_TRUE(eventually([&] { return q->backend.iocp.pending_io.load() == 0; }));
  EXPECT_TRUE(eventually([&] { return q->waiting.load() == kAsleepOnWord; }));
  EXPECT_EQ(0, s.count());
  ASSERT_EQ(0, vumo_fd_resume_read(p.fd()));
  EXPECT_TRUE(s.wait([&] { return s.data == "one"; }));
  EXPECT_TRUE(eventually([&] { return q->waiting.load() == kAsleepInSystem; }));
  ASSERT_TRUE(send_all(p.b, "two", 3));
  EXPECT_TRUE(s.wait([&] { return s.data == "onetwo"; }));
  EXPECT_EQ(0, vumo_close(p.fd()));
  closesocket(p.b);
}

}  // namespace
