// The stack walker of the ownership test: StackWalk64 over a faulting thread's stack, with
// DbgHelp loaded by name. The walker keeps a symbol session on a process handle of its own,
// so that ending it leaves the session the thread layer opened on the pseudo handle alone.

// The system headers below need the Windows headers, which xdump.h brings, first.
// clang-format off
#include "xdump/xdump.h"
#include <dbghelp.h>
// clang-format on

#include "os/ntoskrnl/kernel/mem/mem.h"

namespace vumo {
namespace {

// Deferred symbol loads, no critical-error dialogs, no prompts: a walk inside a crashing
// process must never wait for a user.
inline constexpr DWORD kSymOptions =
    SYMOPT_DEFERRED_LOADS | SYMOPT_FAIL_CRITICAL_ERRORS | SYMOPT_NO_PROMPTS;
static_assert(kSymOptions == 0x80204);

using StackWalk64_f = BOOL(WINAPI*)(DWORD, HANDLE, HANDLE, LPSTACKFRAME64, PVOID,
                                    PREAD_PROCESS_MEMORY_ROUTINE64,
                                    PFUNCTION_TABLE_ACCESS_ROUTINE64, PGET_MODULE_BASE_ROUTINE64,
                                    PTRANSLATE_ADDRESS_ROUTINE64);
using SymInitialize_f = BOOL(WINAPI*)(HANDLE, PCSTR, BOOL);
using SymCleanup_f = BOOL(WINAPI*)(HANDLE);
using SymGetOptions_f = DWORD(WINAPI*)();
using SymSetOptions_f = DWORD(WINAPI*)(DWORD);

constinit vumo_lock g_dbghelp_lock{};

template <class F>
bool load(HMODULE m, const char* name, F* out) {
  *out = os_proc<F>(m, name);
  return *out != nullptr;
}

}  // namespace

struct xdump_walker {
  HANDLE process;
  bool initialised;
  HANDLE thread;
  CONTEXT context;
  STACKFRAME64* frame;  // &frame_record while a walk runs
  STACKFRAME64 frame_record;
  HMODULE dbghelp;
  StackWalk64_f stack_walk;
  PFUNCTION_TABLE_ACCESS_ROUTINE64 function_table_access;
  PGET_MODULE_BASE_ROUTINE64 get_module_base;
  SymInitialize_f initialize;
  SymCleanup_f cleanup;
  SymGetOptions_f get_options;
  SymSetOptions_f set_options;
};

vumo_lock* dbghelp_lock() { return &g_dbghelp_lock; }
void dbghelp_lock_init() { os_lock_init_recursive(&g_dbghelp_lock); }

xdump_walker* walker_create() {
  auto* w = static_cast<xdump_walker*>(mem_calloc(1, sizeof(xdump_walker)));
  if (!w) return nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &w->process,
                       0, FALSE, DUPLICATE_SAME_ACCESS)) {
    mem_free(w);
    return nullptr;
  }
  return w;
}

bool walker_init(xdump_walker* w) {
  if (w->initialised) return true;
  HMODULE m = LoadLibraryA("DbgHelp.dll");
  if (!m) return false;
  bool found = load(m, "StackWalk64", &w->stack_walk) &&
               load(m, "SymFunctionTableAccess64", &w->function_table_access) &&
               load(m, "SymGetModuleBase64", &w->get_module_base) &&
               load(m, "SymInitialize", &w->initialize) && load(m, "SymCleanup", &w->cleanup) &&
               load(m, "SymGetOptions", &w->get_options) &&
               load(m, "SymSetOptions", &w->set_options);
  if (!found) {
    FreeLibrary(m);
    return false;
  }
  {
    LockGuard guard(&g_dbghelp_lock);
    if (!w->initialize(w->process, nullptr, TRUE)) {
      FreeLibrary(m);
      return false;
    }
    w->set_options(w->get_options() | kSymOptions);
  }
  w->dbghelp = m;
  w->initialised = true;
  return true;
}

bool walker_ready(const xdump_walker* w) { return w && w->initialised; }

void walker_start(xdump_walker* w, HANDLE thread, const CONTEXT* context) {
  w->frame_record = STACKFRAME64{};
  w->frame_record.AddrPC.Offset = context_pc(*context);
  w->frame_record.AddrPC.Mode = AddrModeFlat;
  w->frame_record.AddrStack.Offset = context_sp(*context);
  w->frame_record.AddrStack.Mode = AddrModeFlat;
  w->frame_record.AddrFrame.Offset = context_fp(*context);
  w->frame_record.AddrFrame.Mode = AddrModeFlat;
  w->context = *context;
  w->frame = &w->frame_record;
  w->thread = thread;
}

bool walker_next(xdump_walker* w, uintptr_t* pc, uintptr_t* return_addr) {
  if (!w->initialised || !w->frame) return false;
  BOOL ok;
  {
    LockGuard guard(&g_dbghelp_lock);
    ok = w->stack_walk(kXdumpMachine, w->process, w->thread, w->frame, &w->context, nullptr,
                       w->function_table_access, w->get_module_base, nullptr);
  }
  if (!ok) return false;
  *pc = static_cast<uintptr_t>(w->frame->AddrPC.Offset);
  *return_addr = static_cast<uintptr_t>(w->frame->AddrReturn.Offset);
  return true;
}

void walker_reset(xdump_walker* w) {
  w->context = CONTEXT{};
  w->frame = nullptr;
  w->thread = nullptr;
}

void walker_fini(xdump_walker* w) {
  if (w->initialised) {
    {
      LockGuard guard(&g_dbghelp_lock);
      w->cleanup(w->process);
    }
    FreeLibrary(w->dbghelp);
    w->initialised = false;
  }
  CloseHandle(w->process);
  mem_free(w);
}

}  // namespace vumo
