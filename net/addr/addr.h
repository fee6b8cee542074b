// Socket addresses: the strict text parsers and bounded printers, NAT64 synthesis and
// extraction, and the per-queue NAT64 prefix.
//
// Parsing and printing are pure and run on any thread. A queue's prefix (mpq::ipv6_prefix)
// is read and changed only on that queue's own thread, so it needs no lock; other threads
// change it through a call they wait for, and the queue's teardown frees it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vumo.h"

namespace vumo {

inline constexpr int kAddrLen4 = 16;
inline constexpr int kAddrLen6 = 28;
inline constexpr size_t kPrefixLen = 12;
// The longest text of an address: a full IPv6 address with a dotted quad and the largest
// scope id, "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255%4294967295". Texts beyond it are
// refused before any parsing.
inline constexpr size_t kAddrTextMax = 56;

// Parse exactly [s, end): true and the bytes written when the whole text is valid, false
// with nothing written otherwise.
bool ipv4_parse(const char* s, const char* end, uint8_t out[4]);
bool ipv6_parse(const char* s, const char* end, uint8_t out[16]);
// A NUL-terminated address text of at most kAddrTextMax characters: its end, or null when
// it is longer (or null).
const char* addr_text_end(const char* text);
// A socket address from text (IPv6 may carry "%scope"): 16 or 28, or 0 when it does not
// parse (the family is then 0). The port is given in host order.
int sk_addr_parse(vumo_sk_addr_t* addr, const char* text, uint16_t port);

// Write the text and its NUL into buf when it fits in size bytes: the text's length, or
// -ENOSPC with buf untouched.
int ipv4_print(const uint8_t a[4], char* buf, size_t size);
int ipv6_print(const uint8_t a[16], uint32_t scope_id, char* buf, size_t size);
int inet_addr_print(int af, const void* addr, char* buf, size_t size);
int sk_addr_print(const vumo_sk_addr_t* addr, char* buf, size_t size);

int sk_addr_len(const vumo_sk_addr_t* addr);
bool sk_addr_ip_equal(const vumo_sk_addr_t* a, const vumo_sk_addr_t* b);

// The NAT64 prefix in force on the calling thread: its queue's, or 64:ff9b::/96.
const uint8_t* ipv6_nat64_prefix();
// True when the first 12 bytes of in6 are the calling thread's queue prefix, the IPv4-mapped
// prefix or the NAT64 well-known prefix.
bool ipv6_carries_ipv4(const uint8_t in6[16]);
void ipv6_sk_addr_from_ipv4(vumo_sk_addr_t* dst, const vumo_sk_addr_t* src);
int ipv6_sk_addr_to_ipv4(vumo_sk_addr_t* dst, const vumo_sk_addr_t* src);  // 0 or -EINVAL

// The start-up step: a queue's teardown frees its prefix.
void addr_init();

}  // namespace vumo
