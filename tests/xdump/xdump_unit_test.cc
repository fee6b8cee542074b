// Stall dumps as the watchdog's notifier asks for them, and dumps taken on request.
#include <gtest/gtest.h>
#include <windows.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "xdump/xdump.h"

namespace {

int g_calls = 0;
int g_kind = -1;
std::string g_path;

int __cdecl record_dump(const vumo_xdump_info_t* info) {
  ++g_calls;
  g_kind = info->kind;
  g_path = info->path;
  return 0;
}

std::string new_folder(const char* name) {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  // The tick as well as the process id: wine reuses process ids soon, and a folder left by
  // an earlier run that failed half-way must not be taken for this one's.
  std::string dir = std::string(temp) + "vumo_xdump_unit_" + std::to_string(GetCurrentProcessId()) +
                    "_" + std::to_string(GetTickCount64()) + "_" + name;
  CreateDirectoryA(dir.c_str(), nullptr);
  return dir;
}

// Counts the dumps in dir; with remove, deletes them and the folder.
int dumps_in(const std::string& dir, bool remove = false) {
  int n = 0;
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA((dir + "\\*.dmp").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      ++n;
      // The whole-path form, which only the wide function takes: a dump's path may run past
      // the classic limit. The test folders' names are ASCII.
      if (remove) {
        const std::string path = "\\\\?\\" + dir + "\\" + fd.cFileName;
        DeleteFileW(std::wstring(path.begin(), path.end()).c_str());
      }
    } while (FindNextFileA(h, &fd));
    FindClose(h);
  }
  if (remove) RemoveDirectoryA(dir.c_str());
  return n;
}

TEST(XdumpStallNotifier, DumpsForStallsOfNineToSeventeenSeconds) {
  std::string dir = new_folder("stall");
  ASSERT_EQ(0, vumo::xdump_attach(dir.c_str(), record_dump));
  struct Row {
    // 9 and 17 are the edges that still dump; 8 and 18 lie just outside them.
    int seconds, dumps;
  } const rows[] = {{8, 0}, {9, 1}, {17, 1}, {18, 0}, {60, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.seconds);
    // Dumps pile up in the folder across rows, so each row checks only the increase: at 17
    // seconds, before is 1 and 2 are expected.
    int before = dumps_in(dir), calls = g_calls;
    vumo::xdump_stall_notifier(r.seconds, "q;");
    EXPECT_EQ(before + r.dumps, dumps_in(dir));
    EXPECT_EQ(calls + r.dumps, g_calls);
    // g_kind keeps its last value when no callback runs, so it is checked only for rows that dump.
    if (r.dumps) EXPECT_EQ(1, g_kind);
  }
  EXPECT_EQ(0, vumo::xdump_detach());
  EXPECT_EQ(2, dumps_in(dir, true));
}

TEST(XdumpDumpNow, GoesToTheFolderGivenOrTheAttachedOne) {
  std::string attached = new_folder("attached"), given = new_folder("given");
  ASSERT_EQ(0, vumo::xdump_attach(attached.c_str(), record_dump));
  int calls = g_calls;
  vumo::xdump_dump_now(1, given.c_str());
  vumo::xdump_dump_now(1, nullptr);
  EXPECT_EQ(calls + 2, g_calls);
  EXPECT_EQ(0, vumo::xdump_detach());
  // The folder stays after detach; the callback does not.
  vumo::xdump_dump_now(1, nullptr);
  EXPECT_EQ(calls + 2, g_calls);
  EXPECT_EQ(1, dumps_in(given, true));
  // Both null-folder calls land here, one made while attached and one after detach.
  EXPECT_EQ(2, dumps_in(attached, true));
}

// A dump that cannot be written leaves no file and says so in the log.
int g_library_messages = 0;
int __cdecl count_library_messages(int level, const char*, va_list) {
  if (level == 2) ++g_library_messages;
  return 0;
}

TEST(XdumpDumpNow, AFailureIsLoggedAndLeavesNoFile) {
  std::string top = new_folder("unwritable");
  ASSERT_EQ(0, vumo::xdump_attach(top.c_str(), record_dump));
  vumo_set_vlog_func(count_library_messages);
  int calls = g_calls;
  vumo::xdump_dump_now(1, (top + "\\no such folder").c_str());
  vumo_set_vlog_func(nullptr);
  EXPECT_EQ(0, vumo::xdump_detach());
  EXPECT_EQ(calls, g_calls);
  EXPECT_EQ(1, g_library_messages);
  EXPECT_EQ(0, dumps_in(top, true));
}

// A folder whose dump paths run past the limit: the dump is written with its whole path,
// and the callback still runs, with the path cut to the limit.
TEST(XdumpDumpNow, PathsPastTheLimitAreCutForTheCallback) {
  std::string top = new_folder("long"), dir = top;
  std::vector<std::string> made;
  while (dir.size() < 235) {
    dir += "\\" + std::string(std::min<size_t>(40, 235 - dir.size()), 'd');
    ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr)) << dir;
    made.push_back(dir);
  }
  ASSERT_EQ(0, vumo::xdump_attach(top.c_str(), record_dump));
  int calls = g_calls;
  vumo::xdump_dump_now(1, dir.c_str());
  EXPECT_EQ(0, vumo::xdump_detach());
  EXPECT_EQ(calls + 1, g_calls);
  EXPECT_EQ(size_t{vumo::kXdumpPathMax}, g_path.size());
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA((dir + "\\*.dmp").c_str(), &fd);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  FindClose(h);
  const std::string whole = dir + "\\" + fd.cFileName;
  EXPECT_GT(whole.size(), g_path.size());
  EXPECT_EQ(whole.substr(0, g_path.size()), g_path);
  EXPECT_EQ(1, dumps_in(dir, true));
  for (auto it = made.rbegin(); it != made.rend(); ++it) RemoveDirectoryA(it->c_str());
  RemoveDirectoryA(top.c_str());
}

// The filter guard's jump goes over running code: at every placement it is written in one
// exchange of the aligned word holding it (8 bytes; 16 on x64), or not at all. A reader
// taking the whole word atomically while the writer flips between two jumps never sees a
// mix of both.
TEST(XdumpGuard, JumpsAreWrittenWholeOrRefused) {
  auto* page = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
  ASSERT_NE(nullptr, page);
  const uint8_t a[vumo::kGuardJumpLen] = {0xE9, 0x11, 0x22, 0x33, 0x44};
  const uint8_t b[vumo::kGuardJumpLen] = {0xE9, 0x55, 0x66, 0x77, 0x08};
  const size_t word = sizeof(void*) == 8 ? 16 : 8;  // the widest exchange the target has
  for (size_t off = 0; off < 16; ++off) {
    SCOPED_TRACE(off);
    uint8_t* at = page + 64 + off;
    memset(page + 64, 0xCC, 32);
    const bool whole =
        (off % 8) + vumo::kGuardJumpLen <= 8 || (word == 16 && off + vumo::kGuardJumpLen <= 16);
    EXPECT_EQ(whole, vumo::guard_write_code(at, a));
    if (!whole) {
      for (size_t i = 0; i < vumo::kGuardJumpLen; ++i) EXPECT_EQ(0xCC, at[i]);
      continue;
    }
    EXPECT_EQ(0, memcmp(at, a, sizeof a));
    // Flip between a and b while another thread reads the word holding them, whole.
    const bool in8 = (off % 8) + vumo::kGuardJumpLen <= 8;
    uint8_t* block = in8 ? at - off % 8 : page + 64;
    const size_t in_block = at - block;
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::thread reader([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        uint8_t seen[16];
        if (in8) {
          uint64_t w = __atomic_load_n(reinterpret_cast<uint64_t*>(block), __ATOMIC_SEQ_CST);
          memcpy(seen, &w, 8);
        } else {
#if defined(__x86_64__)
          uint64_t lo = 0, hi = 0;  // lock cmpxchg16b of 0 over 0: a whole read
          asm volatile("lock cmpxchg16b %0"
                       : "+m"(*reinterpret_cast<unsigned __int128*>(block)), "+a"(lo), "+d"(hi)
                       : "b"(uint64_t{0}), "c"(uint64_t{0})
                       : "memory", "cc");
          memcpy(seen, &lo, 8);
          memcpy(seen + 8, &hi, 8);
#endif
        }
        if (memcmp(seen + in_block, a, sizeof a) != 0 && memcmp(seen + in_block, b, sizeof b) != 0)
          mixed.fetch_add(1, std::memory_order_relaxed);
      }
    });
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(vumo::guard_write_code(at, i % 2 ? a : b));
    stop = true;
    reader.join();
    EXPECT_EQ(0, mixed.load());
  }
  VirtualFree(page, 0, MEM_RELEASE);
}

}  // namespace
