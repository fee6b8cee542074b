// Continuations without tasks: prepared functions dropped at a callback's end, resumes that
// run at once, and the status rule between them.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/queue.h"
#include "vumo.h"

namespace {

std::string g_log;  // touched only on the test's queue thread, read after the call returned

int __cdecl prepared(int status, uintptr_t argc, uintptr_t* argv) {
  g_log += "p" + std::to_string(argv[0]) + "=" + std::to_string(status) + " ";
  return argc > 1 ? static_cast<int>(argv[1]) : 0;
}

void __cdecl resumed(int status, uintptr_t, uintptr_t* argv) {
  g_log += "r" + std::to_string(argv[0]) + "=" + std::to_string(status) + " ";
}

// Runs body on a queue thread and returns what the functions logged, the callback's end
// included: the queue has ended when the log is read.
std::string on_queue(void (*body)()) {
  g_log.clear();
  {
    vumo_test::Queue q(0, 100, "frames");
    vumo_test::on_queue(q.id(), [body] {
      body();
      g_log += "| ";
    });
  }
  return g_log;
}

TEST(Frames, OffAQueueThreadAndTooManyWords) {
  std::thread([] {
    int sp;
    errno = 0;
    EXPECT_EQ(-1, vumo_task_prepare(&sp, "p", prepared, 1, uintptr_t{1}));
    EXPECT_EQ(EPERM, errno);
    errno = 0;
    EXPECT_EQ(-1, vumo_task_resume(&sp, "r", resumed, 1, uintptr_t{1}));
    EXPECT_EQ(EPERM, errno);
  }).join();
  std::string log = on_queue([] {
    int sp;
    errno = 0;
    int r = vumo_task_prepare(&sp, "p", prepared, 65);
    g_log += std::to_string(r) + std::to_string(errno);
  });
  EXPECT_EQ("-1" + std::to_string(E2BIG) + "| ", log);
}

TEST(Frames, PreparedFunctionsAreDroppedAtTheCallbacksEnd) {
  EXPECT_EQ("| p1=1 p2=1 ", on_queue([] {
              int sp;
              vumo_task_prepare(&sp, "p1", prepared, 1, uintptr_t{1});
              vumo_task_prepare(&sp, "p2", prepared, 1, uintptr_t{2});
            }));
}

TEST(Frames, ResumeWithoutChainedWorkRunsAtOnce) {
  EXPECT_EQ("r1=0 after | ", on_queue([] {
              int sp;
              vumo_task_resume(&sp, "r1", resumed, 1, uintptr_t{1});
              g_log += "after ";
            }));
}

// A resume runs the frame's prepared list first, with status 0; a prepared function that
// fails marks its position: resumes below it still succeed, those at or above it fail, and
// the rest of the list runs with status 1.
TEST(Frames, StatusRuleAroundAFailedPreparedFunction) {
  EXPECT_EQ("p1=0 p2=1 r3=0 r4=1 | ", on_queue([] {
              char stack[256];
              auto at = [&](int off) { return static_cast<const void*>(stack + off); };
              uintptr_t fail[] = {1, static_cast<uintptr_t>(-1)}, ok[] = {2, 0};
              vumo_task_prepare_argv(at(100), "fails", prepared, 2, fail);
              vumo_task_prepare_argv(at(100), "after", prepared, 2, ok);
              uintptr_t r3[] = {3}, r4[] = {4};
              vumo_task_resume_argv(at(200), "shallower", resumed, 1, r3);  // lower position
              vumo_task_resume_argv(at(10), "deeper", resumed, 1, r4);      // higher position
            }));
}

// Registrations inside a resume belong to the resume's own frame.
TEST(Frames, ResumeRunsInAFrameOfItsOwn) {
  EXPECT_EQ("r1=0 r2=0 p3=1 | ", on_queue([] {
              int sp;
              vumo_task_resume(
                  &sp, "outer",
                  [](int status, uintptr_t, uintptr_t*) {
                    g_log += "r1=" + std::to_string(status) + " ";
                    int inner;
                    vumo_task_resume(&inner, "inner", resumed, 1, uintptr_t{2});
                    vumo_task_prepare(&inner, "dropped", prepared, 1, uintptr_t{3});
                  },
                  0);
            }));
}

}  // namespace
