// Sockets on queues through the public interface, over loopback only: a framed TCP echo,
// connects that fail or time out, listeners under resets and many short connections,
// closing with operations pending, datagrams with their senders, port-unreachable answers,
// oversized datagrams, the socket pair and the word limits of the _on_q forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/net_queue.h"
#include "support/fd_pair.h"
#include "support/wait.h"
#include "vumo.h"

using namespace vumo_test;

namespace {

vumo_mpq_t q_ = -1;  // the queue every socket of the tests goes on

void __cdecl nothing(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t*) {}

// What the callbacks of one socket saw; argv[0] of every socket points at one.
struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> events;
  std::vector<std::string> messages;
  std::vector<vumo_sk_addr_t> senders;  // datagrams: extra
  std::vector<vumo_fd_t> accepted;
  std::vector<int> peer_ports;  // accepted: getpeername's port, -1 when it failed
  uint64_t bytes = 0, sum = 1469598103934665603ull;  // framed payload bytes, their checksum
  bool echo = false;                                 // a server side: echo every message
  bool closed = false;  // set after vumo_close: callbacks then are faults
  int late = 0;         // callbacks that came after closed
  vumo_fd_t fd = -1;

  template <class P>
  bool wait(P pred) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(kBound), pred);
  }
  template <class P>
  bool stays(P pred) {  // pred still false after the quiet time
    std::unique_lock<std::mutex> lock(m);
    return !cv.wait_for(lock, std::chrono::milliseconds(kQuiet), pred);
  }
  // Failures reported (drained events are none); under m, as in a wait's predicate.
  size_t failed() const {
    size_t n = 0;
    for (int e : events) n += e < 0;
    return n;
  }
  size_t failures() {
    std::lock_guard<std::mutex> lock(m);
    return failed();
  }
  template <class F>
  void note(F f) {
    {
      std::lock_guard<std::mutex> lock(m);
      if (closed) ++late;
      f();
    }
    cv.notify_all();
  }
};

Seen* seen(uintptr_t argv[]) { return reinterpret_cast<Seen*>(argv[0]); }

uint64_t fnv(uint64_t h, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}
constexpr uint64_t kFnvStart = 1469598103934665603ull;

// A 4-byte length, then that many bytes.
int __cdecl frame_len4(const void* data, size_t len, uintptr_t, uintptr_t*) {
  if (len < 4) return 0;
  uint32_t body;
  memcpy(&body, data, 4);
  return len >= 4 + body ? static_cast<int>(4 + body) : 0;
}

void __cdecl on_event(vumo_fd_t, int event, uintptr_t, uintptr_t argv[]) {
  seen(argv)->note([&] { seen(argv)->events.push_back(event); });
}

void __cdecl on_framed(void* data, size_t len, uintptr_t, uintptr_t argv[], void*) {
  Seen* s = seen(argv);
  if (len && s->echo) vumo_send(s->fd, data, len, 0);
  s->note([&] {
    if (!len) {
      s->messages.emplace_back();
      return;
    }
    s->bytes += len - 4;
    s->sum = fnv(s->sum, static_cast<char*>(data) + 4, len - 4);
  });
}

void __cdecl on_datagram(void* data, size_t len, uintptr_t, uintptr_t argv[], void* extra) {
  Seen* s = seen(argv);
  vumo_sk_addr_t from;
  memcpy(&from, extra, sizeof from);
  if (s->echo)
    vumo_sendto(s->fd, data, len, 0, static_cast<struct sockaddr*>(extra),
                *reinterpret_cast<int*>(static_cast<char*>(extra) + VUMO_SK_FROM_LEN));
  s->note([&] {
    s->messages.emplace_back(static_cast<char*>(data), len);
    s->senders.push_back(from);
  });
}

// Listener callbacks: argv[0] the listener's Seen, argv[1] the Seen of the connections it
// accepts and echoes (none: the accepted socket is only recorded).
void __cdecl on_accept(void* data, size_t len, uintptr_t, uintptr_t argv[], void* extra) {
  Seen* s = seen(argv);
  auto* conn = reinterpret_cast<Seen*>(argv[1]);
  vumo_fd_t fd = -1;
  if (len == VUMO_SK_ACCEPT_RECORD_SIZE) memcpy(&fd, data, sizeof fd);
  sockaddr_storage peer{};
  int peer_len = sizeof peer;
  int port = vumo_getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len)
                 ? -1
                 : vumo_ip_sk_addr_port(reinterpret_cast<vumo_sk_addr_t*>(&peer));
  if (conn) {
    conn->fd = fd;
    conn->echo = true;
    vumo_mpq_add_stream_socket(fd, 70000, frame_len4, on_framed, on_event, 1, conn);
  }
  s->note([&] {
    if (extra || len != VUMO_SK_ACCEPT_RECORD_SIZE) s->events.push_back(0);  // malformed
    s->accepted.push_back(fd);
    s->peer_ports.push_back(port);
  });
}

class Sock : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    wsa_start();
    q_ = vumo_mpq_create_flags(VUMO_MPQ_F_IO, 0, 10000, "sock_test", nullptr, nullptr, nullptr);
    ASSERT_NE(-1, q_);
  }
  static void sync() { ASSERT_EQ(0, vumo_mpq_call(q_, -1, "sync", nothing, 0)); }
};

// Loopback of a family with the port (network order) of a bound socket.
struct Where {
  sockaddr_storage a{};
  int len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&a); }
  int port() const { return vumo_ip_sk_addr_port(reinterpret_cast<const vumo_sk_addr_t*>(&a)); }
};

Where loopback_of(int af) {
  Where w;
  vumo_ip_sk_addr_from_string(reinterpret_cast<vumo_sk_addr_t*>(&w.a),
                              af == AF_INET ? "127.0.0.1" : "::1", 0);
  w.len = af == AF_INET ? 16 : 28;
  return w;
}

// A socket bound to the loopback of af with a port of the system's choice, and where it is.
vumo_fd_t bound(int af, int type, Where* where) {
  vumo_fd_t fd = vumo_socket(af, type, 0);
  if (fd == -1) return -1;
  Where w = loopback_of(af);
  if (vumo_bind(fd, w.sa(), w.len) ||
      vumo_getsockname(fd, reinterpret_cast<sockaddr*>(&w.a), &w.len)) {
    closesocket(fd);
    return -1;
  }
  *where = w;
  return fd;
}

bool has_ipv6_loopback() {
  Where w;
  vumo_fd_t fd = bound(AF_INET6, SOCK_STREAM, &w);
  if (fd == -1) return false;
  closesocket(fd);
  return true;
}

#define SKIP_WITHOUT_FAMILY(af)                 \
  if ((af) == AF_INET6 && !has_ipv6_loopback()) \
  GTEST_SKIP() << "no IPv6 loopback (::1) on this system"

std::string frame(uint32_t len, uint32_t seed) {
  std::string m(4 + len, '\0');
  memcpy(&m[0], &len, 4);
  for (uint32_t i = 0; i < len; ++i) m[4 + i] = static_cast<char>((seed * 131 + i * 7) >> 3);
  return m;
}

class SockFamily : public Sock, public testing::WithParamInterface<int> {};

// Several MiB each way through a framed echo: the client writes while its connect is still
// in progress, and every byte comes back in order.
TEST_P(SockFamily, TcpEchoWithFramingKeepsEveryByte) {
  const int af = GetParam();
  SKIP_WITHOUT_FAMILY(af);
  Where where;
  vumo_fd_t l = bound(af, SOCK_STREAM, &where);
  ASSERT_NE(-1, l);
  Seen listener, server, client;
  ASSERT_EQ(0, vumo_mpq_listen_on_q(q_, l, 16, on_accept, on_event, 2, &listener, &server));
  vumo_fd_t c = vumo_socket(af, SOCK_STREAM, 0);
  client.fd = c;
  ASSERT_EQ(0, vumo_mpq_connect_on_q(q_, c, where.sa(), where.len, 10000, 70000, frame_len4,
                                     on_framed, on_event, 1, &client));
  uint64_t sent = 0, sum = kFnvStart;
  for (uint32_t i = 0; sent < (6u << 20); ++i) {
    std::string m = frame(1 + (i * 7919) % 65536, i);
    ASSERT_EQ(static_cast<int>(m.size()), vumo_send(c, m.data(), m.size(), 0));
    sent += m.size() - 4;
    sum = fnv(sum, m.data() + 4, m.size() - 4);
  }
  EXPECT_TRUE(client.wait([&] { return client.bytes == sent; }));
  EXPECT_TRUE(server.wait([&] { return server.bytes == sent; }));
  EXPECT_EQ(sum, server.sum);
  EXPECT_EQ(sum, client.sum);
  for (int e : client.events) EXPECT_EQ(VUMO_FD_DRAINED, e);
  EXPECT_TRUE(listener.events.empty());
  EXPECT_EQ(0, vumo_close(c));
  EXPECT_EQ(0, vumo_close(server.fd));
  EXPECT_EQ(0, vumo_close(l));
}

// A datagram and its answer; the answer's sender is the echoing socket.
TEST_P(SockFamily, UdpPingCarriesTheSender) {
  const int af = GetParam();
  SKIP_WITHOUT_FAMILY(af);
  Where wa, wb;
  vumo_fd_t a = bound(af, SOCK_DGRAM, &wa), b = bound(af, SOCK_DGRAM, &wb);
  ASSERT_NE(-1, a);
  ASSERT_NE(-1, b);
  Seen sa, sb;
  sa.fd = a;
  sb.fd = b;
  sb.echo = true;
  ASSERT_EQ(0, vumo_mpq_add_dgram_socket_on_q(q_, a, 2048, on_datagram, on_event, 1, &sa));
  ASSERT_EQ(0, vumo_mpq_add_dgram_socket_on_q(q_, b, 2048, on_datagram, on_event, 1, &sb));
  ASSERT_EQ(4, vumo_sendto(a, "ping", 4, 0, wb.sa(), wb.len));
  ASSERT_TRUE(sa.wait([&] { return !sa.messages.empty(); }));
  EXPECT_EQ("ping", sa.messages[0]);
  EXPECT_EQ(af, sa.senders[0].family);
  EXPECT_EQ(wb.port(), vumo_ip_sk_addr_port(&sa.senders[0]));
  EXPECT_EQ(wa.port(), vumo_ip_sk_addr_port(&sb.senders[0]));
  EXPECT_TRUE(vumo_sk_addr_ip_equal(&sa.senders[0], reinterpret_cast<vumo_sk_addr_t*>(&wb.a)));
  EXPECT_EQ(0u, sa.failures());
  EXPECT_EQ(0, vumo_close(a));
  EXPECT_EQ(0, vumo_close(b));
}

INSTANTIATE_TEST_SUITE_P(Loopback, SockFamily, testing::Values(AF_INET, AF_INET6),
                         [](const testing::TestParamInfo<int>& i) {
                           return i.param == AF_INET ? "Ipv4" : "Ipv6";
                         });

// A port no one listens on: bound once, then closed.
Where closed_port(int type) {
  Where w;
  vumo_fd_t s = bound(AF_INET, type, &w);
  closesocket(s);
  return w;
}

TEST_F(Sock, ConnectToAClosedPortFailsOnce) {
  Where to = closed_port(SOCK_STREAM);
  Seen s;
  vumo_fd_t c = vumo_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, vumo_mpq_connect_on_q(q_, c, to.sa(), to.len, -1, 4096, nullptr, on_framed, on_event,
                                     1, &s));
  ASSERT_TRUE(s.wait([&] { return !s.events.empty(); }));
  EXPECT_TRUE(s.stays([&] { return s.events.size() > 1; }));
  ASSERT_EQ(1u, s.events.size());
  EXPECT_LT(s.events[0], 0);
  EXPECT_NE(-138, s.events[0]);
  EXPECT_EQ(-1, vumo_mpq_del_fd(c));  // off the queue, still open
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(0, vumo_close(c));
}

// A listener with a backlog of one that never accepts, filled by connects of its own: the
// system leaves a further connect waiting for an answer, which the timeout ends.
TEST_F(Sock, ConnectTimesOutWithEtimedout) {
  Where where;
  vumo_fd_t l = bound(AF_INET, SOCK_STREAM, &where);
  ASSERT_NE(-1, l);
  ASSERT_EQ(0, listen(l, 1));
  std::vector<SOCKET> fillers;
  for (int i = 0; i < 8; ++i) {
    SOCKET f = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long nb = 1;
    ioctlsocket(f, FIONBIO, &nb);
    connect(f, where.sa(), where.len);
    fillers.push_back(f);
  }
  Seen s;
  vumo_fd_t c = vumo_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, vumo_mpq_connect_on_q(q_, c, where.sa(), where.len, 300, 4096, nullptr, on_framed,
                                     on_event, 1, &s));
  ASSERT_TRUE(s.wait([&] { return !s.events.empty(); }));
  EXPECT_EQ(std::vector<int>{-138}, s.events);
  EXPECT_EQ(0, vumo_close(c));
  for (SOCKET f : fillers) closesocket(f);
  closesocket(l);
}

// Data sent while the connect runs is queued and goes out once the connect is done.
TEST_F(Sock, SendsDuringAConnectGoOutBeforeItsDrainedEvent) {
  Where where;
  vumo_fd_t l = bound(AF_INET, SOCK_STREAM, &where);
  ASSERT_EQ(0, listen(l, 4));
  Seen s;
  vumo_fd_t c = vumo_socket(AF_INET, SOCK_STREAM, 0);
  auto connect_and_send = [&] {
    EXPECT_EQ(0, vumo_mpq_connect(c, where.sa(), where.len, 10000, 4096, nullptr, on_framed,
                                  on_event, 1, &s));
    EXPECT_EQ(5, vumo_send(c, "early", 5, 0));  // in place: the connect cannot be done yet
  };
  ASSERT_EQ(0, vumo_test::on_queue(q_, connect_and_send));
  SOCKET peer = accept(l, nullptr, nullptr);
  char got[5] = {};
  ASSERT_TRUE(recv_all(peer, got, 5));
  EXPECT_EQ(std::string("early"), std::string(got, 5));
  ASSERT_TRUE(s.wait([&] { return !s.events.empty(); }));
  for (int e : s.events) EXPECT_EQ(VUMO_FD_DRAINED, e);  // the connect's, the write's
  EXPECT_EQ(0, vumo_close(c));
  closesocket(peer);
  closesocket(l);
}

TEST_F(Sock, ConnectOnABoundSocketFailsAtOnceAndLeavesTheQueue) {
  Where where, mine;
  vumo_fd_t l = bound(AF_INET, SOCK_STREAM, &where);
  ASSERT_EQ(0, listen(l, 4));
  vumo_fd_t c = bound(AF_INET, SOCK_STREAM, &mine);
  Seen s;
  errno = 0;
  EXPECT_EQ(-1, vumo_mpq_connect_on_q(q_, c, where.sa(), where.len, -1, 4096, nullptr, on_framed,
                                      on_event, 1, &s));
  EXPECT_EQ(WSAEINVAL, errno);
  EXPECT_EQ(-1, vumo_mpq_del_fd(c));
  EXPECT_EQ(EBADF, errno);
  // The socket stays bound to the queue's port: it cannot be tried again, only replaced.
  EXPECT_EQ(-1, vumo_mpq_connect_on_q(q_, c, where.sa(), where.len, -1, 4096, nullptr, on_framed,
                                      on_event, 1, &s));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, errno);
  EXPECT_EQ(0, vumo_close(c));
  c = vumo_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, vumo_mpq_connect_on_q(q_, c, where.sa(), where.len, -1, 4096, nullptr, on_framed,
                                     on_event, 1, &s));
  ASSERT_TRUE(s.wait([&] { return !s.events.empty(); }));
  EXPECT_EQ(std::vector<int>{VUMO_FD_DRAINED}, s.events);
  EXPECT_EQ(0, vumo_close(c));
  closesocket(l);
}

SOCKET reset_client(const Where& to) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (connect(s, to.sa(), to.len)) return INVALID_SOCKET;
  linger hard{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&hard), sizeof hard);
  closesocket(s);  // a reset, not a close
  return s;
}

// Clients that reset while they wait in the backlog, before an accept took them, cost their
// own connection only: the listener accepts the next client, whose socket has the
// listener's context (getpeername works).
TEST_F(Sock, ClientsThatResetBeforeTheirAcceptLeaveTheListenerAccepting) {
  Where where;
  vumo_fd_t l = bound(AF_INET, SOCK_STREAM, &where);
  ASSERT_EQ(0, listen(l, 8));
  for (int i = 0; i < 3; ++i) reset_client(where);
  Seen s;
  ASSERT_EQ(0, vumo_mpq_listen_on_q(q_, l, 8, on_accept, on_event, 2, &s, nullptr));
  SOCKET good = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(0, connect(good, where.sa(), where.len));
  Where mine;
  mine.len = sizeof mine.a;
  getsockname(good, reinterpret_cast<sockaddr*>(&mine.a), &mine.len);
  ASSERT_TRUE(s.wait([&] {
    for (int p : s.peer_ports)
      if (p == mine.port()) return true;
    return false;
  }));
  EXPECT_TRUE(s.events.empty());
  // Its shutdown reaches the client as the end of the stream.
  EXPECT_EQ(0, shutdown(static_cast<SOCKET>(s.accepted.back()), SD_SEND));
  char c;
  EXPECT_EQ(0, recv(good, &c, 1, 0));
  for (vumo_fd_t a : s.accepted) EXPECT_EQ(0, vumo_close(a));
  closesocket(good);
  EXPECT_EQ(0, vumo_close(l));
}

// Many short connections, and listeners closed with their accept pending: no handle stays.
TEST_F(Sock, AcceptAndCloseCyclesKeepTheHandleCountSteady) {
  Where where;
  vumo_fd_t l = bound(AF_INET, SOCK_STREAM, &where);
  Seen s;
  ASSERT_EQ(0, vumo_mpq_listen_on_q(q_, l, 64, on_accept, on_event, 2, &s, nullptr));
  auto cycle = [&](size_t i) {
    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (connect(c, where.sa(), where.len)) return false;
    bool ok = s.wait([&] { return s.accepted.size() > i; });
    if (ok) ok = vumo_close(s.accepted[i]) == 0;
    closesocket(c);
    return ok;
  };
  auto listener_cycle = [&] {
    Where w;
    vumo_fd_t x = bound(AF_INET, SOCK_STREAM, &w);
    Seen xs;
    bool ok = vumo_mpq_listen_on_q(q_, x, 4, on_accept, on_event, 2, &xs, nullptr) == 0;
    return vumo_close(x) == 0 && ok;
  };
  size_t i = 0;
  for (; i < 20; ++i) ASSERT_TRUE(cycle(i));  // warmed up
  ASSERT_TRUE(listener_cycle());
  sync();
  DWORD before = 0, after = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
  for (; i < 1020; ++i) ASSERT_TRUE(cycle(i)) << i;
  for (int k = 0; k < 50; ++k) ASSERT_TRUE(listener_cycle());
  sync();
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
  EXPECT_LE(after, before + 8) << before << " -> " << after;
  EXPECT_TRUE(s.events.empty());
  EXPECT_EQ(0, vumo_close(l));
}

// A stream socket closed from another thread while its read and a backed-up write run: no
// callback afterwards, and no handle left over.
TEST_F(Sock, CloseFromAnotherThreadWithReadsAndWritesPending) {
  DWORD before = 0, after = 0;
  std::string big(1 << 20, 'x');
  for (int round = 0; round < 12; ++round) {
    if (round == 2) ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
    SocketPair p = socket_pair();
    ASSERT_TRUE(p.ok());
    Seen s;
    s.fd = p.fd();
    ASSERT_EQ(
        0, vumo_mpq_add_stream_socket_on_q(q_, p.fd(), 4096, nullptr, on_framed, on_event, 1, &s));
    for (int k = 0; k < 8; ++k)
      ASSERT_EQ(static_cast<int>(big.size()), vumo_send(p.fd(), big.data(), big.size(), 0));
    ASSERT_EQ(0, vumo_close(p.fd()));
    s.note([&] { s.closed = true; });
    send_all(p.b, "late", 4);  // would complete the read, were it still there
    sync();
    EXPECT_TRUE(s.stays([&] { return s.late > 0; }));
    EXPECT_EQ(0, s.late);
    closesocket(p.b);
  }
  sync();
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
  EXPECT_LE(after, before + 8) << before << " -> " << after;
}

// The port-unreachable answer to a datagram sent to a closed port fails nothing: for a
// socket made by the library, for one the caller made itself, and for one connected to the
// closed port, to which some systems tie the answer as a refused connection. The first two
// read what comes next; the third stays on its queue.
TEST_F(Sock, PortUnreachableDoesNotFailADatagramSocket) {
  enum Kind { kOurs, kCallers, kConnected };
  struct Row {
    const char* name;
    Kind kind;
  } const rows[] = {{"vumo_socket", kOurs}, {"WSASocket", kCallers}, {"connected", kConnected}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Where wa, wb;
    vumo_fd_t a = -1;
    if (r.kind != kCallers) {
      a = bound(AF_INET, SOCK_DGRAM, &wa);
    } else {
      a = static_cast<vumo_fd_t>(
          WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED));
      wa = loopback_of(AF_INET);
      ASSERT_EQ(0, bind(a, wa.sa(), wa.len));
      getsockname(a, reinterpret_cast<sockaddr*>(&wa.a), &wa.len);
    }
    vumo_fd_t b = bound(AF_INET, SOCK_DGRAM, &wb);
    Seen sa, sb;
    sa.fd = a;
    sb.fd = b;
    sb.echo = true;
    ASSERT_EQ(0, vumo_mpq_add_dgram_socket_on_q(q_, a, 2048, on_datagram, on_event, 1, &sa));
    ASSERT_EQ(0, vumo_mpq_add_dgram_socket_on_q(q_, b, 2048, on_datagram, on_event, 1, &sb));
    Where nobody = closed_port(SOCK_DGRAM);
    if (r.kind == kConnected) {
      ASSERT_EQ(0, connect(a, nobody.sa(), nobody.len));
      for (int i = 0; i < 3; ++i) vumo_send(a, "lost", 4, 0);  // a later one may be refused
      sync();
      EXPECT_TRUE(sa.stays([&] { return sa.failed() > 0; }));
      EXPECT_EQ(0, vumo_mpq_fd_arg(a, 0, nullptr));  // still on its queue
    } else {
      for (int i = 0; i < 3; ++i)
        ASSERT_EQ(4, vumo_sendto(a, "lost", 4, 0, nobody.sa(), nobody.len));
      ASSERT_EQ(4, vumo_sendto(a, "ping", 4, 0, wb.sa(), wb.len));
      ASSERT_TRUE(sa.wait([&] { return !sa.messages.empty(); }));
      EXPECT_EQ("ping", sa.messages[0]);
    }
    EXPECT_EQ(0u, sa.failures());
    EXPECT_EQ(0, vumo_close(a));
    EXPECT_EQ(0, vumo_close(b));
  }
}

// Whether the datagrams wait before the socket is on its queue (its first read then ends at
// once) or arrive while its read is posted.
TEST_F(Sock, OversizedDatagramIsDroppedAndTheNextArrives) {
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "sent before the addition" : "sent after it");
    Where wa, wb;
    vumo_fd_t a = bound(AF_INET, SOCK_DGRAM, &wa), b = bound(AF_INET, SOCK_DGRAM, &wb);
    Seen sa;
    sa.fd = a;
    std::string big(2000, 'b'), small(100, 's');
    auto send_both = [&] {
      ASSERT_EQ(2000, sendto(b, big.data(), 2000, 0, wa.sa(), wa.len));
      ASSERT_EQ(100, sendto(b, small.data(), 100, 0, wa.sa(), wa.len));
    };
    if (before) send_both();
    ASSERT_EQ(0, vumo_mpq_add_dgram_socket_on_q(q_, a, 512, on_datagram, on_event, 1, &sa));
    if (!before) send_both();
    ASSERT_TRUE(sa.wait([&] { return !sa.messages.empty(); }));
    EXPECT_EQ(small, sa.messages[0]);
    EXPECT_TRUE(sa.stays([&] { return sa.messages.size() > 1 || sa.failed(); }));
    EXPECT_EQ(1u, sa.messages.size());
    EXPECT_EQ(0u, sa.failures());
    EXPECT_EQ(0, vumo_close(a));
    closesocket(b);
  }
}

// A pair holding only an IPv4 socket reaches an IPv4-mapped address through it, and refuses
// an IPv6 address that carries no IPv4 address.
TEST_F(Sock, PairPicksItsIpv4SocketForAMappedAddress) {
  Where where;
  vumo_fd_t l = bound(AF_INET, SOCK_STREAM, &where);
  ASSERT_EQ(0, listen(l, 4));
  vumo_ip_sk_t sk{vumo_socket(AF_INET, SOCK_STREAM, 0), -1};
  vumo_sk_addr_t to, plain6;
  ASSERT_EQ(28, vumo_ip_sk_addr_from_string(&to, "::ffff:127.0.0.1",
                                            static_cast<unsigned short>(where.port())));
  ASSERT_EQ(28, vumo_ip_sk_addr_from_string(&plain6, "::1", 80));
  errno = 0;
  EXPECT_EQ(
      -1, vumo_mpq_ip_sk_connect_on_q(q_, &sk, &plain6, -1, 4096, nullptr, on_framed, on_event, 0));
  EXPECT_EQ(EINVAL, errno);
  Seen s;
  ASSERT_EQ(0, vumo_mpq_ip_sk_connect_on_q(q_, &sk, &to, 10000, 4096, nullptr, on_framed, on_event,
                                           1, &s));
  ASSERT_TRUE(s.wait([&] { return !s.events.empty(); }));
  EXPECT_EQ(VUMO_FD_DRAINED, s.events[0]);
  vumo_ip_sk_close(&sk);
  EXPECT_EQ(-1, sk.in4);
  closesocket(l);
}

// What a pair gets depends on the default routes known: its count says which members exist.
TEST_F(Sock, PairCreationCountsTheSocketsMade) {
  vumo_ip_sk_t sk{123, 456};
  int made = vumo_ip_sk_create(&sk, SOCK_DGRAM, 0);
  EXPECT_EQ(made == -1 ? 0 : made, (sk.in4 != -1) + (sk.in6 != -1));
  vumo_ip_sk_close(&sk);
  EXPECT_EQ(-1, sk.in4);
  EXPECT_EQ(-1, sk.in6);
}

TEST_F(Sock, PairBindsOnlyTheMembersWithAnAddress) {
  vumo_ip_sk_t sk{vumo_socket(AF_INET, SOCK_DGRAM, 0), vumo_socket(AF_INET, SOCK_DGRAM, 0)};
  vumo_ip_addr_t addrs;
  vumo_ip_addr_init(&addrs);
  EXPECT_EQ(-1, vumo_ip_sk_bind(&sk, &addrs));
  vumo_ip_sk_addr_from_string(reinterpret_cast<vumo_sk_addr_t*>(&addrs.in4), "127.0.0.1", 0);
  EXPECT_EQ(1, vumo_ip_sk_bind(&sk, &addrs));
  errno = 0;
  EXPECT_EQ(-1, vumo_ip_sk_bind_port_only(sk.in6, 7, 0));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(0, vumo_ip_sk_bind_port_only(sk.in6, AF_INET, 0));
  vumo_ip_sk_close(&sk);
  EXPECT_EQ(-1, sk.in6);
}

#define W8 VUMO_W(0), VUMO_W(0), VUMO_W(0), VUMO_W(0), VUMO_W(0), VUMO_W(0), VUMO_W(0), VUMO_W(0)
#define W64 W8, W8, W8, W8, W8, W8, W8, W8

// Each _on_q form takes as many caller words as fit one call beside its own; one more is
// E2BIG, and so is anything above 64 on any form.
TEST_F(Sock, OnQueueFormsTakeTheWordsThatFitOneCall) {
  struct Row {
    const char* name;
    uintptr_t limit;
    int (*call)(uintptr_t argc);
  } const rows[] = {
      {"dgram", 59,
       [](uintptr_t n) {
         return vumo_mpq_add_dgram_socket_on_q(q_, -1, 512, on_datagram, on_event, n, W64);
       }},
      {"stream", 58,
       [](uintptr_t n) {
         return vumo_mpq_add_stream_socket_on_q(q_, -1, 512, nullptr, on_framed, on_event, n, W64);
       }},
      {"connect", 55,
       [](uintptr_t n) {
         sockaddr_in a = loopback(htons(9));
         return vumo_mpq_connect_on_q(q_, -1, reinterpret_cast<sockaddr*>(&a), sizeof a, -1, 512,
                                      nullptr, on_framed, on_event, n, W64);
       }},
      {"listen", 59,
       [](uintptr_t n) { return vumo_mpq_listen_on_q(q_, -1, 1, on_accept, on_event, n, W64); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    errno = 0;
    EXPECT_EQ(-1, r.call(r.limit));
    EXPECT_NE(E2BIG, errno);  // refused for the socket (-1), not for the words
    errno = 0;
    EXPECT_EQ(-1, r.call(r.limit + 1));
    EXPECT_EQ(E2BIG, errno);
    EXPECT_EQ(-1, r.call(65));
    EXPECT_EQ(E2BIG, errno);
  }
  errno = 0;
  EXPECT_EQ(-1, vumo_mpq_listen_on_q(0x8000, -1, 1, on_accept, on_event, 0));
  EXPECT_EQ(EINVAL, errno);
}

TEST_F(Sock, SendsRefuseWhatTheyCannotCarry) {
  errno = 0;
  EXPECT_EQ(-1, vumo_send(-1, "x", 1, 0));
  EXPECT_EQ(EBADF, errno);
  sockaddr_storage big{};
  EXPECT_EQ(-1, vumo_sendto(-1, "x", 1, 0, reinterpret_cast<sockaddr*>(&big), 129));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, vumo_sendto(-1, "x", 1, 0, nullptr, 16));
  EXPECT_EQ(EINVAL, errno);
}

}  // namespace

namespace {

// The output budget holds for sends as for writes: one larger than the budget can never go,
// and once a peer that does not read has taken what its buffers hold, sends wait for room.
TEST_F(Sock, SendsKeepToTheOutputBudget) {
  SocketPair p = socket_pair();
  ASSERT_TRUE(p.ok());
  Seen s;
  s.fd = p.fd();
  ASSERT_EQ(0,
            vumo_mpq_add_stream_socket_on_q(q_, p.fd(), 4096, nullptr, on_framed, on_event, 1, &s));
  const vumo_fd_flow_t f = {256 << 10, 0, 0, 0};
  ASSERT_EQ(0, vumo_fd_set_flow(p.fd(), &f));
  const std::string chunk(16 << 10, 's'), over((256 << 10) + 1, 'o');
  errno = 0;
  EXPECT_EQ(-1, vumo_send(p.fd(), over.data(), over.size(), 0));
  EXPECT_EQ(EMSGSIZE, errno);
  EXPECT_EQ(-1, vumo_sendto(p.fd(), over.data(), over.size(), 0, nullptr, 0));
  EXPECT_EQ(EMSGSIZE, errno);
  size_t sent = 0;
  int last = 0;
  for (int i = 0; i < 10000 && (last = vumo_send(p.fd(), chunk.data(), chunk.size(), 0)) > 0; ++i)
    sent += chunk.size();
  EXPECT_EQ(-1, last);
  EXPECT_EQ(EAGAIN, errno);
  vumo_fd_flow_state_t st{};
  ASSERT_EQ(0, vumo_fd_get_flow_state(p.fd(), &st));
  EXPECT_LE(st.queued_bytes + st.inflight_bytes, 256u << 10);
  std::string got(sent, '\0');
  ASSERT_TRUE(recv_all(p.b, got.data(), got.size()));
  EXPECT_TRUE(got == std::string(sent, 's'));
  EXPECT_TRUE(s.wait([&] { return !s.events.empty(); }));
  EXPECT_EQ(0u, s.failures());
  EXPECT_EQ(0, vumo_close(p.fd()));
  closesocket(p.b);
}

}  // namespace

namespace {

// The byte at offset i of a test stream.
char stream_byte(uint64_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

// Both ends of a loopback stream on the queue: the writer refills from its drained event
// with writes of random sizes, two at a time, so that writes and reads finish at once on
// the queue's own thread; the reader checks every byte against the stream.
struct Stream {
  testing::AssertionResult start(uint64_t bytes);
  void close();
  vumo_fd_t writer = -1, reader = -1;
  uint64_t total = 0, written = 0;   // the writer's, on the queue
  uint64_t received = 0, wrong = 0;  // the reader's, on the queue
  uint32_t rng = 12345;
  std::vector<int> events;  // the writer's, on the queue
  Event done;
};

void stream_write_some(Stream* st) {
  for (int k = 0; k < 2 && st->written < st->total; ++k) {
    st->rng = st->rng * 1103515245u + 12345u;
    uint64_t len = std::min<uint64_t>(1 + (st->rng >> 8) % 65536, st->total - st->written);
    std::string chunk(len, '\0');
    for (uint64_t i = 0; i < len; ++i) chunk[i] = stream_byte(st->written + i);
    if (vumo_send(st->writer, chunk.data(), len, 0) != static_cast<int>(len)) abort();
    st->written += len;
  }
}

void __cdecl stream_event(vumo_fd_t, int event, uintptr_t, uintptr_t argv[]) {
  auto* st = reinterpret_cast<Stream*>(argv[0]);
  st->events.push_back(event);
  if (event == VUMO_FD_DRAINED) stream_write_some(st);
}

void __cdecl stream_bytes(void* data, size_t len, uintptr_t, uintptr_t argv[], void*) {
  auto* st = reinterpret_cast<Stream*>(argv[0]);
  const char* p = static_cast<const char*>(data);
  for (size_t i = 0; i < len; ++i) st->wrong += p[i] != stream_byte(st->received + i);
  st->received += len;
  if (len && st->received == st->total) st->done.set();
}

void __cdecl stream_start(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t argv[]) {
  stream_write_some(reinterpret_cast<Stream*>(argv[0]));
}

// Both ends on the queue and the first writes made: true, or a failure of the test.
testing::AssertionResult Stream::start(uint64_t bytes) {
  SocketPair p = socket_pair();
  if (!p.ok()) return testing::AssertionFailure() << "no socket pair";
  writer = p.fd();
  reader = static_cast<vumo_fd_t>(p.b);
  total = bytes;
  if (vumo_mpq_add_stream_socket_on_q(q_, reader, 65536, nullptr, stream_bytes, on_event, 1,
                                      this) ||
      vumo_mpq_add_stream_socket_on_q(q_, writer, 1024, nullptr, on_framed, stream_event, 1,
                                      this) ||
      vumo_mpq_call(q_, -1, "stream_start", stream_start, 1, this))
    return testing::AssertionFailure() << "errno " << errno;
  return testing::AssertionSuccess();
}

void Stream::close() {
  EXPECT_EQ(0, vumo_close(writer));
  EXPECT_EQ(0, vumo_close(reader));
}

uint32_t pending_io() {
  vumo_resource_counts c{};
  c.size = sizeof c;
  vumo_get_resource_counts(&c);
  return c.pending_io;
}

// 12 MiB in writes of 1 byte to 64 KiB, made from the drained events: every byte arrives, in
// order; every event is a drained one; and once both ends are closed no operation of theirs
// is left outstanding.
TEST_F(Sock, WritesAndReadsThatFinishAtOnceKeepEveryByteInOrder) {
  sync();
  const uint32_t base_io = pending_io();
  Stream st;
  ASSERT_TRUE(st.start(12u << 20));
  ASSERT_TRUE(st.done.wait());
  sync();
  EXPECT_EQ(st.total, st.received);
  EXPECT_EQ(0u, st.wrong);
  for (int e : st.events) EXPECT_EQ(VUMO_FD_DRAINED, e);
  st.close();
  EXPECT_TRUE(eventually([&] { return pending_io() == base_io; }))
      << pending_io() << " operations outstanding, " << base_io << " before";
}

void __cdecl timer_sets(vumo_timer_t, const vumo_ts_t*, uintptr_t, uintptr_t argv[]) {
  SetEvent(reinterpret_cast<HANDLE>(argv[0]));
}

// An endless stream between two sockets of the queue: every write and every read finishes
// at once, each completion starting the next, yet the queue still runs the timers and calls
// it is given meanwhile, and the stream keeps flowing.
TEST_F(Sock, AnEndlessStreamLeavesItsQueueTimeForCallsAndTimers) {
  Stream st;
  ASSERT_TRUE(st.start(1ull << 60));
  uint64_t before = 0;
  for (int i = 0; i < 20; ++i) {
    Event fired;
    ASSERT_NE(-1, vumo_mpq_set_oneshot_timer_on_q(q_, vumo_tick_now() + 1, timer_sets, nullptr, 1,
                                                  fired.word()));
    ASSERT_TRUE(fired.wait());
    // Still flowing: more has arrived since the last look. Not necessarily within the
    // timer's millisecond, since a read that waits for its bytes comes back through the
    // system, which may take longer than that on a busy machine.
    uint64_t now = 0;
    EXPECT_TRUE(eventually([&] {
      EXPECT_EQ(0, on_queue(q_, [&] { now = st.received; }));
      return now > before;
    })) << now;
    before = now;
  }
  EXPECT_EQ(0u, st.wrong);
  st.close();
}

// Each byte the peer sends makes the socket send four writes of 32 KiB from its data
// callback, passing the high mark.
constexpr size_t kBurst = 32 << 10;
void send_burst(vumo_fd_t fd) {
  static const std::string chunk(kBurst, 'w');
  for (int i = 0; i < 4; ++i)
    if (vumo_send(fd, chunk.data(), chunk.size(), 0) != static_cast<int>(kBurst)) abort();
}

bool g_sending = false;  // on the queue: a burst's sends are running

void __cdecl burst_on_byte(void*, size_t len, uintptr_t, uintptr_t argv[], void*) {
  g_sending = true;
  for (size_t i = 0; i < len; ++i) send_burst(seen(argv)->fd);
  g_sending = false;
}

// An event from inside a send is recorded as 0, which no event is.
void __cdecl burst_event(vumo_fd_t, int event, uintptr_t, uintptr_t argv[]) {
  seen(argv)->note([&] { seen(argv)->events.push_back(g_sending ? 0 : event); });
}

// The drained event of the write that brings output down to the low mark comes before the
// flow event, as each write's completion reports them, also for writes that finish at once;
// neither runs inside the send that started the write.
TEST_F(Sock, DrainedComesBeforeOutputLowForWritesThatFinishAtOnce) {
  SocketPair p = socket_pair();
  ASSERT_TRUE(p.ok());
  Seen s;
  s.fd = p.fd();
  ASSERT_EQ(0, vumo_mpq_add_stream_socket_on_q(q_, p.fd(), 4096, nullptr, burst_on_byte,
                                               burst_event, 1, &s));
  const vumo_fd_flow_t f = {1 << 20, 64 << 10, 0, 0};
  ASSERT_EQ(0, vumo_fd_set_flow(p.fd(), &f));
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(send_all(p.b, "b", 1));
    std::string got(4 * kBurst, '\0');
    ASSERT_TRUE(recv_all(p.b, got.data(), got.size()));
    ASSERT_TRUE(s.wait([&] {
      return std::count(s.events.begin(), s.events.end(), VUMO_FD_OUTPUT_LOW) == round + 1;
    })) << round
        << " " << testing::PrintToString(s.events);
    sync();
    std::lock_guard<std::mutex> lock(s.m);
    ASSERT_GE(s.events.size(), 2u);
    EXPECT_EQ(VUMO_FD_OUTPUT_LOW, s.events.back());
    EXPECT_EQ(VUMO_FD_DRAINED, s.events[s.events.size() - 2]);
    for (int e : s.events) EXPECT_GT(e, 0);
  }
  EXPECT_EQ(0, vumo_close(p.fd()));
  closesocket(p.b);
}

}  // namespace
