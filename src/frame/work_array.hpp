// Scratch storage of one routine call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "frame/extent.hpp"

namespace korvex {

// A work array of Reals, taken at routine entry and released on every return
// path.  Its element count comes from clamped counts in 64-bit arithmetic; a
// zero count still takes one byte, so the array always exists.  The content is
// left undefined: every routine writes an element before reading it.  When the
// storage cannot be obtained the array is empty and ok() is false; the routine
// then reports it and writes none of its outputs.
class WorkArray {
 public:
  static constexpr std::size_t kAlignment = 64;

  explicit WorkArray(Count elements) noexcept : size_(elements < 0 ? 0 : elements) {
    constexpr Count kMaxElements = static_cast<Count>(SIZE_MAX / sizeof(double));
    if (size_ <= kMaxElements) {
      // Whole cache lines: a lane of 8 Reals loaded or stored at a 64-byte
      // boundary touches one line instead of two, and its store can be
      // forwarded to the load that follows.
      const std::size_t bytes = size_ == 0 ? 1 : static_cast<std::size_t>(size_) * sizeof(double);
      if (bytes <= SIZE_MAX - (kAlignment - 1))
        data_ = static_cast<double *>(
            std::aligned_alloc(kAlignment, (bytes + kAlignment - 1) / kAlignment * kAlignment));
    }
    if (data_ == nullptr) size_ = 0;
  }
  ~WorkArray() { std::free(data_); }

  WorkArray(const WorkArray &) = delete;
  WorkArray &operator=(const WorkArray &) = delete;

  [[nodiscard]] bool ok() const noexcept { return data_ != nullptr; }
  [[nodiscard]] Count size() const noexcept { return size_; }
  [[nodiscard]] double *data() const noexcept { return data_; }
  [[nodiscard]] double &operator[](Count i) const noexcept { return data_[i]; }

 private:
  Count size_;
  double *data_ = nullptr;
};

// True when every work array of a routine was obtained.
template <class... Arrays>
[[nodiscard]] bool all_obtained(const Arrays &...arrays) noexcept {
  return (arrays.ok() && ...);
}

}  // namespace korvex
