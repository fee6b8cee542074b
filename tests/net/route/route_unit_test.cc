// The IPv4-only reading of the routing table, which systems without GetIpForwardTable2 use,
// finds the IPv4 default route that the full table shows.
#include <gtest/gtest.h>

#include "net/route/route.h"

namespace {

TEST(RouteRead, TheIpv4OnlyTableAgreesWithTheFullOne) {
  vumo_def_rt_t full, v4;
  vumo::init_def_rt(&full);
  vumo::init_def_rt(&v4);
  vumo::get_default_rt(&full);  // no subscription: the interface table stays empty
  const int found = vumo::get_default_rt_v4(&v4);
  if (!vumo::rt_valid(&full.rt4)) {
    EXPECT_EQ(0, found);
    GTEST_SKIP() << "this machine has no IPv4 default route";
  }
  ASSERT_EQ(1, found);
  EXPECT_EQ(full.rt4.if_index, v4.rt4.if_index);
  EXPECT_EQ(-1, v4.rt4.if_type);  // not in the (empty) interface table: named by index
  EXPECT_STREQ(full.rt4.if_name, v4.rt4.if_name);
  EXPECT_EQ(VUMO_AF_INET, v4.rt4.gateway.family);
  EXPECT_EQ(1, vumo_sk_addr_ip_equal(&full.rt4.gateway.sk, &v4.rt4.gateway.sk));
  EXPECT_FALSE(vumo::rt_valid(&v4.rt6));  // IPv4 only
}

}  // namespace
