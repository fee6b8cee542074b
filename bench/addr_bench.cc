// Addresses: parsing and printing a mixed table of IPv4 and IPv6 texts with vumo's strict
// parsers and printers, against the system's inet_pton and inet_ntop on the same table.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdlib.h>
#include <string.h>

#include "bench.h"
#include "vumo.h"

namespace {

const char* const kTexts[] = {
    "192.168.0.1",
    "10.0.0.254",
    "255.255.255.255",
    "0.0.0.0",
    "172.16.31.7",
    "8.8.4.4",
    "::1",
    "::",
    "fe80::1",
    "2001:db8::8a2e:370:7334",
    "2001:db8:85a3:0:0:8a2e:370:7334",
    "64:ff9b::c000:201",
    "::ffff:10.1.2.3",
    "1:2:3:4:5:6:7:8",
    "ff02::1:ff00:1",
    "2001:db8:1:2:3:4:c000:201",
};
constexpr int kCount = sizeof kTexts / sizeof kTexts[0];
constexpr int kRounds = 20000;

// An IPv4 address fills only the first 4 of the 16 bytes; af tells the printers how many to read.
struct Parsed {
  int af;
  uint8_t bytes[16];
};
Parsed g_table[kCount];

int af_of(const char* t) { return strchr(t, ':') ? AF_INET6 : AF_INET; }

}  // namespace

int main() {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  // Filled once outside the timings, so both printers later work from the same bytes; a text that
  // fails to parse ends the run.
  for (int i = 0; i < kCount; ++i) {
    g_table[i].af = af_of(kTexts[i]);
    if (vumo_inet_addr_from_string(g_table[i].bytes, kTexts[i]) == 0) abort();
  }
  // Each result is added to a volatile, so the compiler cannot drop the calls being timed.
  volatile unsigned sink = 0;
  // 20000 rounds of 16 texts make 320000 operations; a best run of 0.032 s would be reported as
  // 100 ns each.
  const double ops = double(kRounds) * kCount;

  // b[3] is the last byte of an IPv4 address, so it is written for either family.
  double vumo_parse = bench::best_of(5, [&] {
    uint8_t b[16];
    for (int r = 0; r < kRounds; ++r)
      for (int i = 0; i < kCount; ++i)
        sink = sink + vumo_inet_addr_from_string(b, kTexts[i]) + b[3];
  });
  double base_parse = bench::best_of(5, [&] {
    uint8_t b[16];
    for (int r = 0; r < kRounds; ++r)
      for (int i = 0; i < kCount; ++i)
        sink = sink + inet_pton(af_of(kTexts[i]), kTexts[i], b) + b[3];
  });
  bench::report("parse mixed IPv4/IPv6 (inet_pton)", vumo_parse / ops * 1e9, base_parse / ops * 1e9,
                ">= 1.0x");

  double vumo_print = bench::best_of(5, [&] {
    // An IPv6 text needs at most 45 characters and its terminator, so 64 bytes hold any entry.
    char buf[64];
    for (int r = 0; r < kRounds; ++r)
      for (int i = 0; i < kCount; ++i)
        sink = sink + vumo_inet_addr_str(g_table[i].af, g_table[i].bytes, buf, sizeof buf)[0];
  });
  double base_print = bench::best_of(5, [&] {
    char buf[64];
    for (int r = 0; r < kRounds; ++r)
      for (int i = 0; i < kCount; ++i)
        sink = sink + inet_ntop(g_table[i].af, g_table[i].bytes, buf, sizeof buf)[0];
  });
  bench::report("print mixed IPv4/IPv6 (inet_ntop)", vumo_print / ops * 1e9, base_print / ops * 1e9,
                ">= 1.0x");
  WSACleanup();
  return 0;
}
