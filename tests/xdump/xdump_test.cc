// Crash dumps, each case in a process of its own: the program runs itself again with
// "--xdump-case=<name> <folder>", and the parent checks the child's exit status and the
// minidumps it left in the folder.
//
// A child ends through a top-level filter it installed itself (the library's filter answers
// continue-search, so the system's fault handling would otherwise follow), with an exit
// status that says whether the library's callback saw what the case expects.
// clang-format off
#include <windows.h>
#include <dbghelp.h>  // the minidump records; needs the Windows headers first
// clang-format on
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/wait.h"
#include "vumo.h"

namespace {

constexpr char kCaseFlag[] = "--xdump-case=";
constexpr DWORD kChildOk = 42;          // the child saw what its case expects
constexpr DWORD kChildWrong = 41;       // it saw something else
constexpr DWORD kChildTimeout = 40;     // what should have ended it never came
constexpr DWORD kNonZero = 0xFFFFFFFF;  // a row's status: any failure status of the child's own

constexpr DWORD kMdmp = 0x504D444D;  // "MDMP" read as a little-endian word
constexpr DWORD kAccessViolation = 0xC0000005;
constexpr DWORD kStackOverflow = 0xC00000FD;
constexpr DWORD kSignalCode = 0xC0000025;
constexpr DWORD kStallCode = 0xC0000409;

// --- the child ------------------------------------------------------------------------------

struct Seen {
  std::atomic<int> calls{0};
  int kind = -1;
  const void* fault_addr = nullptr;
  const void* module_start = nullptr;
  const void* module_end = nullptr;
  char path[260] = "";
};
Seen g_seen;
HANDLE g_called = CreateEventA(nullptr, TRUE, FALSE, nullptr);
std::string g_dir;
std::atomic<bool> g_earlier_ran{false};
bool (*g_verdict)() = nullptr;

int __cdecl record_dump(const vumo_xdump_info_t* info) {
  if (g_seen.calls.fetch_add(1) == 0) {
    g_seen.kind = info->kind;
    g_seen.fault_addr = info->fault_addr;
    g_seen.module_start = info->module_start;
    g_seen.module_end = info->module_end;
    snprintf(g_seen.path, sizeof g_seen.path, "%s", info->path);
  }
  SetEvent(g_called);
  return 0;
}

__attribute__((noinline)) void fault_here() {
  volatile int* volatile p = nullptr;
  *p = 1;
}

bool inside(const void* addr, const void* start, const void* end) {
  return addr >= start && addr < end;
}

// The one dump's record: its kind, the file in the child's folder, the fault address in the
// module the record names.
bool one_dump_of_kind(int kind) {
  const std::string& p = g_seen.path;
  return g_seen.calls == 1 && g_seen.kind == kind && p.rfind(g_dir + "\\", 0) == 0 &&
         p.size() > 4 && p.compare(p.size() - 4, 4, ".dmp") == 0 &&
         GetFileAttributesA(g_seen.path) != INVALID_FILE_ATTRIBUTES &&
         inside(g_seen.fault_addr, g_seen.module_start, g_seen.module_end);
}

bool fault_dump_in_test_module() {
  const char* fault = reinterpret_cast<const char*>(&fault_here);
  return one_dump_of_kind(0) && inside(g_seen.fault_addr, fault, fault + 64) &&
         g_seen.module_start == GetModuleHandleA(nullptr);
}
bool no_dump() { return g_seen.calls == 0; }
bool earlier_ran_and_one_dump() { return g_earlier_ran && one_dump_of_kind(0); }

LONG WINAPI exiting_filter(EXCEPTION_POINTERS*) {
  ExitProcess(g_verdict && g_verdict() ? kChildOk : kChildWrong);
}

LONG WINAPI marking_filter(EXCEPTION_POINTERS*) {
  g_earlier_ran = true;
  return EXCEPTION_CONTINUE_SEARCH;
}

void __cdecl fault_on_queue(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t*) {
  fault_here();
}

void __cdecl panic_on_queue(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t*) {
  vumo_panic("xdump test: a fatal report\n");
}

// Stalls the queue until the stall dump has been reported.
void __cdecl stall_on_queue(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  WaitForSingleObject(g_called, 60000);
  SetEvent(reinterpret_cast<HANDLE>(argv[0]));
}

// Runs the queue thread out of stack.
int recurse(int depth);
int (*volatile g_recurse)(int) = recurse;  // called through a pointer: never made a loop

int recurse(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  return g_recurse(depth + 1) + pad[0];
}

void __cdecl overflow_on_queue(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t*) {
  recurse(0);
}

DWORD WINAPI overflow_thread(void*) { return recurse(0); }

// Ends the process as soon as a dump file shows in the child's folder: the end comes while
// the dump is being written (which takes the generator a while), as when a process is
// killed or runs out of memory in the middle of its dump.
DWORD WINAPI exit_when_a_dump_shows(void*) {
  for (DWORD t0 = GetTickCount(); GetTickCount() - t0 < vumo_test::kBound; Sleep(1)) {
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((g_dir + "\\*.dmp").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      FindClose(h);
      ExitProcess(kChildOk);
    }
  }
  ExitProcess(kChildTimeout);
}
LONG WINAPI reached_filter(EXCEPTION_POINTERS*) { ExitProcess(kChildOk); }

// The program's own SIGTERM handler, installed before attach: it runs after the dump.
void __cdecl app_sigterm(int) { ExitProcess(one_dump_of_kind(0) ? kChildOk : kChildWrong); }

void __cdecl sigterm_on_queue(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t*) {
  raise(SIGTERM);
}

DWORD WINAPI fault_thread(void*) {
  fault_here();
  return 0;
}

// A foreign thread faulting in foreign code (the C runtime's strlen), called from the
// test's registered code.
using strlen_f = size_t(__cdecl*)(const char*);
volatile strlen_f g_strlen = nullptr;

__attribute__((noinline)) void fault_below_registered_code() {
  g_strlen(reinterpret_cast<const char*>(16));
  asm volatile("");  // the call is not a tail call: this frame stays on the stack
}

DWORD WINAPI fault_in_foreign_code(void*) {
  fault_below_registered_code();
  return 0;
}

bool fault_dump_in_runtime() {
  return one_dump_of_kind(0) && g_seen.module_start == GetModuleHandleA("msvcrt.dll");
}

void require(bool ok) {
  if (!ok) ExitProcess(kChildWrong);
}

vumo_mpq_t new_queue() {
  return vumo_mpq_create_flags(0, VUMO_THRD_PRI_DEFAULT, 1000, "xdump", nullptr, nullptr, nullptr);
}

// Faults on a new queue and waits for the filter that ends the process.
[[noreturn]] void queue_fault_and_wait(vumo_argv_f f = fault_on_queue) {
  vumo_mpq_t q = new_queue();
  require(q != -1 && vumo_mpq_queue(q, -1, -1, "fault", f, 0) == 0);
  WaitForSingleObject(GetCurrentProcess(), vumo_test::kBound);  // the fault ends it first
  ExitProcess(kChildTimeout);
}

// The case's verdict for the filter that ends it, the earlier top-level filter (installed
// before attach; null: none), then attach with dir.
void attach(bool (*verdict)(), LPTOP_LEVEL_EXCEPTION_FILTER earlier, const char* dir) {
  g_verdict = verdict;
  if (earlier) SetUnhandledExceptionFilter(earlier);
  require(vumo_xdump_attach(dir, record_dump) == 0);
}

[[noreturn]] void run_case(const std::string& name) {
  const char* dir = g_dir.c_str();
  if (name == "queue_fault") {
    require(vumo_so_register("xdump_test", reinterpret_cast<const void*>(&fault_here)) == 0);
    attach(fault_dump_in_test_module, exiting_filter, dir);
    queue_fault_and_wait();
  }
  if (name == "foreign_fault") {
    attach(no_dump, exiting_filter, dir);
    HANDLE t = CreateThread(nullptr, 0, fault_thread, nullptr, 0, nullptr);
    WaitForSingleObject(t, vumo_test::kBound);
    ExitProcess(kChildTimeout);
  }
  if (name == "registered_on_stack") {
    g_strlen = reinterpret_cast<strlen_f>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("msvcrt.dll"), "strlen")));
    require(g_strlen &&
            vumo_so_register("xdump_test", reinterpret_cast<const void*>(&fault_here)) == 0);
    attach(fault_dump_in_runtime, exiting_filter, dir);
    HANDLE t = CreateThread(nullptr, 0, fault_in_foreign_code, nullptr, 0, nullptr);
    WaitForSingleObject(t, vumo_test::kBound);
    ExitProcess(kChildTimeout);
  }
  if (name == "abort_on_queue") {
    attach(nullptr, nullptr, dir);
    queue_fault_and_wait(panic_on_queue);
  }
  if (name == "exit_while_writing") {
    attach(nullptr, nullptr, dir);
    CreateThread(nullptr, 0, exit_when_a_dump_shows, nullptr, 0, nullptr);
    queue_fault_and_wait();
  }
  if (name == "platform_overflow") {
    // Without the library: does a stack overflow reach a top-level filter at all? Under
    // 64-bit wine it does not; the thread ends without one.
    SetUnhandledExceptionFilter(reached_filter);
    HANDLE t = CreateThread(nullptr, 0, overflow_thread, nullptr, 0, nullptr);
    WaitForSingleObject(t, vumo_test::kBound);
    ExitProcess(kChildWrong);
  }
  if (name == "stack_overflow") {
    attach([] { return one_dump_of_kind(0); }, exiting_filter, dir);
    queue_fault_and_wait(overflow_on_queue);
  }
  if (name == "sigterm_chain") {
    signal(SIGTERM, app_sigterm);
    attach(nullptr, nullptr, dir);
    queue_fault_and_wait(sigterm_on_queue);
  }
  if (name == "stall") {
    attach(nullptr, nullptr, dir);
    vumo_mpq_t q = new_queue();
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    require(q != -1 && vumo_mpq_queue(q, -1, -1, "stall", stall_on_queue, 1,
                                      reinterpret_cast<uintptr_t>(done)) == 0);
    if (WaitForSingleObject(done, 90000) != WAIT_OBJECT_0) ExitProcess(kChildTimeout);
    require(one_dump_of_kind(1) && g_seen.module_start == GetModuleHandleA("vumo.dll"));
    ExitProcess(kChildOk);
  }
  if (name == "attach_twice") {
    attach([] { return one_dump_of_kind(0); }, exiting_filter, dir);
    require(vumo_xdump_attach((g_dir + "\\elsewhere").c_str(), record_dump) == 5);
    queue_fault_and_wait();
  }
  if (name == "null_folder") {
    attach(no_dump, exiting_filter, nullptr);
    queue_fault_and_wait();
  }
  if (name == "later_filter") {
    attach(earlier_ran_and_one_dump, marking_filter, dir);
    // Through kernel32's import, as any program calls it: remembered, not installed.
    require(SetUnhandledExceptionFilter(exiting_filter) == nullptr &&
            SetUnhandledExceptionFilter(exiting_filter) == exiting_filter);
    queue_fault_and_wait();
  }
  if (name == "after_detach") {
    attach(no_dump, exiting_filter, dir);
    require(vumo_xdump_detach() == 0 && vumo_xdump_detach() == 5);
    queue_fault_and_wait();
  }
  ExitProcess(kChildWrong);
}

// --- the parent -----------------------------------------------------------------------------

struct Dump {
  bool valid = false;  // signature, stream directory, thread and module lists
  bool has_exception = false;
  DWORD code = 0;
  // The faulting frame: the exception's address, where the faulting thread's context stands,
  // as an offset in the module holding it, and that module's file name.
  bool pc_is_fault = false;  // the context's instruction pointer is the exception's address
  uint64_t fault_offset = 0;
  std::string fault_module;
};

uint64_t context_pc(const CONTEXT& c) {
#if defined(__x86_64__)
  return c.Rip;
#else
  return c.Eip;
#endif
}

// The module of the dump's module list holding addr: its base and file name (last part).
bool module_of(const std::vector<char>& bytes, const MINIDUMP_DIRECTORY& dir, uint64_t addr,
               uint64_t* base, std::string* name) {
  ULONG32 count;
  memcpy(&count, bytes.data() + dir.Location.Rva, sizeof count);
  for (ULONG32 i = 0; i < count; ++i) {
    size_t at = dir.Location.Rva + sizeof count + size_t{i} * sizeof(MINIDUMP_MODULE);
    if (at + sizeof(MINIDUMP_MODULE) > bytes.size()) return false;
    MINIDUMP_MODULE m;
    memcpy(&m, bytes.data() + at, sizeof m);
    if (addr < m.BaseOfImage || addr >= m.BaseOfImage + m.SizeOfImage) continue;
    ULONG32 len;
    if (m.ModuleNameRva + sizeof len > bytes.size()) return false;
    memcpy(&len, bytes.data() + m.ModuleNameRva, sizeof len);
    if (m.ModuleNameRva + sizeof len + len > bytes.size()) return false;
    std::string text;
    for (ULONG32 k = 0; k + 1 < len; k += 2) text += bytes[m.ModuleNameRva + sizeof len + k];
    *base = m.BaseOfImage;
    *name = text.substr(text.find_last_of("\\/") + 1);
    return true;
  }
  return false;
}

Dump read_dump(const std::string& path) {
  Dump d;
  HANDLE f =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return d;
  DWORD size = GetFileSize(f, nullptr);
  std::vector<char> bytes(size);
  DWORD got = 0;
  bool read = ReadFile(f, bytes.data(), size, &got, nullptr) && got == size;
  CloseHandle(f);
  if (!read || size < sizeof(MINIDUMP_HEADER)) return d;
  MINIDUMP_HEADER header;
  memcpy(&header, bytes.data(), sizeof header);
  if (header.Signature != kMdmp || header.NumberOfStreams == 0 ||
      header.StreamDirectoryRva + uint64_t{header.NumberOfStreams} * sizeof(MINIDUMP_DIRECTORY) >
          size)
    return d;
  bool threads = false, modules = false;
  MINIDUMP_DIRECTORY module_list{};
  uint64_t fault = 0;
  for (ULONG32 i = 0; i < header.NumberOfStreams; ++i) {
    MINIDUMP_DIRECTORY dir;
    memcpy(&dir, bytes.data() + header.StreamDirectoryRva + i * sizeof dir, sizeof dir);
    if (uint64_t{dir.Location.Rva} + dir.Location.DataSize > size) return d;
    threads |= dir.StreamType == ThreadListStream;
    if (dir.StreamType == ModuleListStream) {
      modules = true;
      module_list = dir;
    }
    if (dir.StreamType == ExceptionStream &&
        dir.Location.DataSize >= sizeof(MINIDUMP_EXCEPTION_STREAM)) {
      MINIDUMP_EXCEPTION_STREAM ex;
      memcpy(&ex, bytes.data() + dir.Location.Rva, sizeof ex);
      d.has_exception = true;
      d.code = ex.ExceptionRecord.ExceptionCode;
      fault = ex.ExceptionRecord.ExceptionAddress;
      if (ex.ThreadContext.DataSize >= sizeof(CONTEXT) &&
          uint64_t{ex.ThreadContext.Rva} + sizeof(CONTEXT) <= size) {
        CONTEXT c;
        memcpy(&c, bytes.data() + ex.ThreadContext.Rva, sizeof c);
        d.pc_is_fault = context_pc(c) == fault;
      }
    }
  }
  d.valid = threads && modules;
  uint64_t base = 0;
  if (d.valid && d.has_exception && module_of(bytes, module_list, fault, &base, &d.fault_module))
    d.fault_offset = fault - base;
  return d;
}

struct ChildRun {
  DWORD status = kChildTimeout;
  std::string dir;
  std::vector<std::string> dumps;
};

std::vector<std::string> files_in(const std::string& dir, const char* pattern) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA((dir + "\\" + pattern).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      names.push_back(dir + "\\" + fd.cFileName);
  } while (FindNextFileA(h, &fd));
  FindClose(h);
  return names;
}

ChildRun run_child(const std::string& name, DWORD bound_ms) {
  char temp[MAX_PATH], exe[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  GetModuleFileNameA(nullptr, exe, sizeof exe);
  std::string dir =
      std::string(temp) + "vumo_xdump_" + std::to_string(GetCurrentProcessId()) + "_" + name;
  CreateDirectoryA(dir.c_str(), nullptr);
  std::string cmd = "\"" + std::string(exe) + "\" " + kCaseFlag + name + " \"" + dir + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ChildRun run;
  run.dir = dir;
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    ADD_FAILURE() << "cannot start " << cmd;
    return run;
  }
  if (WaitForSingleObject(pi.hProcess, bound_ms) != WAIT_OBJECT_0) {
    ADD_FAILURE() << name << ": the child had not ended after " << bound_ms << " ms";
    TerminateProcess(pi.hProcess, kChildTimeout);
    WaitForSingleObject(pi.hProcess, vumo_test::kBound);
  }
  GetExitCodeProcess(pi.hProcess, &run.status);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  run.dumps = files_in(dir, "*.dmp");
  for (const std::string& f : files_in(dir, "*")) {
    if (f.size() < 4 || f.compare(f.size() - 4, 4, ".dmp") != 0)
      ADD_FAILURE() << name << ": a file that is not a dump: " << f;
  }
  return run;
}

void cleanup(const ChildRun& run) {
  for (const std::string& f : run.dumps) DeleteFileA(f.c_str());
  RemoveDirectoryA(run.dir.c_str());
}

TEST(XdumpChild, DumpsExactlyTheOwnedFaultsAndStalls) {
  struct Row {
    const char* name;
    DWORD status;  // kNonZero: any status but success and the child's own verdicts
    size_t dumps;  // .dmp files in the folder afterwards
    DWORD code;    // the exception stream's code, when a dump is expected
  } const rows[] = {
      {"queue_fault", kChildOk, 1, kAccessViolation},
      {"foreign_fault", kChildOk, 0, 0},
      {"registered_on_stack", kChildOk, 1, kAccessViolation},
      {"stack_overflow", kChildOk, 1, kStackOverflow},
      {"abort_on_queue", kNonZero, 1, kSignalCode},
      {"sigterm_chain", kChildOk, 1, kSignalCode},
      {"stall", kChildOk, 1, kStallCode},
      {"attach_twice", kChildOk, 1, kAccessViolation},
      {"null_folder", kChildOk, 0, 0},
      {"later_filter", kChildOk, 1, kAccessViolation},
      {"after_detach", kChildOk, 0, 0},
      {"exit_while_writing", kChildOk, 0, 0},  // a dump not written whole leaves no file
  };
  // A dump of a stack overflow needs the system to run the filter on the overflowing thread.
  ChildRun probe = run_child("platform_overflow", 120000);
  cleanup(probe);
  const bool overflow_reaches_filters = probe.status == kChildOk;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (!overflow_reaches_filters && strcmp(r.name, "stack_overflow") == 0) {
      printf("stack_overflow: skipped, the system runs no filter on a thread out of stack\n");
      continue;
    }
    ChildRun run = run_child(r.name, 120000);
    if (r.status == kNonZero) {
      EXPECT_NE(0u, run.status);
      EXPECT_NE(kChildOk, run.status);
      EXPECT_NE(kChildWrong, run.status);
      EXPECT_NE(kChildTimeout, run.status);
    } else {
      EXPECT_EQ(r.status, run.status);
    }
    EXPECT_EQ(r.dumps, run.dumps.size());
    for (const std::string& path : run.dumps) {
      Dump d = read_dump(path);
      EXPECT_TRUE(d.valid) << path;
      EXPECT_TRUE(d.has_exception) << path;
      EXPECT_EQ(r.code, d.code) << std::hex << d.code;
      // A fault of the test's own function: the dump shows the faulting thread standing in
      // it, at the same offset in this program as in the child's.
      if (d.code == kAccessViolation && strcmp(r.name, "registered_on_stack") != 0) {
        const uint64_t own = reinterpret_cast<uintptr_t>(&fault_here) -
                             reinterpret_cast<uintptr_t>(GetModuleHandleA(nullptr));
        EXPECT_TRUE(d.pc_is_fault) << path;
        EXPECT_EQ("xdump_test.exe", d.fault_module) << path;
        EXPECT_TRUE(d.fault_offset >= own && d.fault_offset < own + 64)
            << std::hex << d.fault_offset << " " << own;
      }
    }
    cleanup(run);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && strncmp(argv[1], kCaseFlag, sizeof kCaseFlag - 1) == 0) {
    g_dir = argv[2];
    run_case(argv[1] + sizeof kCaseFlag - 1);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
