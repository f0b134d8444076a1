// Where the numbers of a generated call come from: a seeded generator for the
// test suite, the fuzzer's bytes for the fuzz targets.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvex::testing {

class ValueSource {
 public:
  virtual ~ValueSource() = default;
  virtual std::uint64_t bits() = 0;

  // Uniform in [0, 1).
  double unit() { return static_cast<double>(bits() >> 11) * 0x1.0p-53; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }
  // Integer in [lo, hi].
  std::int32_t integer(std::int32_t lo, std::int32_t hi) {
    const std::uint64_t span = static_cast<std::uint64_t>(static_cast<std::int64_t>(hi) - lo) + 1;
    return static_cast<std::int32_t>(lo + static_cast<std::int64_t>(bits() % span));
  }
  double normal() {
    // Sum of uniforms: bounded, deterministic, close enough to normal here.
    double s = 0;
    for (int k = 0; k < 6; ++k) s += unit();
    return (s - 3.0) * std::sqrt(2.0);
  }
};

// splitmix64: a fixed sequence per seed, the same on every platform.
class SeededSource final : public ValueSource {
 public:
  explicit SeededSource(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  std::uint64_t bits() override {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

// Reads the fuzzer's bytes eight at a time; zeros once they run out.
class ByteSource final : public ValueSource {
 public:
  ByteSource(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  std::uint64_t bits() override {
    std::uint64_t v = 0;
    const std::size_t n = size_ - pos_ < 8 ? size_ - pos_ : 8;
    std::memcpy(&v, data_ + pos_, n);
    pos_ += n;
    return v;
  }
  std::uint8_t byte() {
    if (pos_ >= size_) return 0;
    return data_[pos_++];
  }
  double raw_real() {
    const std::uint64_t b = bits();
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
  }
  [[nodiscard]] bool exhausted() const { return pos_ >= size_; }

 private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace korvex::testing
