// Routes and network events: route values and texts, the state before any subscription,
// subscribing (event 2 at once when a default route exists), refreshes that find nothing
// new, second subscriptions, unsubscribing, and a subscriber queue that ends without it.
#include <windows.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/net_queue.h"
#include "vumo.h"

namespace {

using vumo_test::on_queue;
using vumo_test::Queue;

vumo_rt_t route(int index, const char* name, int type, const char* gateway) {
  vumo_rt_t rt;
  vumo_def_rt_t pair;
  vumo_init_def_rt(&pair);
  rt = pair.rt4;
  rt.if_index = index;
  rt.if_type = type;
  strcpy(rt.if_name, name);
  EXPECT_NE(0, vumo_ip_sk_addr_from_string(&rt.gateway.sk, gateway, 0));
  return rt;
}

TEST(RouteValues, ValidityEqualityAndClearing) {
  vumo_def_rt_t p;
  memset(&p, 0xAB, sizeof p);
  ASSERT_EQ(0, vumo_init_def_rt(&p));
  EXPECT_EQ(-1, p.rt4.if_index);
  EXPECT_EQ(-1, p.rt6.if_type);
  EXPECT_STREQ("", p.rt4.if_name);
  EXPECT_EQ(0, p.rt6.cellnet);
  EXPECT_EQ(std::string(128, '\0'), std::string(reinterpret_cast<char*>(p.rt6.gateway.bytes), 128));
  EXPECT_EQ(0, vumo_def_rt_valid(&p));

  const vumo_rt_t a = route(3, "eth0", 6, "10.0.0.1");
  EXPECT_EQ(1, vumo_rt_valid(&a));
  struct Row {
    vumo_rt_t other;
    int same;
  } const rows[] = {
      {route(3, "other name", 6, "10.0.0.1"), 1},  // names are not compared
      {route(4, "eth0", 6, "10.0.0.1"), 0},       {route(3, "eth0", 7, "10.0.0.1"), 0},
      {route(3, "eth0", 6, "10.0.0.2"), 0},       {route(3, "eth0", 6, "::ffff:10.0.0.1"), 0},
  };
  for (const Row& r : rows) EXPECT_EQ(r.same, vumo_same_rt(&a, &r.other)) << r.other.if_index;
  vumo_rt_t gw_port = a;
  gw_port.gateway.sk.in4.port = 99;
  EXPECT_EQ(1, vumo_same_rt(&a, &gw_port));

  vumo_rt_t x = a, y = route(9, "z", 1, "::1");
  vumo_invalidate_rt(&x);
  vumo_invalidate_rt(&y);
  EXPECT_EQ(0, vumo_rt_valid(&x));
  EXPECT_EQ(1, vumo_same_rt(&x, &y));  // two routes without index are equal
  p.rt4 = a;
  EXPECT_EQ(1, vumo_def_rt_valid(&p));
  vumo_def_rt_t q = p;
  EXPECT_EQ(1, vumo_same_def_rt(&p, &q));
  q.rt6 = route(2, "w", 71, "fe80::1");
  EXPECT_EQ(0, vumo_same_def_rt(&p, &q));
  vumo_invalidate_def_rt(&q);
  EXPECT_EQ(0, vumo_def_rt_valid(&q));
  EXPECT_EQ(0, vumo_rt_valid(nullptr));
  EXPECT_EQ(0, vumo_same_def_rt(&p, nullptr));
  EXPECT_EQ(-1, vumo_init_def_rt(nullptr));
  vumo_invalidate_def_rt(nullptr);
}

TEST(RouteValues, Texts) {
  vumo_def_rt_t p;
  vumo_init_def_rt(&p);
  char buf[300];
  memset(buf, 'x', sizeof buf);
  EXPECT_STREQ("<EMPTY DEF_RT>", vumo_def_rt_str(&p, buf, sizeof buf));
  EXPECT_EQ('\0', buf[0]) << "the buffer is emptied first";
  EXPECT_STREQ("<EMPTY DEF_RT>", vumo_def_rt_str(&p, nullptr, 0));
  EXPECT_STREQ("<EMPTY RT>", vumo_rt_str(&p.rt4, buf, sizeof buf));
  p.rt4 = route(3, "eth0", 6, "10.0.0.1");
  p.rt6 = route(12, "{guid}", 71, "fe80::1%12");
  const std::string v4 = "IPv4: [(3,eth0,6,cellnet:0)->10.0.0.1]";
  const std::string v6 = "IPv6: [(12,{guid},71,cellnet:0)->fe80::1%12]";
  EXPECT_EQ(v4, vumo_rt_str(&p.rt4, buf, sizeof buf));
  EXPECT_EQ(v6, vumo_rt_str(&p.rt6, buf, sizeof buf));
  EXPECT_EQ(v4 + "; " + v6, vumo_def_rt_str(&p, buf, sizeof buf));
  vumo_def_rt_t only6 = p;
  vumo_invalidate_rt(&only6.rt4);
  EXPECT_EQ(v6, vumo_def_rt_str(&only6, buf, sizeof buf));

  // Exactly the size needed, and one below: cut, still terminated, errno ENOSPC.
  const std::string both = v4 + "; " + v6;
  errno = 0;
  EXPECT_EQ(both, vumo_def_rt_str(&p, buf, both.size() + 1));
  EXPECT_EQ(0, errno);
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(both.substr(0, both.size() - 1), vumo_def_rt_str(&p, buf, both.size()));
  EXPECT_EQ(ENOSPC, errno);
  EXPECT_EQ('x', buf[both.size()]);
  for (size_t cut : {size_t{1}, v4.size(), v4.size() + 1, v4.size() + 2}) {
    EXPECT_EQ(both.substr(0, cut - 1), vumo_def_rt_str(&p, buf, cut)) << cut;
  }
  errno = 0;
  EXPECT_EQ(v4, vumo_rt_str(&p.rt4, buf, v4.size() + 1));
  EXPECT_EQ(0, errno);
  EXPECT_EQ(v4.substr(0, v4.size() - 1), vumo_rt_str(&p.rt4, buf, v4.size()));
  EXPECT_EQ(ENOSPC, errno);
  // A name without its NUL stays inside its field.
  memset(p.rt4.if_name, 'n', sizeof p.rt4.if_name);
  EXPECT_EQ(std::string("IPv4: [(3,") + std::string(63, 'n') + ",6,cellnet:0)->10.0.0.1]",
            vumo_rt_str(&p.rt4, buf, sizeof buf));
}

// What a subscriber callback saw.
struct Seen {
  int event;
  vumo_def_rt_t a, b;
  vumo_mpq_t on;
};
std::vector<Seen> g_seen;  // written on the subscriber's thread, read after a call there

void __cdecl record(int event, void* arg, const vumo_def_rt_t* a, const vumo_def_rt_t* b) {
  EXPECT_EQ(&g_seen, arg);
  g_seen.push_back({event, *a, *b, vumo_mpq_this()});
}

int subscribe_on(vumo_mpq_t q, vumo_net_events_f f, int* err) {
  int r = 0;
  EXPECT_EQ(0, on_queue(q, [&] {
              errno = 0;
              r = vumo_subscribe_net_events(f, &g_seen);
              *err = errno;
            }));
  return r;
}

TEST(NetEvents, NothingIsKnownWithoutASubscription) {
  EXPECT_EQ(1, vumo_network_is_down());
  errno = 0;
  EXPECT_EQ(-1, vumo_is_mobile_net(VUMO_AF_INET));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, vumo_is_mobile_net(5));
  EXPECT_EQ(-1, vumo_net_route_changed(0, 0));
  EXPECT_EQ(EINVAL, errno);
  errno = 0;
  EXPECT_EQ(-1, vumo_subscribe_net_events(record, &g_seen));  // no queue on this thread
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, vumo_subscribe_net_events(nullptr, nullptr));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, vumo_get_default_rt(nullptr));
}

TEST(NetEvents, SubscribeRefreshAndUnsubscribe) {
  vumo_def_rt_t sys;
  const int families = vumo_get_default_rt(&sys);
  if (families == 0) GTEST_SKIP() << "this machine has no default route: no event to expect";
  char text[300];
  printf("default routes: %s\n", vumo_def_rt_str(&sys, text, sizeof text));

  Queue a("subscriber"), b("second");
  int err = 0;
  g_seen.clear();
  ASSERT_EQ(0, subscribe_on(a.id(), record, &err));
  // Event 2 at once, before the subscription returned, on the subscriber's thread.
  ASSERT_EQ(1u, g_seen.size());
  EXPECT_EQ(VUMO_NET_EV_UP, g_seen[0].event);
  EXPECT_EQ(a.id(), g_seen[0].on);
  EXPECT_EQ(1, vumo_def_rt_valid(&g_seen[0].a));
  EXPECT_EQ(vumo_rt_valid(&sys.rt4), vumo_rt_valid(&g_seen[0].a.rt4));
  EXPECT_EQ(vumo_rt_valid(&sys.rt6), vumo_rt_valid(&g_seen[0].a.rt6));
  EXPECT_EQ(0, vumo_def_rt_valid(&g_seen[0].b));
  EXPECT_EQ(0, vumo_network_is_down());
  if (vumo_rt_valid(&sys.rt4)) EXPECT_EQ(0, vumo_is_mobile_net(VUMO_AF_INET));

  // A second subscription is refused and leaves the first working.
  EXPECT_EQ(-1, subscribe_on(b.id(), record, &err));
  EXPECT_EQ(EEXIST, err);
  EXPECT_EQ(-1, subscribe_on(b.id(), nullptr, &err));
  EXPECT_EQ(EPERM, err);
  // A refresh that finds the same routes calls nothing; it runs before what is queued
  // behind it.
  ASSERT_EQ(0, vumo_net_route_changed(1, 2));
  ASSERT_EQ(0, on_queue(a.id(), [] {}));
  EXPECT_EQ(1u, g_seen.size());
  EXPECT_EQ(0, vumo_network_is_down());

  // A refresh still queued when the subscription ends leaves the state alone.
  ASSERT_EQ(0, on_queue(a.id(), [] {
              EXPECT_EQ(0, vumo_net_route_changed(0, 0));
              EXPECT_EQ(0, vumo_subscribe_net_events(nullptr, nullptr));
            }));
  ASSERT_EQ(0, on_queue(a.id(), [] {}));
  EXPECT_EQ(1u, g_seen.size());
  EXPECT_EQ(1, vumo_network_is_down());
  EXPECT_EQ(-1, vumo_is_mobile_net(VUMO_AF_INET));
  EXPECT_EQ(-1, vumo_net_route_changed(0, 0));

  // Subscribing again starts afresh: event 2 again, now on the other queue.
  ASSERT_EQ(0, subscribe_on(b.id(), record, &err));
  ASSERT_EQ(2u, g_seen.size());
  EXPECT_EQ(VUMO_NET_EV_UP, g_seen[1].event);
  EXPECT_EQ(b.id(), g_seen[1].on);
  ASSERT_EQ(0, subscribe_on(b.id(), nullptr, &err));
}

TEST(NetEvents, ASubscriberThatEndsFreesTheSubscription) {
  Queue next("next");
  for (int round = 0; round < 3; ++round) {
    Queue gone("gone");
    int err = 0;
    g_seen.clear();
    ASSERT_EQ(0, subscribe_on(gone.id(), record, &err)) << err;
    ASSERT_EQ(0, gone.end());  // without unsubscribing
    EXPECT_EQ(1, vumo_network_is_down());
    EXPECT_EQ(-1, vumo_net_route_changed(0, 0));
  }
  int err = 0;
  ASSERT_EQ(0, subscribe_on(next.id(), record, &err)) << err;
  ASSERT_EQ(0, subscribe_on(next.id(), nullptr, &err));
}

// Readers of the route state and of the interface table run while subscriptions fill and
// empty them.
TEST(NetEvents, ReadersRaceSubscriptions) {
  Queue q("cycler");
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      vumo_def_rt_t d;
      const int down = vumo_network_is_down();
      const int mobile = vumo_is_mobile_net(VUMO_AF_INET);
      if (down != 0 && down != 1) ADD_FAILURE() << down;
      if (mobile != 0 && mobile != -1) ADD_FAILURE() << mobile;
      if (reads % 16 == 0 && vumo_get_default_rt(&d) > 0 && !vumo_def_rt_valid(&d)) ADD_FAILURE();
      ++reads;
      // Writers of the route lock poll for a moment without readers, which a reader that
      // only yields leaves them rarely on a loaded machine: pace the reads.
      vumo_msleep(1);
    }
  });
  for (int i = 0; i < 30; ++i) {
    int err = 0;
    EXPECT_EQ(0, subscribe_on(q.id(), record, &err)) << err;
    EXPECT_EQ(0, vumo_net_route_changed(0, 0));
    EXPECT_EQ(0, subscribe_on(q.id(), nullptr, &err)) << err;
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(1, vumo_network_is_down());
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
