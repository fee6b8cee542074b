// The one place that includes the Windows headers. Code above the platform layer includes
// internal headers that never name a Windows type.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
// The IP helper needs the socket headers before it; it brings netioapi.h along.
#include <iphlpapi.h>
#include <netioapi.h>

namespace vumo {

// A function the system may lack, found by name in module at run time; null when it is
// missing (or when the module is null).
template <class Fn>
Fn os_proc(HMODULE module, const char* name) {
  if (!module) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace vumo
