// The shared-object list: the library's own range first, registration by any address inside
// a module's code, and look-ups inside and outside the registered ranges.
#include "os/ntoskrnl/kernel/module/so.h"

#include <gtest/gtest.h>
#include <string.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/wait.h"

namespace {

using vumo_test::Event;

// A probe library, loaded for the test (its file is one of the build's copies).
struct Probe {
  explicit Probe(const char* file) : h(LoadLibraryA(file)) {}
  const void* code(const char* name) const {
    return reinterpret_cast<const void*>(GetProcAddress(h, name));
  }
  HMODULE h;
};

TEST(SoList, LibraryOwnCodeComesFirst) {
  // Linked into this program, the library's code is the program's own ".text".
  const so_entry* own = vumo::so_find(reinterpret_cast<const void*>(&vumo::so_init));
  ASSERT_NE(nullptr, own);
  EXPECT_STREQ("vumo", own->name);
  EXPECT_EQ(own, vumo::so_find(own->start));
  EXPECT_EQ(-EEXIST, vumo::so_register("again", reinterpret_cast<const void*>(&vumo::so_find)));
}

TEST(SoRegister, ModuleCodeTwiceIsEexist) {
  Probe probe("so_probe.dll");
  ASSERT_NE(nullptr, probe.h);
  const void* first = probe.code("so_probe_first");
  const void* second = probe.code("so_probe_second");
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(nullptr, vumo::so_find(first));
  ASSERT_EQ(0, vumo::so_register("probe", first));
  EXPECT_EQ(-EEXIST, vumo::so_register("probe again", second));

  const so_entry* e = vumo::so_find(second);
  ASSERT_NE(nullptr, e);
  EXPECT_STREQ("probe", e->name);
  EXPECT_EQ(e, vumo::so_find(first));
  EXPECT_EQ(e, vumo::so_find(e->start));
  EXPECT_EQ(e, vumo::so_find(static_cast<const char*>(e->end) - 1));
  EXPECT_EQ(nullptr, vumo::so_find(e->end));  // one past the last byte
  // Its data is not code.
  EXPECT_EQ(nullptr, vumo::so_find(probe.code("so_probe_data")));
  EXPECT_EQ(nullptr, vumo::so_find(static_cast<const char*>(e->start) - 1));
}

TEST(SoRegister, RefusesAddressesOutsideCodeAndNullNames) {
  static int not_code;
  EXPECT_EQ(-ENOENT, vumo::so_register("data", &not_code));
  EXPECT_EQ(-ENOENT, vumo::so_register("nothing", nullptr));
  EXPECT_EQ(nullptr, vumo::so_find(&not_code));
  EXPECT_EQ(-EINVAL, vumo::so_register(nullptr, reinterpret_cast<const void*>(&vumo::so_find)));
}

// Two threads register the same module at once: the list check and the append are one step
// under the write lock, so exactly one of them wins.
TEST(SoRegister, RacingRegistrationsOfOneModuleOneWins) {
  Probe probe("so_probe_race.dll");
  ASSERT_NE(nullptr, probe.h);
  const void* addrs[2] = {probe.code("so_probe_first"), probe.code("so_probe_second")};
  Event go;
  std::atomic<int> ready{0};
  Event both_ready;
  int results[2] = {1, 1};
  std::thread threads[2];
  for (int i = 0; i < 2; ++i)
    threads[i] = std::thread([&, i] {
      if (ready.fetch_add(1) == 1) both_ready.set();
      go.wait();
      results[i] = vumo::so_register("race", addrs[i]);
    });
  ASSERT_TRUE(both_ready.wait());
  go.set();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(-EEXIST, results[0] + results[1]);  // one 0, one -EEXIST
  EXPECT_TRUE(results[0] == 0 || results[1] == 0);
  EXPECT_NE(nullptr, vumo::so_find(addrs[0]));
}

}  // namespace
