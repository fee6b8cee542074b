// Thread creation with names and priority levels, thread sampling and sleeps.
//
// The creator waits until the new thread has read its start record: that record, and the
// name it points to, may be gone once os_thread_create returns. It sleeps on the record's
// `started` word, in the process: a thread start costs no system call beyond the thread's
// creation. Where the system lacks address waits it waits on a lock and condition of its own
// stack instead.
//
// A creator that keeps the thread's handle hands it over through the start record: the new
// thread waits for it (on `handle_ready`, the same way) before it calls its entry, which
// mostly finds it there already, since the creator has it as soon as the system has made the
// thread, before the new one has run its start-up. Keeping the handle the system gave spares
// opening another one on the new thread and closing this one, two trips to the system's
// object manager per thread.
#include <string.h>

#include <atomic>

#include "base/err.h"
#include "os/ntoskrnl/kernel/thread/thread.h"
#include "os/ntoskrnl/win.h"
#include <dbghelp.h>

namespace vumo {
namespace {

struct start_record {
  const char* name;
  os_thread_entry_f entry;
  void* arg;
  unsigned priority;
  int32_t started;  // 0 until the new thread has read the record; the word the creator sleeps on
  vumo_lock* lock;  // null while the two sleep on the words, else what they wait on
  vumo_cond* cond;
  // Null unless the creator keeps the handle: where it stores it for the new thread, which
  // waits until `handle_ready` is set before it calls entry.
  void** handle_out;
  int32_t handle_ready;
};

// One side of the start handshake: sets *word and wakes the other side. A wake-up on the word
// may find the record's stack reused already, which a waiter there takes for an early return.
void start_signal(start_record* start, int32_t* word) {
  if (start->cond) {
    LockGuard guard(start->lock);
    *word = 1;
    os_cond_signal(start->cond);
    return;
  }
  // Release: what this side wrote (the handle, or its reads of the record) comes before the
  // other side goes on.
  std::atomic_ref(*word).store(1, std::memory_order_release);
  os_addr_wake_one(word);
}

// The other side: sleeps until *word is set. Only one side waits at a time (the new thread
// before it signals `started`, the creator after it signalled `handle_ready`), so the
// condition's signal reaches the one waiting.
void start_await(start_record* start, int32_t* word) {
  if (start->cond) {
    os_lock_lock(start->lock);
    while (!*word) os_cond_wait_ms(start->cond, start->lock, -1);
    os_lock_unlock(start->lock);
    return;
  }
  while (std::atomic_ref(*word).load(std::memory_order_acquire) == 0) os_addr_wait(word, 0, -1);
}

constexpr int kPriorities[] = {
    0,  // VUMO_THRD_PRI_DEFAULT: not applied
    THREAD_PRIORITY_BELOW_NORMAL,
    THREAD_PRIORITY_NORMAL,
    THREAD_PRIORITY_ABOVE_NORMAL,
    THREAD_PRIORITY_HIGHEST,
    THREAD_PRIORITY_TIME_CRITICAL,
};
static_assert(sizeof(kPriorities) / sizeof(kPriorities[0]) == kThreadPriorityMax + 1);

// The exception a debugger takes a thread's name from.
inline constexpr DWORD kThreadNameException = 0x406D1388;
inline constexpr ULONG_PTR kThreadNameInfoType = 0x1000;
// The thread word of that exception for "the thread that raises it". A thread only ever
// names itself, and some systems look a thread given by its id up in the object manager, a
// handle opened and closed on every start, where this needs none.
inline constexpr ULONG_PTR kThreadNameCaller = static_cast<DWORD>(-1);

// The control registers only (instruction, stack and frame pointers, flags): on x86 the
// flags 0x10001, on x64 0x100001.
inline constexpr DWORD kContextControl = CONTEXT_CONTROL;
static_assert(sizeof(void*) == 8 || kContextControl == 0x10001);

// What a sampler needs of a thread: SYNCHRONIZE | THREAD_QUERY_INFORMATION |
// THREAD_GET_CONTEXT.
inline constexpr DWORD kSampleAccess = 0x00100048;

constinit vumo_lock g_sample_lock{};

// Swallows the name exception when no debugger took it; everything else passes on. It is a
// vectored handler, listed last and only while a name is announced, which works the same on
// x86 (whose frame handlers hang off fs:0) and on x64 (whose handlers are found through
// unwind tables that a handler made at run time has no entry in). Vectored handlers listed
// before it, and an attached debugger, still see the exception first; a thread announcing
// at the same moment only has its own name exception swallowed earlier.
LONG CALLBACK name_exception_handler(EXCEPTION_POINTERS* ep) {
  const EXCEPTION_RECORD* rec = ep->ExceptionRecord;
  if (rec->ExceptionCode == kThreadNameException && !(rec->ExceptionFlags & EXCEPTION_UNWINDING))
    return EXCEPTION_CONTINUE_EXECUTION;
  return EXCEPTION_CONTINUE_SEARCH;
}

// Stack kept back for the handlers of a stack overflow: the crash-dump filter runs on the
// overflowing thread, and x64's exception dispatch needs more room than the one guard page
// that is left (a context alone is over a kilobyte there).
inline constexpr ULONG kStackGuarantee = 64 * 1024;

DWORD WINAPI thread_start(void* p) {
  auto* start = static_cast<start_record*>(p);
  ULONG guarantee = kStackGuarantee;
  SetThreadStackGuarantee(&guarantee);  // best effort: without it an overflow just ends
  if (start->name) {
    char cut[kThreadNameMax + 1];
    const char* name = start->name;
    if (strlen(name) > kThreadNameMax) {
      memcpy(cut, name, kThreadNameMax);
      cut[kThreadNameMax] = '\0';
      name = cut;
    }
    os_set_thread_name(name);
  }
  if (start->priority != VUMO_THRD_PRI_DEFAULT)
    SetThreadPriority(GetCurrentThread(), kPriorities[start->priority]);
  if (start->handle_out) start_await(start, &start->handle_ready);
  os_thread_entry_f entry = start->entry;
  void* arg = start->arg;
  start_signal(start, &start->started);
  // The start record lives on the creator's stack, which may be gone from here on.
  entry(arg);
  return 0;
}

}  // namespace

void os_set_thread_name(const char* name) {
  ULONG_PTR info[4] = {kThreadNameInfoType, reinterpret_cast<ULONG_PTR>(name), kThreadNameCaller,
                       0};
  void* handler = AddVectoredExceptionHandler(0, name_exception_handler);
  if (!handler) return;  // without the handler the exception would end the thread
  RaiseException(kThreadNameException, 0, 4, info);
  RemoveVectoredExceptionHandler(handler);
}

int os_thread_create(uint32_t* tid_out, const char* name, unsigned priority,
                     os_thread_entry_f entry, void* arg, void** handle_out) {
  if (priority > kThreadPriorityMax) return -EINVAL;
  vumo_lock lock;
  vumo_cond cond;
  const bool on_word = os_addr_wait_supported();
  if (!on_word) {
    os_lock_init(&lock);
    os_cond_init(&cond);
  }
  start_record start{.name = name,
                     .entry = entry,
                     .arg = arg,
                     .priority = priority,
                     .started = 0,
                     .lock = on_word ? nullptr : &lock,
                     .cond = on_word ? nullptr : &cond,
                     .handle_out = handle_out,
                     .handle_ready = 0};

  int result = -EAGAIN;
  DWORD tid = 0;
  HANDLE h = CreateThread(nullptr, 0, thread_start, &start, 0, &tid);
  if (h) {
    *tid_out = tid;
    if (handle_out) {
      *handle_out = h;
      start_signal(&start, &start.handle_ready);
    } else {
      CloseHandle(h);  // never joined: referred to by id only
    }
    start_await(&start, &start.started);
    result = 0;
  }
  if (!on_word) {
    os_cond_fini(&cond);
    os_lock_fini(&lock);
  }
  return result;
}

uint32_t os_thread_self() { return GetCurrentThreadId(); }

uintptr_t os_thread_pc(void* thread_handle) {
  CONTEXT ctx;
  ctx.ContextFlags = kContextControl;
  BOOL ok;
  {
    LockGuard guard(&g_sample_lock);
    ok = GetThreadContext(static_cast<HANDLE>(thread_handle), &ctx);
  }
#if defined(__x86_64__)
  return ok ? static_cast<uintptr_t>(ctx.Rip) : 0;
#else
  return ok ? ctx.Eip : 0;
#endif
}

void* os_thread_open_self() { return OpenThread(kSampleAccess, FALSE, GetCurrentThreadId()); }

void os_thread_close(void* thread_handle) { CloseHandle(static_cast<HANDLE>(thread_handle)); }

bool os_thread_ended(void* thread_handle) {
  return WaitForSingleObject(static_cast<HANDLE>(thread_handle), 0) == WAIT_OBJECT_0;
}

void os_thread_init() {
  os_lock_init(&g_sample_lock);
  os_addr_wait_init();
  SymInitialize(GetCurrentProcess(), nullptr, TRUE);
}

void os_sleep_ms(uint32_t ms) { Sleep(ms); }

bool os_debugger_present() { return IsDebuggerPresent(); }

void os_atexit(void(__cdecl* fn)()) {
  using OnExitFn = int(__cdecl*)(void(__cdecl*)());
  auto reg = os_proc<OnExitFn>(GetModuleHandleA("msvcrt.dll"), "atexit");
  if (reg) reg(fn);
}

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API uint32_t __cdecl vumo_thread_self(void) { return GetCurrentThreadId(); }
VUMO_API uint32_t __cdecl vumo_thread_self_id(void) { return GetCurrentThreadId(); }

VUMO_API void __cdecl vumo_msleep(uint32_t ms) { os_sleep_ms(ms); }

VUMO_API void __cdecl vumo_usleep(uint32_t us) {
  HANDLE timer = CreateWaitableTimerA(nullptr, TRUE, nullptr);
  if (!timer) return;
  LARGE_INTEGER due;
  due.QuadPart = -10 * static_cast<LONGLONG>(us);  // relative, in units of 100 ns
  if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE))
    WaitForSingleObject(timer, INFINITE);
  CloseHandle(timer);
}

}  // extern "C"
