// Files: sequential reads of 64 KiB and of 256 KiB from a 64 MiB file that was read once
// before, so that both sides read from the system's cache, and 256 KiB writes over the first
// 16 MiB of it.
//  - vumo: vumo_file_aread (vumo_file_awrite) on one handle, a few asked ahead; each
//    completion asks for the next, so the handle's task always has one waiting (its
//    operations run one at a time, the system call on an LTWP queue, the completion on a GENP
//    queue).
//  - baseline: ReadFile (WriteFile) of the same size in a loop on one thread, one buffer.
// Each side runs in turns, best of five; the figures are MB/s. Also printed: the cost of one
// operation of a bare serial LTW task asked for the same way, the floor under every file
// operation.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "bench.h"
#include "vumo.h"

namespace {

constexpr size_t kChunk = 65536;  // the file is written in these
constexpr size_t kBigChunk = 4 * kChunk;
constexpr size_t kFileSize = 64u << 20;
constexpr size_t kReads = kFileSize / kChunk;  // of the bare task: one per 64 KiB read
constexpr size_t kWriteSize = 16u << 20;
constexpr size_t kAhead = 4;  // reads asked for before the first completes
constexpr int kRuns = 5;

std::string file_path() {
  char tmp[MAX_PATH];
  if (!GetTempPathA(sizeof tmp, tmp)) abort();
  return std::string(tmp) + "vumo_file_bench_" + std::to_string(GetCurrentProcessId());
}

void make_file(const std::string& p) {
  HANDLE h = CreateFileA(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) abort();
  std::vector<char> chunk(kChunk);
  for (size_t i = 0; i < kReads; ++i) {
    memset(chunk.data(), static_cast<int>(i), kChunk);
    DWORD n;
    if (!WriteFile(h, chunk.data(), kChunk, &n, nullptr) || n != kChunk) abort();
  }
  CloseHandle(h);
}

// --- vumo -----------------------------------------------------------------------------

// What a write writes.
const std::vector<char>& source() {
  static std::vector<char> bytes(kBigChunk, 'w');
  return bytes;
}

// One figure: reads or writes of chunk bytes until total bytes have moved.
struct Size {
  size_t chunk;
  bool write;
  size_t total;
  const char* what;
  double vumo_s = 1e300, raw_s = 1e300;
};

struct Run {
  vumo_fd_t fd;
  const Size* size;
  std::atomic<size_t> asked{0};  // operations asked for; completions run one at a time
  size_t bytes = 0;              // written by completions only
  HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
};

void __cdecl on_read(int cancelled, vumo_fd_t, ssize_t result, void*, uintptr_t, uintptr_t argv[]);
void __cdecl on_write(int cancelled, vumo_fd_t, ssize_t result, uintptr_t, uintptr_t argv[]);

void ask(Run* r) {
  const Size& s = *r->size;
  if (r->asked.fetch_add(1) >= s.total / s.chunk) return;
  if (s.write ? vumo_file_awrite(r->fd, source().data(), s.chunk, on_write, 1, r)
              : vumo_file_aread(r->fd, s.chunk, on_read, 1, r))
    abort();
}

void completed(Run* r, int cancelled, ssize_t result) {
  const Size& s = *r->size;
  if (cancelled || result != static_cast<ssize_t>(s.chunk)) abort();
  // The last completion touches nothing after the event: the run ends with it.
  if ((r->bytes += s.chunk) == s.total) {
    SetEvent(r->done);
    return;
  }
  ask(r);
}

void __cdecl on_read(int cancelled, vumo_fd_t, ssize_t result, void*, uintptr_t, uintptr_t argv[]) {
  completed(reinterpret_cast<Run*>(argv[0]), cancelled, result);
}

void __cdecl on_write(int cancelled, vumo_fd_t, ssize_t result, uintptr_t, uintptr_t argv[]) {
  completed(reinterpret_cast<Run*>(argv[0]), cancelled, result);
}

double vumo_run(const std::string& p, const Size& size) {
  Run r;
  r.size = &size;
  r.fd = vumo_file_open(p.c_str(), size.write ? 1 : 0);
  if (r.fd < 0) abort();
  double t0 = bench::now_s();
  for (size_t i = 0; i < kAhead; ++i) ask(&r);
  WaitForSingleObject(r.done, INFINITE);
  double t = bench::now_s() - t0;
  vumo_file_close(r.fd);
  CloseHandle(r.done);
  return t;
}

// The same chain on a serial LTW task whose operations do nothing.
struct Bare {
  vumo_task_t task;
  std::atomic<size_t> asked{0};
  size_t done_count = 0;  // done phases run one at a time
  HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
};

void __cdecl bare_op(vumo_refobj_t, int status, uintptr_t, uintptr_t, uintptr_t argv[]);

void bare_ask(Bare* b) {
  if (b->asked.fetch_add(1) >= kReads) return;
  if (vumo_task_exec(b->task, "bare", bare_op, 1, b)) abort();
}

void __cdecl bare_op(vumo_refobj_t, int status, uintptr_t, uintptr_t, uintptr_t argv[]) {
  if (status == TASK_OP_DO) return;
  auto* b = reinterpret_cast<Bare*>(argv[0]);
  if (status != TASK_OP_DONE) abort();
  if (++b->done_count == kReads) {
    SetEvent(b->done);
    return;
  }
  bare_ask(b);
}

double bare_run() {
  Bare b;
  b.task = vumo_task_create(nullptr, nullptr, VUMO_TASK_LTW, 1, -1, 0, nullptr);
  if (b.task < 0) abort();
  double t0 = bench::now_s();
  for (size_t i = 0; i < kAhead; ++i) bare_ask(&b);
  WaitForSingleObject(b.done, INFINITE);
  double t = bench::now_s() - t0;
  vumo_ref_destroy(b.task, 1);
  CloseHandle(b.done);
  return t;
}

// --- baseline -------------------------------------------------------------------------

double raw_run(const std::string& p, const Size& size) {
  HANDLE h = CreateFileA(p.c_str(), size.write ? GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) abort();
  static std::vector<char> buf(kBigChunk);
  const DWORD chunk = static_cast<DWORD>(size.chunk);
  double t0 = bench::now_s();
  size_t total = 0;
  for (DWORD n; total < size.total &&
                (size.write ? WriteFile(h, source().data(), chunk, &n, nullptr)
                            : ReadFile(h, buf.data(), chunk, &n, nullptr)) &&
                n;
       total += n) {
  }
  double t = bench::now_s() - t0;
  if (total != size.total) abort();
  CloseHandle(h);
  return t;
}

}  // namespace

int main() {
  const std::string p = file_path();
  make_file(p);
  Size sizes[] = {
      {kChunk, false, kFileSize, "file: sequential 64 KiB reads, cached (per read)"},
      {kBigChunk, false, kFileSize, "file: sequential 256 KiB reads, cached (per read)"},
      {kBigChunk, true, kWriteSize, "file: sequential 256 KiB writes (per write)"},
  };
  raw_run(p, sizes[0]);  // into the cache
  double bare_s = 1e300;
  for (int i = 0; i < kRuns; ++i) {
    for (Size& s : sizes) {
      s.vumo_s = std::min(s.vumo_s, vumo_run(p, s));
      s.raw_s = std::min(s.raw_s, raw_run(p, s));
    }
    bare_s = std::min(bare_s, bare_run());
  }
  DeleteFileA(p.c_str());
  for (const Size& s : sizes) {
    const double mb = static_cast<double>(s.total) / 1e6;
    const double ops = static_cast<double>(s.total / s.chunk);
    printf("file: %zu KiB %s: vumo %.1f MB/s, baseline %.1f MB/s\n", s.chunk >> 10,
           s.write ? "writes" : "reads, cached", mb / s.vumo_s, mb / s.raw_s);
    bench::report(s.what, s.vumo_s / ops * 1e9, s.raw_s / ops * 1e9, ">= 0.8x");
  }
  printf("%-48s      %10.1f us\n", "  per empty operation of a serial LTW task",
         bare_s / kReads * 1e6);
  return 0;
}
