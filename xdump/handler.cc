// The exception handler: the top-level filter (installed through the filter guard), the C
// runtime's invalid-parameter and pure-call handlers, and handlers of SIGABRT, SIGINT and
// SIGTERM. Each decides through the filter callback whether the event is to be dumped,
// has the dump written (by the dump thread) and calls the after-dump callback.
//
// One handler exists at a time (signal and C runtime handlers are process-wide). It is
// published with a release store before its handlers are installed, so that none of them
// runs without it; an earlier handler not yet recorded reads as none.

// The system headers below need the Windows headers, which xdump.h brings, first.
// clang-format off
#include "xdump/xdump.h"
#include <dbghelp.h>
// clang-format on

#include <signal.h>
#include <wchar.h>

#include <atomic>

#include "kernel/log/log.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "vumo.h"

namespace vumo {
namespace {

// Codes of the exception records built for reports that come without an exception.
inline constexpr DWORD kSignalCode = 0xC0000025;            // noncontinuable exception
inline constexpr DWORD kInvalidParameterCode = 0xC000000D;  // invalid parameter
inline constexpr DWORD kPureCallCode = 0xC0000025;

inline constexpr int kSignals[] = {SIGABRT, SIGINT, SIGTERM};
inline constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

inline constexpr size_t kUuidChars = 32;

using signal_f = void(__cdecl*)(int);
using invalid_parameter_f = void(__cdecl*)(const wchar_t*, const wchar_t*, const wchar_t*, unsigned,
                                           uintptr_t);
using purecall_f = void(__cdecl*)();
using set_invalid_parameter_f = invalid_parameter_f(__cdecl*)(invalid_parameter_f);
using set_purecall_f = purecall_f(__cdecl*)(purecall_f);

}  // namespace

struct xdump_handler {
  const wchar_t* folder;
  xdump_filter_f filter;
  xdump_written_f written;
  void* context;
  unsigned kinds;
  bool debug_exceptions;
  bool filter_installed;
  invalid_parameter_f earlier_invalid_parameter;
  purecall_f earlier_purecall;
  signal_f earlier_signal[kSignalCount];
};

namespace {

constinit std::atomic<xdump_handler*> g_handler{nullptr};

// The C runtime's handler setters, found in the runtime this library calls.
template <class F>
F crt_function(const char* name) {
  return os_proc<F>(GetModuleHandleA("msvcrt.dll"), name);
}

bool is_debug_exception(DWORD code) {
  return code == EXCEPTION_BREAKPOINT || code == EXCEPTION_SINGLE_STEP ||
         code == DBG_PRINTEXCEPTION_C;
}

bool is_function(signal_f f) { return f != SIG_DFL && f != SIG_IGN && f != SIG_ERR; }

struct report_job {
  xdump_handler* h;
  EXCEPTION_POINTERS* exinfo;
  DWORD thread_id;  // the faulting thread
};

void write_and_tell(void* arg) {
  auto* j = static_cast<report_job*>(arg);
  xdump_handler* h = j->h;
  wchar_t id[kXdumpPathMax + 1] = L"";
  wchar_t path[kXdumpPathMax + 1] = L"";
  bool ok = minidump_write(h->folder, j->thread_id, j->exinfo, id, path);
  if (h->written) h->written(h->folder, id, h->context, j->exinfo, ok);
}

// The filter's answer decides; the dump and the after-dump callback follow, on the faulting
// thread, except for a thread out of stack: it has no room left for the after-dump callback
// and what that calls, which then run on the dump thread.
void report(xdump_handler* h, EXCEPTION_POINTERS* exinfo) {
  if (!h->filter(h->context, exinfo)) return;
  report_job j{h, exinfo, GetCurrentThreadId()};
  if (exinfo->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW)
    offload(write_and_tell, &j);
  else
    write_and_tell(&j);
}

// A report without an exception: the caller's own context stands for the fault.
__attribute__((noinline)) void report_here(xdump_handler* h, DWORD code) {
  CONTEXT context;
  capture_context(&context);
  EXCEPTION_RECORD record{};
  record.ExceptionCode = code;
  record.ExceptionAddress = reinterpret_cast<void*>(context_pc(context));
  EXCEPTION_POINTERS exinfo{&record, &context};
  report(h, &exinfo);
}

LONG WINAPI handler_unhandled(EXCEPTION_POINTERS* exinfo) {
  xdump_handler* h = g_handler.load(std::memory_order_acquire);
  if (!h) return EXCEPTION_CONTINUE_SEARCH;
  const DWORD code = exinfo->ExceptionRecord->ExceptionCode;
  if (h->debug_exceptions || !is_debug_exception(code)) report(h, exinfo);
  // Earlier and later filters, and the system's own fault handling, still run; an
  // invalid-handle exception too, as it would without the handler.
  return EXCEPTION_CONTINUE_SEARCH;
}

int signal_index(int sig) {
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == sig) return i;
  return -1;
}

// After the dump the signal takes its course: the earlier handler function runs when there
// was one (the runtime reset the disposition before calling us, so ours is set again first
// for the next signal); otherwise the default action ends the process with the status the
// signal gives (3 for abort()), never as a success.
void __cdecl handler_signal(int sig) {
  xdump_handler* h = g_handler.load(std::memory_order_acquire);
  int i = signal_index(sig);
  if (!h || i < 0) {
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  report_here(h, kSignalCode);
  signal_f earlier = h->earlier_signal[i];
  if (is_function(earlier)) {
    signal(sig, handler_signal);
    earlier(sig);
    return;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// The runtime's parameter check goes on as it would have: the earlier handler, when there
// was one, then the failed call's error result.
void __cdecl handler_invalid_parameter(const wchar_t* expression, const wchar_t* function,
                                       const wchar_t* file, unsigned line, uintptr_t reserved) {
  xdump_handler* h = g_handler.load(std::memory_order_acquire);
  if (!h) return;
  report_here(h, kInvalidParameterCode);
  if (h->earlier_invalid_parameter)
    h->earlier_invalid_parameter(expression, function, file, line, reserved);
}

// A pure virtual call cannot go on: the earlier handler decides, else the process ends
// with abort()'s status (without raising SIGABRT, which would dump a second time).
void __cdecl handler_purecall() {
  xdump_handler* h = g_handler.load(std::memory_order_acquire);
  if (h) {
    report_here(h, kPureCallCode);
    if (h->earlier_purecall) h->earlier_purecall();
  }
  _exit(3);
}

}  // namespace

#if defined(__x86_64__)
// On x64 the system's capture is exact (it reads the registers, not a frame chain); the
// unwind tables then take the context one frame up, to this function's caller at the call.
__attribute__((noinline)) void capture_context(CONTEXT* context) {
  RtlCaptureContext(context);
  DWORD64 image_base;
  PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry(context->Rip, &image_base, nullptr);
  if (entry) {
    void* handler_data;
    DWORD64 establisher;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, context->Rip, entry, context, &handler_data,
                     &establisher, nullptr);
  } else {  // a leaf: the return address is on top of the stack
    context->Rip = *reinterpret_cast<DWORD64*>(context->Rsp);
    context->Rsp += 8;
  }
}
#else
// The system's RtlCaptureContext is not used: the one of some systems takes the caller's
// frame from ebp, which code built without frame pointers leaves holding anything (0 in the
// watchdog), and faults. Here this function keeps a frame of its own, whose saved ebp and
// return address are the caller's registers at the call.
__attribute__((noinline)) void capture_context(CONTEXT* context) {
  *context = CONTEXT{};
  context->ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS;
  auto* frame = static_cast<uintptr_t*>(__builtin_frame_address(0));
  context->Ebp = frame[0];
  context->Eip = frame[1];
  context->Esp = reinterpret_cast<uintptr_t>(frame + 2);
  DWORD ebx, esi, edi, flags, cs, ss, ds, es, fs, gs;
  asm volatile("movl %%ebx, %0\n\tmovl %%esi, %1\n\tmovl %%edi, %2"
               : "=m"(ebx), "=m"(esi), "=m"(edi));
  asm volatile("pushfl\n\tpopl %0" : "=r"(flags));
  asm volatile("movl %%cs, %0\n\tmovl %%ss, %1\n\tmovl %%ds, %2" : "=r"(cs), "=r"(ss), "=r"(ds));
  asm volatile("movl %%es, %0\n\tmovl %%fs, %1\n\tmovl %%gs, %2" : "=r"(es), "=r"(fs), "=r"(gs));
  context->Ebx = ebx;
  context->Esi = esi;
  context->Edi = edi;
  context->EFlags = flags;
  context->SegCs = cs;
  context->SegSs = ss;
  context->SegDs = ds;
  context->SegEs = es;
  context->SegFs = fs;
  context->SegGs = gs;
}
#endif

xdump_handler* handler_create(const wchar_t* folder, xdump_filter_f filter, xdump_written_f written,
                              void* context, unsigned kinds) {
  auto* h = static_cast<xdump_handler*>(mem_calloc(1, sizeof(xdump_handler)));
  if (!h) return nullptr;
  h->folder = folder;
  h->filter = filter;
  h->written = written;
  h->context = context;
  h->kinds = kinds;
  g_handler.store(h, std::memory_order_release);
  if (kinds & kHandlerUnhandled) h->filter_installed = filter_guard_install(handler_unhandled);
  if (kinds & kHandlerInvalidParameter) {
    if (auto set = crt_function<set_invalid_parameter_f>("_set_invalid_parameter_handler"))
      h->earlier_invalid_parameter = set(handler_invalid_parameter);
  }
  if (kinds & kHandlerPureCall) {
    if (auto set = crt_function<set_purecall_f>("_set_purecall_handler"))
      h->earlier_purecall = set(handler_purecall);
  }
  if (kinds & kHandlerSignals) {
    for (int i = 0; i < kSignalCount; ++i)
      h->earlier_signal[i] = signal(kSignals[i], handler_signal);
  }
  return h;
}

void handler_set_debug_exceptions(xdump_handler* h, bool on) { h->debug_exceptions = on; }

void handler_destroy(xdump_handler* h) {
  if (h->filter_installed) filter_guard_uninstall();
  if (h->kinds & kHandlerInvalidParameter) {
    if (auto set = crt_function<set_invalid_parameter_f>("_set_invalid_parameter_handler"))
      set(h->earlier_invalid_parameter);
  }
  if (h->kinds & kHandlerPureCall) {
    if (auto set = crt_function<set_purecall_f>("_set_purecall_handler")) set(h->earlier_purecall);
  }
  if (h->kinds & kHandlerSignals) {
    for (int i = 0; i < kSignalCount; ++i)
      signal(kSignals[i], h->earlier_signal[i] == SIG_ERR ? SIG_DFL : h->earlier_signal[i]);
  }
  g_handler.store(nullptr, std::memory_order_release);
  mem_free(h);
}

namespace {

struct minidump_request {
  const wchar_t* folder;
  DWORD thread_id;
  EXCEPTION_POINTERS* exinfo;
  wchar_t* id_out;
  wchar_t* path_out;
  bool written;
};

// The whole path of a dump: the folder (kXdumpPathMax characters at most), a backslash, the
// id and ".dmp", after the prefix that lets a path longer than the system's classic limit
// be opened.
inline constexpr wchar_t kLongPathPrefix[] = L"\\\\?\\";
inline constexpr size_t kLongPathPrefixLen = sizeof kLongPathPrefix / sizeof(wchar_t) - 1;
inline constexpr size_t kDumpPathChars = kLongPathPrefixLen + kXdumpPathMax + 1 + kUuidChars + 4;
inline constexpr size_t kClassicPathMax = MAX_PATH - 1;

// Marks the open file to go when its last handle closes (on), or to stay (off). Set before
// the dump is written, a process that dies while writing leaves no file behind.
bool delete_on_close(HANDLE file, bool on) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = on;
  return SetFileInformationByHandle(file, FileDispositionInfo, &info, sizeof info);
}

// Writes the dump into a file that stays only when it was written whole: until then it is
// marked to go when closed, and a write that fails, or leaves the file empty, is logged and
// leaves nothing behind.
void minidump_write_here(void* arg) {
  auto* r = static_cast<minidump_request*>(arg);
  char uuid[kUuidChars + 1];
  if (vumo_get_uuid(uuid, sizeof uuid) != 0) return;
  for (size_t i = 0; i <= kUuidChars; ++i) r->id_out[i] = static_cast<unsigned char>(uuid[i]);
  wchar_t whole[kDumpPathChars + 1];
  int n = _snwprintf(whole, kDumpPathChars + 1, L"%ls%ls\\%ls.dmp", kLongPathPrefix, r->folder,
                     r->id_out);
  if (n < 0 || static_cast<size_t>(n) > kDumpPathChars) return;
  const wchar_t* path = whole + kLongPathPrefixLen;
  // The caller is given the path cut to kXdumpPathMax characters; the file has all of it.
  wcsncpy(r->path_out, path, kXdumpPathMax);
  r->path_out[kXdumpPathMax] = L'\0';
  // A path past the classic limit opens only in the long form, which an absolute path with a
  // drive letter can take.
  const bool drive = path[0] != L'\0' && path[1] == L':' && path[2] == L'\\';
  const wchar_t* open_as = wcslen(path) > kClassicPathMax && drive ? whole : path;
  HANDLE file = CreateFileW(open_as, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    log_msg(kLogLibrary, "vumo: crash dump %ls not created: system error %lu", path,
            GetLastError());
    return;
  }
  const bool marked = delete_on_close(file, true);
  MINIDUMP_EXCEPTION_INFORMATION info{r->thread_id, r->exinfo, FALSE};  // our own pointers
  BOOL ok;
  DWORD error;
  {
    LockGuard guard(dbghelp_lock());
    ok = MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &info,
                           nullptr, nullptr);
    error = ok ? 0 : GetLastError();
  }
  LARGE_INTEGER size{};
  if (ok && (!GetFileSizeEx(file, &size) || size.QuadPart == 0)) {
    ok = FALSE;
    error = ERROR_WRITE_FAULT;
  }
  if (ok && marked && !delete_on_close(file, false)) {
    ok = FALSE;
    error = GetLastError();
  }
  CloseHandle(file);
  if (!ok) {
    if (!marked) DeleteFileW(open_as);
    log_msg(kLogLibrary, "vumo: crash dump %ls not written: system error %lu", path, error);
  }
  r->written = ok;
}

}  // namespace

bool minidump_write(const wchar_t* folder, DWORD thread_id, EXCEPTION_POINTERS* exinfo,
                    wchar_t* id_out, wchar_t* path_out) {
  minidump_request r{folder, thread_id, exinfo, id_out, path_out, false};
  offload(minidump_write_here, &r);
  return r.written;
}

}  // namespace vumo
