// Percent-encoding of URI components: the unreserved set passes, every other byte becomes
// '%' and two upper-case hexadecimal digits.
#include "vumo.h"

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

extern "C" VUMO_API int __cdecl vumo_uri_encode(char* dst, const char* src, size_t dst_len) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!dst || dst_len == 0) return -1;
  char* out = dst;
  if (src) {
    char* const end = dst + dst_len - 1;  // the last byte is kept for the NUL
    for (; *src && out < end; ++src) {
      auto c = static_cast<unsigned char>(*src);
      if (unreserved(c)) {
        *out++ = static_cast<char>(c);
      } else {
        // Never half an escape; an escape also never takes the byte just before the NUL,
        // which callers have always seen as "does not fit".
        if (end - out <= 3) break;
        *out++ = '%';
        *out++ = kHex[c >> 4];
        *out++ = kHex[c & 15];
      }
    }
  }
  *out = '\0';
  return (src && *src) ? -1 : static_cast<int>(out - dst);
}
