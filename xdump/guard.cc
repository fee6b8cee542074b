// The filter guard: SetUnhandledExceptionFilter is patched so that code installing its own
// top-level filter while the library's is in place cannot displace it. The patch is a jump
// written over the first instructions of the function callers end up in (the import stubs
// of kernel32 lead to kernelbase's body, so the body is patched, which catches callers of
// either). The real function stays callable through a trampoline: the instructions the jump
// covers, copied, followed by a jump back behind them.
//
// Everything here runs under the guard's mutex, held while filters are chained, so a fault
// inside a chained filter on another thread waits. The module holding the replacement is
// pinned while the patch is in place: unloading it would leave the jump pointing nowhere.
#include <string.h>

#include "xdump/xdump.h"

namespace vumo {
namespace {

using set_filter_f = LPTOP_LEVEL_EXCEPTION_FILTER(WINAPI*)(LPTOP_LEVEL_EXCEPTION_FILTER);

inline constexpr size_t kJumpLen = 5;          // E9 rel32
inline constexpr size_t kCopyMax = 16;         // instructions moved into the trampoline
inline constexpr size_t kTrampolineSize = 32;  // the copy plus the jump back
inline constexpr int kThunkHops = 4;

// The instructions that open the functions this patches (hot-patch and frame prologues,
// register pushes, small stack adjustments and argument loads): none of them refers to its
// own address, so each runs unchanged from the trampoline. A function opening with anything
// else is not patched.
struct Opening {
  uint8_t bytes[3];
  uint8_t match;  // leading bytes compared
  uint8_t len;    // whole instruction
};
constexpr Opening kOpenings[] = {
    {{0x8B, 0xFF}, 2, 2},        // mov edi, edi
    {{0x55}, 1, 1},              // push ebp
    {{0x8B, 0xEC}, 2, 2},        // mov ebp, esp
    {{0x89, 0xE5}, 2, 2},        // mov ebp, esp
    {{0x53}, 1, 1},              // push ebx
    {{0x56}, 1, 1},              // push esi
    {{0x57}, 1, 1},              // push edi
    {{0x90}, 1, 1},              // nop
    {{0x83, 0xEC}, 2, 3},        // sub esp, imm8
    {{0x81, 0xEC}, 2, 6},        // sub esp, imm32
    {{0x8B, 0x45}, 2, 3},        // mov eax, [ebp + disp8]
    {{0x8B, 0x44, 0x24}, 3, 4},  // mov eax, [esp + disp8]
    {{0x8B, 0x4C, 0x24}, 3, 4},  // mov ecx, [esp + disp8]
    {{0x8B, 0x54, 0x24}, 3, 4},  // mov edx, [esp + disp8]
    {{0x6A}, 1, 2},              // push imm8
    {{0x68}, 1, 5},              // push imm32
};

size_t opening_len(const uint8_t* p) {
  for (const Opening& o : kOpenings)
    if (memcmp(p, o.bytes, o.match) == 0) return o.len;
  return 0;
}

const uint8_t* read_pointer(const uint8_t* at) {
  const uint8_t* const* slot;
  memcpy(&slot, at, sizeof slot);
  return *slot;
}

// Follows import stubs (jmp [slot], jmp rel32, and the hot-patchable stub that opens and
// closes a frame before jmp [slot]) to the function body.
uint8_t* function_body(uint8_t* p) {
  static constexpr uint8_t kFrameStub[] = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x5D, 0xFF, 0x25};
  for (int hop = 0; hop < kThunkHops; ++hop) {
    if (p[0] == 0xFF && p[1] == 0x25) {
      p = const_cast<uint8_t*>(read_pointer(p + 2));
    } else if (memcmp(p, kFrameStub, sizeof kFrameStub) == 0) {
      p = const_cast<uint8_t*>(read_pointer(p + sizeof kFrameStub));
    } else if (p[0] == 0xE9) {
      int32_t rel;
      memcpy(&rel, p + 1, sizeof rel);
      p = p + kJumpLen + rel;
    } else {
      break;
    }
  }
  return p;
}

// A jump to `to` into buf, for the place `at` where it will run (rel32 counts from there).
void write_jump(uint8_t* buf, const uint8_t* at, const void* to) {
  buf[0] = 0xE9;
  int32_t rel = static_cast<int32_t>(reinterpret_cast<uintptr_t>(to) -
                                     reinterpret_cast<uintptr_t>(at + kJumpLen));
  memcpy(buf + 1, &rel, sizeof rel);
}

// Writes kJumpLen bytes over running code. When they lie in one aligned quadword they go in
// with one locked exchange, so a thread entering the function meanwhile sees the old or
// the new opening whole, never half of each.
bool write_code(uint8_t* at, const uint8_t* bytes) {
  DWORD old;
  if (!VirtualProtect(at, kJumpLen, PAGE_EXECUTE_READWRITE, &old)) return false;
  const uintptr_t offset = reinterpret_cast<uintptr_t>(at) & 7;
  if (offset + kJumpLen <= 8) {
    auto* word = reinterpret_cast<volatile LONG64*>(at - offset);
    LONG64 was = *word;
    for (;;) {
      LONG64 now = was;
      memcpy(reinterpret_cast<uint8_t*>(&now) + offset, bytes, kJumpLen);
      LONG64 seen = InterlockedCompareExchange64(word, now, was);
      if (seen == was) break;
      was = seen;
    }
  } else {
    memcpy(at, bytes, kJumpLen);
  }
  DWORD ignored;
  VirtualProtect(at, kJumpLen, old, &ignored);
  FlushInstructionCache(GetCurrentProcess(), at, kJumpLen);
  return true;
}

constinit vumo_lock g_guard_lock{};
constinit bool g_lock_ready = false;  // written by the first install, on the attaching thread
constinit bool g_installed = false;
constinit LPTOP_LEVEL_EXCEPTION_FILTER g_library = nullptr;
constinit LPTOP_LEVEL_EXCEPTION_FILTER g_earlier = nullptr;
constinit LPTOP_LEVEL_EXCEPTION_FILTER g_later = nullptr;
constinit uint8_t* g_target = nullptr;      // the patched function body
constinit uint8_t g_saved[kJumpLen] = {};   // what the jump covers
constinit uint8_t* g_trampoline = nullptr;  // kept for good: a caller may still be inside
constinit HMODULE g_pinned = nullptr;

set_filter_f real_set_filter() { return reinterpret_cast<set_filter_f>(g_trampoline); }

LONG WINAPI guard_top_filter(EXCEPTION_POINTERS* exinfo) {
  LockGuard guard(&g_guard_lock);
  LONG answer = g_library ? g_library(exinfo) : EXCEPTION_CONTINUE_SEARCH;
  if (answer == EXCEPTION_CONTINUE_SEARCH && g_earlier) answer = g_earlier(exinfo);
  if (answer == EXCEPTION_CONTINUE_SEARCH && g_later) answer = g_later(exinfo);
  return answer;
}

// Stands in for SetUnhandledExceptionFilter while the patch is in place.
LPTOP_LEVEL_EXCEPTION_FILTER WINAPI guard_set_filter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  LockGuard guard(&g_guard_lock);
  if (filter == guard_top_filter) return real_set_filter()(filter);
  LPTOP_LEVEL_EXCEPTION_FILTER before = g_later;
  g_later = filter;
  return before;
}

// Builds the trampoline for g_target (once) and writes the jump to the replacement.
bool hook() {
  size_t copied = 0;
  while (copied < kJumpLen) {
    size_t len = opening_len(g_target + copied);
    if (len == 0 || copied + len > kCopyMax) return false;
    copied += len;
  }
  if (!g_trampoline) {
    auto* t = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, kTrampolineSize, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
    if (!t) return false;
    memcpy(t, g_target, copied);
    write_jump(t + copied, t + copied, g_target + copied);
    FlushInstructionCache(GetCurrentProcess(), t, kTrampolineSize);
    g_trampoline = t;
  }
  HMODULE self;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&guard_set_filter), &self))
    return false;
  memcpy(g_saved, g_target, kJumpLen);
  uint8_t jump[kJumpLen];
  write_jump(jump, g_target, reinterpret_cast<void*>(&guard_set_filter));
  if (!write_code(g_target, jump)) {
    FreeLibrary(self);
    return false;
  }
  g_pinned = self;
  return true;
}

}  // namespace

bool filter_guard_install(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  if (!g_lock_ready) {
    os_lock_init_recursive(&g_guard_lock);
    g_lock_ready = true;
  }
  LockGuard guard(&g_guard_lock);
  if (!g_installed) {
    if (!g_target) {
      auto* entry = os_proc<uint8_t*>(GetModuleHandleA("Kernel32.dll"),
                                      "SetUnhandledExceptionFilter");
      if (!entry) return false;
      g_target = function_body(entry);
    }
    if (!hook()) return false;
    g_installed = true;
  }
  g_library = filter;
  g_earlier = real_set_filter()(guard_top_filter);
  if (g_earlier == guard_top_filter) g_earlier = nullptr;
  return true;
}

void filter_guard_uninstall() {
  if (!g_lock_ready) return;
  LockGuard guard(&g_guard_lock);
  if (!g_installed || !write_code(g_target, g_saved)) return;
  g_installed = false;
  FreeLibrary(g_pinned);
  g_pinned = nullptr;
  g_library = nullptr;
  real_set_filter()(g_earlier);
  g_earlier = nullptr;
  g_later = nullptr;
}

}  // namespace vumo
