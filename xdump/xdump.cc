// The attached state, the ownership test, the notification of the caller and stall dumps.
//
// The dump folder is written by attach before the handler is published and stays after
// detach; the handler, the walker and the user callback are read by faulting threads and
// so are atomic, published by attach with release stores.

// The system headers below need the Windows headers, which xdump.h brings, first.
// clang-format off
#include "xdump/xdump.h"
#include <psapi.h>
// clang-format on

#include <string.h>

#include <atomic>

#include "kernel/mpq/mpq.h"
#include "kernel/watch/watch.h"
#include "os/ntoskrnl/kernel/module/so.h"
#include "vumo.h"

namespace vumo {
namespace {

// attach's results, outside the errno convention.
inline constexpr int kXdumpOk = 0;
inline constexpr int kXdumpState = 5;  // already attached, or not attached

inline constexpr int kKindFault = 0;
inline constexpr int kKindStall = 1;
inline constexpr int kStallDumpMinSeconds = 9;
inline constexpr int kStallDumpMaxSeconds = 17;

// The code of the exception record a stall dump carries: the stack was taken on purpose.
inline constexpr DWORD kStallCode = 0xC0000409;
// A walk that has not ended by this depth is going in circles.
inline constexpr int kMaxFrames = 256;

// What a report of an assertion would carry; stall dumps point at an empty one.
struct assertion_record {
  wchar_t expression[128];
  wchar_t function[128];
  wchar_t file[128];
  uint32_t line;
  uint32_t type;
};

constinit wchar_t g_folder[kXdumpPathMax + 1] = {};
constinit std::atomic<xdump_handler*> g_handler{nullptr};
constinit std::atomic<xdump_walker*> g_walker{nullptr};
constinit std::atomic<vumo_xdump_cb_f> g_callback{nullptr};
constinit bool g_locks_ready = false;  // attach's thread only
constinit const assertion_record g_empty_assertion = {};
constexpr wchar_t kStallText[] = L"Xdump dump stack";

int __cdecl callback_nothing(const vumo_xdump_info_t*) { return 0; }

// ANSI to UTF-16 into out (kXdumpPathMax + 1), cut to kXdumpPathMax characters; an empty
// string for null or what cannot be converted. Nothing is allocated: stall dumps convert on
// the watchdog. A text too long is converted from ever shorter prefixes of its bytes until
// the characters fit.
void folder_from_ansi(const char* dir, wchar_t* out) {
  out[0] = L'\0';
  if (!dir) return;
  int n = MultiByteToWideChar(CP_ACP, 0, dir, -1, out, kXdumpPathMax + 1);
  if (n > 0) return;
  // A character takes at most four bytes (UTF-8 as the ANSI code page).
  for (int bytes = static_cast<int>(strnlen(dir, 4 * kXdumpPathMax)); bytes > 0; --bytes) {
    n = MultiByteToWideChar(CP_ACP, 0, dir, bytes, out, kXdumpPathMax);
    if (n > 0) {
      out[n] = L'\0';
      return;
    }
  }
  out[0] = L'\0';
}

bool in_some_module(uintptr_t addr) {
  HMODULE m;
  return GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(addr), &m);
}

struct walk_request {
  EXCEPTION_POINTERS* exinfo;
  HANDLE thread;
  bool owned;
};

// Registered code on the faulting stack, walked on the dump thread. One walk at a time: the
// walker holds one context, so the DbgHelp mutex (recursive, also taken per step) is held
// for the whole walk.
void walk_here(void* arg) {
  auto* r = static_cast<walk_request*>(arg);
  xdump_walker* w = g_walker.load(std::memory_order_acquire);
  if (!walker_ready(w)) return;
  LockGuard guard(dbghelp_lock());
  walker_start(w, r->thread, r->exinfo->ContextRecord);
  uintptr_t pc, ret;
  for (int depth = 0; depth < kMaxFrames && walker_next(w, &pc, &ret); ++depth) {
    if (pc == 0 || pc == ~uintptr_t{0} || !in_some_module(ret)) break;
    if (so_find(reinterpret_cast<const void*>(ret))) {
      r->owned = true;
      break;
    }
  }
  walker_reset(w);
}

bool stack_owned(EXCEPTION_POINTERS* exinfo) {
  if (!walker_ready(g_walker.load(std::memory_order_acquire))) return false;
  // The faulting thread by a handle that names it on another thread too.
  walk_request r{exinfo, nullptr, false};
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &r.thread, 0,
                       FALSE, DUPLICATE_SAME_ACCESS))
    return false;
  offload(walk_here, &r);
  CloseHandle(r.thread);
  return r.owned;
}

}  // namespace

bool xdump_owned(void*, EXCEPTION_POINTERS* exinfo) {
  mpq* q = mpq_this();
  bool owned = (q && !(q->qid & 0x8000)) || so_find(exinfo->ExceptionRecord->ExceptionAddress) ||
               stack_owned(exinfo);
  return owned && g_folder[0] != L'\0';
}

bool xdump_written(const wchar_t* folder, const wchar_t* dump_id, void*, EXCEPTION_POINTERS* exinfo,
                   bool succeeded) {
  if (succeeded && folder && dump_id) {
    wchar_t path[kXdumpPathMax + 1];
    // Cut, not dropped, when longer: the file has the whole path, the callback its start.
    _snwprintf(path, kXdumpPathMax, L"%ls\\%ls.dmp", folder, dump_id);
    path[kXdumpPathMax] = L'\0';
    xdump_notify(path, kKindFault, exinfo);
  }
  return true;
}

void xdump_notify(const wchar_t* path, int kind, EXCEPTION_POINTERS* exinfo) {
  vumo_xdump_cb_f cb = g_callback.load(std::memory_order_acquire);
  if (!cb) return;
  const void* addr = exinfo->ExceptionRecord->ExceptionAddress;
  HMODULE m;
  MODULEINFO mi;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(addr), &m) ||
      !GetModuleInformation(GetCurrentProcess(), m, &mi, sizeof mi))
    return;
  char ansi[kXdumpPathMax + 1];
  if (WideCharToMultiByte(CP_ACP, 0, path, -1, ansi, sizeof ansi, nullptr, nullptr) <= 0)
    ansi[0] = '\0';
  ansi[kXdumpPathMax] = '\0';
  vumo_xdump_info_t info;
  info.path = ansi;
  info.kind = kind;
  info.fault_addr = addr;
  info.module_start = mi.lpBaseOfDll;
  info.module_end = static_cast<const char*>(mi.lpBaseOfDll) + mi.SizeOfImage;
  cb(&info);
}

void xdump_dump_now(int kind, const char* dir) {
  wchar_t given[kXdumpPathMax + 1];
  const wchar_t* folder = g_folder;
  if (dir) {
    folder_from_ansi(dir, given);
    folder = given;
  }
  if (folder[0] == L'\0') return;
  CONTEXT context;
  capture_context(&context);
  EXCEPTION_RECORD record{};
  record.ExceptionCode = kStallCode;
  record.ExceptionAddress = reinterpret_cast<void*>(context_pc(context));
  record.NumberParameters = 3;
  record.ExceptionInformation[0] = reinterpret_cast<ULONG_PTR>(kStallText);
  record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(g_empty_assertion.file);
  record.ExceptionInformation[2] = 0;
  EXCEPTION_POINTERS exinfo{&record, &context};
  wchar_t id[kXdumpPathMax + 1], path[kXdumpPathMax + 1];
  if (minidump_write(folder, GetCurrentThreadId(), &exinfo, id, path))
    xdump_notify(path, kind, &exinfo);
}

void xdump_stall_notifier(int seconds, const char*) {
  if (seconds >= kStallDumpMinSeconds && seconds <= kStallDumpMaxSeconds)
    xdump_dump_now(kKindStall, nullptr);
}

int xdump_attach(const char* dir, vumo_xdump_cb_f callback) {
  if (g_handler.load(std::memory_order_acquire)) return kXdumpState;
  if (!g_locks_ready) {
    dbghelp_lock_init();
    g_locks_ready = true;
  }
  offload_init();
  folder_from_ansi(dir, g_folder);
  xdump_walker* w = walker_create();
  if (!w) return ENOMEM;
  // DbgHelp and the symbol session are made ready here, never on a crashing thread; when
  // they cannot be, the ownership test goes without the stack walk.
  walker_init(w);
  g_walker.store(w, std::memory_order_release);
  g_callback.store(callback ? callback : callback_nothing, std::memory_order_release);
  xdump_handler* h = handler_create(g_folder, xdump_owned, xdump_written, nullptr, kHandlerAll);
  if (!h) {
    g_callback.store(nullptr, std::memory_order_release);
    g_walker.store(nullptr, std::memory_order_release);
    walker_fini(w);
    return ENOMEM;
  }
  handler_set_debug_exceptions(h, true);
  g_handler.store(h, std::memory_order_release);
  stall_notifier_add(xdump_stall_notifier);
  return kXdumpOk;
}

int xdump_detach() {
  stall_notifier_remove(xdump_stall_notifier);
  xdump_handler* h = g_handler.exchange(nullptr);
  if (!h) return kXdumpState;
  // The handler goes first: once its filter is out no fault reaches the walker.
  handler_destroy(h);
  if (xdump_walker* w = g_walker.exchange(nullptr)) {
    LockGuard guard(dbghelp_lock());
    walker_fini(w);
  }
  g_callback.store(nullptr, std::memory_order_release);
  return kXdumpOk;
}

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API int __cdecl vumo_xdump_attach(const char* dir, vumo_xdump_cb_f callback) {
  return xdump_attach(dir, callback);
}

VUMO_API int __cdecl vumo_xdump_detach(void) { return xdump_detach(); }

}  // extern "C"
