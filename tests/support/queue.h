// Queues in tests: one started for the length of a test, and a bounded way to run code on a
// queue's thread and get its result back.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "support/wait.h"
#include "vumo.h"

namespace vumo_test {

namespace queue_detail {

// A function handed to a queue. The waiting call is made on a thread of its own, which
// shares the record, so that a test giving up leaves the call nothing freed to touch; a
// call the queue has not started when the test gives up does not run.
struct Job {
  static constexpr int kQueued = 0, kStarted = 1, kAbandoned = 2;
  std::function<void()> fn;
  std::atomic<int> state{kQueued};
  int result = -1, err = 0;

  static void __cdecl run(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
    auto* job = reinterpret_cast<Job*>(argv[0]);
    int queued = kQueued;
    if (job->state.compare_exchange_strong(queued, kStarted)) job->fn();
  }
};

inline bool run(vumo_mpq_t q, std::function<void()> fn) {
  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  bool returned = returns_within_bound([job, q] {
    job->result =
        vumo_mpq_call(q, -1, "on_queue", Job::run, 1, reinterpret_cast<uintptr_t>(job.get()));
    job->err = errno;
  });
  if (!returned) {
    int queued = Job::kQueued;
    job->state.compare_exchange_strong(queued, Job::kAbandoned);
    ADD_FAILURE() << "a call on queue " << q << " had not returned after " << kBound << " ms";
    return false;
  }
  if (job->result != 0) {
    ADD_FAILURE() << "queue " << q << " refused a call: errno " << job->err;
    return false;
  }
  return true;
}

}  // namespace queue_detail

// Runs fn on queue q as a waited-for call, within the bound: on return the call is over, and
// so is everything this thread queued to q before. A call refused or not over in time fails
// the test; the result is then false, or no value when fn returns one. Not from q's own
// thread: the call would wait behind the caller.
template <class F>
auto on_queue(vumo_mpq_t q, F fn) {
  using R = decltype(fn());
  if constexpr (std::is_void_v<R>) {
    return queue_detail::run(q, std::move(fn));
  } else {
    std::optional<R> result;
    if (!queue_detail::run(q, [&] { result = fn(); })) result.reset();
    return result;
  }
}

// Returns once what this thread queued to q before has run.
inline bool drain(vumo_mpq_t q) {
  return on_queue(q, [] {});
}

// A queue for the length of a test. Its end is asked for and waited for, within the bound,
// when the test leaves its scope.
class Queue {
 public:
  explicit Queue(unsigned flags = 0, int max_queued = 100000, const char* name = "test")
      : id_(vumo_mpq_create_flags(flags, VUMO_THRD_PRI_DEFAULT, max_queued, name, nullptr, nullptr,
                                  nullptr)) {
    EXPECT_NE(-1, id_) << "errno " << errno;
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue() {
    if (id_ == -1) return;
    auto end = std::make_shared<std::pair<int, int>>(-1, 0);  // result, errno
    const vumo_mpq_t qid = id_;
    if (!returns_within_bound([qid, end] {
          end->first = vumo_mpq_destroy_wait(qid);
          end->second = errno;
        }))
      ADD_FAILURE() << "queue " << qid << " had not ended after " << kBound << " ms";
    else
      EXPECT_EQ(0, end->first) << "ending queue " << qid << ": errno " << end->second;
  }
  vumo_mpq_t id() const { return id_; }

 private:
  vumo_mpq_t id_;
};

}  // namespace vumo_test
