/*
 * Sends messages through the logging calls into a sink the tests install, then compares what
 * arrived with what was sent. Sink and level are shared by the whole process, so the fixture
 * installs a recording sink and restores the defaults afterwards. Calls that abort run in
 * death-test children, where a sink writing to stderr carries the messages out to the parent's
 * pattern. The last test checks that the library's error value agrees with errno after different
 * kinds of failure.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "support/sink.h"

using vumo_test::recorded;

namespace {

class Log : public testing::Test {
 protected:
  void SetUp() override {
    // Emptied first, so a test counts only its own messages.
    recorded().clear();
    vumo_set_vlog_func(vumo_test::recording_sink);
  }
  void TearDown() override {
    vumo_set_vlog_func(nullptr);
    // NullSinkSilencesAgain sets no level itself: a 0 left by an earlier test would stop its level
    // 1 message.
    vumo_set_log_level(3);
  }
};

// Runs first in the program: nothing has touched the level yet.
TEST(LogDefaults, LevelThreeAndSilentSink) {
  EXPECT_EQ(3, vumo_get_log_level());
  vumo_log(0, "nobody hears this");  // the silent sink takes it without a trace
}

void call_syslog(int level, const char* text) { syslog(level, "%s", text); }
void call_vumo_log(int level, const char* text) { vumo_log(level, "%s", text); }
// A va_list has to be started inside a variadic function, so the local go turns the arguments into
// one.
void call_vlog(int level, const char* text) {
  struct F {
    static void go(int l, const char* f, ...) {
      va_list a;
      va_start(a, f);
      vumo_vlog(l, f, a);
      va_end(a);
    }
  };
  F::go(level, "%s", text);
}
void call_vsyslog(int level, const char* text) {
  struct F {
    static void go(int l, const char* f, ...) {
      va_list a;
      va_start(a, f);
      vsyslog(l, f, a);
      va_end(a);
    }
  };
  F::go(level, "%s", text);
}

// A message passes when its level is not above the current one, and the whole number is compared:
// (3 << 3) | 6 is 30, dropped at 7 although its low three bits are 6.
TEST_F(Log, FiltersByLevel) {
  using Fn = void (*)(int, const char*);
  struct Row {
    const char* what;
    Fn fn;
    int current, level;
    bool delivered;
  } const rows[] = {
      {"log at current", call_vumo_log, 3, 3, true},
      {"log above", call_vumo_log, 3, 4, false},
      {"log negative", call_vumo_log, 0, -5, true},
      {"log 7 at 7", call_vumo_log, 7, 7, true},
      {"vlog above", call_vlog, 3, 4, false},
      {"vlog below", call_vlog, 3, 1, true},
      {"syslog plain", call_syslog, 7, 6, true},
      {"syslog facility bits", call_syslog, 7, (3 << 3) | 6, false},
      {"vsyslog facility bits", call_vsyslog, 7, 8, false},
      {"vsyslog at level", call_vsyslog, 4, 4, true},
      {"level 0 passes 0", call_vumo_log, 0, 0, true},
      {"level 0 stops 1", call_vumo_log, 0, 1, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    recorded().clear();
    vumo_set_log_level(r.current);
    r.fn(r.level, r.what);
    // Fatal on a mismatch, because the checks below index the first record.
    ASSERT_EQ(r.delivered ? 1u : 0u, recorded().size());
    if (r.delivered) {
      // The level arrives unclamped: -5 is recorded as -5, not 0.
      EXPECT_EQ(r.level, recorded()[0].level);
      EXPECT_EQ(r.what, recorded()[0].text);
    }
  }
}

TEST_F(Log, PrintfIsLevelZeroAndAlwaysPasses) {
  vumo_set_log_level(0);
  vumo_printf("n=%d", 42);
  ASSERT_EQ(1u, recorded().size());
  EXPECT_EQ(0, recorded()[0].level);
  EXPECT_EQ("n=42", recorded()[0].text);
}

TEST_F(Log, SetLevelIgnoresOutOfRange) {
  for (int bad : {8, -1, 100, -2147483647 - 1}) {
    // Set again for each bad value, so that clamping would show: 8 must leave 5, not 7.
    vumo_set_log_level(5);
    vumo_set_log_level(bad);
    EXPECT_EQ(5, vumo_get_log_level()) << bad;
  }
  for (int good = 0; good <= 7; ++good) {
    vumo_set_log_level(good);
    EXPECT_EQ(good, vumo_get_log_level());
  }
}

TEST_F(Log, NullSinkSilencesAgain) {
  vumo_log(1, "heard");
  vumo_set_vlog_func(nullptr);
  vumo_log(1, "not heard");
  ASSERT_EQ(1u, recorded().size());
  EXPECT_EQ("heard", recorded()[0].text);
}

TEST(LogVersion, BranchAndCommit) {
  EXPECT_TRUE(std::regex_match(vumo_get_git_branch(), std::regex(R"(release/\d+\.\d+\.\d+)")))
      << vumo_get_git_branch();
  EXPECT_TRUE(std::regex_match(vumo_get_git_commit(), std::regex("[0-9a-f]{7}")))
      << vumo_get_git_commit();
}

TEST(LogDeathTest, PanicHandsTheMessageToTheSinkAndAborts) {
  EXPECT_DEATH(
      {
        vumo_set_vlog_func(vumo_test::stderr_sink);
        vumo_set_log_level(0);
        vumo_panic("giving up after %d tries", 3);
      },
      vumo_test::StderrMatches(R"(\[0\] giving up after 3 tries\|)"));
}

// A non-recursive lock unlocked by a thread that does not hold it is a broken invariant:
// the fatal report reaches the sink as three level-0 calls (banner, "BUG" line, the
// report's own null format), then the process aborts.
TEST(LogDeathTest, FatalReportIsThreeCallsThenAbort) {
  // The pattern's line breaks are part of the match: the first two messages end in a newline
  // before the closing bar, the null one does not.
  EXPECT_DEATH(
      {
        vumo_set_vlog_func(vumo_test::stderr_sink);
        vumo_lock_t lock = vumo_lock_create(0);
        vumo_lock_unlock(lock);
      },
      vumo_test::StderrMatches(R"(\[0\] ------------\[ cut here \]------------
\|
\[0\] BUG\(thread-thread/[0-9A-Fa-fx]+\): .*lock\.cc:[0-9]+, caller=[0-9A-Fa-fx]+
\|
\[0\] <null>\|)"));
}

TEST(LogDeathTest, SilentFatalReportStillAborts) {
  EXPECT_DEATH(
      {
        vumo_lock_t lock = vumo_lock_create(0);
        vumo_lock_unlock(lock);
      },
      "");
}

}  // namespace

namespace {

// The library's last error is errno of every failure, whichever way it was set: through the
// error convention, set directly, or left by the C runtime under a wrapper.
TEST(VumoErrno, IsErrnoOfEveryFailure) {
  // Held by this thread throughout the table, so the "own lock" row's trylock fails with 0.
  vumo_lock_t lock = vumo_lock_create(0);
  vumo_lock_lock(lock);
  struct _stat64i32 st;
  // The calloc row's product wraps to exactly 0 in size_t, so an unchecked multiplication would
  // ask for no bytes and might succeed.
  struct Row {
    const char* name;
    std::function<bool()> fails;
    int error;
  } const rows[] = {
      {"bad queue id", [] { return vumo_mpq_destroy(0x7FFF) == -1; }, EINVAL},
      {"bad timer id", [] { return vumo_mpq_timer_active(0x7FFF, nullptr) == -1; }, ENOENT},
      {"own lock", [&] { return vumo_lock_trylock(lock) == 0; }, EBUSY},
      {"calloc overflow", [] { return vumo_calloc(SIZE_MAX / 0x10000 + 1, 0x10000) == nullptr; },
       ENOMEM},
      {"stat of nothing", [&] { return vumo_os_stat("no such file here", &st) == -1; }, ENOENT},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Cleared so that a code left by the previous row cannot pass for this one's.
    errno = 0;
    ASSERT_TRUE(r.fails());
    EXPECT_EQ(r.error, errno);
    EXPECT_EQ(r.error, vumo_errno());
  }
  // Unlocked on the thread that locked it; from another thread this would abort.
  vumo_lock_unlock(lock);
  vumo_lock_destroy(lock);
  // Not cleared by a success, like errno.
  EXPECT_EQ(0, vumo_mpq_destroy(vumo_mpq_create(0, 10, "ok", nullptr, nullptr, nullptr)));
  // ENOENT comes from the table's last row, so a row added after it changes the value expected
  // here.
  EXPECT_EQ(ENOENT, vumo_errno());
}

}  // namespace
