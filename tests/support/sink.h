// A log sink for tests that records what the library hands it, and one that writes to
// stderr for death tests (the default sink is silent).
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "vumo.h"

namespace vumo_test {

struct LogCall {
  int level;
  std::string text;  // formatted; "<null>" for a null format
};

inline std::vector<LogCall>& recorded() {
  static std::vector<LogCall> calls;
  return calls;
}

inline std::string format_call(const char* format, va_list args) {
  if (!format) return "<null>";
  char buf[512];
  vsnprintf(buf, sizeof buf, format, args);
  return buf;
}

inline int __cdecl recording_sink(int level, const char* format, va_list args) {
  recorded().push_back({level, format_call(format, args)});
  return 0;
}

inline int __cdecl stderr_sink(int level, const char* format, va_list args) {
  fprintf(stderr, "[%d] %s|\n", level, format_call(format, args).c_str());
  fflush(stderr);
  return 0;
}

}  // namespace vumo_test

#include <gmock/gmock.h>

#include <regex>

namespace vumo_test {

// Death-test output matched with std::regex: GoogleTest's own regex on Windows knows no
// brackets or groups.
inline testing::Matcher<const std::string&> StderrMatches(const char* pattern) {
  return testing::Truly(
      [re = std::regex(pattern)](const std::string& s) { return std::regex_search(s, re); });
}

}  // namespace vumo_test
