// Thread creation with names and priority levels, thread sampling and sleeps.
//
// The creator waits until the new thread has read its start record: that record, and the
// name it points to, may be gone once os_thread_create returns. It sleeps on the record's
// `started` word, in the process: a thread start costs no system call beyond the thread's
// creation. Where the system lacks address waits it waits on a lock and condition of its own
// stack instead.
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
  vumo_lock* lock;  // null while the creator sleeps on `started`, else what it waits on
  vumo_cond* cond;
};

constexpr int kPriorities[] = {
    0,  // VUMO_THRD_PRI_DEFAULT: not applied
    THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,  THREAD_PRIORITY_ABOVE_NORMAL,
    THREAD_PRIORITY_HIGHEST,      THREAD_PRIORITY_TIME_CRITICAL,
};
static_assert(sizeof(kPriorities) / sizeof(kPriorities[0]) == kThreadPriorityMax + 1);

// The exception a debugger takes a thread's name from.
inline constexpr DWORD kThreadNameException = 0x406D1388;
inline constexpr ULONG_PTR kThreadNameInfoType = 0x1000;

// x86 context flags for the control registers only (EIP, ESP, EBP, flags).
inline constexpr DWORD kContextControl = 0x10001;

// What a sampler needs of a thread: SYNCHRONIZE | THREAD_QUERY_INFORMATION |
// THREAD_GET_CONTEXT.
inline constexpr DWORD kSampleAccess = 0x00100048;

constinit vumo_lock g_sample_lock{};

// A frame-based handler on the thread's exception chain: the name exception is swallowed
// when no debugger took it, everything else passes on.
struct seh_frame {
  seh_frame* next;
  void* handler;
};

extern "C" EXCEPTION_DISPOSITION __cdecl name_exception_handler(EXCEPTION_RECORD* rec, void*,
                                                                 CONTEXT*, void*) {
  if (rec->ExceptionCode == kThreadNameException && !(rec->ExceptionFlags & EXCEPTION_UNWINDING))
    return ExceptionContinueExecution;
  return ExceptionContinueSearch;
}

DWORD WINAPI thread_start(void* p) {
  auto* start = static_cast<start_record*>(p);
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
  os_thread_entry_f entry = start->entry;
  void* arg = start->arg;
  if (start->cond) {
    LockGuard guard(start->lock);
    start->started = 1;
    os_cond_signal(start->cond);
  } else {
    int32_t* started = &start->started;
    // Release: the reads of the record above come before the creator may reuse its stack.
    // The wake-up may find that stack reused already, which a waiter there takes for an
    // early return.
    std::atomic_ref(*started).store(1, std::memory_order_release);
    os_addr_wake_one(started);
  }
  // The start record lives on the creator's stack, which may be gone from here on.
  entry(arg);
  return 0;
}

}  // namespace

void os_set_thread_name(const char* name) {
  ULONG_PTR info[4] = {kThreadNameInfoType, reinterpret_cast<ULONG_PTR>(name),
                       GetCurrentThreadId(), 0};
  seh_frame frame;
  asm volatile("movl %%fs:0, %0" : "=r"(frame.next));
  frame.handler = reinterpret_cast<void*>(name_exception_handler);
  asm volatile("movl %0, %%fs:0" : : "r"(&frame) : "memory");
  RaiseException(kThreadNameException, 0, 4, info);
  asm volatile("movl %0, %%fs:0" : : "r"(frame.next) : "memory");
}

int os_thread_create(uint32_t* tid_out, const char* name, unsigned priority,
                     os_thread_entry_f entry, void* arg) {
  if (priority > kThreadPriorityMax) return -EINVAL;
  vumo_lock lock;
  vumo_cond cond;
  const bool on_word = os_addr_wait_supported();
  if (!on_word) {
    os_lock_init(&lock);
    os_cond_init(&cond);
  }
  start_record start{name,  entry, arg, priority, 0, on_word ? nullptr : &lock,
                     on_word ? nullptr : &cond};

  int result = -EAGAIN;
  DWORD tid = 0;
  HANDLE h = CreateThread(nullptr, 0, thread_start, &start, 0, &tid);
  if (h) {
    // Library threads are never joined and are referred to by id only.
    CloseHandle(h);
    *tid_out = tid;
    if (on_word) {
      while (std::atomic_ref(start.started).load(std::memory_order_acquire) == 0)
        os_addr_wait(&start.started, 0, -1);
    } else {
      os_lock_lock(&lock);
      while (!start.started) os_cond_wait_ms(&cond, &lock, -1);
      os_lock_unlock(&lock);
    }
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
  return ok ? ctx.Eip : 0;
}

void* os_thread_open_self() {
  return OpenThread(kSampleAccess, FALSE, GetCurrentThreadId());
}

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
