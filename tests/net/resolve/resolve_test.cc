// Name resolution: localhost and literals at capacities 0, 1 and 8, the reply's words and
// queue, a reply queue that ended, texts handed to the system as given, and the limits on
// caller words.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "net/net_queue.h"
#include "support/wait.h"
#include "vumo.h"

namespace {

using vumo_test::Event;
using vumo_test::Queue;

// What a reply saw.
struct Reply {
  // The callback sets this last, and a test reads the other fields only after waiting on it.
  Event done;
  // Starts at -2 so that a reply that never ran differs from -1, the value Queue uses for having
  // no queue.
  vumo_mpq_t ran_on = -2;
  vumo_refobj_t robj = nullptr;
  uintptr_t argc = 0;
  // Room for the three words the resolver puts in front plus the caller's own: the largest request
  // accepted here gives 3 + 55 = 58.
  uintptr_t argv[70] = {};
};

// Shared by every test that hands over a Reply. The words arrive as host, count, array, then the
// caller's words from argv[3], so the first caller word must be the Reply's address.
void __cdecl on_reply(const vumo_ts_t*, vumo_refobj_t robj, uintptr_t argc, uintptr_t argv[]) {
  auto* r = reinterpret_cast<Reply*>(argv[3]);  // the caller's first word
  r->ran_on = vumo_mpq_this();
  r->robj = robj;
  r->argc = argc;
  // Copied so that the test's thread can look at the words after this callback has returned.
  memcpy(r->argv, argv, argc * sizeof(uintptr_t));
  // Must stay last: the Reply lives on the test's stack, and the waiting test may read it or leave
  // its scope as soon as this is set.
  r->done.set();
}

// The returned string copies the text out of buf before buf goes out of scope.
std::string entry_text(const vumo_host_addr_t& e) {
  char buf[64];
  return vumo_ip_sk_addr_str(&e.addr.sk, buf, sizeof buf);
}

// The bytes the entry layout leaves alone.
bool untouched_gaps(const vumo_host_addr_t& e) {
  // Means something only if the caller filled the entry with 0xAB before the request; one changed
  // byte at these offsets gives false.
  auto* b = reinterpret_cast<const uint8_t*>(&e);
  for (int off : {2, 3, 12, 13, 14, 15, 148, 149, 150, 151})
    if (b[off] != 0xAB) return false;
  return true;
}

// What the system itself answers for host and port with the hints the library gives it,
// as entries are written: the families the library takes, at most cap of them.
std::vector<std::string> system_answer(const char* host, bool udp, uint16_t port, size_t cap) {
  char port_text[8];
  snprintf(port_text, sizeof port_text, "%u", port);
  addrinfo hints = {};
  hints.ai_flags = AI_ADDRCONFIG;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = udp ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_protocol = udp ? IPPROTO_UDP : IPPROTO_TCP;
  addrinfo* list = nullptr;
  std::vector<std::string> out;
  if (getaddrinfo(host, port_text, &hints, &list) != 0) return out;
  for (addrinfo* ai = list; ai && out.size() < cap; ai = ai->ai_next)
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6)
      out.emplace_back(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen);
  freeaddrinfo(list);
  return out;
}

class Resolve : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a queue.
  void SetUp() override { ASSERT_NE(-1, q_.id()); }
  Queue q_{"resolve"};
};

TEST_F(Resolve, LocalhostAndLiteralsAtCapacitiesZeroOneAndEight) {
  static const char kLocal[] = "localhost", kV4[] = "127.0.0.1", kV6[] = "::1";
  for (const char* host : {kLocal, kV4, kV6}) {
    for (size_t cap : {0u, 1u, 8u}) {
      SCOPED_TRACE(testing::Message() << host << " capacity " << cap);
      vumo_host_addr_t addrs[9];
      memset(addrs, 0xAB, sizeof addrs);
      Reply r;
      ASSERT_EQ(0, vumo_tcp_resolve_host_async(host, 8080, addrs, cap, q_.id(), on_reply, 2,
                                               reinterpret_cast<uintptr_t>(&r), uintptr_t{77}));
      ASSERT_TRUE(r.done.wait());
      EXPECT_EQ(q_.id(), r.ran_on);
      EXPECT_EQ(nullptr, r.robj);
      ASSERT_EQ(5u, r.argc);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(host), r.argv[0]);  // the very pointer
      EXPECT_EQ(reinterpret_cast<uintptr_t>(addrs), r.argv[2]);
      EXPECT_EQ(77u, r.argv[4]);
      const size_t count = r.argv[1];
      // The system's answer cut to the capacity: a literal is one address where the system
      // has its family configured, localhost at least one.
      EXPECT_EQ(system_answer(host, false, 8080, cap).size(), count);
      if (host == kLocal && cap) EXPECT_GE(count, 1u);
      if (host != kLocal) EXPECT_LE(count, 1u);
      EXPECT_LE(count, cap);
      for (size_t i = 0; i < count; ++i) {
        const vumo_host_addr_t& e = addrs[i];
        ASSERT_TRUE(e.family == VUMO_AF_INET || e.family == VUMO_AF_INET6) << e.family;
        EXPECT_EQ(e.family == VUMO_AF_INET ? 16 : 28, e.addrlen);
        EXPECT_EQ(e.family, e.addr.family);
        EXPECT_EQ(1, e.socktype);
        EXPECT_EQ(6, e.protocol);
        EXPECT_EQ(8080, vumo_ip_sk_addr_port(&e.addr.sk));
        std::string text = entry_text(e);
        if (host == kLocal)
          EXPECT_TRUE(text == "::1" || text.rfind("127.", 0) == 0) << text;
        else
          EXPECT_EQ(host, text);
        EXPECT_TRUE(untouched_gaps(e));
      }
      for (size_t i = count; i < 9; ++i) EXPECT_EQ(0xABAB, addrs[i].family);  // beyond: left
    }
  }
}

// Many requests in flight at once, on several pool queues: every reply comes once, on the
// asking queue, with its own words and array.
TEST_F(Resolve, ConcurrentRequestsEachReplyOnce) {
  constexpr int kRequests = 40;
  struct Many {
    std::atomic<int> left{kRequests};
    std::atomic<int> seen[kRequests] = {};
    std::atomic<int> wrong{0};
    vumo_mpq_t expect_q;
    uintptr_t expect_count[2];  // by i % 2
    vumo_host_addr_t addrs[kRequests][2];
    Event done;
  } m;
  m.expect_q = q_.id();
  m.expect_count[0] = system_answer("::1", true, 9, 1).size();
  m.expect_count[1] = system_answer("localhost", true, 9, 1).size();
  auto reply = [](const vumo_ts_t*, vumo_refobj_t, uintptr_t argc, uintptr_t argv[]) {
    auto* m = reinterpret_cast<Many*>(argv[3]);
    const int i = static_cast<int>(argv[4]);
    if (argc != 5 || vumo_mpq_this() != m->expect_q || argv[1] != m->expect_count[i % 2] ||
        argv[2] != reinterpret_cast<uintptr_t>(m->addrs[i]))
      ++m->wrong;
    ++m->seen[i];
    if (--m->left == 0) m->done.set();
  };
  for (int i = 0; i < kRequests; ++i)
    ASSERT_EQ(0, vumo_udp_resolve_host_async(i % 2 ? "localhost" : "::1", 9, m.addrs[i], 1, q_.id(),
                                             reply, 2, reinterpret_cast<uintptr_t>(&m),
                                             static_cast<uintptr_t>(i)));
  ASSERT_TRUE(m.done.wait());
  EXPECT_EQ(0, m.wrong.load());
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(1, m.seen[i].load()) << i;
}

// Every text that may be a name goes to the system as given, literal or not, and the reply
// holds the system's answer; only what cannot be a name is refused with count 0.
TEST_F(Resolve, TheSystemAnswersEveryTextThatMayBeAName) {
  static const std::string k253 = [] {
    std::string n(253, 'a');
    for (size_t i = 63; i < n.size(); i += 64) n[i] = '.';
    return n;
  }();
  static const std::string k254 = k253 + "a";
  struct Row {
    const char* host;
    bool udp;
    bool refused;  // the library does not ask the system
  } const rows[] = {
      {"127.0.0.1", false, false},  {"127.0.0.1", true, false},  {"::1", true, false},
      {"fe80::1%3", false, false},  {"127.1", false, false},     {"0127.0.0.1", false, false},
      {"2130706433", true, false},  {"localhost", false, false}, {"LOCALHOST.", false, false},
      {"local host", false, false}, {"a..b", false, false},      {"bad/name", false, false},
      {k253.c_str(), false, false}, {"", false, true},           {k254.c_str(), false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("[") + row.host + "]");
    vumo_host_addr_t addrs[8];
    memset(addrs, 0xAB, sizeof addrs);
    Reply r;
    auto ask = row.udp ? vumo_udp_resolve_host_async : vumo_tcp_resolve_host_async;
    ASSERT_EQ(0,
              ask(row.host, 53, addrs, 8, q_.id(), on_reply, 1, reinterpret_cast<uintptr_t>(&r)));
    ASSERT_TRUE(r.done.wait());
    const std::vector<std::string> expect =
        row.refused ? std::vector<std::string>{} : system_answer(row.host, row.udp, 53, 8);
    ASSERT_EQ(expect.size(), r.argv[1]);
    for (size_t i = 0; i < expect.size(); ++i) {
      const vumo_host_addr_t& e = addrs[i];
      ASSERT_EQ(expect[i].size(), static_cast<size_t>(e.addrlen));
      EXPECT_EQ(0, memcmp(expect[i].data(), &e.addr, expect[i].size()));
      EXPECT_EQ(e.addr.family, e.family);
      EXPECT_EQ(row.udp ? 2 : 1, e.socktype);
      EXPECT_EQ(row.udp ? 17 : 6, e.protocol);
      EXPECT_TRUE(untouched_gaps(e));
    }
  }
}

// The va_list forms, as a caller's own variadic wrapper would use them.
int ask_v(bool udp, const char* host, vumo_host_addr_t* addrs, size_t cap, vumo_mpq_t qid,
          uintptr_t argc, ...) {
  // The words after argc go through unchanged, and since the callback is fixed to on_reply the
  // first of them must be a Reply's address.
  va_list args;
  va_start(args, argc);
  int r = (udp ? vumo_udp_resolve_host_asyncv : vumo_tcp_resolve_host_asyncv)(
      host, 7, addrs, cap, qid, on_reply, argc, args);
  va_end(args);
  return r;
}

TEST_F(Resolve, ListFormsAndTheCallersOwnQueue) {
  for (bool udp : {false, true}) {
    vumo_host_addr_t addr;
    Reply r;
    ASSERT_EQ(0, ask_v(udp, "127.0.0.1", &addr, 1, q_.id(), 2, reinterpret_cast<uintptr_t>(&r),
                       uintptr_t{5}));
    ASSERT_TRUE(r.done.wait());
    EXPECT_EQ(q_.id(), r.ran_on);
    EXPECT_EQ(1u, r.argv[1]);
    EXPECT_EQ(5u, r.argv[4]);
    EXPECT_EQ(udp ? 17 : 6, addr.protocol);
  }
  // VUMO_MPQ_THIS names the asking queue.
  Reply r;
  vumo_host_addr_t addr;
  ASSERT_EQ(0, vumo_test::on_queue(q_.id(), [&] {
              EXPECT_EQ(0, vumo_tcp_resolve_host_async("::1", 1, &addr, 1, VUMO_MPQ_THIS, on_reply,
                                                       1, reinterpret_cast<uintptr_t>(&r)));
            }));
  ASSERT_TRUE(r.done.wait());
  EXPECT_EQ(q_.id(), r.ran_on);
}

TEST_F(Resolve, AReplyToAnEndedQueueRunsFreeOnly) {
  Queue gone("gone");
  // Saved first, because end() resets the Queue's own id to -1.
  const vumo_mpq_t id = gone.id();
  ASSERT_EQ(0, gone.end());
  vumo_host_addr_t addr;
  Reply r;
  ASSERT_EQ(0, vumo_tcp_resolve_host_async("127.0.0.1", 1, &addr, 1, id, on_reply, 1,
                                           reinterpret_cast<uintptr_t>(&r)));
  ASSERT_TRUE(r.done.wait());
  // This value tells the callback that it runs only to free things, not as a normal reply. The
  // request itself succeeded, and the count below is still 1.
  EXPECT_EQ(VUMO_INVALID_REFOBJ, r.robj);
  EXPECT_NE(id, r.ran_on);
  EXPECT_NE(-1, r.ran_on);  // on the pool queue
  EXPECT_EQ(1u, r.argv[1]);
}

TEST_F(Resolve, LimitsOnTheCallersWords) {
  // Only the first word matters to on_reply; the rest stay zero and just make up the number.
  static uintptr_t w[66];
  vumo_host_addr_t addr;
  Reply r;
  w[0] = reinterpret_cast<uintptr_t>(&r);
  // Clears errno before each call, so a code seen afterwards belongs to that call. Any n other
  // than 55, 56 or 60 sends 65 words.
  auto ask_words = [&](int n) {
    errno = 0;
    // The words travel as variadic arguments: pass the array's items.
    switch (n) {
      case 55:
#define W5(i) w[i], w[i + 1], w[i + 2], w[i + 3], w[i + 4]
// Expands to w[0] through w[54]; the longer calls add w[55] onwards.
#define W55 W5(0), W5(5), W5(10), W5(15), W5(20), W5(25), W5(30), W5(35), W5(40), W5(45), W5(50)
        return vumo_tcp_resolve_host_async("127.0.0.1", 1, &addr, 1, q_.id(), on_reply, 55, W55);
      case 56:
        return vumo_tcp_resolve_host_async("127.0.0.1", 1, &addr, 1, q_.id(), on_reply, 56, W55,
                                           w[55]);
      case 60:
        return vumo_tcp_resolve_host_async("127.0.0.1", 1, &addr, 1, q_.id(), on_reply, 60, W55,
                                           W5(55));
      default:
        return vumo_tcp_resolve_host_async("127.0.0.1", 1, &addr, 1, q_.id(), on_reply, 65, W55,
                                           W5(55), W5(60));
#undef W55
#undef W5
    }
  };
  EXPECT_EQ(0, ask_words(55));
  ASSERT_TRUE(r.done.wait());
  // The caller's 55 words plus the three in front. One more word is already refused with E2BIG,
  // while 65 fails with a different code, EPERM.
  EXPECT_EQ(58u, r.argc);
  EXPECT_EQ(-1, ask_words(56));
  EXPECT_EQ(E2BIG, errno);
  EXPECT_EQ(-1, ask_words(60));
  EXPECT_EQ(E2BIG, errno);
  EXPECT_EQ(-1, ask_words(65));
  EXPECT_EQ(EPERM, errno);
  errno = 0;
  EXPECT_EQ(-1, vumo_tcp_resolve_host_async("localhost", 1, &addr, 1, q_.id(), nullptr, 0));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, vumo_tcp_resolve_host_async(nullptr, 1, &addr, 1, q_.id(), on_reply, 0));
  EXPECT_EQ(-1, vumo_udp_resolve_host_async("localhost", 1, nullptr, 1, q_.id(), on_reply, 0));
  EXPECT_EQ(EINVAL, errno);
}

}  // namespace
