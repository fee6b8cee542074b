// Stall dumps as the watchdog's notifier asks for them, and dumps taken on request.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "xdump/xdump.h"

namespace {

// Nothing resets this count between tests, so each test compares it with a value read beforehand.
int g_calls = 0;
int g_kind = -1;

int __cdecl record_dump(const vumo_xdump_info_t* info) {
  ++g_calls;
  g_kind = info->kind;
  return 0;
}

std::string new_folder(const char* name) {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  // The process id keeps test processes running at the same time out of each other's folders.
  std::string dir =
      std::string(temp) + "vumo_xdump_unit_" + std::to_string(GetCurrentProcessId()) + "_" + name;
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
      if (remove) DeleteFileA((dir + "\\" + fd.cFileName).c_str());
    } while (FindNextFileA(h, &fd));
    // The search must be closed before the folder is removed, since an open search handle keeps
    // the directory in use.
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

}  // namespace
