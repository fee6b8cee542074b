// The address parsers. They accept exactly the text forms of the public header and nothing
// near them: an address that comes from a caller or a peer is never handed to a lenient
// system parser (which would read "010" as octal or "1.2.3" as 1.2.0.3).
#include <string.h>

#include "net/addr/addr.h"

namespace vumo {
namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit, or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number without leading zeros at *s, at most max: true and *s moved past it.
bool parse_decimal(const char** s, const char* end, uint32_t max, uint32_t* out) {
  const char* p = *s;
  if (p == end || !is_digit(*p)) return false;
  uint64_t v = static_cast<uint32_t>(*p++ - '0');
  if (v != 0) {
    while (p != end && is_digit(*p)) {
      v = v * 10 + static_cast<uint32_t>(*p++ - '0');
      if (v > max) return false;
    }
  } else if (p != end && is_digit(*p)) {
    return false;  // a leading zero
  }
  if (v > max) return false;
  *s = p;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

bool ipv4_parse(const char* s, const char* end, uint8_t out[4]) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s == end || *s != '.') return false;
      ++s;
    }
    uint32_t v;
    if (!parse_decimal(&s, end, 255, &v)) return false;
    b[i] = static_cast<uint8_t>(v);
  }
  if (s != end) return false;
  memcpy(out, b, 4);
  return true;
}

bool ipv6_parse(const char* s, const char* end, uint8_t out[16]) {
  uint16_t g[8];
  int n = 0;     // groups read
  int gap = -1;  // where "::" stands, in groups before it
  if (s == end) return false;
  if (*s == ':') {
    if (end - s < 2 || s[1] != ':') return false;  // a single leading ':'
    s += 2;
    gap = 0;
  }
  while (s != end) {
    const char* start = s;
    uint32_t v = 0;
    int digits = 0;
    for (int d; s != end && digits <= 4 && (d = hex_value(*s)) >= 0; ++s, ++digits)
      v = v * 16 + static_cast<uint32_t>(d);
    if (s != end && *s == '.') {
      // The last 32 bits as a dotted quad: it must end the text and leave room.
      uint8_t quad[4];
      if (n > 6 || !ipv4_parse(start, end, quad)) return false;
      g[n++] = static_cast<uint16_t>(quad[0] << 8 | quad[1]);
      g[n++] = static_cast<uint16_t>(quad[2] << 8 | quad[3]);
      s = end;
      break;
    }
    if (digits == 0 || digits > 4 || n == 8) return false;
    g[n++] = static_cast<uint16_t>(v);
    if (s == end) break;
    if (*s != ':') return false;
    if (++s == end) return false;  // a trailing single ':'
    if (*s == ':') {
      if (gap >= 0) return false;  // a second "::"
      gap = n;
      ++s;
    }
  }
  uint16_t w[8] = {};
  if (gap < 0) {
    if (n != 8) return false;
    memcpy(w, g, sizeof w);
  } else {
    if (n > 7) return false;  // "::" stands for at least one group
    memcpy(w, g, gap * sizeof(uint16_t));
    memcpy(w + 8 - (n - gap), g + gap, (n - gap) * sizeof(uint16_t));
  }
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<uint8_t>(w[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(w[i]);
  }
  return true;
}

const char* addr_text_end(const char* text) {
  if (!text) return nullptr;
  size_t n = strnlen(text, kAddrTextMax + 1);
  return n > kAddrTextMax ? nullptr : text + n;
}

int sk_addr_parse(vumo_sk_addr_t* addr, const char* text, uint16_t port) {
  memset(addr, 0, kAddrLen4);
  if (!text) return 0;
  const size_t n = strnlen(text, kAddrTextMax + 1);
  const bool v6 = memchr(text, ':', n);
  if (v6) memset(addr, 0, kAddrLen6);
  if (n > kAddrTextMax) return 0;
  const char* end = text + n;
  const uint16_t net_port = static_cast<uint16_t>(port >> 8 | port << 8);
  if (!v6) {
    if (!ipv4_parse(text, end, addr->in4.addr)) return 0;
    addr->in4.port = net_port;
    addr->in4.family = VUMO_AF_INET;
    return kAddrLen4;
  }
  const char* pct = static_cast<const char*>(memchr(text, '%', end - text));
  uint32_t scope = 0;
  if (pct) {
    const char* z = pct + 1;
    if (!parse_decimal(&z, end, UINT32_MAX, &scope) || z != end || scope == 0) return 0;
  }
  if (!ipv6_parse(text, pct ? pct : end, addr->in6.addr)) return 0;
  addr->in6.scope_id = scope;
  addr->in6.port = net_port;
  addr->in6.family = VUMO_AF_INET6;
  return kAddrLen6;
}

}  // namespace vumo
