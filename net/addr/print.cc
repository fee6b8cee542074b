// The address printers. Each builds its text in a local buffer and copies it, NUL included,
// only when it fits: a caller's buffer never receives a cut address, which would read as
// another valid one.
#include <string.h>

#include "base/err.h"
#include "net/addr/addr.h"

namespace vumo {
namespace {

// Longer than any text below ("<Unknown af -2147483648>" is 24 characters).
inline constexpr size_t kTextBuf = 64;

char* put_decimal(char* p, uint32_t v) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *p++ = digits[--n];
  return p;
}

char* put_quad(char* p, const uint8_t a[4]) {
  for (int i = 0; i < 4; ++i) {
    if (i) *p++ = '.';
    p = put_decimal(p, a[i]);
  }
  return p;
}

char* put_hex(char* p, uint32_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool lead = true;
  for (int shift = 12; shift >= 0; shift -= 4) {
    uint32_t d = (v >> shift) & 0xF;
    if (lead && d == 0 && shift) continue;
    lead = false;
    *p++ = kHex[d];
  }
  return p;
}

char* put_unknown_af(char* p, int af) {
  static constexpr char kHead[] = "<Unknown af ";
  memcpy(p, kHead, sizeof kHead - 1);
  p += sizeof kHead - 1;
  uint32_t v = static_cast<uint32_t>(af);
  if (af < 0) {
    *p++ = '-';
    v = 0u - v;
  }
  p = put_decimal(p, v);
  *p++ = '>';
  return p;
}

char* put_ipv6(char* p, const uint8_t a[16], uint32_t scope_id) {
  uint32_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint32_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // The first longest run of zero groups, when it is at least two long.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (g[i]) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // ::a.b.c.d and ::ffff:a.b.c.d keep their IPv4 part readable.
  const bool quad = best == 0 && (best_len == 6 || (best_len == 5 && g[5] == 0xFFFF));
  const int groups = quad ? 6 : 8;
  for (int i = 0; i < groups; ++i) {
    if (i == best) {
      *p++ = ':';
      *p++ = ':';
      i += best_len - 1;
      continue;
    }
    if (i && i != best + best_len) *p++ = ':';
    p = put_hex(p, g[i]);
  }
  if (quad) {
    if (best_len == 5) *p++ = ':';
    p = put_quad(p, a + 12);
  }
  if (scope_id) {
    *p++ = '%';
    p = put_decimal(p, scope_id);
  }
  return p;
}

int emit(const char* text, const char* end, char* buf, size_t size) {
  size_t len = static_cast<size_t>(end - text);
  if (!buf || len + 1 > size) return -ENOSPC;
  memcpy(buf, text, len);
  buf[len] = '\0';
  return static_cast<int>(len);
}

}  // namespace

int ipv4_print(const uint8_t a[4], char* buf, size_t size) {
  char t[kTextBuf];
  return emit(t, put_quad(t, a), buf, size);
}

int ipv6_print(const uint8_t a[16], uint32_t scope_id, char* buf, size_t size) {
  char t[kTextBuf];
  return emit(t, put_ipv6(t, a, scope_id), buf, size);
}

int inet_addr_print(int af, const void* addr, char* buf, size_t size) {
  char t[kTextBuf];
  char* end;
  if (af == VUMO_AF_INET)
    end = put_quad(t, static_cast<const uint8_t*>(addr));
  else if (af == VUMO_AF_INET6)
    end = put_ipv6(t, static_cast<const uint8_t*>(addr), 0);
  else
    end = put_unknown_af(t, af);
  return emit(t, end, buf, size);
}

int sk_addr_print(const vumo_sk_addr_t* addr, char* buf, size_t size) {
  if (addr->family == VUMO_AF_INET) return inet_addr_print(VUMO_AF_INET, addr->in4.addr, buf, size);
  if (addr->family == VUMO_AF_INET6)
    return ipv6_print(addr->in6.addr, addr->in6.scope_id, buf, size);
  return inet_addr_print(addr->family, nullptr, buf, size);
}

}  // namespace vumo
