// Name resolution on the LTWP pool. The request's words, in order: the host, the port, the
// socket type, the protocol, the entry array, its capacity, the reply queue, the reply
// function, the caller's word count, then the caller's words.
#include "net/resolve/resolve.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "base/err.h"
#include "kernel/mpq/call.h"
#include "kernel/mpq/mpq.h"
#include "kernel/mpqp/mpqp.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/kernel/time/time.h"
#include "os/ntoskrnl/win.h"

// Resolves hosts without blocking the caller: resolve_async packs a request into an array of words
// and queues it on the long-task pool, where resolve_host_here unpacks it, fills the caller's
// array and sends the reply. Address literals go to sk_addr_parse, well-formed names to
// getaddrinfo, and other text to neither. A failed lookup arrives as a count of 0, so errors are
// returned only when the request is submitted. Host and array travel as bare pointers and must
// stay valid until the reply has run.
static_assert(sizeof(vumo_host_addr_t) == 152 && offsetof(vumo_host_addr_t, socktype) == 4 &&
              offsetof(vumo_host_addr_t, protocol) == 8 && offsetof(vumo_host_addr_t, addr) == 16 &&
              offsetof(vumo_host_addr_t, addrlen) == 144);
static_assert(sizeof(vumo_sk_storage_t) == sizeof(SOCKADDR_STORAGE));

namespace vumo {
namespace {

enum Word : uint32_t { kHost, kPort, kType, kProto, kArray, kCap, kQid, kReply, kArgc, kHead };
inline constexpr uint32_t kMaxCallerWords = VUMO_MPQ_MAX_ARGS;
inline constexpr uint32_t kReplyHead = 3;  // host, count, array
inline constexpr size_t kMaxHostName = 253;

struct request {
  const char* host;
  uint16_t port;
  int type, proto;
  vumo_host_addr_t* addrs;
  size_t cap;
};

// What cannot be a host name is not handed to the system: an empty text (which the system
// would take for this machine) or one longer than a name can be. Everything else goes to
// the system as given, literals too, so that names, literal forms, zones and AI_ADDRCONFIG
// mean what they mean to the system. The text reaches nothing but the resolver.
bool may_be_host_name(const char* host) {
  const size_t len = strnlen(host, kMaxHostName + 1);
  return len > 0 && len <= kMaxHostName;
}

// addrlen records the length after the cut, so it never exceeds the address field. Bytes past it
// keep what the caller's array held.
void fill(vumo_host_addr_t* e, const request& r, const void* addr, size_t len) {
  const size_t n = len < sizeof e->addr ? len : sizeof e->addr;
  e->family = static_cast<const vumo_sk_addr_t*>(addr)->family;
  e->socktype = r.type;
  e->protocol = r.proto;
  memcpy(&e->addr, addr, n);
  e->addrlen = static_cast<int32_t>(n);
}

// Fixing socket type and protocol in the hints keeps one address from coming back once per socket
// type. A getaddrinfo failure gives 0, the same as a host without usable addresses.
size_t resolve_name(const request& r) {
  char port[8];
  format_bounded(port, sizeof port, "%u", r.port);
  addrinfo hints = {};
  hints.ai_flags = AI_ADDRCONFIG;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = r.type;
  hints.ai_protocol = r.proto;
  addrinfo* list = nullptr;
  if (getaddrinfo(r.host, port, &hints, &list) != 0) return 0;
  size_t n = 0;
  // Stops at the capacity, so further addresses are dropped; n advances only for IPv4 and IPv6
  // entries, which leaves no gaps in the array.
  for (addrinfo* ai = list; ai && n < r.cap; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    fill(&r.addrs[n++], r, ai->ai_addr, ai->ai_addrlen);
  }
  freeaddrinfo(list);
  return n;
}

// On a pool queue: resolve, then answer on the reply queue, or here as a free-only run when
// that queue is gone.
void __cdecl resolve_host_body(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t argv[]) {
  const request r{reinterpret_cast<const char*>(argv[kHost]),
                  static_cast<uint16_t>(argv[kPort]),
                  static_cast<int>(argv[kType]),
                  static_cast<int>(argv[kProto]),
                  reinterpret_cast<vumo_host_addr_t*>(argv[kArray]),
                  argv[kCap]};
  const size_t count = may_be_host_name(r.host) ? resolve_name(r) : 0;
  const uintptr_t argc = argv[kArgc];
  uintptr_t reply[kReplyHead + kMaxCallerWords];
  reply[0] = argv[kHost];
  reply[1] = count;
  reply[2] = argv[kArray];
  memcpy(reply + kReplyHead, argv + kHead, argc * sizeof(uintptr_t));
  const vumo_ts_t now = tick_ms();
  mpq_forward_done(
      mpq_this(),
      {static_cast<vumo_mpq_t>(argv[kQid]), kNoRef, nullptr,
       reinterpret_cast<vumo_argv_f>(argv[kReply]), argv_desc(kReplyHead + argc), reply},
      &now);
}

int resolve_async(const char* host, uint16_t port, int type, int proto, vumo_host_addr_t* addrs,
                  size_t max_addrs, vumo_mpq_t qid, vumo_argv_f f, uintptr_t argc, va_list args) {
  if (argc > kMaxCallerWords) return -EPERM;
  if (!host || !f || (!addrs && max_addrs)) return -EINVAL;
  if (qid == VUMO_MPQ_THIS) {
    if (mpq* own = mpq_this()) qid = own->qid;
  }
  uintptr_t words[kHead + kMaxCallerWords];
  words[kHost] = reinterpret_cast<uintptr_t>(host);
  words[kPort] = port;
  words[kType] = static_cast<uintptr_t>(type);
  words[kProto] = static_cast<uintptr_t>(proto);
  words[kArray] = reinterpret_cast<uintptr_t>(addrs);
  words[kCap] = max_addrs;
  words[kQid] = static_cast<uintptr_t>(qid);
  words[kReply] = reinterpret_cast<uintptr_t>(f);
  words[kArgc] = argc;
  for (uintptr_t i = 0; i < argc; ++i) words[kHead + i] = va_arg(args, uintptr_t);
  // More than 55 caller words make the call longer than a queued call takes: E2BIG there.
  int r = mpqp_queue_argv(mpqp_ltwp(), {kNoQueue, kNoRef, "____dns_resolve_host", resolve_host_body,
                                        argv_desc(kHead + argc), words});
  return r < 0 ? r : 0;
}

}  // namespace

void resolve_init() {
  WSADATA data;
  // Without it no socket, descriptor or resolution could work: the library does not start.
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) abort();
}

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API int __cdecl vumo_tcp_resolve_host_asyncv(const char* host, unsigned short port,
                                                  vumo_host_addr_t* addrs, size_t max_addrs,
                                                  vumo_mpq_t qid, vumo_argv_f f, uintptr_t argc,
                                                  va_list args) {
  return errno_result(
      resolve_async(host, port, SOCK_STREAM, IPPROTO_TCP, addrs, max_addrs, qid, f, argc, args));
}

VUMO_API int __cdecl vumo_udp_resolve_host_asyncv(const char* host, unsigned short port,
                                                  vumo_host_addr_t* addrs, size_t max_addrs,
                                                  vumo_mpq_t qid, vumo_argv_f f, uintptr_t argc,
                                                  va_list args) {
  return errno_result(
      resolve_async(host, port, SOCK_DGRAM, IPPROTO_UDP, addrs, max_addrs, qid, f, argc, args));
}

VUMO_API int __cdecl vumo_tcp_resolve_host_async(const char* host, unsigned short port,
                                                 vumo_host_addr_t* addrs, size_t max_addrs,
                                                 vumo_mpq_t qid, vumo_argv_f f, uintptr_t argc,
                                                 ...) {
  va_list args;
  va_start(args, argc);
  // The words are read out of args before this returns, so va_end may follow at once although the
  // lookup runs later.
  int r = vumo_tcp_resolve_host_asyncv(host, port, addrs, max_addrs, qid, f, argc, args);
  va_end(args);
  return r;
}

VUMO_API int __cdecl vumo_udp_resolve_host_async(const char* host, unsigned short port,
                                                 vumo_host_addr_t* addrs, size_t max_addrs,
                                                 vumo_mpq_t qid, vumo_argv_f f, uintptr_t argc,
                                                 ...) {
  va_list args;
  va_start(args, argc);
  int r = vumo_udp_resolve_host_asyncv(host, port, addrs, max_addrs, qid, f, argc, args);
  va_end(args);
  return r;
}

}  // extern "C"
