// One call of an exported routine, recorded as the arrays it is handed.
//
// Every argument, scalars included, lives in a buffer of its own with guard
// bytes on either side.  Outputs start as a sentinel that no arithmetic
// produces, so an element the routine never wrote shows; guards show writes
// outside the extents; under AddressSanitizer the guards are also poisoned,
// so a read outside the extents is reported where it happens.
#pragma once

#include <cfenv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEX_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KORVEX_TEST_ASAN 1
#endif
#if defined(KORVEX_TEST_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace korvex::testing {

// A quiet NaN with a payload that neither arithmetic nor the library makes.
inline constexpr std::uint64_t kRealSentinelBits = 0x7FF8DEAD5E47110EULL;
inline constexpr std::int32_t kIntSentinel = -1234567891;
inline constexpr std::size_t kGuardBytes = 64;
inline constexpr unsigned char kGuardByte = 0xA7;

inline double real_sentinel() {
  double d;
  std::memcpy(&d, &kRealSentinelBits, sizeof d);
  return d;
}

inline bool is_sentinel(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits == kRealSentinelBits;
}

// in: only read, must come back bit for bit.  out: written (when `full`, every
// element).  inout: read and written.  scratch: the routine's to use.
// ignored: a position the routine must not read at all (zero extent, so under
// AddressSanitizer any access is reported).
enum class Role { in, out, inout, scratch, ignored };

class Buffer {
 public:
  Buffer(std::string name, Role role, bool integer, std::size_t count)
      : name_(std::move(name)), role_(role), integer_(integer), count_(count), bytes_(count * 8) {
    storage_.reset(new unsigned char[2 * kGuardBytes + bytes_]);
    std::memset(storage_.get(), kGuardByte, kGuardBytes);
    std::memset(storage_.get() + kGuardBytes + bytes_, kGuardByte, kGuardBytes);
    for (std::size_t i = 0; i < count_; ++i) {
      if (integer_)
        ints()[i] = kIntSentinel;
      else
        reals()[i] = real_sentinel();
    }
    poison();
  }
  ~Buffer() { unpoison(); }
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;

  [[nodiscard]] const std::string &name() const { return name_; }
  [[nodiscard]] Role role() const { return role_; }
  [[nodiscard]] bool integer() const { return integer_; }
  [[nodiscard]] std::size_t count() const { return count_; }
  // Whether a clean call must write every element of an output.
  bool full = false;

  [[nodiscard]] double *reals() { return reinterpret_cast<double *>(payload()); }
  [[nodiscard]] std::int32_t *ints() { return reinterpret_cast<std::int32_t *>(payload()); }
  [[nodiscard]] const double *reals() const { return reinterpret_cast<const double *>(payload()); }
  [[nodiscard]] const std::int32_t *ints() const {
    return reinterpret_cast<const std::int32_t *>(payload());
  }

  [[nodiscard]] bool guards_intact() const {
    unpoison();
    bool ok = true;
    const unsigned char *p = storage_.get();
    for (std::size_t i = 0; i < kGuardBytes; ++i)
      ok = ok && p[i] == kGuardByte && p[kGuardBytes + bytes_ + i] == kGuardByte;
    poison();
    return ok;
  }

  // The payload as bytes: integers take the first 4 bytes of their 8-byte cell.
  [[nodiscard]] std::vector<unsigned char> bytes() const {
    const std::size_t used = integer_ ? count_ * 4 : count_ * 8;
    return {payload(), payload() + used};
  }

  // Index of the first element still holding the sentinel, or count().
  [[nodiscard]] std::size_t first_unwritten() const {
    for (std::size_t i = 0; i < count_; ++i)
      if (integer_ ? ints()[i] == kIntSentinel : is_sentinel(reals()[i])) return i;
    return count_;
  }

 private:
  [[nodiscard]] unsigned char *payload() const { return storage_.get() + kGuardBytes; }
  void poison() const {
#if defined(KORVEX_TEST_ASAN)
    ASAN_POISON_MEMORY_REGION(storage_.get(), kGuardBytes);
    ASAN_POISON_MEMORY_REGION(storage_.get() + kGuardBytes + bytes_, kGuardBytes);
#endif
  }
  void unpoison() const {
#if defined(KORVEX_TEST_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(storage_.get(), 2 * kGuardBytes + bytes_);
#endif
  }

  std::string name_;
  Role role_;
  bool integer_;
  std::size_t count_;
  std::size_t bytes_;
  std::unique_ptr<unsigned char[]> storage_;
};

// Everything a call leaves behind: every buffer's bytes and the function value.
struct Snapshot {
  std::vector<std::vector<unsigned char>> buffers;
  std::uint64_t value_bits = 0;
  bool operator==(const Snapshot &) const = default;
};

struct Invocation {
  std::vector<std::unique_ptr<Buffer>> args;
  double value = real_sentinel();  // function value of the four functions

  Buffer &add(const std::string &name, Role role, bool integer, std::int64_t count) {
    args.push_back(std::make_unique<Buffer>(name, role, integer,
                                            count < 0 ? 0 : static_cast<std::size_t>(count)));
    return *args.back();
  }
  Buffer &real(const std::string &name, Role role, std::int64_t count) {
    return add(name, role, false, count);
  }
  Buffer &integer(const std::string &name, Role role, std::int64_t count) {
    return add(name, role, true, count);
  }
  // A scalar Integer input.
  Buffer &scalar(const std::string &name, std::int32_t v) {
    Buffer &b = add(name, Role::in, true, 1);
    b.ints()[0] = v;
    return b;
  }
  // A scalar Real input.
  Buffer &scalar_real(const std::string &name, double v) {
    Buffer &b = add(name, Role::in, false, 1);
    b.reals()[0] = v;
    return b;
  }

  [[nodiscard]] std::int32_t *i(std::size_t pos) const { return args.at(pos)->ints(); }
  [[nodiscard]] double *r(std::size_t pos) const { return args.at(pos)->reals(); }

  [[nodiscard]] Buffer *find(const std::string &name) const {
    for (const auto &b : args)
      if (b->name() == name) return b.get();
    return nullptr;
  }

  [[nodiscard]] Snapshot snapshot() const {
    Snapshot s;
    for (const auto &b : args) s.buffers.push_back(b->bytes());
    std::memcpy(&s.value_bits, &value, sizeof value);
    return s;
  }
};

// The parts of the floating-point environment a routine must leave alone:
// rounding direction and the set of trapping exceptions (the sticky flags are
// the arithmetic's to raise).
struct FpModes {
  int rounding;
  int traps;
  bool operator==(const FpModes &) const = default;
};

inline FpModes current_fp_modes() { return {std::fegetround(), fegetexcept()}; }

}  // namespace korvex::testing
