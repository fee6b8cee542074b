// The library's last error of each thread, beside errno.
//
// The library is built against one C runtime and sets that runtime's errno; a caller built
// against another runtime has an errno of its own that the library never sees. The number is
// therefore also kept in a thread-local slot of the system, which every caller can read
// through vumo_errno. The slot is allocated at the first failure: threads that never see one
// cost nothing, and only failures write it.
#include <atomic>

#include "base/err.h"
#include "os/ntoskrnl/win.h"
#include "vumo.h"

namespace vumo {
namespace {

constinit std::atomic<DWORD> g_slot{TLS_OUT_OF_INDEXES};

// The slot, allocated by the first thread to need it. Acquire pairs with the release of the
// exchange, though a slot index publishes nothing but itself.
DWORD errno_slot() {
  DWORD slot = g_slot.load(std::memory_order_acquire);
  if (slot != TLS_OUT_OF_INDEXES) return slot;
  DWORD mine = TlsAlloc();
  if (mine == TLS_OUT_OF_INDEXES) fatal_system_error("TlsAlloc", GetLastError());
  if (g_slot.compare_exchange_strong(slot, mine, std::memory_order_acq_rel)) return mine;
  TlsFree(mine);  // another thread was first: slot holds its index now
  return slot;
}

}  // namespace

void set_errno(int err) {
  errno = err;
  // A failure path may report a system error of its own after this: keep the last error.
  DWORD last = GetLastError();
  TlsSetValue(errno_slot(), reinterpret_cast<void*>(static_cast<intptr_t>(err)));
  SetLastError(last);
}

}  // namespace vumo

using namespace vumo;

extern "C" VUMO_API int __cdecl vumo_errno(void) {
  DWORD slot = g_slot.load(std::memory_order_acquire);
  if (slot == TLS_OUT_OF_INDEXES) return 0;  // no failure yet on any thread
  // TlsGetValue clears the last error: keep it for a caller that reads both.
  DWORD last = GetLastError();
  int err = static_cast<int>(reinterpret_cast<intptr_t>(TlsGetValue(slot)));
  SetLastError(last);
  return err;
}
