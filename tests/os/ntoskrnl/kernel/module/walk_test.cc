// The code-section walk: every loaded module's ".text", in the system's order, until told
// to stop.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "os/ntoskrnl/kernel/module/module.h"

namespace {

struct Section {
  std::string path;
  const void* start;
  const void* end;
};

struct Walk {
  std::vector<Section> seen;
  size_t stop_after = SIZE_MAX;
};

int collect(const char* path, const void* start, const void* end, void* arg) {
  auto* w = static_cast<Walk*>(arg);
  w->seen.push_back({path, start, end});
  return w->seen.size() >= w->stop_after ? 1 : 0;
}

TEST(CodeSectionWalk, VisitsEveryModuleUntilStopped) {
  Walk all;
  EXPECT_EQ(0, vumo::code_section_walk(collect, &all));
  ASSERT_GE(all.seen.size(), 2u);  // this program and, at least, ntdll

  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof self);
  EXPECT_EQ(self, all.seen.front().path);  // the program is listed first
  auto here = reinterpret_cast<const void*>(&collect);
  EXPECT_LE(all.seen.front().start, here);
  EXPECT_LT(here, all.seen.front().end);
  for (const Section& s : all.seen) EXPECT_LT(s.start, s.end) << s.path;

  Walk two;
  two.stop_after = 2;
  EXPECT_EQ(1, vumo::code_section_walk(collect, &two));
  ASSERT_EQ(2u, two.seen.size());
  EXPECT_EQ(all.seen[1].path, two.seen[1].path);
}

}  // namespace
