// Socket-address values, NAT64 synthesis and extraction, and the per-queue NAT64 prefix.
#include "net/addr/addr.h"

#include <stddef.h>
#include <string.h>

#include "base/err.h"
#include "kernel/mpq/call.h"
#include "kernel/mpq/mpq.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/win.h"

// The public records are the system's own layouts.
static_assert(sizeof(vumo_sk_addr_t) == 28 && sizeof(vumo_sk_addr_in_t) == 16 &&
              sizeof(vumo_sk_addr_in6_t) == 28 && sizeof(vumo_ip_addr_t) == 44);
static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28);
// Equal sizes alone would not catch fields that had changed places, so the offsets of the address
// and the scope id are pinned as well.
static_assert(offsetof(vumo_sk_addr_in_t, addr) == offsetof(sockaddr_in, sin_addr) &&
              offsetof(vumo_sk_addr_in6_t, addr) == offsetof(sockaddr_in6, sin6_addr) &&
              offsetof(vumo_sk_addr_in6_t, scope_id) == offsetof(sockaddr_in6, sin6_scope_id));
static_assert(VUMO_AF_INET == AF_INET && VUMO_AF_INET6 == AF_INET6);

namespace vumo {
namespace {

constexpr uint8_t kMappedPrefix[kPrefixLen] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
constexpr uint8_t kNat64Prefix[kPrefixLen] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};

// The calling queue's own prefix, or null when the thread has no queue or its queue has none set.
// The pointer is to the queue's buffer, not a copy.
const uint8_t* queue_prefix() {
  mpq* q = mpq_this();
  return q ? static_cast<const uint8_t*>(q->ipv6_prefix) : nullptr;
}

bool has_prefix(const uint8_t* in6, const uint8_t* prefix) {
  return memcmp(in6, prefix, kPrefixLen) == 0;
}

// On q's own thread.
int prefix_store(mpq* q, const uint8_t* prefix) {
  if (!prefix) {
    mem_free(q->ipv6_prefix);
    q->ipv6_prefix = nullptr;
    return 0;
  }
  // Both built-in prefixes are recognised on every queue anyway, so they succeed without a store
  // and what the queue held before stays.
  if (has_prefix(prefix, kMappedPrefix) || has_prefix(prefix, kNat64Prefix)) return 0;
  // The buffer is allocated at the first store and overwritten in place later. When allocation
  // fails the pointer stays null, so look-ups go on using the built-in prefix.
  if (!q->ipv6_prefix && !(q->ipv6_prefix = mem_alloc(kPrefixLen))) return -ENOMEM;
  memcpy(q->ipv6_prefix, prefix, kPrefixLen);
  return 0;
}

// {result, prefix}
void __cdecl set_prefix_body(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t argv[]) {
  request_result(argv) = prefix_store(mpq_this(), reinterpret_cast<const uint8_t*>(argv[1]));
}

int set_ipv6_prefix_on_q(vumo_mpq_t qid, const void* prefix) {
  ThisQueueRef q(mpq_get_this(qid));
  if (!q) return -EINVAL;
  uintptr_t words[2] = {0, reinterpret_cast<uintptr_t>(prefix)};
  return mpq_request_on(q.get(), "____target_q_set_ipv6_prefix", set_prefix_body, 2, words);
}

void prefix_teardown(mpq* q) {
  mem_free(q->ipv6_prefix);
  q->ipv6_prefix = nullptr;
}

}  // namespace

int sk_addr_len(const vumo_sk_addr_t* addr) {
  if (!addr) return 0;
  if (addr->family == VUMO_AF_INET) return kAddrLen4;
  if (addr->family == VUMO_AF_INET6) return kAddrLen6;
  return 0;
}

// Ports and scope ids are not compared. Two records of family 0 are equal, while two of any other
// unknown family are not, even if their bytes match.
bool sk_addr_ip_equal(const vumo_sk_addr_t* a, const vumo_sk_addr_t* b) {
  if (!a || !b || a->family != b->family) return false;
  if (a->family == 0) return true;
  if (a->family == VUMO_AF_INET) return memcmp(a->in4.addr, b->in4.addr, 4) == 0;
  if (a->family == VUMO_AF_INET6) return memcmp(a->in6.addr, b->in6.addr, 16) == 0;
  return false;
}

// Synthesis uses one prefix, the queue's own before the built-in one; ipv6_carries_ipv4 accepts
// either of them and the mapped prefix too.
const uint8_t* ipv6_nat64_prefix() {
  const uint8_t* p = queue_prefix();
  return p ? p : kNat64Prefix;
}

bool ipv6_carries_ipv4(const uint8_t in6[16]) {
  const uint8_t* own = queue_prefix();
  return (own && has_prefix(in6, own)) || has_prefix(in6, kMappedPrefix) ||
         has_prefix(in6, kNat64Prefix);
}

// The IPv4 bytes follow the prefix: 1, 2, 3, 4 land in bytes 12 to 15. The caller must pass an
// IPv4 src, as the family is not checked here. Building in a local lets dst and src be the same
// record.
void ipv6_sk_addr_from_ipv4(vumo_sk_addr_t* dst, const vumo_sk_addr_t* src) {
  vumo_sk_addr_in6_t r = {};
  r.family = VUMO_AF_INET6;
  r.port = src->in4.port;
  memcpy(r.addr, ipv6_nat64_prefix(), kPrefixLen);
  memcpy(r.addr + kPrefixLen, src->in4.addr, 4);
  dst->in6 = r;
}

// An IPv4 source is copied through, port included. On -EINVAL dst is untouched; on success only
// its 16-byte IPv4 part is written.
int ipv6_sk_addr_to_ipv4(vumo_sk_addr_t* dst, const vumo_sk_addr_t* src) {
  vumo_sk_addr_in_t r = {};
  r.family = VUMO_AF_INET;
  if (src->family == VUMO_AF_INET) {
    r.port = src->in4.port;
    memcpy(r.addr, src->in4.addr, 4);
  } else if (src->family == VUMO_AF_INET6 && ipv6_carries_ipv4(src->in6.addr)) {
    r.port = src->in6.port;
    memcpy(r.addr, src->in6.addr + kPrefixLen, 4);
  } else {
    return -EINVAL;
  }
  dst->in4 = r;
  return 0;
}

// Has each queue's teardown free the buffer that prefix_store allocated.
void addr_init() { mpq_add_teardown_step(prefix_teardown); }

}  // namespace vumo

using namespace vumo;

namespace {

// The printers' edge: buf in every case, errno ENOSPC when the text did not fit.
char* printed(int r, char* buf) {
  // The returned value is dropped: a caller learns of a failure from errno alone, since buf comes
  // back either way.
  errno_result(r);
  return buf;
}

}  // namespace

extern "C" {

VUMO_API int __cdecl vumo_sk_addr_len(const vumo_sk_addr_t* addr) { return sk_addr_len(addr); }

VUMO_API int __cdecl vumo_sk_addr_ip_equal(const vumo_sk_addr_t* a, const vumo_sk_addr_t* b) {
  return sk_addr_ip_equal(a, b);
}

VUMO_API int __cdecl vumo_ip_sk_addr_init_with_port(vumo_sk_addr_t* addr, int af,
                                                    unsigned short port) {
  if (!addr || (af != VUMO_AF_INET && af != VUMO_AF_INET6)) return errno_result(-EINVAL);
  // Clears no more than the family's own length, so a 16-byte IPv4 record is enough for
  // VUMO_AF_INET.
  memset(addr, 0, af == VUMO_AF_INET ? kAddrLen4 : kAddrLen6);
  addr->family = static_cast<uint16_t>(af);
  // The port lies at the same offset in both layouts, so the IPv4 view serves IPv6 too.
  addr->in4.port = htons(port);
  return 0;
}

VUMO_API int __cdecl vumo_ip_sk_addr_from_string(vumo_sk_addr_t* addr, const char* text,
                                                 unsigned short port) {
  return addr ? sk_addr_parse(addr, text, port) : 0;
}

// In host byte order; 0 also stands for a null record or an unknown family.
VUMO_API int __cdecl vumo_ip_sk_addr_port(const vumo_sk_addr_t* addr) {
  return sk_addr_len(addr) ? ntohs(addr->in4.port) : 0;
}

VUMO_API char* __cdecl vumo_ip_sk_addr_str(const vumo_sk_addr_t* addr, char* buf, size_t size) {
  return printed(addr ? sk_addr_print(addr, buf, size) : -EINVAL, buf);
}

VUMO_API int __cdecl vumo_inet_addr_from_string(void* addr, const char* text) {
  const char* end = addr_text_end(text);
  if (!addr || !end) return 0;
  // A colon selects IPv6, so addr needs room for 16 bytes unless the text is known to be IPv4. The
  // result is the number of address bytes, 0 on failure.
  if (memchr(text, ':', end - text))
    return ipv6_parse(text, end, static_cast<uint8_t*>(addr)) ? 16 : 0;
  return ipv4_parse(text, end, static_cast<uint8_t*>(addr)) ? 4 : 0;
}

VUMO_API char* __cdecl vumo_inet_addr_str(int af, const void* addr, char* buf, size_t size) {
  const bool known = af == VUMO_AF_INET || af == VUMO_AF_INET6;
  return printed(known && !addr ? -EINVAL : inet_addr_print(af, addr, buf, size), buf);
}

VUMO_API void __cdecl vumo_ip_addr_init(vumo_ip_addr_t* pair) {
  if (!pair) return;
  // Only the families are reset; the old address bytes stay, but sk_addr_len now gives 0 for both
  // halves.
  pair->in4.family = 0;
  pair->in6.family = 0;
}

VUMO_API int __cdecl vumo_ipv6_sk_addr_from_ipv4(vumo_sk_addr_t* dst, const vumo_sk_addr_t* src) {
  if (!dst || !src) return errno_result(-EINVAL);
  ipv6_sk_addr_from_ipv4(dst, src);
  return 0;
}

VUMO_API int __cdecl vumo_ipv6_sk_addr_to_ipv4(vumo_sk_addr_t* dst, const vumo_sk_addr_t* src) {
  return errno_result(dst && src ? ipv6_sk_addr_to_ipv4(dst, src) : -EINVAL);
}

// Tests the built-in prefix only; a prefix set on the queue does not count here.
VUMO_API int __cdecl vumo_ipv6_addr_nat64(const void* in6) {
  return in6 && has_prefix(static_cast<const uint8_t*>(in6), kNat64Prefix);
}

VUMO_API int __cdecl vumo_ipv6_addr_v4_mapped(const void* in6) {
  return in6 && has_prefix(static_cast<const uint8_t*>(in6), kMappedPrefix);
}

// The answer depends on the calling thread's queue: an address under a queue's own prefix gives 1
// there and may give 0 elsewhere.
VUMO_API int __cdecl vumo_ipv6_addr_v4_compatible(const void* in6) {
  return in6 && ipv6_carries_ipv4(static_cast<const uint8_t*>(in6));
}

// Null when no own prefix is set, with no fallback to the built-in one. The queue keeps ownership,
// and a later set changes or frees these bytes.
VUMO_API const void* __cdecl vumo_mpq_get_ipv6_prefix(void) { return queue_prefix(); }

VUMO_API int __cdecl vumo_mpq_set_ipv6_prefix_on_q(vumo_mpq_t qid, const void* prefix) {
  return errno_result(set_ipv6_prefix_on_q(qid, prefix));
}

}  // extern "C"
