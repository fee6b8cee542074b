// A log that functions run on any queue append to, in the order they ran, and that a test
// waits on for a number of lines.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/wait.h"

namespace vumo_test {

class Log {
 public:
  void add(std::string line) {
    std::lock_guard<std::mutex> g(m_);
    lines_.push_back(std::move(line));
    if (full_ && lines_.size() == full_at_) full_->set();
  }
  // Every line, each followed by a space, and the log emptied.
  std::string take() {
    std::lock_guard<std::mutex> g(m_);
    std::string out;
    for (auto& l : lines_) out += l + " ";
    lines_.clear();
    return out;
  }
  // The lines that end in `tail`, in order, each followed by a space.
  std::string only(const std::string& tail) {
    std::lock_guard<std::mutex> g(m_);
    std::string out;
    for (auto& l : lines_)
      if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
        out += l + " ";
    return out;
  }
  size_t size() {
    std::lock_guard<std::mutex> g(m_);
    return lines_.size();
  }
  // Sets e once the log holds n lines (at once when it already does).
  void notify_at(size_t n, Event* e) {
    std::lock_guard<std::mutex> g(m_);
    full_ = e;
    full_at_ = n;
    if (lines_.size() >= n) e->set();
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
  Event* full_ = nullptr;
  size_t full_at_ = 0;
};

}  // namespace vumo_test
