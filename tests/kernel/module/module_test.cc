// Modules: registration, look-up with loading by name, calls, and unregister's wait.
//
// This program runs from a folder of its own (module/ under the build folder) and finds
// vumo.dll on the search path, so that the library's folder and the program's folder
// differ: the helper library is there twice under one name, and a load from the wrong
// folder shows in the path the module reports.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/sink.h"
#include "support/wait.h"
#include "vumo.h"

namespace {

using vumo_test::Event;

// What the recording entry saw last, and what it answers.
struct Seen {
  int calls = 0;
  uintptr_t argc = 0;
  uintptr_t* argv = nullptr;
  std::vector<uintptr_t> words;
  int answer = 0;
} g_seen;

int __cdecl recording_entry(uintptr_t argc, uintptr_t argv[]) {
  ++g_seen.calls;
  g_seen.argc = argc;
  g_seen.argv = argv;
  g_seen.words.assign(argv, argv + argc);
  return g_seen.answer;
}

int __cdecl other_entry(uintptr_t, uintptr_t[]) { return 0; }

// Holds its caller inside the call for a while, so that holders overlap an unregister.
int __cdecl busy_entry(uintptr_t, uintptr_t[]) {
  volatile int n = 0;
  while (n < 20000) n = n + 1;
  return n;
}

// A module registered for one test and gone after it.
class Registered {
 public:
  explicit Registered(const char* name, vumo_module_entry_f entry = recording_entry) : name_(name) {
    EXPECT_EQ(0, vumo_module_register(name, entry));
    g_seen = Seen{};
  }
  ~Registered() { EXPECT_EQ(0, vumo_module_unregister(name_)); }
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;

 private:
  const char* name_;
};

std::string folder_of(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

std::string module_path(HMODULE h) {
  char buf[MAX_PATH];
  DWORD n = GetModuleFileNameA(h, buf, sizeof buf);
  return std::string(buf, n);
}

// The path the helper library behind a module was loaded from.
std::string loaded_from(vumo_module_t m) {
  char buf[MAX_PATH] = "";
  EXPECT_EQ(0, vumo_module_call(m, 2, reinterpret_cast<uintptr_t>(buf), sizeof buf));
  return buf;
}

bool file_exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(ModuleRegister, SameNameFailsUntilUnregistered) {
  ASSERT_EQ(0, vumo_module_register("twice", recording_entry));
  errno = 0;
  EXPECT_EQ(-1, vumo_module_register("twice", other_entry));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ(0, vumo_module_unregister("twice"));
  EXPECT_EQ(0, vumo_module_register("twice", other_entry));
  EXPECT_EQ(0, vumo_module_unregister("twice"));
}

TEST(ModuleRegister, RefusesMissingArguments) {
  struct Row {
    const char* name;
    vumo_module_entry_f entry;
  } const rows[] = {{nullptr, recording_entry}, {"", recording_entry}, {"no_entry", nullptr}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name ? r.name : "(null)");
    errno = 0;
    EXPECT_EQ(-1, vumo_module_register(r.name, r.entry));
    EXPECT_EQ(EINVAL, errno);
  }
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    errno = 0;
    EXPECT_EQ(-1, vumo_module_unregister(name));
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_EQ(nullptr, vumo_module_get(name));
    EXPECT_EQ(EINVAL, errno);
  }
  errno = 0;
  EXPECT_EQ(-1, vumo_module_unregister("never_registered"));
  EXPECT_EQ(ENOENT, errno);
  errno = 0;
  EXPECT_EQ(-1, vumo_module_put(nullptr));
  EXPECT_EQ(EINVAL, errno);
}

// The name of a module that is not registered becomes part of a file name that is loaded:
// nothing that could leave the folder, or name another drive, is loaded. Names are only
// refused for loading: registered, any name is found.
TEST(ModuleName, PathsAreNeverLoaded) {
  const char* const names[] = {
      "a/b",
      "a\\b",
      "c:x",
      "..",
      "x..y",
      "\\..\\module\\libvumo_mod_escape",
      "/../module/libvumo_mod_escape",
      "C:\\Windows\\System32\\x",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    errno = 0;
    EXPECT_EQ(nullptr, vumo_module_get(name));
    EXPECT_EQ(EINVAL, errno);
  }
  EXPECT_EQ(nullptr, GetModuleHandleA("libvumo_mod_escape.dll"));

  for (const char* name : {"a/b", "x..y", "c:x", "v1.2"}) {
    SCOPED_TRACE(name);
    Registered reg(name);
    vumo_module_t m = vumo_module_get(name);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(0, vumo_module_put(m));
  }
}

TEST(ModuleGet, RegisteredNameIsFoundAndGivenBack) {
  Registered reg("found");
  vumo_module_t m = vumo_module_get("found");
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(m, vumo_module_get("found"));  // a second reference to the same record
  EXPECT_EQ(0, vumo_module_put(m));
  EXPECT_EQ(0, vumo_module_put(m));
  // The destructor's unregister returns at once: only the registration's reference is left.
}

TEST(ModuleGet, LoadsFromTheLibraryFolderFirst) {
  std::string lib_folder = folder_of(module_path(GetModuleHandleA("vumo.dll")));
  std::string exe_folder = folder_of(module_path(nullptr));
  ASSERT_NE(lib_folder, exe_folder);
  // The same name in the program's folder, which comes first in the system's search order.
  ASSERT_TRUE(file_exists(exe_folder + "\\libvumo_mod_folder.dll"));
  ASSERT_TRUE(file_exists(lib_folder + "\\libvumo_mod_folder.dll"));

  vumo_module_t m = vumo_module_get("vumo_mod_folder");  // registers from its DllMain
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(lib_folder, folder_of(loaded_from(m)));
  EXPECT_EQ(m, vumo_module_get("vumo_mod_folder"));  // now registered: no second load
  EXPECT_EQ(0, vumo_module_put(m));
  EXPECT_EQ(0, vumo_module_put(m));
}

TEST(ModuleGet, FallsBackToTheSearchOrder) {
  std::string exe_folder = folder_of(module_path(nullptr));
  ASSERT_FALSE(file_exists(folder_of(module_path(GetModuleHandleA("vumo.dll"))) +
                           "\\libvumo_mod_search.dll"));
  vumo_module_t m = vumo_module_get("vumo_mod_search");
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(exe_folder, folder_of(loaded_from(m)));
  EXPECT_EQ(0, vumo_module_put(m));
}

TEST(ModuleGet, NameNoLibraryRegistersIsNull) {
  errno = 1234;
  EXPECT_EQ(nullptr, vumo_module_get("vumo_mod_nowhere"));
  EXPECT_EQ(1234, errno);
  // A name whose file name would be cut loads nothing rather than a shorter name's file.
  std::string longer(300, 'n');
  EXPECT_EQ(nullptr, vumo_module_get(longer.c_str()));
}

template <size_t... I>
int call_with_words(vumo_module_t m, std::index_sequence<I...>) {
  return vumo_module_call(m, sizeof...(I), static_cast<uintptr_t>(I + 100)...);
}

TEST(ModuleCall, CopiesUpTo64Words) {
  Registered reg("calls");
  vumo_module_t m = vumo_module_get("calls");
  ASSERT_NE(nullptr, m);
  std::vector<uintptr_t> words(65);
  for (size_t i = 0; i < words.size(); ++i) words[i] = i + 100;

  g_seen.answer = 7;
  EXPECT_EQ(7, call_with_words(m, std::make_index_sequence<64>()));
  EXPECT_EQ(std::vector<uintptr_t>(words.begin(), words.begin() + 64), g_seen.words);

  for (uintptr_t argc : {0u, 1u, 64u}) {
    SCOPED_TRACE(argc);
    g_seen.argv = reinterpret_cast<uintptr_t*>(1);
    EXPECT_EQ(7, vumo_module_call_args(m, argc, words.data()));
    EXPECT_EQ(argc, g_seen.argc);
    EXPECT_EQ(std::vector<uintptr_t>(words.begin(), words.begin() + argc), g_seen.words);
    if (argc == 0)
      EXPECT_EQ(nullptr, g_seen.argv);
    else
      EXPECT_NE(words.data(), g_seen.argv);  // a copy of the call's own
  }

  int calls = g_seen.calls;
  errno = 0;
  EXPECT_EQ(-1, vumo_module_call(m, 65));
  EXPECT_EQ(E2BIG, errno);
  errno = 0;
  EXPECT_EQ(-1, vumo_module_call_args(m, 65, words.data()));
  EXPECT_EQ(E2BIG, errno);
  errno = 0;
  EXPECT_EQ(-1, vumo_module_call_args(m, 1, nullptr));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(calls, g_seen.calls);

  // The array form hands over the caller's vector itself, with no limit.
  EXPECT_EQ(7, vumo_module_call_argv(m, 65, words.data()));
  EXPECT_EQ(65u, g_seen.argc);
  EXPECT_EQ(words.data(), g_seen.argv);

  // Whatever the entry returns comes back as it is, errno untouched.
  for (int answer : {-1, -22}) {
    g_seen.answer = answer;
    errno = 0;
    EXPECT_EQ(answer, vumo_module_call(m, 0));
    EXPECT_EQ(0, errno);
  }
  EXPECT_EQ(0, vumo_module_put(m));
  errno = 0;
  EXPECT_EQ(-1, vumo_module_call(nullptr, 0));
  EXPECT_EQ(EINVAL, errno);
  errno = 0;
  EXPECT_EQ(-1, vumo_module_call_argv(nullptr, 0, nullptr));
  EXPECT_EQ(EINVAL, errno);
}

// Unregister takes the module out at once and frees it only after the last holder gave it
// back: the holder's call after the removal still finds its record intact.
TEST(ModuleUnregister, WaitsForOutstandingReferences) {
  ASSERT_EQ(0, vumo_module_register("held", recording_entry));
  vumo_module_t m = vumo_module_get("held");
  ASSERT_NE(nullptr, m);

  Event started, returned;
  int result = -2;
  std::thread unregistering([&] {
    started.set();
    result = vumo_module_unregister("held");
    returned.set();
  });
  ASSERT_TRUE(started.wait());
  // Gone from the registry as soon as unregister has run its first step.
  EXPECT_TRUE(vumo_test::eventually([] {
    vumo_module_t again = vumo_module_get("held");
    if (again) vumo_module_put(again);
    return again == nullptr;
  }));
  EXPECT_FALSE(returned.wait(0));
  g_seen.answer = 5;
  EXPECT_EQ(5, vumo_module_call(m, 0));
  EXPECT_EQ(0, vumo_module_put(m));
  EXPECT_TRUE(returned.wait());
  unregistering.join();
  EXPECT_EQ(0, result);
  EXPECT_EQ(0, vumo_module_register("held", other_entry));  // the name is free again
  EXPECT_EQ(0, vumo_module_unregister("held"));
}

// Holders on several threads take and give back the module while it is unregistered: by
// the time unregister returns, none of them is between its get and its put.
TEST(ModuleUnregister, ReturnsOnlyAfterEveryHolderUnderChurn) {
  constexpr int kThreads = 4;
  ASSERT_EQ(0, vumo_module_register("churn", busy_entry));
  std::atomic<int> holding{0}, started{0};
  Event all_started;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      bool first = true;
      while (vumo_module_t m = vumo_module_get("churn")) {
        holding.fetch_add(1);
        if (first && started.fetch_add(1) == kThreads - 1) all_started.set();
        first = false;
        vumo_module_call(m, 0);
        holding.fetch_sub(1);
        vumo_module_put(m);
      }
    });
  ASSERT_TRUE(all_started.wait());
  EXPECT_EQ(0, vumo_module_unregister("churn"));
  EXPECT_EQ(0, holding.load());
  for (std::thread& t : threads) t.join();
}

TEST(ModulePutDeathTest, GivingBackTheRegistrationAborts) {
  ASSERT_EQ(0, vumo_module_register("overput", recording_entry));
  vumo_module_t m = vumo_module_get("overput");
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(0, vumo_module_put(m));
  EXPECT_DEATH(vumo_module_put(m), "");
  EXPECT_EQ(0, vumo_module_unregister("overput"));
}

TEST(PlatformObj, PassesThrough) {
  int x;
  EXPECT_EQ(&x, vumo_platform_obj_get(&x));
  EXPECT_EQ(nullptr, vumo_platform_obj_get(nullptr));
  vumo_platform_obj_put(&x);
  vumo_platform_obj_put(nullptr);
}

}  // namespace
