// The fatal report of a system call that must not fail, in child processes: raised directly
// for its exact text, and from a call the test makes fail.
#include <windows.h>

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

namespace {

// A system call made to fail for real: with every thread-local slot of the process taken, the
// slot of the library's last error cannot be had at the first failure it reports.
TEST(FatalSystemErrorDeathTest, NoSlotLeftForTheLastError) {
  EXPECT_DEATH(
      {
        vumo_set_vlog_func(vumo_test::stderr_sink);
        for (int i = 0; i < 4096 && TlsAlloc() != TLS_OUT_OF_INDEXES; ++i) {
        }
        vumo_mpq_destroy(0x7FFF);
      },
      vumo_test::StderrMatches(R"(\[0\] vumo: TlsAlloc failed with system error [1-9][0-9]*
\|)"));
}

}  // namespace
