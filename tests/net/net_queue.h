// Queues for the networking tests: one for the length of a test, and running a piece of the
// test on a queue's thread, waiting for it.
#pragma once

#include <functional>

#include "vumo.h"

namespace vumo_test {

class Queue {
 public:
  explicit Queue(const char* name = "t", unsigned flags = 0)
      : id_(vumo_mpq_create_flags(flags, 0, 10000, name, nullptr, nullptr, nullptr)) {}
  ~Queue() { end(); }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  vumo_mpq_t id() const { return id_; }
  // Asks the queue to end and waits until it has; 0, or -1 with errno.
  int end() {
    int r = id_ != -1 ? vumo_mpq_destroy_wait(id_) : 0;
    id_ = -1;
    return r;
  }

 private:
  vumo_mpq_t id_;
};

// Runs f on queue q's thread and returns once it has run: vumo_mpq_call's result.
inline int on_queue(vumo_mpq_t q, const std::function<void()>& f) {
  auto run = [](const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
    (*reinterpret_cast<const std::function<void()>*>(argv[0]))();
  };
  return vumo_mpq_call(q, -1, "test", run, 1, reinterpret_cast<uintptr_t>(&f));
}

}  // namespace vumo_test
