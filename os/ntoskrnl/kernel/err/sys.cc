#include "os/ntoskrnl/kernel/err/sys.h"

#include "base/err.h"
#include "os/ntoskrnl/win.h"

namespace vumo {
namespace {

using RtlNtStatusToDosErrorFn = ULONG(WINAPI*)(LONG);

// Written once by the library constructor.
constinit RtlNtStatusToDosErrorFn g_status_to_error = nullptr;

}  // namespace

int last_sys_error() { return sys_error(GetLastError()); }

int last_wsa_error() { return sys_error(WSAGetLastError()); }

int status_error(uint32_t ntstatus) {
  if (!g_status_to_error) return kUntranslatedStatus;
  return sys_error(g_status_to_error(static_cast<LONG>(ntstatus)));
}

void sys_error_init() {
  HMODULE ntdll = LoadLibraryA("ntdll.dll");
  if (!ntdll) fatal_system_error("LoadLibraryA(\"ntdll.dll\")", GetLastError());
  g_status_to_error = os_proc<RtlNtStatusToDosErrorFn>(ntdll, "RtlNtStatusToDosError");
}

}  // namespace vumo
