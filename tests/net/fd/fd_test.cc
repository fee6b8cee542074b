// Descriptors on queues through the public interface: framing, the end of input, writes and
// the drained event, failures, deletion and closing, queue teardown and the limits.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fd_pair.h"
#include "support/wait.h"
#include "vumo.h"

using namespace vumo_test;

namespace {

// What the callbacks of one descriptor saw; argv[0] of every descriptor points at one.
struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> messages;  // non-empty deliveries
  std::vector<int> events;
  std::vector<size_t> framed_lengths;  // what the framing callback was shown
  int zero = 0;                        // zero-length deliveries
  int reads = 0;                       // reads started
  int delete_at_zero = 0;              // the zero-length delivery that deletes the descriptor
  bool pause_each = false;             // pause reading after every message
  std::string trail;                   // "m" per message, "e<n>" per event, in order
  vumo_fd_t fd = -1;

  template <class P>
  bool wait(P pred, DWORD ms = kBound) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
  }
  template <class F>
  void note(F f) {
    {
      std::lock_guard<std::mutex> lock(m);
      f();
    }
    cv.notify_all();
  }
  size_t callbacks() {
    std::lock_guard<std::mutex> lock(m);
    return messages.size() + events.size() + zero;
  }
};

Seen* seen(uintptr_t argv[]) { return reinterpret_cast<Seen*>(argv[0]); }

void __cdecl on_data(void* data, size_t len, uintptr_t, uintptr_t argv[], void*) {
  Seen* s = seen(argv);
  bool del = false;
  s->note([&] {
    if (len) {
      s->messages.emplace_back(static_cast<char*>(data), len);
      s->trail += "m";
    } else {
      del = ++s->zero == s->delete_at_zero;
    }
  });
  if (del) vumo_mpq_del_fd(s->fd);  // in place: this is the owning queue
  if (len && s->pause_each) EXPECT_EQ(0, vumo_fd_pause_read(s->fd));
}

void __cdecl on_event(vumo_fd_t, int event, uintptr_t, uintptr_t argv[]) {
  seen(argv)->note([&] {
    seen(argv)->events.push_back(event);
    seen(argv)->trail += "e" + std::to_string(event);
  });
}

int __cdecl counting_read(vumo_fd_t fd, void* buf, size_t len, size_t extra, OVERLAPPED* ov,
                          uintptr_t argc, uintptr_t argv[]) {
  seen(argv)->note([&] { ++seen(argv)->reads; });
  return stream_read(fd, buf, len, extra, ov, argc, argv);
}

// Messages of exactly 1024 bytes.
int __cdecl frame_1024(const void*, size_t len, uintptr_t, uintptr_t argv[]) {
  seen(argv)->note([&] { seen(argv)->framed_lengths.push_back(len); });
  return len >= 1024 ? 1024 : 0;
}

// A 4-byte length, then that many bytes.
int __cdecl frame_len4(const void* data, size_t len, uintptr_t, uintptr_t*) {
  if (len < 4) return 0;
  uint32_t body;
  memcpy(&body, data, 4);
  return len >= 4 + body ? static_cast<int>(4 + body) : 0;
}

int __cdecl frame_too_long(const void*, size_t len, uintptr_t, uintptr_t*) {
  return static_cast<int>(len) + 1;
}

int __cdecl frame_never(const void*, size_t, uintptr_t, uintptr_t*) { return 0; }

void __cdecl nothing(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t*) {}

vumo_mpq_t q_ = -1;  // the queue the descriptors of the tests go on

class Fd : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    q_ = vumo_mpq_create_flags(VUMO_MPQ_F_IO, 0, 10000, "fd_test", nullptr, nullptr, nullptr);
    ASSERT_NE(-1, q_);
  }
  // Everything the queue had to do before now has been done.
  static void sync() { ASSERT_EQ(0, vumo_mpq_call(q_, -1, "sync", nothing, 0)); }
};

// A socket on the test queue with the counting stream reader and the given framing.
int add_socket(const SocketPair& p, Seen& s, vumo_fd_chk_msg_f chk, size_t max) {
  s.fd = p.fd();
  return vumo_mpq_add_fd_on_q(q_, p.fd(), max, counting_read, stream_write, chk, on_data, on_event,
                              1, &s);
}

// A socket pair and what the callbacks of its first end see. The end of the test closes
// both ends, the first through the library unless the test did.
struct Conn {
  SocketPair p = socket_pair();
  Seen s;
  bool closed = false;
  // Connected, and the first end added.
  bool open(vumo_fd_chk_msg_f chk, size_t max) { return p.ok() && add_socket(p, s, chk, max) == 0; }
  void close() {
    EXPECT_EQ(0, vumo_close(p.fd()));
    closed = true;
  }
  ~Conn() {
    if (!closed) close();
    closesocket(p.b);
  }
};

vumo_resource_counts counts() {
  vumo_resource_counts c{};
  c.size = sizeof c;
  EXPECT_EQ(0, vumo_get_resource_counts(&c));
  return c;
}

std::string pattern(size_t len, uint32_t seed) {
  std::string s(len, '\0');
  for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + 1) & 0xFF);
  return s;
}

TEST_F(Fd, FramedMessagesArriveWholeWhenSplitAcrossReadsOrSharingOne) {
  Conn c;
  SocketPair& p = c.p;
  Seen& s = c.s;
  ASSERT_TRUE(c.open(frame_1024, 1024));
  std::string stream;
  for (uint32_t i = 0; i < 4; ++i) stream += pattern(1024, i);

  // A first part alone, then the rest of it with two whole messages and a part of the
  // fourth in one go, then the fourth's end.
  ASSERT_TRUE(send_all(p.b, stream.data(), 500));
  ASSERT_TRUE(s.wait([&] { return !s.framed_lengths.empty(); }));
  EXPECT_EQ(500u, s.framed_lengths[0]);
  ASSERT_TRUE(send_all(p.b, stream.data() + 500, 524 + 2048 + 100));
  ASSERT_TRUE(s.wait([&] { return s.messages.size() == 3; }));
  ASSERT_TRUE(send_all(p.b, stream.data() + 3172, 924));
  ASSERT_TRUE(s.wait([&] { return s.messages.size() == 4; }));
  sync();
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(pattern(1024, i), s.messages[i]) << i;
  EXPECT_TRUE(s.events.empty());
}

TEST_F(Fd, LengthFramedStreamInUnevenPiecesIsDeliveredMessageByMessage) {
  Conn c;
  SocketPair& p = c.p;
  Seen& s = c.s;
  ASSERT_TRUE(c.open(frame_len4, 1024));
  std::vector<std::string> sent;
  std::string stream;
  for (uint32_t i = 0; i < 300; ++i) {
    uint32_t body = (i * 37) % 1021;  // 0 to 1020: with its length, at most 1024 bytes
    sent.push_back(std::string(reinterpret_cast<char*>(&body), 4) + pattern(body, i));
    stream += sent.back();
  }
  const size_t pieces[] = {1, 7, 1500, 3000, 64, 4096, 3, 999};
  for (size_t at = 0, k = 0; at < stream.size(); ++k) {
    size_t n = std::min(pieces[k % 8], stream.size() - at);
    ASSERT_TRUE(send_all(p.b, stream.data() + at, n));
    at += n;
  }
  ASSERT_TRUE(s.wait([&] { return s.messages.size() == sent.size(); }));
  sync();
  EXPECT_EQ(sent, s.messages);
  EXPECT_TRUE(s.events.empty());
}

TEST_F(Fd, FramingThatCannotBeServedFailsTheDescriptorButLeavesItOpen) {
  // A length beyond the buffered bytes; a message that outgrows the whole buffer (twice the
  // maximum message size) without ever being whole.
  struct Row {
    vumo_fd_chk_msg_f chk;
    size_t sent;
    int event;
  } const rows[] = {{frame_too_long, 3, -EINVAL}, {frame_never, 2048, -EMSGSIZE}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.event);
    Conn c;
    SocketPair& p = c.p;
    Seen& s = c.s;
    ASSERT_TRUE(c.open(r.chk, 1024));
    std::string bytes = pattern(r.sent, 9);
    ASSERT_TRUE(send_all(p.b, bytes.data(), bytes.size()));
    ASSERT_TRUE(s.wait([&] { return !s.events.empty(); }));
    sync();
    EXPECT_EQ(std::vector<int>{r.event}, s.events);
    EXPECT_TRUE(s.messages.empty());
    uintptr_t word = 0;
    EXPECT_EQ(-1, vumo_mpq_fd_arg(p.fd(), 0, &word));  // off its queue
    EXPECT_EQ(EBADF, errno);
    EXPECT_TRUE(send_all(p.a, "x", 1));  // still open
    char got;
    EXPECT_TRUE(recv_all(p.b, &got, 1));
    c.close();  // closed directly now
    EXPECT_EQ(0, recv(p.b, &got, 1, 0));
  }
}

TEST_F(Fd, EndOfInputIsAZeroLengthDelivery) {
  // Framed input ends with one such delivery and no more reads; unframed input reads on and
  // repeats it until the owner deletes the descriptor (here from the third one).
  struct Row {
    bool framed;
    const char* sent;
    int zero_deliveries;
  } const rows[] = {{true, "partial", 1}, {false, "abc", 3}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.framed);
    Conn c;
    SocketPair& p = c.p;
    Seen& s = c.s;
    s.delete_at_zero = r.framed ? 0 : 3;
    ASSERT_TRUE(c.open(r.framed ? frame_1024 : nullptr, 1024));
    ASSERT_TRUE(send_all(p.b, r.sent, strlen(r.sent)));
    shutdown(p.b, SD_SEND);
    ASSERT_TRUE(s.wait([&] { return s.zero == r.zero_deliveries; }));
    int reads = s.reads;
    sync();
    EXPECT_EQ(r.zero_deliveries, s.zero);
    EXPECT_EQ(reads, s.reads);  // nothing was read after the last delivery
    EXPECT_TRUE(s.events.empty());
    if (!r.framed) EXPECT_EQ(std::vector<std::string>{r.sent}, s.messages);
    if (r.framed) EXPECT_TRUE(s.messages.empty());
  }
}

TEST_F(Fd, EveryCompletedWriteWithNothingQueuedReportsDrained) {
  Conn c;
  SocketPair& p = c.p;
  Seen& s = c.s;
  ASSERT_TRUE(c.open(nullptr, 4096));
  const std::string parts[] = {"first", pattern(100000, 1), "", "last"};
  std::string received;
  int drained = 0;
  for (const std::string& part : parts) {
    ASSERT_EQ(static_cast<int>(part.size()), vumo_write(p.fd(), part.data(), part.size()));
    std::string got(part.size(), '\0');
    ASSERT_TRUE(recv_all(p.b, got.data(), got.size()));
    received += got;
    ++drained;
    ASSERT_TRUE(s.wait([&] { return static_cast<int>(s.events.size()) == drained; }));
  }
  EXPECT_EQ(parts[0] + parts[1] + parts[3], received);
  EXPECT_EQ(std::vector<int>(4, VUMO_FD_DRAINED), s.events);
}

// Runs on the test queue: writes of {fd, data, len} pairs one after the other, in one go.
void __cdecl write_pieces(const vumo_ts_t*, vumo_refobj_t, uintptr_t argc, uintptr_t argv[]) {
  for (uintptr_t i = 1; i + 1 < argc; i += 2)
    EXPECT_EQ(static_cast<int>(argv[i + 1]),
              vumo_write(static_cast<vumo_fd_t>(argv[0]), reinterpret_cast<const void*>(argv[i]),
                         argv[i + 1]));
}

// A write that finished at once still has its completion to come. A write started behind it
// in the same step stays in progress against a peer that does not read (16 MiB: more than a
// loopback peer's buffers take): that completion must neither end it nor report drained
// output, and a later write must queue behind it.
TEST_F(Fd, OneWriteInProgressWhileAnEarlierOneCompletes) {
  Conn c;
  SocketPair& p = c.p;
  Seen& s = c.s;
  ASSERT_TRUE(c.open(nullptr, 1024));
  sync();
  const uint32_t base_io = counts().pending_io;  // with this descriptor's read
  const std::string big = pattern(16 << 20, 5), more = pattern(8 << 20, 6);
  ASSERT_EQ(0, vumo_mpq_call(q_, -1, "write_pieces", write_pieces, 5, VUMO_W(p.fd()), "x",
                             VUMO_W(1), big.data(), big.size()));
  EXPECT_FALSE(s.wait([&] { return !s.events.empty(); }, 3 * kQuiet));
  ASSERT_EQ(static_cast<int>(more.size()), vumo_write(p.fd(), more.data(), more.size()));
  // One write in progress; the later one waits in the queue.
  EXPECT_TRUE(eventually([&] { return counts().pending_io == base_io + 1; }));
  EXPECT_TRUE(s.events.empty());
  std::string got(1 + big.size() + more.size(), '\0');
  ASSERT_TRUE(recv_all(p.b, got.data(), got.size()));
  EXPECT_TRUE(got == "x" + big + more);
  ASSERT_TRUE(s.wait([&] { return !s.events.empty(); }));
  sync();
  // Drained once, even when the later write, started by the big one's completion, finishes
  // at once against a peer that reads by then: only the last completion reports it.
  EXPECT_EQ(std::vector<int>{VUMO_FD_DRAINED}, s.events);
}

TEST_F(Fd, WritesAreRefusedWholeWhenTooLargeOrForUnknownDescriptors) {
  Conn c;
  SocketPair& p = c.p;
  Seen& s = c.s;
  ASSERT_TRUE(c.open(nullptr, 1024));
  char byte = 0;
  EXPECT_EQ(-1, vumo_write(p.fd(), &byte, VUMO_FD_MAX_WRITE + 1));
  EXPECT_EQ(EMSGSIZE, errno);
  EXPECT_EQ(-1, vumo_write(-1, &byte, 1));
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(-1, vumo_write(p.fd(), nullptr, 1));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(0, vumo_write(p.fd(), nullptr, 0));
  EXPECT_EQ(-1, vumo_write(static_cast<vumo_fd_t>(p.b), &byte, 1));  // on no queue
  EXPECT_EQ(EBADF, errno);
  c.close();
  EXPECT_EQ(-1, vumo_write(p.fd(), &byte, 1));
  EXPECT_EQ(EBADF, errno);
}

vumo_fd_flow_t flow(uint32_t budget, uint32_t high, uint32_t low, uint32_t stall_ms) {
  vumo_fd_flow_t f{};
  f.out_budget = budget;
  f.high_mark = high;
  f.low_mark = low;
  f.write_stall_ms = stall_ms;
  return f;
}

vumo_fd_flow_state_t flow_state(vumo_fd_t fd) {
  vumo_fd_flow_state_t st{};
  EXPECT_EQ(0, vumo_fd_get_flow_state(fd, &st));
  return st;
}

TEST_F(Fd, FlowSettingsRefuseNonsenseAndUnknownDescriptors) {
  Conn c;
  ASSERT_TRUE(c.open(nullptr, 1024));
  const vumo_fd_flow_t rows[] = {
      flow(0, 0, 0, 0),                      // no budget
      flow(VUMO_FD_MAX_WRITE + 1, 0, 0, 0),  // beyond the largest
      flow(1 << 20, 1000, 1001, 0),          // low above high
      flow(1 << 20, 0, 1, 0),                // a low mark without a high one
      flow(1 << 20, 1 << 20, 0, 0),          // high not below the budget
      flow(1 << 20, 0, 0, 0x80000000u),      // a stall time beyond INT32_MAX
  };
  for (const vumo_fd_flow_t& f : rows) {
    SCOPED_TRACE(testing::Message() << f.out_budget << ' ' << f.high_mark << ' ' << f.low_mark
                                    << ' ' << f.write_stall_ms);
    errno = 0;
    EXPECT_EQ(-1, vumo_fd_set_flow(c.p.fd(), &f));
    EXPECT_EQ(EINVAL, errno);
  }
  errno = 0;
  EXPECT_EQ(-1, vumo_fd_set_flow(c.p.fd(), nullptr));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, vumo_fd_get_flow_state(c.p.fd(), nullptr));
  EXPECT_EQ(EINVAL, errno);
  const vumo_fd_flow_t fine = flow(VUMO_FD_MAX_WRITE, VUMO_FD_MAX_WRITE - 1, 0, 0x7FFFFFFF);
  EXPECT_EQ(0, vumo_fd_set_flow(c.p.fd(), &fine));
  vumo_fd_flow_state_t st;
  for (vumo_fd_t fd : {vumo_fd_t{-1}, static_cast<vumo_fd_t>(c.p.b)}) {  // on no queue
    SCOPED_TRACE(fd);
    EXPECT_EQ(-1, vumo_fd_set_flow(fd, &fine));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(-1, vumo_fd_pause_read(fd));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(-1, vumo_fd_resume_read(fd));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(-1, vumo_fd_get_flow_state(fd, &st));
    EXPECT_EQ(EBADF, errno);
  }
  EXPECT_TRUE(c.s.events.empty());
}

// Runs on the test queue: {fd, chunk, chunk length, result} writes chunks until one is
// refused, then reads the flow state, with no completion taken in between.
struct Filling {
  int accepted = 0;
  int err = 0;
  vumo_fd_flow_state_t state{};
};

void __cdecl fill_output(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t argv[]) {
  auto fd = static_cast<vumo_fd_t>(argv[0]);
  auto* f = reinterpret_cast<Filling*>(argv[3]);
  for (int i = 0; i < 64; ++i) {
    if (vumo_write(fd, reinterpret_cast<const void*>(argv[1]), argv[2]) < 0) {
      f->err = errno;
      break;
    }
    ++f->accepted;
  }
  EXPECT_EQ(0, vumo_fd_get_flow_state(fd, &f->state));
}

TEST_F(Fd, AnOutputBudgetRefusesWritesToAPeerThatDoesNotRead) {
  const vumo_resource_counts before = counts();
  Conn c;
  ASSERT_TRUE(c.open(nullptr, 1024));
  const uint32_t budget = 1 << 20, chunk = 100000;
  const vumo_fd_flow_t f = flow(budget, 0, 0, 0);
  ASSERT_EQ(0, vumo_fd_set_flow(c.p.fd(), &f));
  std::string big = pattern(budget + 1, 8);
  EXPECT_EQ(-1, vumo_write(c.p.fd(), big.data(), big.size()));
  EXPECT_EQ(EMSGSIZE, errno);
  Filling fill;
  ASSERT_EQ(0, vumo_mpq_call(q_, -1, "fill_output", fill_output, 4, VUMO_W(c.p.fd()), big.data(),
                             VUMO_W(chunk), &fill));
  EXPECT_EQ(EAGAIN, fill.err);
  const uint32_t out = fill.state.queued_bytes + fill.state.inflight_bytes;
  EXPECT_LE(out, budget);
  EXPECT_GT(out + chunk, budget);
  EXPECT_GT(fill.state.inflight_bytes, 0u);
  EXPECT_EQ(0u, fill.state.read_paused);
  const vumo_resource_counts during = counts();
  EXPECT_GE(during.out_queued_bytes + during.out_inflight_bytes, out - fill.state.inflight_bytes);
  // Read back, everything has gone out: nothing queued or in flight, writes accepted again.
  std::string got(static_cast<size_t>(fill.accepted) * chunk, '\0');
  ASSERT_TRUE(recv_all(c.p.b, got.data(), got.size()));
  ASSERT_TRUE(c.s.wait([&] { return !c.s.events.empty(); }));
  EXPECT_TRUE(eventually([&] {
    vumo_fd_flow_state_t st = flow_state(c.p.fd());
    return st.queued_bytes == 0 && st.inflight_bytes == 0;
  }));
  EXPECT_EQ(static_cast<int>(chunk), vumo_write(c.p.fd(), big.data(), chunk));
  ASSERT_TRUE(recv_all(c.p.b, got.data(), chunk));
  c.close();
  const vumo_resource_counts after = counts();
  EXPECT_EQ(before.out_queued_bytes, after.out_queued_bytes);
  EXPECT_EQ(before.out_inflight_bytes, after.out_inflight_bytes);
  EXPECT_EQ(before.paused_reads, after.paused_reads);
}

// Runs on the test queue: {fd, data, len, caller's pause, state}: pauses reading when asked,
// writes, and reads the flow state before any completion can be taken.
void __cdecl write_and_look(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t argv[]) {
  auto fd = static_cast<vumo_fd_t>(argv[0]);
  if (argv[3]) EXPECT_EQ(0, vumo_fd_pause_read(fd));
  EXPECT_EQ(static_cast<int>(argv[2]),
            vumo_write(fd, reinterpret_cast<const void*>(argv[1]), argv[2]));
  EXPECT_EQ(0, vumo_fd_get_flow_state(fd, reinterpret_cast<vumo_fd_flow_state_t*>(argv[4])));
}

// Above the high mark reading stops: the peer's request waits until output has fallen to
// the low mark, which the event callback hears of first. The caller's own pause holds
// reading beside it. More output than a loopback peer's buffers take, so that it waits.
TEST_F(Fd, ReadingPausesAboveTheHighMarkAndResumesAtTheLowOne) {
  const vumo_resource_counts before = counts();
  Conn c;
  Seen& s = c.s;
  ASSERT_TRUE(c.open(nullptr, 1024));
  const vumo_fd_flow_t f = flow(VUMO_FD_MAX_WRITE, 1 << 20, 64 << 10, 0);
  ASSERT_EQ(0, vumo_fd_set_flow(c.p.fd(), &f));
  const std::string big = pattern(24 << 20, 9);
  vumo_fd_flow_state_t st{};
  ASSERT_EQ(0, vumo_mpq_call(q_, -1, "write_and_look", write_and_look, 5, VUMO_W(c.p.fd()),
                             big.data(), big.size(), VUMO_W(0), &st));
  EXPECT_EQ(static_cast<uint32_t>(VUMO_FD_PAUSED_BY_MARK), st.read_paused);
  EXPECT_EQ(before.paused_reads + 1, counts().paused_reads);
  ASSERT_TRUE(send_all(c.p.b, "ping", 4));
  EXPECT_FALSE(s.wait([&] { return !s.messages.empty(); }, kQuiet));
  std::string got(big.size(), '\0');
  ASSERT_TRUE(recv_all(c.p.b, got.data(), got.size()));
  ASSERT_TRUE(s.wait([&] { return !s.messages.empty(); }));
  sync();
  EXPECT_EQ("e1e2m", s.trail);  // drained, below the low mark, then the request
  EXPECT_EQ(std::vector<std::string>{"ping"}, s.messages);
  EXPECT_EQ(0u, flow_state(c.p.fd()).read_paused);
  // The caller's pause holds reading as well; the marks' event comes all the same.
  ASSERT_EQ(0, vumo_mpq_call(q_, -1, "write_and_look", write_and_look, 5, VUMO_W(c.p.fd()),
                             big.data(), big.size(), VUMO_W(1), &st));
  EXPECT_EQ(static_cast<uint32_t>(VUMO_FD_PAUSED_BY_CALLER | VUMO_FD_PAUSED_BY_MARK),
            st.read_paused);
  ASSERT_TRUE(send_all(c.p.b, "pong", 4));
  ASSERT_TRUE(recv_all(c.p.b, got.data(), got.size()));
  ASSERT_TRUE(s.wait([&] { return s.events.size() == 4; }));
  EXPECT_FALSE(s.wait([&] { return s.messages.size() > 1; }, kQuiet));
  EXPECT_EQ(static_cast<uint32_t>(VUMO_FD_PAUSED_BY_CALLER), flow_state(c.p.fd()).read_paused);
  ASSERT_EQ(0, vumo_fd_resume_read(c.p.fd()));
  ASSERT_TRUE(s.wait([&] { return s.messages.size() == 2; }));
  EXPECT_EQ("e1e2me1e2m", s.trail);
  EXPECT_EQ("pong", s.messages[1]);
  c.close();
  EXPECT_EQ(before.paused_reads, counts().paused_reads);
}

// A data callback that pauses gets no further message from what was read with its own:
// each resumption delivers the next, and then reading goes on.
TEST_F(Fd, APauseFromTheDataCallbackHoldsTheRestOfTheRead) {
  Conn c;
  Seen& s = c.s;
  s.pause_each = true;
  ASSERT_TRUE(c.open(frame_len4, 1024));
  std::string stream;
  for (const char* body : {"one", "two", "six"}) {
    uint32_t len = 3;
    stream += std::string(reinterpret_cast<char*>(&len), 4) + body;
  }
  ASSERT_TRUE(send_all(c.p.b, stream.data(), stream.size()));
  for (size_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(s.wait([&] { return s.messages.size() == n; }));
    EXPECT_FALSE(s.wait([&] { return s.messages.size() > n; }, kQuiet));
    EXPECT_EQ(static_cast<uint32_t>(VUMO_FD_PAUSED_BY_CALLER), flow_state(c.p.fd()).read_paused);
    ASSERT_EQ(0, vumo_fd_resume_read(c.p.fd()));
  }
  ASSERT_TRUE(send_all(c.p.b, stream.data(), 7));  // arrives once resumed
  ASSERT_TRUE(s.wait([&] { return s.messages.size() == 4; }));
  sync();
  EXPECT_EQ((std::vector<std::string>{stream.substr(0, 7), stream.substr(7, 7),
                                      stream.substr(14, 7), stream.substr(0, 7)}),
            s.messages);
  EXPECT_TRUE(s.events.empty());
}

// Output that nothing takes fails its descriptor once, as a connect that runs out of time;
// output that goes out, and no output at all, never does.
TEST_F(Fd, OutputThatMakesNoProgressFailsTheDescriptorOnce) {
  Conn flowing;
  ASSERT_TRUE(flowing.open(nullptr, 1024));
  const vumo_fd_flow_t f = flow(VUMO_FD_MAX_WRITE, 0, 0, 300);
  ASSERT_EQ(0, vumo_fd_set_flow(flowing.p.fd(), &f));
  const std::string big = pattern(16 << 20, 10);
  ASSERT_EQ(static_cast<int>(big.size()), vumo_write(flowing.p.fd(), big.data(), big.size()));
  std::string got(big.size(), '\0');
  ASSERT_TRUE(recv_all(flowing.p.b, got.data(), got.size()));
  ASSERT_TRUE(flowing.s.wait([&] { return !flowing.s.events.empty(); }));
  EXPECT_FALSE(flowing.s.wait([&] { return flowing.s.events.size() > 1; }, 6 * kQuiet));
  EXPECT_EQ(std::vector<int>{VUMO_FD_DRAINED}, flowing.s.events);

  Conn stuck;
  ASSERT_TRUE(stuck.open(nullptr, 1024));
  ASSERT_EQ(0, vumo_fd_set_flow(stuck.p.fd(), &f));
  const DWORD t0 = GetTickCount();
  ASSERT_EQ(static_cast<int>(big.size()), vumo_write(stuck.p.fd(), big.data(), big.size()));
  ASSERT_TRUE(stuck.s.wait([&] { return !stuck.s.events.empty(); }));
  EXPECT_GE(GetTickCount() - t0, 250u);
  EXPECT_FALSE(stuck.s.wait([&] { return stuck.s.events.size() > 1; }, 6 * kQuiet));
  EXPECT_EQ(std::vector<int>{-ETIMEDOUT}, stuck.s.events);
  uintptr_t word;
  EXPECT_EQ(-1, vumo_mpq_fd_arg(stuck.p.fd(), 0, &word));  // off its queue, open
  EXPECT_EQ(EBADF, errno);

  // Its output is given up: once closed, the connection ends for the peer, which gets less
  // than was written and then an end or a reset, instead of waiting on a half-sent write.
  stuck.close();
  const DWORD bound_ms = 10000;
  setsockopt(stuck.p.b, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&bound_ms),
             sizeof bound_ms);
  size_t taken = 0;
  int n, err = 0;
  std::string buf(1 << 16, '\0');
  while ((n = recv(stuck.p.b, buf.data(), static_cast<int>(buf.size()), 0)) > 0) taken += n;
  if (n < 0) err = WSAGetLastError();
  EXPECT_NE(WSAETIMEDOUT, err);
  EXPECT_LT(taken, big.size());
}

TEST_F(Fd, AProducerThreadWrites100MegabytesThatTheOwnerReadsBackIntact) {
  PipePair p = pipe_pair(65536);
  ASSERT_TRUE(p.ok());
  struct Sum {
    std::atomic<uint64_t> bytes{0};
    uint64_t hash = 14695981039346656037ull;  // only the owning queue touches it
    Event done;
    Event drained;
    uint64_t total = 0;
  } sum;
  sum.total = 100u << 20;
  auto on_bytes = [](void* data, size_t len, uintptr_t, uintptr_t argv[], void*) {
    auto* m = reinterpret_cast<Sum*>(argv[0]);
    for (size_t i = 0; i < len; ++i)
      m->hash = (m->hash ^ static_cast<unsigned char*>(data)[i]) * 1099511628211ull;
    if (m->bytes.fetch_add(len) + len == m->total) m->done.set();
  };
  auto on_drained = [](vumo_fd_t, int event, uintptr_t, uintptr_t argv[]) {
    if (event == VUMO_FD_DRAINED) reinterpret_cast<Sum*>(argv[0])->drained.set();
  };
  ASSERT_EQ(0, vumo_mpq_add_fd_on_q(q_, fd_of(p.server), 65536, VUMO_FD_BUILTIN_READ,
                                    VUMO_FD_BUILTIN_WRITE, nullptr, +on_bytes, nullptr, 1, &sum));
  ASSERT_EQ(0,
            vumo_mpq_add_fd_on_q(q_, fd_of(p.client), 4096, VUMO_FD_BUILTIN_READ,
                                 VUMO_FD_BUILTIN_WRITE, nullptr, +on_bytes, +on_drained, 1, &sum));
  uint64_t expected = 14695981039346656037ull;
  std::thread producer([&] {
    std::vector<unsigned char> chunk(65536);
    for (uint64_t at = 0; at < sum.total; at += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<unsigned char>(((at + i) * 2654435761u) >> 11);
        expected = (expected ^ chunk[i]) * 1099511628211ull;
      }
      for (;;) {
        ResetEvent(sum.drained.h);
        int n = vumo_write(fd_of(p.client), chunk.data(), chunk.size());
        if (n == static_cast<int>(chunk.size())) break;
        ASSERT_EQ(EAGAIN, errno);
        ASSERT_TRUE(sum.drained.wait());
      }
    }
  });
  producer.join();
  ASSERT_TRUE(sum.done.wait());
  sync();
  EXPECT_EQ(sum.total, sum.bytes.load());
  EXPECT_EQ(expected, sum.hash);
  EXPECT_EQ(0, vumo_close(fd_of(p.client)));
  EXPECT_EQ(0, vumo_close(fd_of(p.server)));
}

TEST_F(Fd, DestroyingAQueueClosesItsDescriptorsWithoutCallbacks) {
  vumo_mpq_t q2 =
      vumo_mpq_create_flags(VUMO_MPQ_F_IO, 0, 100, "fd_test_end", nullptr, nullptr, nullptr);
  ASSERT_NE(-1, q2);
  SocketPair pairs[2] = {socket_pair(), socket_pair()};
  Seen s;
  for (SocketPair& p : pairs) {
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(0, vumo_mpq_add_fd_on_q(q2, p.fd(), 1024, counting_read, stream_write, nullptr,
                                      on_data, on_event, 1, &s));
  }
  // A write in progress and one queued behind it on the first.
  std::string big = pattern(8 << 20, 3);
  ASSERT_EQ(static_cast<int>(big.size()), vumo_write(pairs[0].fd(), big.data(), big.size()));
  ASSERT_EQ(3, vumo_write(pairs[0].fd(), "end", 3));
  ASSERT_EQ(0, vumo_mpq_destroy_wait(q2));
  EXPECT_EQ(0u, s.callbacks());
  for (SocketPair& p : pairs) {
    uintptr_t word;
    EXPECT_EQ(-1, vumo_mpq_fd_arg(p.fd(), 0, &word));
    EXPECT_EQ(EBADF, errno);
    // The peer sees the end (after whatever had been sent), never a hang.
    std::vector<char> sink(1 << 16);
    int n;
    while ((n = recv(p.b, sink.data(), static_cast<int>(sink.size()), 0)) > 0) {
    }
    EXPECT_LE(n, 0);
    closesocket(p.b);
  }
}

// Keeps its queue busy by queueing itself again until the operations in progress are back
// to io_target or five seconds have passed; verdict says which came first.
struct Busy {
  vumo_mpq_t q;
  uint32_t io_target;
  DWORD started;
  std::atomic<int> verdict{-1};  // 1: the count came back while busy; 0: it did not
  Event done;
};

void __cdecl stay_busy(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t argv[]) {
  auto* b = reinterpret_cast<Busy*>(argv[0]);
  if (counts().pending_io <= b->io_target || GetTickCount() - b->started > 5000) {
    b->verdict = counts().pending_io <= b->io_target;
    b->done.set();
    return;
  }
  EXPECT_EQ(0, vumo_mpq_queue(b->q, -1, -1, "stay_busy", stay_busy, 1, b));
}

// The completions of a closed descriptor's operations still reach a queue that always has
// calls to run and no descriptor left: what they hold is given back.
TEST_F(Fd, ABusyQueueTakesTheCompletionsOfItsClosedDescriptors) {
  vumo_mpq_t busy_q =
      vumo_mpq_create_flags(VUMO_MPQ_F_IO, 0, 100, "fd_test_busy", nullptr, nullptr, nullptr);
  ASSERT_NE(-1, busy_q);
  SocketPair p = socket_pair();
  ASSERT_TRUE(p.ok());
  Seen s;
  Busy b;
  b.q = busy_q;
  b.io_target = counts().pending_io;
  ASSERT_EQ(0, vumo_mpq_add_fd_on_q(busy_q, p.fd(), 1024, counting_read, stream_write, nullptr,
                                    on_data, on_event, 1, &s));
  b.started = GetTickCount();
  ASSERT_EQ(0, vumo_mpq_queue(busy_q, -1, -1, "stay_busy", stay_busy, 1, &b));
  EXPECT_EQ(0, vumo_close(p.fd()));  // the read in progress ends aborted
  ASSERT_TRUE(b.done.wait());
  EXPECT_EQ(1, b.verdict.load());
  EXPECT_EQ(0u, s.callbacks());
  closesocket(p.b);
  EXPECT_EQ(0, vumo_mpq_destroy_wait(busy_q));
}

std::mutex g_log_mutex;
std::string g_log;  // what the library logged while a test listened

int __cdecl capture_log(int, const char* fmt, va_list ap) {
  char line[512];
  vsnprintf(line, sizeof line, fmt, ap);
  std::lock_guard<std::mutex> guard(g_log_mutex);
  g_log += line;
  g_log += '\n';
  return 0;
}

// A write function that takes a tenth of a second per write.
int __cdecl slow_write(vumo_fd_t fd, const void* buf, size_t len, size_t extra, OVERLAPPED* ov,
                       uintptr_t argc, uintptr_t argv[]) {
  Sleep(100);
  return stream_write(fd, buf, len, extra, ov, argc, argv);
}

// A queue that starts queued writes one after the other for eleven seconds makes progress
// all the while: stall detection must not report it.
TEST_F(Fd, AQueueBusyWritingIsNotReportedAsStalled) {
  SocketPair p = socket_pair();
  ASSERT_TRUE(p.ok());
  Seen s;
  ASSERT_EQ(0, vumo_mpq_add_fd_on_q(q_, p.fd(), 1024, counting_read, slow_write, nullptr, on_data,
                                    on_event, 1, &s));
  vumo_set_vlog_func(capture_log);
  const std::string big = pattern(16 << 20, 7);
  ASSERT_EQ(static_cast<int>(big.size()), vumo_write(p.fd(), big.data(), big.size()));
  const int kWrites = 110;
  for (int i = 0; i < kWrites; ++i) ASSERT_EQ(1, vumo_write(p.fd(), "w", 1));
  std::string got(big.size() + kWrites, '\0');
  ASSERT_TRUE(recv_all(p.b, got.data(), got.size()));
  ASSERT_TRUE(s.wait([&] { return !s.events.empty(); }));
  vumo_set_vlog_func(nullptr);
  EXPECT_TRUE(got == big + std::string(kWrites, 'w'));
  std::lock_guard<std::mutex> guard(g_log_mutex);
  EXPECT_EQ(std::string::npos, g_log.find("thread<fd_test>")) << g_log;
  EXPECT_EQ(0, vumo_close(p.fd()));
  closesocket(p.b);
}

TEST_F(Fd, AddingADescriptorTwiceFailsAfterAPauseAndTheFirstKeepsWorking) {
  SocketPair p = socket_pair();
  ASSERT_TRUE(p.ok());
  Seen s, other;
  ASSERT_EQ(0, add_socket(p, s, nullptr, 1024));
  DWORD t0 = GetTickCount();
  EXPECT_EQ(-1, add_socket(p, other, nullptr, 1024));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_GE(GetTickCount() - t0, 900u);
  ASSERT_TRUE(send_all(p.b, "still", 5));
  ASSERT_TRUE(s.wait([&] { return !s.messages.empty(); }));
  EXPECT_EQ("still", s.messages[0]);
  EXPECT_EQ(0u, other.callbacks());
  EXPECT_EQ(0, vumo_close(p.fd()));
  closesocket(p.b);
}

TEST_F(Fd, AdditionsRefuseWhatTheyCannotServe) {
  vumo_mpq_t plain = vumo_mpq_create(0, 100, "fd_test_plain", nullptr, nullptr, nullptr);
  ASSERT_NE(-1, plain);
  SocketPair p = socket_pair();
  ASSERT_TRUE(p.ok());
  struct Row {
    vumo_mpq_t q;
    vumo_fd_t fd;
    size_t max;
    vumo_fd_read_f read;
    vumo_fd_chk_msg_f chk;
    vumo_fd_data_f data;
    int err;
  } const rows[] = {
      {plain, p.fd(), 1024, counting_read, nullptr, on_data, EINVAL},  // not an I/O queue
      {q_, p.fd(), 1023, counting_read, frame_1024, on_data, EINVAL},  // framed, too small
      {q_, p.fd(), VUMO_FD_MAX_MSG_SIZE + 1, counting_read, nullptr, on_data, EINVAL},
      {q_, p.fd(), 0, counting_read, nullptr, on_data, EINVAL},     // a buffer of nothing
      {q_, p.fd(), 1024, counting_read, nullptr, nullptr, EINVAL},  // no data callback
      {q_, p.fd(), 1024, nullptr, nullptr, on_data, EINVAL},        // no reader
      {q_, -1, 1024, counting_read, nullptr, on_data, EBADF},
      {-1, p.fd(), 1024, counting_read, nullptr, on_data, EINVAL},  // no such queue
  };
  Seen s;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.q << ' ' << r.fd << ' ' << r.max);
    errno = 0;
    EXPECT_EQ(-1, vumo_mpq_add_fd_on_q(r.q, r.fd, r.max, r.read, stream_write, r.chk, r.data,
                                       on_event, 1, &s));
    EXPECT_EQ(r.err, errno);
  }
  EXPECT_EQ(0u, s.callbacks());
  // The largest framed buffer is fine.
  EXPECT_EQ(0, vumo_mpq_add_fd_on_q(q_, p.fd(), VUMO_FD_MAX_MSG_SIZE, counting_read, stream_write,
                                    frame_1024, on_data, on_event, 1, &s));
  EXPECT_EQ(0, vumo_close(p.fd()));
  closesocket(p.b);
  EXPECT_EQ(0, vumo_mpq_destroy_wait(plain));
}

// Adds with argc words of words[], whatever argc is.
template <size_t... I>
int add_words(vumo_mpq_t q, vumo_fd_t fd, uintptr_t argc, const uintptr_t* w,
              std::index_sequence<I...>) {
  if (q == VUMO_MPQ_THIS)
    return vumo_mpq_add_fd(fd, 1024, counting_read, stream_write, nullptr, on_data, on_event, argc,
                           w[I]...);
  return vumo_mpq_add_fd_on_q(q, fd, 1024, counting_read, stream_write, nullptr, on_data, on_event,
                              argc, w[I]...);
}

struct WordsCase {
  uintptr_t argc;
  int result;
  int err;
};

// Runs on the test queue: an addition there with the words of a case.
void __cdecl add_here(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t argv[]) {
  auto* c = reinterpret_cast<WordsCase*>(argv[0]);
  auto* words = reinterpret_cast<const uintptr_t*>(argv[1]);
  errno = 0;
  c->result = add_words(VUMO_MPQ_THIS, static_cast<vumo_fd_t>(argv[2]), c->argc, words,
                        std::make_index_sequence<65>());
  c->err = errno;
}

TEST_F(Fd, ArgumentWordsAreLimitedTo64AndTo56OnAnotherQueue) {
  uintptr_t words[65];
  Seen s;
  words[0] = reinterpret_cast<uintptr_t>(&s);
  for (uintptr_t i = 1; i < 65; ++i) words[i] = 1000 + i;
  struct Row {
    bool on_q;
    uintptr_t argc;
    bool accepted;
  } const rows[] = {{true, 56, true},  {true, 57, false}, {true, 64, false},
                    {true, 65, false}, {false, 64, true}, {false, 65, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.on_q << ' ' << r.argc);
    SocketPair p = socket_pair();
    ASSERT_TRUE(p.ok());
    WordsCase c{r.argc, 0, 0};
    if (r.on_q) {
      errno = 0;
      c.result = add_words(q_, p.fd(), r.argc, words, std::make_index_sequence<65>());
      c.err = errno;
    } else {
      ASSERT_EQ(0, vumo_mpq_call(q_, -1, "add_here", add_here, 3, &c, words, VUMO_W(p.fd())));
    }
    if (r.accepted) {
      EXPECT_EQ(0, c.result);
      uintptr_t last = 0;
      EXPECT_EQ(0, vumo_mpq_fd_arg(p.fd(), r.argc - 1, &last));
      EXPECT_EQ(words[r.argc - 1], last);
      EXPECT_EQ(0, vumo_mpq_fd_arg(p.fd(), 0, nullptr));
      EXPECT_EQ(-1, vumo_mpq_fd_arg(p.fd(), r.argc, &last));
      EXPECT_EQ(ENOENT, errno);
      EXPECT_EQ(0, vumo_close(p.fd()));
    } else {
      EXPECT_EQ(-1, c.result);
      EXPECT_EQ(E2BIG, c.err);
      EXPECT_EQ(0, closesocket(p.a));
    }
    closesocket(p.b);
  }
}

TEST_F(Fd, DeletingLeavesTheDescriptorOpenForItsOwner) {
  Conn c;
  SocketPair& p = c.p;
  Seen& s = c.s;
  ASSERT_TRUE(c.open(nullptr, 1024));
  EXPECT_EQ(0, vumo_mpq_del_fd(p.fd()));
  EXPECT_EQ(-1, vumo_mpq_del_fd(p.fd()));
  EXPECT_EQ(EBADF, errno);
  // The system keeps a handle bound to the port it was first associated with.
  Seen again;
  EXPECT_EQ(-1, add_socket(p, again, nullptr, 1024));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, errno);
  // The read that was outstanding completes into nothing: no callback.
  ASSERT_TRUE(send_all(p.b, "late", 4));
  EXPECT_TRUE(send_all(p.a, "open", 4));
  char got[4];
  EXPECT_TRUE(recv_all(p.b, got, 4));
  c.close();  // now closed directly
  EXPECT_EQ(0, recv(p.b, got, 1, 0));
  sync();
  EXPECT_EQ(0u, s.callbacks() + again.callbacks());
}

TEST_F(Fd, ClosingDescriptorsThatAreOnNoQueue) {
  SocketPair p = socket_pair();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(0, vumo_close(p.fd()));  // a socket
  char c;
  EXPECT_EQ(0, recv(p.b, &c, 1, 0));
  closesocket(p.b);
  PipePair pipe = pipe_pair();
  ASSERT_TRUE(pipe.ok());
  EXPECT_EQ(0, vumo_close(fd_of(pipe.server)));  // a handle
  DWORD flags;
  EXPECT_FALSE(GetHandleInformation(pipe.server, &flags));
  EXPECT_FALSE(handle_write(pipe.client, "x", 1));
  CloseHandle(pipe.client);
}

TEST_F(Fd, AFailedPipeReportsOnceAndLeavesItsQueue) {
  PipePair p = pipe_pair();
  ASSERT_TRUE(p.ok());
  Seen s;
  s.fd = fd_of(p.server);
  ASSERT_EQ(0, vumo_mpq_add_fd_on_q(q_, fd_of(p.server), 1024, VUMO_FD_BUILTIN_READ,
                                    VUMO_FD_BUILTIN_WRITE, nullptr, on_data, on_event, 1, &s));
  ASSERT_TRUE(handle_write(p.client, "piped", 5));
  ASSERT_TRUE(s.wait([&] { return s.messages.size() == 1; }));
  CloseHandle(p.client);
  ASSERT_TRUE(s.wait([&] { return !s.events.empty(); }));
  sync();
  EXPECT_EQ(std::vector<int>{-static_cast<int>(ERROR_BROKEN_PIPE)}, s.events);
  EXPECT_EQ(std::vector<std::string>{"piped"}, s.messages);
  EXPECT_EQ(-1, vumo_mpq_del_fd(fd_of(p.server)));
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(0, vumo_close(fd_of(p.server)));
}

}  // namespace
