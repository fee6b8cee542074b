// Route values and their texts.
#include <string.h>

#include "base/err.h"
#include "net/addr/addr.h"
#include "net/route/route.h"
#include "os/ntoskrnl/kernel/mem/mem.h"

namespace vumo {
namespace {

// Sets up, invalidates, compares and prints route values. A vumo_def_rt_t holds an IPv4 and an
// IPv6 route, and its operations apply the single-route helpers to both halves. The exported
// functions check for null first, because the helpers use their pointers unchecked. Nothing is
// locked here, so a value shared between threads needs its caller's lock.
constexpr char kEmptyRt[] = "<EMPTY RT>";
constexpr char kEmptyDefRt[] = "<EMPTY DEF_RT>";
inline constexpr size_t kGatewayText = 64;

// Either the index of -1 or the family of 0 is enough for rt_valid to refuse the route.
void init_rt(vumo_rt_t* rt) {
  rt->if_index = -1;
  rt->if_type = -1;
  rt->if_name[0] = '\0';
  rt->cellnet = 0;
  memset(&rt->gateway, 0, sizeof rt->gateway);
}

// Unlike init_rt, this leaves the name, type and cellnet as they were.
void invalidate_rt(vumo_rt_t* rt) {
  rt->if_index = -1;
  rt->gateway.family = 0;
}

bool same_rt(const vumo_rt_t* a, const vumo_rt_t* b) {
  // Two routes without an interface are equal whatever else they hold, so leftovers of
  // invalidate_rt do not count as a change.
  if (a->if_index < 0 && b->if_index < 0) return true;
  // A route that differs only in its name or cellnet counts as the same.
  return a->if_index == b->if_index && a->if_type == b->if_type &&
         sk_addr_ip_equal(&a->gateway.sk, &b->gateway.sk);
}

// A valid route's text into [buf, buf + size), cut to fit: the length it would have had.
size_t rt_format(const vumo_rt_t* rt, char* buf, size_t size) {
  char gw[kGatewayText] = "";
  sk_addr_print(&rt->gateway.sk, gw, sizeof gw);
  // The name is bounded by its field, whatever the caller left in it.
  int n = format_bounded(buf, size, "%s: [(%d,%.63s,%d,cellnet:%d)->%s]",
                         rt->gateway.family == VUMO_AF_INET ? "IPv4" : "IPv6", rt->if_index,
                         rt->if_name, rt->if_type, rt->cellnet, gw);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

// Appends text at *len, cut to fit; false once something was cut.
bool append(size_t size, size_t* len, size_t want) {
  // The strict comparison keeps a byte for the terminator: with size 10 and *len 4, a want of 5
  // gives 9 and fits, while 6 gives 10 and leaves *len at 9.
  const bool fits = *len + want < size;
  *len = fits ? *len + want : size - 1;
  return fits;
}

}  // namespace

void init_def_rt(vumo_def_rt_t* def_rt) {
  init_rt(&def_rt->rt4);
  init_rt(&def_rt->rt6);
}

bool rt_valid(const vumo_rt_t* rt) {
  return rt->if_index >= 0 &&
         (rt->gateway.family == VUMO_AF_INET || rt->gateway.family == VUMO_AF_INET6);
}

bool def_rt_valid(const vumo_def_rt_t* def_rt) {
  return rt_valid(&def_rt->rt4) || rt_valid(&def_rt->rt6);
}

bool same_def_rt(const vumo_def_rt_t* a, const vumo_def_rt_t* b) {
  return same_rt(&a->rt4, &b->rt4) && same_rt(&a->rt6, &b->rt6);
}

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API int __cdecl vumo_init_def_rt(vumo_def_rt_t* def_rt) {
  if (!def_rt) return errno_result(-EINVAL);
  init_def_rt(def_rt);
  return 0;
}

VUMO_API void __cdecl vumo_invalidate_def_rt(vumo_def_rt_t* def_rt) {
  if (!def_rt) return;
  invalidate_rt(&def_rt->rt4);
  invalidate_rt(&def_rt->rt6);
}

VUMO_API void __cdecl vumo_invalidate_rt(vumo_rt_t* rt) {
  if (rt) invalidate_rt(rt);
}

VUMO_API int __cdecl vumo_rt_valid(const vumo_rt_t* rt) { return rt && rt_valid(rt); }

VUMO_API int __cdecl vumo_def_rt_valid(const vumo_def_rt_t* def_rt) {
  return def_rt && def_rt_valid(def_rt);
}

VUMO_API int __cdecl vumo_same_rt(const vumo_rt_t* a, const vumo_rt_t* b) {
  return a && b && same_rt(a, b);
}

VUMO_API int __cdecl vumo_same_def_rt(const vumo_def_rt_t* a, const vumo_def_rt_t* b) {
  return a && b && same_def_rt(a, b);
}

VUMO_API const char* __cdecl vumo_rt_str(const vumo_rt_t* rt, char* buf, size_t size) {
  // buf is not touched here, so the text must be taken from the return value.
  if (!rt || !rt_valid(rt)) return kEmptyRt;
  if (!buf || size == 0) {
    errno = ENOSPC;
    return buf;
  }
  if (rt_format(rt, buf, size) >= size) errno = ENOSPC;
  return buf;
}

VUMO_API const char* __cdecl vumo_def_rt_str(const vumo_def_rt_t* def_rt, char* buf, size_t size) {
  // Leaves buf an empty string when the constant is returned instead.
  if (buf && size) buf[0] = '\0';
  const bool v4 = def_rt && rt_valid(&def_rt->rt4);
  const bool v6 = def_rt && rt_valid(&def_rt->rt6);
  if (!v4 && !v6) return kEmptyDefRt;
  if (!buf || size == 0) {
    errno = ENOSPC;
    return buf;
  }
  size_t len = 0;
  bool fits = true;
  if (v4) fits = append(size, &len, rt_format(&def_rt->rt4, buf, size));
  if (v6 && fits && v4)
    fits = append(size, &len, static_cast<size_t>(format_bounded(buf + len, size - len, "; ")));
  // append keeps len below size, so at least the terminator's byte is left; without an IPv4 route
  // len is 0 and the text starts at buf.
  if (v6 && fits) fits = append(size, &len, rt_format(&def_rt->rt6, buf + len, size - len));
  if (!fits) errno = ENOSPC;
  return buf;
}

}  // extern "C"
