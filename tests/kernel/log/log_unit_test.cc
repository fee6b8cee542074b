// The fatal report of a system call that must not fail. No test can make such a call fail
// on demand, so the report is raised directly, in a child process.
#include <gtest/gtest.h>

#include "base/err.h"
#include "support/sink.h"

namespace {

// Banner, the "BUG" line at the place of the failed call, then the call and the system's
// code; then the process aborts.
TEST(FatalSystemErrorDeathTest, ReportNamesTheCallAndTheSystemError) {
  EXPECT_DEATH(
      {
        vumo_set_vlog_func(vumo_test::stderr_sink);
        vumo::fatal_system_error("CreateEventA", 1450);  // ERROR_NO_SYSTEM_RESOURCES
      },
      vumo_test::StderrMatches(R"(\[0\] ------------\[ cut here \]------------
\|
\[0\] BUG\(thread-thread/[0-9A-Fa-fx]+\): .*log_unit_test\.cc:[0-9]+, caller=[0-9A-Fa-fx]+
\|
\[0\] vumo: CreateEventA failed with system error 1450
\|)"));
}

}  // namespace
