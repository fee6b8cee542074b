// The walk over the ".text" section of every module loaded in the process.
#include <string.h>

#include <algorithm>

#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/kernel/module/module.h"
#include "os/ntoskrnl/win.h"
// clang-format off: these need the Windows types above.
#include <dbghelp.h>
#include <psapi.h>
// clang-format on

namespace vumo {
namespace {

inline constexpr DWORD kListedOnStack = 256;  // module handles
inline constexpr DWORD kPathSize = 1024;

// Calls fn for each ".text" section of one module; 1 when fn asked to stop.
int module_sections(HMODULE h, code_section_f fn, void* arg) {
  const IMAGE_NT_HEADERS* nt = ImageNtHeader(h);
  if (!nt) return 0;
  const IMAGE_SECTION_HEADER* sec = IMAGE_FIRST_SECTION(nt);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++sec) {
    // The name is 8 bytes, NUL-padded, and not terminated when it fills them.
    if (strncmp(reinterpret_cast<const char*>(sec->Name), ".text", IMAGE_SIZEOF_SHORT_NAME))
      continue;
    char path[kPathSize];
    DWORD n = GetModuleFileNameA(h, path, kPathSize);
    path[std::min(n, kPathSize - 1)] = '\0';  // older systems leave a cut name unterminated
    auto* start = reinterpret_cast<const char*>(h) + sec->VirtualAddress;
    if (fn(path, start, start + sec->Misc.VirtualSize, arg) == 1) return 1;
  }
  return 0;
}

}  // namespace

int code_section_walk(code_section_f fn, void* arg) {
  HANDLE self = GetCurrentProcess();
  HMODULE on_stack[kListedOnStack];
  HMODULE* list = on_stack;
  HMODULE* allocated = nullptr;
  DWORD room = sizeof on_stack;
  DWORD needed = 0;
  if (!EnumProcessModules(self, list, room, &needed)) return -1;
  if (needed > room) {
    allocated = static_cast<HMODULE*>(mem_alloc(needed));
    if (!allocated) return -1;
    list = allocated;
    room = needed;
    if (!EnumProcessModules(self, list, room, &needed)) {
      mem_free(allocated);
      return -1;
    }
  }
  // A module loaded between the two listings may not have fitted: walk what did.
  DWORD count = std::min(needed, room) / sizeof(HMODULE);
  int result = count ? 0 : -1;
  for (DWORD i = 0; i < count && result != 1; ++i) result = module_sections(list[i], fn, arg);
  mem_free(allocated);
  return result;
}

}  // namespace vumo
