// The current queue: the one piece of library context every thread carries.
//
// An operating-system slot rather than a compiler thread-local: the slot is read without a
// lock or allocation on every thread, including threads the library never created. Only
// the thread itself writes its slot, so reading it needs no lock either.
#include "base/err.h"
#include "kernel/mpq/mpq.h"
#include "os/ntoskrnl/win.h"

namespace vumo {
namespace {

constinit DWORD g_this_slot = TLS_OUT_OF_INDEXES;

}  // namespace

void mpq_this_init() {
  g_this_slot = TlsAlloc();
  if (g_this_slot == TLS_OUT_OF_INDEXES) fatal_system_error("TlsAlloc", GetLastError());
}

mpq* mpq_this() {
  // TlsGetValue clears the thread's last error; keep it for callers between a failed system
  // call and their GetLastError.
  DWORD err = GetLastError();
  auto* q = static_cast<mpq*>(TlsGetValue(g_this_slot));
  SetLastError(err);
  return q;
}

void mpq_set_this(mpq* q) { TlsSetValue(g_this_slot, q); }

}  // namespace vumo
