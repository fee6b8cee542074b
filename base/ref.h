// A reference taken by a table lookup, given back on every return path.
#pragma once

namespace vumo {

template <class T, void (*Put)(T*)>
class [[nodiscard]] HeldRef {
 public:
  explicit HeldRef(T* p) : p_(p) {}
  ~HeldRef() {
    if (p_) Put(p_);
  }
  HeldRef(const HeldRef&) = delete;
  HeldRef& operator=(const HeldRef&) = delete;
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_;
};

}  // namespace vumo
