// The socket pair: one IPv4 and one IPv6 socket, and the choice between them for an
// address. The choice runs on the calling thread, with its queue's NAT64 prefix.
#include <string.h>

#include "base/err.h"
#include "net/addr/addr.h"
#include "net/fd/fd.h"
#include "net/route/route.h"
#include "net/sock/sock.h"
#include "os/ntoskrnl/win.h"

namespace vumo {
namespace {

// 1 when bound and 0 when not, so that vumo_ip_sk_bind can add the results up.
int bind_one(vumo_fd_t fd, const void* addr, int len) {
  return bind(static_cast<SOCKET>(fd), static_cast<const sockaddr*>(addr), len) == 0;
}

// As vumo_close: through the owning queue when the socket is on one.
void close_one(vumo_fd_t* fd) {
  // Together with the reset below, this makes closing a pair twice harmless.
  if (*fd == kNoFd) return;
  vumo_close(*fd);
  *fd = kNoFd;
}

}  // namespace

// Returns the length of the address written to out. The socket of the address's own family wins;
// translation is tried only when the pair lacks that one.
int ip_sk_pick(const vumo_ip_sk_t* sk, const vumo_sk_addr_t* addr, vumo_fd_t* fd,
               vumo_sk_addr_t* out) {
  if (!sk || !addr) return -EINVAL;
  if (addr->family == AF_INET) {
    if (sk->in4 != kNoFd) {
      *fd = sk->in4;
      // Copies only the IPv4 length; the rest of out stays unset, which the returned length tells
      // the caller.
      memcpy(out, addr, kAddrLen4);
      return kAddrLen4;
    }
    if (sk->in6 == kNoFd) return -EINVAL;
    *fd = sk->in6;
    ipv6_sk_addr_from_ipv4(out, addr);
    return kAddrLen6;
  }
  if (addr->family == AF_INET6) {
    if (sk->in6 != kNoFd) {
      *fd = sk->in6;
      *out = *addr;
      return kAddrLen6;
    }
    // A nonzero result means that the IPv6 address has no IPv4 form to send to.
    if (sk->in4 == kNoFd || ipv6_sk_addr_to_ipv4(out, addr)) return -EINVAL;
    *fd = sk->in4;
    return kAddrLen4;
  }
  return -EINVAL;
}

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API int __cdecl vumo_ip_sk_create(vumo_ip_sk_t* sk, int type, int protocol) {
  if (!sk) return errno_result(-EINVAL);
  // Set first, so a family that is skipped leaves a value that vumo_ip_sk_close passes over.
  sk->in4 = sk->in6 = kNoFd;
  const int families = route_families();
  if (families & kRouteHasIpv4) sk->in4 = sock_create(AF_INET, type, protocol);
  if (families & kRouteHasIpv6) sk->in6 = sock_create(AF_INET6, type, protocol);
  const int made = (sk->in4 != kNoFd) + (sk->in6 != kNoFd);
  return made ? made : -1;  // the system's last error says why
}

VUMO_API int __cdecl vumo_ip_sk_bind(const vumo_ip_sk_t* sk, const vumo_ip_addr_t* addrs) {
  if (!sk || !addrs) return errno_result(-EINVAL);
  int bound = 0;
  // A zero family means that the caller gave no address for this socket. One successful bind is
  // enough: if IPv4 binds and IPv6 fails, the result is 1.
  if (sk->in4 != kNoFd && addrs->in4.family) bound += bind_one(sk->in4, &addrs->in4, kAddrLen4);
  if (sk->in6 != kNoFd && addrs->in6.family) bound += bind_one(sk->in6, &addrs->in6, kAddrLen6);
  return bound ? bound : -1;
}

VUMO_API int __cdecl vumo_ip_sk_bind_port_only(vumo_fd_t fd, int af, unsigned short port) {
  vumo_sk_addr_t any;
  // Checked first, because the length chosen below takes whatever is not AF_INET for IPv6.
  if (af != AF_INET && af != AF_INET6) return errno_result(-EINVAL);
  vumo_ip_sk_addr_init_with_port(&any, af, port);
  return bind(static_cast<SOCKET>(fd), reinterpret_cast<const sockaddr*>(&any),
              af == AF_INET ? kAddrLen4 : kAddrLen6);
}

VUMO_API void __cdecl vumo_ip_sk_close(vumo_ip_sk_t* sk) {
  if (!sk) return;
  close_one(&sk->in4);
  close_one(&sk->in6);
}

VUMO_API int __cdecl vumo_ip_sk_sendto(const vumo_ip_sk_t* sk, const void* data, size_t len,
                                       int flags, const vumo_sk_addr_t* addr) {
  vumo_fd_t fd;
  vumo_sk_addr_t to;
  // Also catches a null sk or addr, which is why neither is tested here.
  int addrlen = ip_sk_pick(sk, addr, &fd, &to);
  if (is_err(addrlen)) return errno_result(addrlen);
  return errno_result(
      sock_sendto(fd, data, len, flags, reinterpret_cast<const sockaddr*>(&to), addrlen));
}

}  // extern "C"
