// Page size, processor count, the system version, unique ids and the data folder.
#include <atomic>
#include <string.h>

#include "base/err.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/win.h"
#include "vumo.h"
#include <rpc.h>

namespace vumo {
namespace {

inline constexpr uint32_t kDefaultPageSize = 4096;

// Written once by the constructor, before any caller runs.
constinit uint32_t g_page_size = kDefaultPageSize;

// The text form of a UUID: 8-4-4-4-12 hexadecimal digits.
inline constexpr size_t kUuidHexDigits = 32;

}  // namespace

void sysinfo_init() {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  if (si.dwPageSize != 0 && si.dwPageSize != 0xFFFFFFFF) g_page_size = si.dwPageSize;
}

uint32_t sysinfo_page_size() { return g_page_size; }

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API uint32_t __cdecl vumo_page_size(void) { return sysinfo_page_size(); }

VUMO_API int __cdecl vumo_processors_count(void) {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  return static_cast<int>(si.dwNumberOfProcessors);
}

VUMO_API int __cdecl vumo_os_version(char* buf, size_t len) {
  // RtlGetVersion tells the truth; GetVersionEx reports 6.2 to programs without a manifest.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW vi{};
  vi.dwOSVersionInfoSize = sizeof(vi);
  auto get = os_proc<RtlGetVersionFn>(GetModuleHandleA("ntdll.dll"), "RtlGetVersion");
  if (get) get(&vi);
  format_bounded(buf, len, "Windows %d.%d.%d", static_cast<int>(vi.dwMajorVersion),
                 static_cast<int>(vi.dwMinorVersion), static_cast<int>(vi.dwBuildNumber));
  return 0;
}

VUMO_API int __cdecl vumo_get_uuid(char* buf, size_t len) {
  if (len < kUuidHexDigits + 1) return errno_result(-EINVAL);
  UUID uuid;
  // A UUID unique to this computer only is not what callers ask for.
  if (UuidCreate(&uuid) != RPC_S_OK) return -1;
  RPC_CSTR text = nullptr;
  if (UuidToStringA(&uuid, &text) != RPC_S_OK) return -1;
  size_t n = 0;
  for (const unsigned char* c = text; *c && n < len - 1; ++c)
    if (*c != '-') buf[n++] = static_cast<char>(*c);
  buf[n] = '\0';
  RpcStringFreeA(&text);
  return 0;
}

VUMO_API char* __cdecl vumo_get_data_path(void) { return mem_strdup("."); }

}  // extern "C"
