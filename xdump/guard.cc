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
#include <stdint.h>
#include <string.h>

#include "kernel/log/log.h"
#include "xdump/xdump.h"

namespace vumo {
namespace {

using set_filter_f = LPTOP_LEVEL_EXCEPTION_FILTER(WINAPI*)(LPTOP_LEVEL_EXCEPTION_FILTER);

inline constexpr size_t kCopyMax = 16;         // instructions moved into the trampoline
inline constexpr size_t kTrampolineSize = 64;  // the copy and the jump back, then the relay
inline constexpr size_t kRelayAt = 32;         // the relay's place in the trampoline
inline constexpr int kThunkHops = 4;

// The instructions that open the functions this patches (hot-patch and frame prologues,
// register pushes and saves, small stack adjustments and argument loads). Each runs
// unchanged from the trampoline, except that an operand addressed relative to the
// instruction pointer (x64) is moved with it: `rip_disp` is the offset of its 32-bit
// displacement, fixed up for the trampoline's place. A function opening with anything else
// is not patched.
struct Opening {
  uint8_t bytes[4];
  uint8_t match;     // leading bytes compared
  uint8_t len;       // whole instruction
  uint8_t rip_disp;  // 0: no operand relative to the instruction pointer
};
#if defined(__x86_64__)
constexpr Opening kOpenings[] = {
    {{0x48, 0x8D, 0xA4, 0x24}, 4, 8, 0},  // lea rsp, [rsp + disp32] (the hot-patch pad)
    {{0x48, 0x89, 0x5C, 0x24}, 4, 5, 0},  // mov [rsp + disp8], rbx
    {{0x48, 0x89, 0x6C, 0x24}, 4, 5, 0},  // mov [rsp + disp8], rbp
    {{0x48, 0x89, 0x74, 0x24}, 4, 5, 0},  // mov [rsp + disp8], rsi
    {{0x48, 0x89, 0x7C, 0x24}, 4, 5, 0},  // mov [rsp + disp8], rdi
    {{0x48, 0x89, 0x4C, 0x24}, 4, 5, 0},  // mov [rsp + disp8], rcx
    {{0x48, 0x89, 0x54, 0x24}, 4, 5, 0},  // mov [rsp + disp8], rdx
    {{0x4C, 0x89, 0x44, 0x24}, 4, 5, 0},  // mov [rsp + disp8], r8
    {{0x4C, 0x89, 0x4C, 0x24}, 4, 5, 0},  // mov [rsp + disp8], r9
    {{0x48, 0x83, 0xEC}, 3, 4, 0},        // sub rsp, imm8
    {{0x48, 0x81, 0xEC}, 3, 7, 0},        // sub rsp, imm32
    {{0x48, 0x89, 0xE5}, 3, 3, 0},        // mov rbp, rsp
    {{0x48, 0x8B, 0xEC}, 3, 3, 0},        // mov rbp, rsp
    {{0x48, 0x89, 0xC8}, 3, 3, 0},        // mov rax, rcx
    {{0x48, 0x8B, 0xC1}, 3, 3, 0},        // mov rax, rcx
    {{0x48, 0x8B, 0xC4}, 3, 3, 0},        // mov rax, rsp
    {{0x4C, 0x8B, 0xDC}, 3, 3, 0},        // mov r11, rsp
    {{0x48, 0x87, 0x05}, 3, 7, 3},        // xchg [rip + disp32], rax
    {{0x48, 0x8B, 0x05}, 3, 7, 3},        // mov rax, [rip + disp32]
    {{0x48, 0x8D, 0x05}, 3, 7, 3},        // lea rax, [rip + disp32]
    {{0x40, 0x53}, 2, 2, 0},              // push rbx
    {{0x40, 0x55}, 2, 2, 0},              // push rbp
    {{0x41, 0x54}, 2, 2, 0},              // push r12
    {{0x41, 0x55}, 2, 2, 0},              // push r13
    {{0x41, 0x56}, 2, 2, 0},              // push r14
    {{0x41, 0x57}, 2, 2, 0},              // push r15
    {{0x66, 0x90}, 2, 2, 0},              // two-byte nop
    {{0x53}, 1, 1, 0},                    // push rbx
    {{0x55}, 1, 1, 0},                    // push rbp
    {{0x56}, 1, 1, 0},                    // push rsi
    {{0x57}, 1, 1, 0},                    // push rdi
    {{0x90}, 1, 1, 0},                    // nop
};
#else
constexpr Opening kOpenings[] = {
    {{0x8B, 0xFF}, 2, 2, 0},        // mov edi, edi
    {{0x55}, 1, 1, 0},              // push ebp
    {{0x8B, 0xEC}, 2, 2, 0},        // mov ebp, esp
    {{0x89, 0xE5}, 2, 2, 0},        // mov ebp, esp
    {{0x53}, 1, 1, 0},              // push ebx
    {{0x56}, 1, 1, 0},              // push esi
    {{0x57}, 1, 1, 0},              // push edi
    {{0x90}, 1, 1, 0},              // nop
    {{0x83, 0xEC}, 2, 3, 0},        // sub esp, imm8
    {{0x81, 0xEC}, 2, 6, 0},        // sub esp, imm32
    {{0x8B, 0x45}, 2, 3, 0},        // mov eax, [ebp + disp8]
    {{0x8B, 0x44, 0x24}, 3, 4, 0},  // mov eax, [esp + disp8]
    {{0x8B, 0x4C, 0x24}, 3, 4, 0},  // mov ecx, [esp + disp8]
    {{0x8B, 0x54, 0x24}, 3, 4, 0},  // mov edx, [esp + disp8]
    {{0x6A}, 1, 2, 0},              // push imm8
    {{0x68}, 1, 5, 0},              // push imm32
};
#endif

const Opening* opening_at(const uint8_t* p) {
  for (const Opening& o : kOpenings)
    if (memcmp(p, o.bytes, o.match) == 0) return &o;
  return nullptr;
}

// A 32-bit displacement from `from` (the end of the instruction) to `to`; false when the
// two lie too far apart for one, as they may on x64.
bool rel32(const uint8_t* from, const void* to, int32_t* out) {
  intptr_t d = reinterpret_cast<intptr_t>(to) - reinterpret_cast<intptr_t>(from);
  if (d < INT32_MIN || d > INT32_MAX) return false;
  *out = static_cast<int32_t>(d);
  return true;
}

// The pointer stored at `at`.
const uint8_t* read_pointer(const uint8_t* at) {
  const uint8_t* value;
  memcpy(&value, at, sizeof value);
  return value;
}

int32_t read_rel32(const uint8_t* at) {
  int32_t rel;
  memcpy(&rel, at, sizeof rel);
  return rel;
}

// Where the indirect jump `FF 25` at p finds its target: the slot's address is absolute on
// x86, relative to the instruction's end on x64.
const uint8_t* jump_slot(const uint8_t* p) {
#if defined(__x86_64__)
  return p + 6 + read_rel32(p + 2);
#else
  return read_pointer(p + 2);
#endif
}

// Follows import stubs (jmp [slot], jmp rel32, and the hot-patchable stubs that open with a
// do-nothing instruction before jmp [slot]) to the function body.
uint8_t* function_body(uint8_t* p) {
#if defined(__x86_64__)
  // lea rsp, [rsp + 0]: eight bytes of room for a patch.
  static constexpr uint8_t kPadStub[] = {0x48, 0x8D, 0xA4, 0x24, 0, 0, 0, 0, 0xFF, 0x25};
#else
  // mov edi, edi; push ebp; mov ebp, esp; pop ebp.
  static constexpr uint8_t kPadStub[] = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x5D, 0xFF, 0x25};
#endif
  for (int hop = 0; hop < kThunkHops; ++hop) {
    if (p[0] == 0xFF && p[1] == 0x25) {
      p = const_cast<uint8_t*>(read_pointer(jump_slot(p)));
    } else if (memcmp(p, kPadStub, sizeof kPadStub) == 0) {
      p = const_cast<uint8_t*>(read_pointer(jump_slot(p + sizeof kPadStub - 2)));
    } else if (p[0] == 0xE9) {
      p = p + kGuardJumpLen + read_rel32(p + 1);
    } else {
      break;
    }
  }
  return p;
}

// A jump to `to` into buf, for the place `at` where it will run (rel32 counts from there);
// false when `to` is out of its reach.
bool write_jump(uint8_t* buf, const uint8_t* at, const void* to) {
  int32_t rel;
  if (!rel32(at + kGuardJumpLen, to, &rel)) return false;
  buf[0] = 0xE9;
  memcpy(buf + 1, &rel, sizeof rel);
  return true;
}

// An absolute jump to `to` into buf (jmp [rip + 0] and the address on x64; on x86 every
// address is in reach of a rel32 jump). kTrampolineSize - kRelayAt bytes at most.
void write_relay(uint8_t* buf, const void* to) {
#if defined(__x86_64__)
  static constexpr uint8_t kJumpThroughNext[] = {0xFF, 0x25, 0, 0, 0, 0};
  memcpy(buf, kJumpThroughNext, sizeof kJumpThroughNext);
  memcpy(buf + sizeof kJumpThroughNext, &to, sizeof to);
#else
  write_jump(buf, buf, to);
#endif
}

// Executable memory for the trampoline within reach of rel32 jumps from and to `place`: the
// jump written over the function leads into it, and it jumps back. Wherever the system puts
// it will do when that is in reach (always on x86); else free regions are tried at the
// allocation granularity, nearest first below, then above.
bool in_reach(const uint8_t* a, const uint8_t* b) {
  int32_t ignored;
  return rel32(a, b + kTrampolineSize, &ignored) && rel32(b, a + kTrampolineSize, &ignored);
}

uint8_t* alloc_near(const uint8_t* place) {
  if (void* p = VirtualAlloc(nullptr, kTrampolineSize, MEM_COMMIT | MEM_RESERVE,
                             PAGE_EXECUTE_READWRITE)) {
    if (in_reach(place, static_cast<uint8_t*>(p))) return static_cast<uint8_t*>(p);
    VirtualFree(p, 0, MEM_RELEASE);
  }
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  const uintptr_t step = si.dwAllocationGranularity;
  const uintptr_t base = reinterpret_cast<uintptr_t>(place) & ~(step - 1);
  const uintptr_t reach = uintptr_t{1} << 30;  // well inside +-2 GiB, room for the size
  const uintptr_t low = reinterpret_cast<uintptr_t>(si.lpMinimumApplicationAddress);
  const uintptr_t high = reinterpret_cast<uintptr_t>(si.lpMaximumApplicationAddress);
  for (int dir = -1; dir <= 1; dir += 2) {
    for (uintptr_t d = step; d < reach; d += step) {
      uintptr_t at = dir < 0 ? base - d : base + d;
      if ((dir < 0 && (base < d || at < low)) || (dir > 0 && at + step > high)) break;
      MEMORY_BASIC_INFORMATION mbi;
      if (!VirtualQuery(reinterpret_cast<void*>(at), &mbi, sizeof mbi) || mbi.State != MEM_FREE)
        continue;
      void* p = VirtualAlloc(reinterpret_cast<void*>(at), kTrampolineSize, MEM_COMMIT | MEM_RESERVE,
                             PAGE_EXECUTE_READWRITE);
      if (p) return static_cast<uint8_t*>(p);
    }
  }
  return nullptr;
}

#if defined(__x86_64__)
// lock cmpxchg16b: stores `desired` over the aligned 16 bytes at `at` when they hold
// `expected`; else loads what they hold into `expected`.
bool cas16(volatile void* at, uint64_t expected[2], const uint64_t desired[2]) {
  bool ok;
  asm volatile("lock cmpxchg16b %1"
               : "=@ccz"(ok), "+m"(*static_cast<volatile unsigned __int128*>(at)),
                 "+a"(expected[0]), "+d"(expected[1])
               : "b"(desired[0]), "c"(desired[1])
               : "memory");
  return ok;
}
#endif

// Puts `bytes` over `at` in one locked compare-and-exchange of the aligned word holding
// them: 8 bytes, or on x64 16. False, with nothing written, when none holds them all.
bool exchange_whole(uint8_t* at, const uint8_t* bytes) {
  const uintptr_t off8 = reinterpret_cast<uintptr_t>(at) & 7;
  if (off8 + kGuardJumpLen <= 8) {
    auto* word = reinterpret_cast<volatile LONG64*>(at - off8);
    LONG64 was = *word;
    for (;;) {
      LONG64 now = was;
      memcpy(reinterpret_cast<uint8_t*>(&now) + off8, bytes, kGuardJumpLen);
      LONG64 seen = InterlockedCompareExchange64(word, now, was);
      if (seen == was) return true;
      was = seen;
    }
  }
#if defined(__x86_64__)
  const uintptr_t off16 = reinterpret_cast<uintptr_t>(at) & 15;
  if (off16 + kGuardJumpLen <= 16) {
    volatile void* block = at - off16;
    uint64_t was[2] = {0, 0};
    cas16(block, was, was);  // reads the block; stores only what it already holds
    for (;;) {
      uint64_t now[2] = {was[0], was[1]};
      memcpy(reinterpret_cast<uint8_t*>(now) + off16, bytes, kGuardJumpLen);
      if (cas16(block, was, now)) return true;
    }
  }
#endif
  return false;
}

}  // namespace

// A thread entering the function while the jump goes in must see the old opening or the new
// one whole: half of each is an instruction nobody wrote. So the bytes go in with one locked
// exchange, and a placement that no single exchange covers is refused.
bool guard_write_code(uint8_t* at, const uint8_t* bytes) {
  DWORD old;
  if (!VirtualProtect(at, kGuardJumpLen, PAGE_EXECUTE_READWRITE, &old)) return false;
  bool written = exchange_whole(at, bytes);
  DWORD ignored;
  VirtualProtect(at, kGuardJumpLen, old, &ignored);
  if (written) FlushInstructionCache(GetCurrentProcess(), at, kGuardJumpLen);
  return written;
}

namespace {

constinit vumo_lock g_guard_lock{};
constinit bool g_lock_ready = false;  // written by the first install, on the attaching thread
constinit bool g_installed = false;
constinit LPTOP_LEVEL_EXCEPTION_FILTER g_library = nullptr;
constinit LPTOP_LEVEL_EXCEPTION_FILTER g_earlier = nullptr;
constinit LPTOP_LEVEL_EXCEPTION_FILTER g_later = nullptr;
constinit uint8_t* g_target = nullptr;          // the patched function body
constinit uint8_t g_saved[kGuardJumpLen] = {};  // what the jump covers
constinit uint8_t* g_trampoline = nullptr;      // kept for good: a caller may still be inside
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

// The opening instructions copied to t, with operands relative to the instruction pointer
// moved to the copy's place; false when one cannot be moved or the opening is unknown.
bool copy_openings(uint8_t* t, const uint8_t* from, size_t* copied_out) {
  size_t copied = 0;
  while (copied < kGuardJumpLen) {
    const Opening* o = opening_at(from + copied);
    if (!o || copied + o->len > kCopyMax) return false;
    memcpy(t + copied, from + copied, o->len);
    if (o->rip_disp) {
      const uint8_t* end = from + copied + o->len;
      const uint8_t* operand = end + read_rel32(from + copied + o->rip_disp);
      int32_t rel;
      if (!rel32(t + copied + o->len, operand, &rel)) return false;
      memcpy(t + copied + o->rip_disp, &rel, sizeof rel);
    }
    copied += o->len;
  }
  *copied_out = copied;
  return true;
}

// Builds the trampoline for g_target (once) and writes the jump to the replacement, which
// goes through the trampoline's relay when it lies out of a rel32 jump's reach (x64).
bool hook() {
  if (!g_trampoline) {
    uint8_t* t = alloc_near(g_target);
    if (!t) return false;
    size_t copied = 0;
    if (!copy_openings(t, g_target, &copied) ||
        !write_jump(t + copied, t + copied, g_target + copied)) {
      VirtualFree(t, 0, MEM_RELEASE);
      log_msg(kLogLibrary, "vumo: crash dumps: SetUnhandledExceptionFilter cannot be patched");
      return false;
    }
    write_relay(t + kRelayAt, reinterpret_cast<void*>(&guard_set_filter));
    FlushInstructionCache(GetCurrentProcess(), t, kTrampolineSize);
    g_trampoline = t;
  }
  HMODULE self;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&guard_set_filter), &self))
    return false;
  memcpy(g_saved, g_target, kGuardJumpLen);
  uint8_t jump[kGuardJumpLen];
  if (!write_jump(jump, g_target, reinterpret_cast<void*>(&guard_set_filter)))
    write_jump(jump, g_target, g_trampoline + kRelayAt);
  if (!guard_write_code(g_target, jump)) {
    log_msg(kLogLibrary,
            "vumo: crash dumps: SetUnhandledExceptionFilter at %p cannot be "
            "patched in one exchange; the top-level filter is not installed",
            g_target);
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
      auto* entry =
          os_proc<uint8_t*>(GetModuleHandleA("Kernel32.dll"), "SetUnhandledExceptionFilter");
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
  if (!g_installed || !guard_write_code(g_target, g_saved)) return;
  g_installed = false;
  FreeLibrary(g_pinned);
  g_pinned = nullptr;
  g_library = nullptr;
  real_set_filter()(g_earlier);
  g_earlier = nullptr;
  g_later = nullptr;
}

}  // namespace vumo
