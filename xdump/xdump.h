// Crash dumps: minidumps of faults that belong to the library or to registered code, and of
// stalled queues.
//
// Pieces, bottom up: the stack walker (walker.cc) that the ownership test runs over a
// faulting stack; the filter guard (guard.cc), which patches SetUnhandledExceptionFilter so
// that the library's top-level filter stays first while other code installs its own; the
// exception handler (handler.cc), which owns the top-level filter, the C runtime's
// invalid-parameter and pure-call handlers and the SIGABRT, SIGINT and SIGTERM handlers, and
// writes the dump files; and the attached state with the ownership test, the notification
// and the stall dumps (xdump.cc).
//
// Threads. Attach and detach come from one caller thread and are not locked against each
// other. Everything else runs on a faulting thread, on the thread raising a signal, or on
// the watchdog for stall dumps, inside a process that may be about to end: it allocates
// nothing and loads nothing. The stack walk and the dump writing are handed to the dump
// thread (offload.cc), created by the first attach, while the reporting thread waits.
//
// Locks: the filter guard's mutex, then the DbgHelp mutex. Both are recursive, so that a
// fault inside a chained filter or inside DbgHelp on the same thread reaches the filter
// again instead of a lock-misuse report. They are initialised by the first attach.
#pragma once

#include <stdint.h>

#include "os/ntoskrnl/kernel/thread/thread.h"
#include "os/ntoskrnl/win.h"
#include "vumo.h"

namespace vumo {

// Folders and file paths: at most this many UTF-16 characters (or ANSI bytes) before the NUL.
inline constexpr int kXdumpPathMax = 259;

// --- the machine ----------------------------------------------------------------------------

// The machine type the system's stack walker is asked for, and the instruction, stack and
// frame pointers of a processor context: the only places where x86 and x64 differ here.
#if defined(__x86_64__)
inline constexpr DWORD kXdumpMachine = IMAGE_FILE_MACHINE_AMD64;
inline uintptr_t context_pc(const CONTEXT& c) { return c.Rip; }
inline uintptr_t context_sp(const CONTEXT& c) { return c.Rsp; }
inline uintptr_t context_fp(const CONTEXT& c) { return c.Rbp; }
#else
inline constexpr DWORD kXdumpMachine = IMAGE_FILE_MACHINE_I386;
inline uintptr_t context_pc(const CONTEXT& c) { return c.Eip; }
inline uintptr_t context_sp(const CONTEXT& c) { return c.Esp; }
inline uintptr_t context_fp(const CONTEXT& c) { return c.Ebp; }
#endif

// --- dump thread ----------------------------------------------------------------------------

// Creates the dump thread when there is none (attach's thread); without it work runs in place.
void offload_init();
// Runs fn(arg) on the dump thread and returns when it has run.
void offload(void (*fn)(void*), void* arg);

// --- stack walker ---------------------------------------------------------------------------

struct xdump_walker;

// Every DbgHelp call of the library's crash path holds this mutex: DbgHelp is not
// thread-safe.
vumo_lock* dbghelp_lock();
void dbghelp_lock_init();

// A walker for the current process, not yet initialised; null when memory runs out.
xdump_walker* walker_create();
// Loads DbgHelp and starts a symbol session of the walker's own: true when ready.
bool walker_init(xdump_walker* w);
bool walker_ready(const xdump_walker* w);
void walker_start(xdump_walker* w, HANDLE thread, const CONTEXT* context);
// The next frame's program counter and return address; false when the walk ends or fails.
bool walker_next(xdump_walker* w, uintptr_t* pc, uintptr_t* return_addr);
void walker_reset(xdump_walker* w);
// Ends the symbol session and unloads DbgHelp when initialised; then frees the walker.
void walker_fini(xdump_walker* w);

// --- filter guard ---------------------------------------------------------------------------

// Installs the guard's top-level filter, which runs `filter` first, then the filter it
// replaced (the earlier one), then the last one other code tried to install (the later
// one). False, with nothing installed, when SetUnhandledExceptionFilter cannot be patched.
bool filter_guard_install(LPTOP_LEVEL_EXCEPTION_FILTER filter);
// Removes the patch and reinstalls the earlier filter.
void filter_guard_uninstall();

// The patch: a rel32 jump (E9), written over the function's first bytes.
inline constexpr size_t kGuardJumpLen = 5;
// Writes kGuardJumpLen bytes over code that may be running, in one locked exchange of the
// aligned word holding them (8 bytes; on x64 also 16), so that a thread entering the code
// meanwhile meets the old bytes or the new ones whole. False, with nothing written, where no
// single exchange covers them or the memory cannot be made writable.
bool guard_write_code(uint8_t* at, const uint8_t* bytes);

// --- exception handler ----------------------------------------------------------------------

// Kinds of handlers installed.
inline constexpr unsigned kHandlerUnhandled = 1;
inline constexpr unsigned kHandlerInvalidParameter = 2;
inline constexpr unsigned kHandlerPureCall = 4;
inline constexpr unsigned kHandlerSignals = 8;  // SIGABRT, SIGINT, SIGTERM
inline constexpr unsigned kHandlerAll = 15;

// Decides whether a dump is written for the exception.
using xdump_filter_f = bool (*)(void* context, EXCEPTION_POINTERS* exinfo);
// Called after a dump was attempted with the folder and the new file's id (the name without
// ".dmp"); the result says whether the dump was handled.
using xdump_written_f = bool (*)(const wchar_t* folder, const wchar_t* dump_id, void* context,
                                 EXCEPTION_POINTERS* exinfo, bool succeeded);

struct xdump_handler;

// Installs the handlers of `kinds`; one handler exists at a time. `folder` must stay valid
// while the handler exists. Null when memory runs out.
xdump_handler* handler_create(const wchar_t* folder, xdump_filter_f filter, xdump_written_f written,
                              void* context, unsigned kinds);
// Whether breakpoints, single steps and debug-print exceptions also produce dumps.
void handler_set_debug_exceptions(xdump_handler* h, bool on);
// Removes the top-level filter and gives back the earlier C runtime and signal handlers.
void handler_destroy(xdump_handler* h);

// The calling thread's registers as its caller had them at the call: instruction, stack and
// frame pointers, the callee-saved registers, flags and segments.
void capture_context(CONTEXT* context);

// The minidump generator, on the dump thread: a dump of the normal type of the running process to
// "<folder>\<new unique id>.dmp", with `thread_id` as the faulting thread and `exinfo` (the
// process's own pointers) as its exception. True when written; id_out receives the id,
// path_out the path, cut to kXdumpPathMax characters when longer (kXdumpPathMax + 1
// characters each). No file stays that was not written whole, and such a failure is logged.
bool minidump_write(const wchar_t* folder, DWORD thread_id, EXCEPTION_POINTERS* exinfo,
                    wchar_t* id_out, wchar_t* path_out);

// --- attached state -------------------------------------------------------------------------

// vumo_xdump_attach and vumo_xdump_detach: 0, 5 for the wrong state, ENOMEM (attach).
int xdump_attach(const char* dir, vumo_xdump_cb_f callback);
int xdump_detach();

bool xdump_owned(void* context, EXCEPTION_POINTERS* exinfo);
bool xdump_written(const wchar_t* folder, const wchar_t* dump_id, void* context,
                   EXCEPTION_POINTERS* exinfo, bool succeeded);
void xdump_notify(const wchar_t* path, int kind, EXCEPTION_POINTERS* exinfo);
void xdump_dump_now(int kind, const char* dir);
void xdump_stall_notifier(int seconds, const char* names);

}  // namespace vumo
