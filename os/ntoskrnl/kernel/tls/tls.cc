// Thread-local keys for callers: one operating-system slot each. The library's own
// per-thread context does not use them.
#include "base/err.h"
#include "os/ntoskrnl/win.h"
#include "vumo.h"

static_assert(sizeof(vumo_tls_key_t) == sizeof(DWORD));

extern "C" {

VUMO_API int __cdecl vumo_tls_key_create(vumo_tls_key_t* key_out) {
  if (!key_out) return vumo::errno_result(-EINVAL);
  DWORD key = TlsAlloc();
  if (key == TLS_OUT_OF_INDEXES) return vumo::errno_result(-EPERM);
  *key_out = key;
  return 0;
}

VUMO_API int __cdecl vumo_tls_key_delete(vumo_tls_key_t key) {
  return TlsFree(key) ? 0 : vumo::errno_result(-EPERM);
}

VUMO_API void* __cdecl vumo_tls_key_get(vumo_tls_key_t key) { return TlsGetValue(key); }

VUMO_API int __cdecl vumo_tls_key_set(vumo_tls_key_t key, void* value) {
  return TlsSetValue(key, value) ? 0 : vumo::errno_result(-EPERM);
}

}  // extern "C"
