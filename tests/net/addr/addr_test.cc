// Socket addresses: the strict parsers and their malformed inputs, the printers and their
// bounds, print/parse round trips, the socket-address helpers, and NAT64 with queue prefixes.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <random>
#include <string>

#include "net/net_queue.h"
#include "vumo.h"

namespace {

using vumo_test::on_queue;
using vumo_test::Queue;

// For a bare address in network byte order. The text is copied out of the local buffer before it
// goes away.
std::string bare_str(int af, const void* a) {
  char buf[64];
  return vumo_inet_addr_str(af, a, buf, sizeof buf);
}

// The text includes the scope id when there is one, but never the port.
std::string sk_str(const vumo_sk_addr_t& a) {
  char buf[64];
  return vumo_ip_sk_addr_str(&a, buf, sizeof buf);
}

// The bytes of a text that must parse.
std::string parsed(const char* text, int want) {
  // Sixteen bytes hold either family. want is both the result expected and the count of bytes
  // kept; giving the length explicitly keeps zero bytes in the string.
  uint8_t b[16];
  EXPECT_EQ(want, vumo_inet_addr_from_string(b, text)) << text;
  return std::string(reinterpret_cast<char*>(b), want);
}

TEST(AddrParse, AcceptsTheTextForms) {
  // The printed column fixes the canonical form: lower case, no leading zeros, "::" for the
  // longest run of zero groups and for the first on a tie. So 1:0:0:2:0:0:0:3 becomes 1:0:0:2::3,
  // and 1:0:0:2:2:0:0:3 becomes 1::2:2:0:0:3. A single zero group stays 0, as in 1:2:3:4:5:6:7:0.
  struct Row {
    const char* text;
    // The byte length of the address, which also selects the family for printing: 4 for IPv4, 16
    // for IPv6.
    int len;
    const char* printed;  // the canonical text it prints back as
  } const rows[] = {
      {"0.0.0.0", 4, "0.0.0.0"},
      {"255.255.255.255", 4, "255.255.255.255"},
      {"192.168.0.1", 4, "192.168.0.1"},
      {"10.0.100.9", 4, "10.0.100.9"},
      {"::", 16, "::"},
      {"::1", 16, "::1"},
      {"1::", 16, "1::"},
      {"0:0:0:0:0:0:0:1", 16, "::1"},
      {"1:0:0:2:0:0:0:3", 16, "1:0:0:2::3"},
      {"1:0:0:2:2:0:0:3", 16, "1::2:2:0:0:3"},
      {"2001:DB8::A:b:C", 16, "2001:db8::a:b:c"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", 16, "2001:db8::1:0:0:1"},
      {"1:2:3:4:5:6:7:8", 16, "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", 16, "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", 16, "0:2:3:4:5:6:7:8"},
      {"1:0:2:3:4:5:6:7", 16, "1:0:2:3:4:5:6:7"},
      {"::ffff:10.1.2.3", 16, "::ffff:10.1.2.3"},
      {"::ffff:0:0", 16, "::ffff:0.0.0.0"},
      {"::1.2.3.4", 16, "::1.2.3.4"},
      {"1:2:3:4:5:6:1.2.3.4", 16, "1:2:3:4:5:6:102:304"},
      {"64:ff9b::192.0.2.1", 16, "64:ff9b::c000:201"},
      {"fe80::1", 16, "fe80::1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    std::string b = parsed(r.text, r.len);
    EXPECT_EQ(r.printed, bare_str(r.len == 4 ? VUMO_AF_INET : VUMO_AF_INET6, b.data()));
    EXPECT_EQ(b, parsed(r.printed, r.len));  // the printed form means the same address
  }
  // These two compare the bytes themselves. A parser and a printer that were wrong in matching
  // ways would still pass the round trip above.
  EXPECT_EQ(std::string(16, '\0'), parsed("::", 16));
  // The literal contains zero bytes, so its length has to be given.
  EXPECT_EQ(std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\x0a\x01\x02\x03", 16),
            parsed("::ffff:10.1.2.3", 16));
}

TEST(AddrParse, RefusesMalformedTextAndWritesNothing) {
  // A valid address followed by 100 spaces: neither trailing blanks nor sheer length may be
  // overlooked.
  const std::string overlong = "1:2:3:4:5:6:7:8" + std::string(100, ' ');
  const std::string long_zeros = "0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:00000";
  // Among the refused forms are leading zeros in a decimal part, parts above 255, blanks or signs,
  // a second "::", and a "::" beside eight groups, where it would stand for nothing. A dotted part
  // must come last and needs room for two groups. Zone ids are refused too, since this parser
  // gives a bare address.
  const char* const rows[] = {
      "",
      ".",
      ":",
      " ",
      "1.2.3",
      "1.2.3.4.5",
      "192.168.001.1",
      "01.2.3.4",
      "1.2.3.256",
      "1.2.3.4 ",
      " 1.2.3.4",
      "1.2.3.4x",
      "1..2.3",
      "1.2.3.",
      "-1.2.3.4",
      "1.2.3.4/8",
      "0x1.2.3.4",
      "1.2.3.4%1",
      "4294967297",
      "1.2.3.04",
      "1.2.3.4\n",
      ":1::",
      "1:",
      ":1",
      ":::",
      "1:::2",
      "1::2::3",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7",
      "12345::",
      "g::",
      "1:2:3:4:5:6:7:8 ",
      "::1 ",
      "[::1]",
      "::1%",
      "1.2.3.4::",
      "1.2.3.4:5::",
      "::1.2.3.4:5",
      "::1.2.3",
      "::01.2.3.4",
      "1:2:3:4:5:6:7:1.2.3.4",
      "::1.2.3.4.5",
      "::ffff:1.2.3.256",
      "fe80::1%1",
      overlong.c_str(),
      long_zeros.c_str(),
  };
  for (const char* text : rows) {
    SCOPED_TRACE(text);
    uint8_t b[16];
    // A filler that a parser would hardly write by chance, so even a partly written result is
    // noticed below.
    memset(b, 0xAB, sizeof b);
    EXPECT_EQ(0, vumo_inet_addr_from_string(b, text));
    EXPECT_EQ(std::string(16, '\xAB'), std::string(reinterpret_cast<char*>(b), 16));
  }
  // The text ends at its NUL: what follows is never read as part of the address.
  const char embedded[] = "1.2.3\0.4";
  uint8_t b[16];
  // The text read is "1.2.3", which has three parts and is refused. Were the NUL skipped, it would
  // look like the valid 1.2.3.4.
  EXPECT_EQ(0, vumo_inet_addr_from_string(b, embedded));
  EXPECT_EQ(0, vumo_inet_addr_from_string(b, nullptr));
  EXPECT_EQ(0, vumo_inet_addr_from_string(nullptr, "1.2.3.4"));
}

TEST(AddrParse, SocketAddressesCarryPortAndScope) {
  vumo_sk_addr_t a;
  // Filled with nonzero bytes so that the zero fields checked later must have been written by the
  // call.
  memset(&a, 0xAB, sizeof a);
  // The result is the size of the socket address, 16 for IPv4 and 28 for IPv6, not the length of
  // the bare address as in vumo_inet_addr_from_string.
  ASSERT_EQ(16, vumo_ip_sk_addr_from_string(&a, "192.0.2.1", 8080));
  EXPECT_EQ(VUMO_AF_INET, a.family);
  // 8080 is 0x1F90, so the high byte 0x1F comes first at offset 2 and 0x90 follows.
  EXPECT_EQ(0x1F, reinterpret_cast<uint8_t*>(&a)[2]);  // network byte order
  EXPECT_EQ(0x90, reinterpret_cast<uint8_t*>(&a)[3]);
  EXPECT_EQ(8080, vumo_ip_sk_addr_port(&a));
  EXPECT_EQ(std::string(8, '\0'), std::string(reinterpret_cast<char*>(a.in4.zero), 8));
  EXPECT_EQ(16, vumo_sk_addr_len(&a));
  EXPECT_EQ("192.0.2.1", sk_str(a));

  // The zone id after "%" is decimal and goes to scope_id; the address itself is parsed without
  // it.
  ASSERT_EQ(28, vumo_ip_sk_addr_from_string(&a, "fe80::1%12", 443));
  EXPECT_EQ(VUMO_AF_INET6, a.family);
  EXPECT_EQ(12u, a.in6.scope_id);
  EXPECT_EQ(0u, a.in6.flowinfo);
  EXPECT_EQ(443, vumo_ip_sk_addr_port(&a));
  EXPECT_EQ(28, vumo_sk_addr_len(&a));
  EXPECT_EQ("fe80::1%12", sk_str(a));  // no port, no brackets
  // The largest value 32 bits can hold. One more, 4294967296, is among the refused texts below and
  // must not wrap to 0.
  ASSERT_EQ(28, vumo_ip_sk_addr_from_string(&a, "::1%4294967295", 1));
  EXPECT_EQ(4294967295u, a.in6.scope_id);

  // Bad zone ids, and texts that fail the address itself; the family is left 0.
  const char* const bad[] = {"fe80::1%",
                             "fe80::1%0",
                             "fe80::1%01",
                             "fe80::1%eth0",
                             "fe80::1%-1",
                             "fe80::1%1 ",
                             "fe80::1%4294967296",
                             "fe80::1%1%2",
                             "fe80::%1:1",
                             "%1",
                             "1.2.3.4%1",
                             "1.2.3",
                             "fe80::1%99999999999999999999",
                             ""};
  // Zero, leading zeros, signs and interface names are no zone ids here, and an IPv4 text may not
  // have a zone at all.
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    memset(&a, 0xAB, sizeof a);
    EXPECT_EQ(0, vumo_ip_sk_addr_from_string(&a, text, 1));
    // The filler had left 0xABAB in the family, so 0 shows that a failed parse clears it. That
    // differs from the bare parser, which writes nothing on failure.
    EXPECT_EQ(0, a.family);
  }
  // An IPv6-shaped text clears all 28 bytes even when it is far too long to parse.
  const std::string long6 = "1:2:3:4:5:6:7:8" + std::string(100, '0');
  // 115 characters. The text is refused, yet the structure is still cleared in full as for an IPv6
  // address.
  memset(&a, 0xAB, sizeof a);
  EXPECT_EQ(0, vumo_ip_sk_addr_from_string(&a, long6.c_str(), 1));
  EXPECT_EQ(std::string(28, '\0'), std::string(reinterpret_cast<char*>(&a), 28));
  EXPECT_EQ(0, vumo_ip_sk_addr_from_string(&a, nullptr, 1));
  EXPECT_EQ(0, vumo_ip_sk_addr_from_string(nullptr, "1.2.3.4", 1));
}

TEST(AddrPrint, WritesTheWholeTextOrNothing) {
  // The first has a dotted-looking text and a scope, the second is the longest IPv4 text, and
  // other gets a family that the printer does not know.
  vumo_sk_addr_t v6, v4, other = {};
  ASSERT_EQ(28, vumo_ip_sk_addr_from_string(&v6, "2001:db8::ffff:1.2.3.4%7", 1));
  ASSERT_EQ(16, vumo_ip_sk_addr_from_string(&v4, "255.255.255.255", 1));
  other.family = 99;
  for (const vumo_sk_addr_t* a : {&v6, &v4, &other}) {
    char full[64];
    // Compares pointers: the printer returns the buffer it was given, which lets it be used
    // directly as an argument.
    ASSERT_EQ(full, vumo_ip_sk_addr_str(a, full, sizeof full));
    // The space needed includes the terminating NUL, so need is the smallest size that must
    // succeed and need - 1 the largest that must fail.
    const size_t need = strlen(full) + 1;
    SCOPED_TRACE(full);
    char buf[64];
    memset(buf, 'x', sizeof buf);
    errno = 0;
    EXPECT_EQ(buf, vumo_ip_sk_addr_str(a, buf, need));
    EXPECT_EQ(0, errno);
    EXPECT_STREQ(full, buf);
    EXPECT_EQ('x', buf[need]);  // nothing beyond the size given
    memset(buf, 'x', sizeof buf);
    // When the text does not fit, the buffer still comes back but none of its bytes have changed,
    // so errno is what tells the caller.
    EXPECT_EQ(buf, vumo_ip_sk_addr_str(a, buf, need - 1));
    EXPECT_EQ(ENOSPC, errno);
    EXPECT_EQ(std::string(64, 'x'), std::string(buf, 64));
  }
  char buf[64];
  EXPECT_STREQ("<Unknown af 99>", vumo_ip_sk_addr_str(&other, buf, sizeof buf));
  // An unknown family is printed as its number without looking at the address, so a null address
  // is no error in this case.
  EXPECT_STREQ("<Unknown af 7>", vumo_inet_addr_str(7, nullptr, buf, sizeof buf));
  errno = 0;
  // Without a buffer there is nothing to return but null, and the error is the same as for one
  // that is too small.
  EXPECT_EQ(nullptr, vumo_inet_addr_str(VUMO_AF_INET, v4.in4.addr, nullptr, 0));
  EXPECT_EQ(ENOSPC, errno);
  // A null address leaves the old contents in place, which the marker text shows.
  strcpy(buf, "kept");
  EXPECT_STREQ("kept", vumo_inet_addr_str(VUMO_AF_INET6, nullptr, buf, sizeof buf));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_STREQ("kept", vumo_ip_sk_addr_str(nullptr, buf, sizeof buf));
}

// Addresses with random zero runs, so that every placement of "::" and both dotted forms
// come up.
TEST(AddrPrint, RoundTripsRandomAddresses) {
  // A fixed seed, so a failing address turns up again at the same step.
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    uint8_t a[16];
    uint32_t zero_mask = rng();
    for (int g = 0; g < 8; ++g) {
      // Bits 0, 2, 4 up to 14 of the mask each decide whether a group is zero, about half of them.
      // The others are drawn either from all 16 bits or from the lowest four, so that short groups
      // with leading zeros to drop are common.
      uint32_t v = (zero_mask >> (g * 2)) & 1 ? 0 : rng() & (rng() & 1 ? 0xFFFF : 0xF);
      // High byte first, as the address is kept in network order.
      a[2 * g] = static_cast<uint8_t>(v >> 8);
      a[2 * g + 1] = static_cast<uint8_t>(v);
    }
    // Random groups would hardly ever form the IPv4-mapped prefix, so it is put in every seventh
    // time. Only 12 bytes are copied; the last four stay random.
    if (i % 7 == 0) memcpy(a, "\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);
    // One in three is treated as IPv4, which uses just the first four bytes of a.
    const int af = i % 3 == 0 ? VUMO_AF_INET : VUMO_AF_INET6;
    const int len = af == VUMO_AF_INET ? 4 : 16;
    std::string text = bare_str(af, a);
    SCOPED_TRACE(text);
    uint8_t back[16];
    ASSERT_EQ(len, vumo_inet_addr_from_string(back, text.c_str()));
    ASSERT_EQ(0, memcmp(a, back, len));
    // Printing the parsed bytes must give the same text again, so the form does not change on a
    // second pass.
    EXPECT_EQ(text, bare_str(af, back));

    vumo_sk_addr_t s;
    // About two in three have no scope. The others are made odd by | 1 and so cannot be 0, which
    // the parser refuses as a zone id.
    uint32_t scope = rng() % 3 ? 0 : rng() | 1;
    std::string with_scope =
        af == VUMO_AF_INET6 && scope ? text + "%" + std::to_string(scope) : text;
    ASSERT_EQ(af == VUMO_AF_INET ? 16 : 28, vumo_ip_sk_addr_from_string(&s, with_scope.c_str(), 9));
    // A scope of 0 must print without a "%" suffix, so the plain text is expected there.
    EXPECT_EQ(with_scope, sk_str(s));
  }
}

TEST(SkAddr, FamiliesPortsAndEquality) {
  vumo_sk_addr_t a, b;
  // Success is 0 here, unlike the parser, which returns a size. Port 65535 is the largest that
  // fits the 16-bit field.
  ASSERT_EQ(0, vumo_ip_sk_addr_init_with_port(&a, VUMO_AF_INET6, 65535));
  EXPECT_EQ(VUMO_AF_INET6, a.family);
  EXPECT_EQ(65535, vumo_ip_sk_addr_port(&a));
  EXPECT_EQ("::", sk_str(a));
  memset(&b, 0xAB, sizeof b);
  ASSERT_EQ(0, vumo_ip_sk_addr_init_with_port(&b, VUMO_AF_INET, 80));
  // Twelve bytes from addr onward: the four of the address and the eight of padding behind it.
  EXPECT_EQ(std::string(12, '\0'), std::string(reinterpret_cast<char*>(b.in4.addr), 12));
  EXPECT_EQ(0xAB, reinterpret_cast<uint8_t*>(&b)[16]);  // only 16 bytes for IPv4
  memset(&b, 0xAB, sizeof b);
  errno = 0;
  // An unsupported family is refused before anything is written, so the family field still holds
  // two filler bytes, 0xABAB.
  EXPECT_EQ(-1, vumo_ip_sk_addr_init_with_port(&b, 5, 80));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(0xABAB, b.family);
  EXPECT_EQ(-1, vumo_ip_sk_addr_init_with_port(nullptr, VUMO_AF_INET, 80));
  b.family = 5;
  // For an unknown family both length and port are 0, so a caller can test the length before using
  // the address.
  EXPECT_EQ(0, vumo_sk_addr_len(&b));
  EXPECT_EQ(0, vumo_ip_sk_addr_port(&b));
  EXPECT_EQ(0, vumo_sk_addr_len(nullptr));

  // px and py are the ports and equal is the result wanted. Ports and scope ids do not take part
  // in the comparison, but the family does: an IPv4-mapped address is not equal to the same
  // address in plain IPv4.
  struct Row {
    const char *x, *y;
    int px, py, equal;
  } const rows[] = {
      {"10.0.0.1", "10.0.0.1", 1, 2, 1},
      {"10.0.0.1", "10.0.0.2", 1, 1, 0},
      {"::1", "::1", 1, 2, 1},
      {"fe80::1%1", "fe80::1%2", 1, 1, 1},
      {"::ffff:10.0.0.1", "10.0.0.1", 1, 1, 0},
      {"::1", "::2", 1, 1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.x) + " " + r.y);
    ASSERT_NE(0, vumo_ip_sk_addr_from_string(&a, r.x, r.px));
    ASSERT_NE(0, vumo_ip_sk_addr_from_string(&b, r.y, r.py));
    EXPECT_EQ(r.equal, vumo_sk_addr_ip_equal(&a, &b));
  }
  // Two cleared addresses, with family 0, count as equal even though their ports differ.
  vumo_sk_addr_t z1 = {}, z2 = {};
  z2.in4.port = 7;
  EXPECT_EQ(1, vumo_sk_addr_ip_equal(&z1, &z2));
  EXPECT_EQ(0, vumo_sk_addr_ip_equal(&z1, nullptr));

  vumo_ip_addr_t pair;
  memset(&pair, 0xAB, sizeof pair);
  vumo_ip_addr_init(&pair);
  EXPECT_EQ(0, pair.in4.family);
  EXPECT_EQ(0, pair.in6.family);
  vumo_ip_addr_init(nullptr);
}

TEST(Nat64, WellKnownPrefixWithoutAQueuePrefix) {
  // The test's own thread belongs to no queue, so there is no prefix to find and the conversions
  // below fall back to 64:ff9b::.
  EXPECT_EQ(nullptr, vumo_mpq_get_ipv6_prefix());  // no queue here
  vumo_sk_addr_t v4, v6, back;
  ASSERT_EQ(16, vumo_ip_sk_addr_from_string(&v4, "192.0.2.1", 80));
  // The four bytes 192, 0, 2, 1 are c0 00 02 01 and go into the last 32 bits, giving c000:201. The
  // port is carried over and the scope is 0.
  ASSERT_EQ(0, vumo_ipv6_sk_addr_from_ipv4(&v6, &v4));
  EXPECT_EQ(VUMO_AF_INET6, v6.family);
  EXPECT_EQ("64:ff9b::c000:201", sk_str(v6));
  EXPECT_EQ(80, vumo_ip_sk_addr_port(&v6));
  EXPECT_EQ(0u, v6.in6.scope_id);
  EXPECT_EQ(1, vumo_ipv6_addr_nat64(v6.in6.addr));
  EXPECT_EQ(0, vumo_ipv6_addr_v4_mapped(v6.in6.addr));
  EXPECT_EQ(1, vumo_ipv6_addr_v4_compatible(v6.in6.addr));
  ASSERT_EQ(0, vumo_ipv6_sk_addr_to_ipv4(&back, &v6));
  EXPECT_EQ("192.0.2.1", sk_str(back));
  EXPECT_EQ(80, vumo_ip_sk_addr_port(&back));

  // In place, and the IPv4-mapped and plain IPv4 sources.
  vumo_sk_addr_t x = v4;
  // Source and result are the same object, so the conversion must have read the address and port
  // before it overwrites them.
  ASSERT_EQ(0, vumo_ipv6_sk_addr_from_ipv4(&x, &x));
  EXPECT_EQ("64:ff9b::c000:201", sk_str(x));
  ASSERT_EQ(28, vumo_ip_sk_addr_from_string(&x, "::ffff:10.1.2.3", 5));
  EXPECT_EQ(1, vumo_ipv6_addr_v4_mapped(x.in6.addr));
  ASSERT_EQ(0, vumo_ipv6_sk_addr_to_ipv4(&x, &x));
  EXPECT_EQ("10.1.2.3", sk_str(x));
  EXPECT_EQ(5, vumo_ip_sk_addr_port(&x));
  // An IPv4 source needs no conversion and comes out as the same 16 bytes.
  ASSERT_EQ(0, vumo_ipv6_sk_addr_to_ipv4(&back, &v4));
  EXPECT_EQ(0, memcmp(&back, &v4, 16));

  // Sources that carry no IPv4 address leave the result alone.
  vumo_sk_addr_t other = {};
  other.family = 5;
  ASSERT_EQ(28, vumo_ip_sk_addr_from_string(&x, "2001:db8::1", 5));
  // One is an IPv6 address under no known prefix, the other has a family that is neither IPv4 nor
  // IPv6.
  for (const vumo_sk_addr_t* src : {&x, &other}) {
    memset(&back, 0xAB, sizeof back);
    errno = 0;
    EXPECT_EQ(-1, vumo_ipv6_sk_addr_to_ipv4(&back, src));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(0xABAB, back.family);
  }
  EXPECT_EQ(0, vumo_ipv6_addr_v4_compatible(x.in6.addr));
  EXPECT_EQ(0, vumo_ipv6_addr_nat64(nullptr));
  EXPECT_EQ(-1, vumo_ipv6_sk_addr_from_ipv4(nullptr, &v4));
}

TEST(Nat64, QueuePrefixIsTheQueuesOwn) {
  Queue q("nat64"), other("other");
  ASSERT_NE(-1, q.id());
  ASSERT_NE(-1, other.id());
  uint8_t prefix[16], well_known[16];
  // Only the first 12 bytes serve as the prefix; the last four are where the IPv4 address goes.
  ASSERT_EQ(16, vumo_inet_addr_from_string(prefix, "2001:db8:1:2:3:4::"));
  ASSERT_EQ(16, vumo_inet_addr_from_string(well_known, "64:ff9b::"));
  // From another thread: forwarded to the queue and waited for.
  ASSERT_EQ(0, vumo_mpq_set_ipv6_prefix_on_q(q.id(), prefix));

  vumo_sk_addr_t v4, v6, back;
  ASSERT_EQ(16, vumo_ip_sk_addr_from_string(&v4, "192.0.2.1", 80));
  // The prefix belongs to the queue, so these checks must run on its thread. v6 is filled here and
  // read again by the block on the other queue, which works because on_queue is called for one
  // after the other.
  ASSERT_EQ(0, on_queue(q.id(), [&] {
              const void* stored = vumo_mpq_get_ipv6_prefix();
              ASSERT_NE(nullptr, stored);
              EXPECT_EQ(0, memcmp(stored, prefix, 12));
              ASSERT_EQ(0, vumo_ipv6_sk_addr_from_ipv4(&v6, &v4));
              EXPECT_EQ("2001:db8:1:2:3:4:c000:201", sk_str(v6));
              EXPECT_EQ(1, vumo_ipv6_addr_v4_compatible(v6.in6.addr));
              // The nat64 test knows just the well-known prefix, while v4_compatible also accepts
              // the current queue's own. The same address therefore gives 0 here and 1 above.
              EXPECT_EQ(0, vumo_ipv6_addr_nat64(v6.in6.addr));
              ASSERT_EQ(0, vumo_ipv6_sk_addr_to_ipv4(&back, &v6));
              EXPECT_EQ("192.0.2.1", sk_str(back));
              // Random addresses go there and back through the prefix.
              std::mt19937 rng(7);
              for (int i = 0; i < 1000; ++i) {
                // a is cleared so that its padding is zero too: the comparison at the end covers
                // all 16 bytes, not just address and port.
                vumo_sk_addr_t a = {}, b, c;
                a.family = VUMO_AF_INET;
                a.in4.port = static_cast<uint16_t>(rng());
                uint32_t ip = rng();
                memcpy(a.in4.addr, &ip, 4);
                ASSERT_EQ(0, vumo_ipv6_sk_addr_from_ipv4(&b, &a));
                ASSERT_EQ(0, memcmp(b.in6.addr, prefix, 12));
                ASSERT_EQ(0, vumo_ipv6_sk_addr_to_ipv4(&c, &b));
                ASSERT_EQ(0, memcmp(&a, &c, 16));
              }
              // On its own thread the change is direct; the well-known prefix does not replace it.
              EXPECT_EQ(0, vumo_mpq_set_ipv6_prefix_on_q(VUMO_MPQ_THIS, well_known));
              EXPECT_EQ(0, memcmp(vumo_mpq_get_ipv6_prefix(), prefix, 12));
            }));
  // Another queue's thread does not see it.
  ASSERT_EQ(0, on_queue(other.id(), [&] {
              EXPECT_EQ(nullptr, vumo_mpq_get_ipv6_prefix());
              // The very address that was recognised on the first queue is an ordinary IPv6
              // address here, so it cannot be turned back into IPv4.
              EXPECT_EQ(0, vumo_ipv6_addr_v4_compatible(v6.in6.addr));
              EXPECT_EQ(-1, vumo_ipv6_sk_addr_to_ipv4(&back, &v6));
            }));
  // Null removes the prefix, after which the same conversion on that queue uses 64:ff9b:: again.
  ASSERT_EQ(0, vumo_mpq_set_ipv6_prefix_on_q(q.id(), nullptr));
  ASSERT_EQ(0, on_queue(q.id(), [&] {
              EXPECT_EQ(nullptr, vumo_mpq_get_ipv6_prefix());
              ASSERT_EQ(0, vumo_ipv6_sk_addr_from_ipv4(&v6, &v4));
              EXPECT_EQ("64:ff9b::c000:201", sk_str(v6));
            }));
  errno = 0;
  EXPECT_EQ(-1, vumo_mpq_set_ipv6_prefix_on_q(-1, prefix));
  EXPECT_EQ(EINVAL, errno);
  // VUMO_MPQ_THIS means the calling thread's queue, so it fails on the test's own thread although
  // it worked inside the queue above.
  EXPECT_EQ(-1, vumo_mpq_set_ipv6_prefix_on_q(VUMO_MPQ_THIS, prefix));  // no queue here
  // A queue that ends with a prefix set gives it back with its record.
  for (int i = 0; i < 20; ++i) {
    // Each pass ends the queue while its prefix is still set, so the release on that path is
    // exercised twenty times.
    Queue brief("brief");
    ASSERT_EQ(0, vumo_mpq_set_ipv6_prefix_on_q(brief.id(), prefix));
  }
}

}  // namespace
