#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "base/err.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "vumo.h"

namespace vumo {
namespace {

inline constexpr uintptr_t kAlignMask = 3;

// The colour bits of tree nodes live in the low bits of these blocks: a block that is not
// 4-byte aligned cannot be used, and there is no result to report it through.
void* checked(void* p) {
  if (reinterpret_cast<uintptr_t>(p) & kAlignMask) abort();
  return p;
}

// The C runtime has set its errno for a block it could not give: the library's last error
// follows it.
template <class T>
T* noted(T* p) {
  if (!p) set_errno(errno);
  return p;
}

}  // namespace

void* mem_alloc(size_t size) { return checked(malloc(size)); }

void* mem_calloc(size_t n, size_t size) {
  size_t bytes;
  if (__builtin_mul_overflow(n, size, &bytes)) {
    set_errno(ENOMEM);  // what the C runtime's calloc says for the same request
    return nullptr;
  }
  void* p = checked(malloc(bytes));
  if (p) memset(p, 0, bytes);
  return p;
}

void mem_free(void* p) { free(p); }

char* mem_strdup(const char* s) {
  if (!s) return nullptr;
  size_t len = strlen(s) + 1;
  auto* p = static_cast<char*>(mem_alloc(len));
  if (p) memcpy(p, s, len);
  return p;
}

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API void* __cdecl vumo_malloc(size_t size) { return noted(mem_alloc(size)); }
VUMO_API void* __cdecl vumo_calloc(size_t n, size_t size) { return noted(mem_calloc(n, size)); }
VUMO_API void* __cdecl vumo_realloc(void* p, size_t size) {
  void* r = realloc(p, size);
  return size ? noted(r) : r;  // a block of size 0 is freed: NULL is no failure then
}
VUMO_API void __cdecl vumo_free(void* p) { mem_free(p); }
VUMO_API char* __cdecl vumo_strdup(const char* s) { return s ? noted(mem_strdup(s)) : nullptr; }

}  // extern "C"
