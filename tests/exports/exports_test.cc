// vumo.dll exports exactly the functions vumo.h declares: nothing missing, nothing internal.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace {

// Walks the export table of the loaded DLL in memory and compares the names found there with a
// list compiled in from an include file. The comparison runs in both directions, so a failure says
// which side lacks the name. A second test checks the spelling of the list itself.
const char* const kDeclared[] = {
#include "declared_exports.inc"
};

std::set<std::string> dll_exports(HMODULE dll) {
  auto* base = reinterpret_cast<const unsigned char*>(dll);
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  auto* exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  auto* names = reinterpret_cast<const DWORD*>(base + exp->AddressOfNames);
  std::set<std::string> out;
  for (DWORD i = 0; i < exp->NumberOfNames; ++i)
    out.insert(reinterpret_cast<const char*>(base + names[i]));
  return out;
}

TEST(Exports, MatchTheHeader) {
  HMODULE dll = LoadLibraryA("vumo.dll");
  ASSERT_NE(nullptr, dll);
  std::set<std::string> declared(std::begin(kDeclared), std::end(kDeclared));
  std::set<std::string> exported = dll_exports(dll);
  ASSERT_GT(declared.size(), 40u);  // the header was read

  for (const std::string& name : declared)
    EXPECT_TRUE(exported.count(name)) << "declared but not exported: " << name;
  for (const std::string& name : exported)
    EXPECT_TRUE(declared.count(name)) << "exported but not declared: " << name;
}

TEST(Exports, DeclaredNamesCarryThePrefix) {
  for (const char* name : kDeclared) {
    std::string n(name);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_TRUE(n.rfind("vumo_", 0) == 0 || n == "syslog" || n == "vsyslog") << n;
  }
}

}  // namespace
