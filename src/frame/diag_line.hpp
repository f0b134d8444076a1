// Diagnostic lines: the library's only log.
//
// A line is one blank followed by its items; consecutive items are separated
// by one blank, except that two character texts in a row are joined directly.
// Integers take 11 characters, Reals 25 (see format_real).  A line is built
// completely in a fixed buffer and then handed to a channel, which writes it
// whole under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace korvex {

// Width of a printed Integer and of a printed Real.
inline constexpr std::size_t kIntegerWidth = 11;
inline constexpr std::size_t kRealWidth = 25;

// Writes x as exactly kRealWidth characters into out (no terminator):
// zero and magnitudes in [0.1, 1e17) in fixed point with 17 significant digits,
// right-justified in 20 characters and followed by 5 blanks; everything else in
// exponent notation d.<17 digits>E±ddd right-justified in 25; infinities as
// +Infinity / -Infinity and not-a-number as NaN, right-justified.  Digits are
// the exact binary value correctly rounded (std::to_chars); a decimal tie in
// the last digit is rounded to even.
void format_real(double x, char *out) noexcept;

// Writes v right-justified in kIntegerWidth characters (no terminator).
void format_integer(std::int32_t v, char *out) noexcept;

class DiagLine {
 public:
  DiagLine() noexcept;

  DiagLine &text(std::string_view s) noexcept;
  DiagLine &integer(std::int32_t v) noexcept;
  DiagLine &real(double x) noexcept;

  // The finished line, end-of-line sequence included.
  [[nodiscard]] std::string_view finished() noexcept;

 private:
  enum class Item { kNone, kText, kNumber };
  void separate(Item next) noexcept;
  void append(const char *s, std::size_t n) noexcept;

  // Long enough for every line the library writes; longer content is cut.
  static constexpr std::size_t kCapacity = 240;
  char buf_[kCapacity];
  std::size_t len_ = 0;
  Item last_ = Item::kNone;
};

// The same line written again and again with only its last item, an Integer,
// changing (a progress line per individual): the line is built once by a
// DiagLine and each new value rewrites the Integer's field in place, giving
// exactly the text a DiagLine with that value would.
class NumberedLine {
 public:
  // `line` holds every item but the last; the Integer is appended here.
  explicit NumberedLine(DiagLine &line) noexcept;
  // The finished line with `v` as its last item.  The successor of a
  // non-negative value is counted up in the digits already there (what
  // formatting it afresh would give); any other value is formatted.
  [[nodiscard]] std::string_view with(std::int32_t v) noexcept {
    if (last_ >= 0 && v == last_ + 1) {
      char *f = buf_ + field_;
      std::size_t j = kIntegerWidth;
      while (j > 0 && f[j - 1] == '9') f[--j] = '0';
      if (j > 0) f[j - 1] = f[j - 1] == ' ' ? '1' : static_cast<char>(f[j - 1] + 1);
    } else {
      format_integer(v, buf_ + field_);
    }
    last_ = v;
    return {buf_, len_};
  }
  // The same line written to dst, which has room for padded_size() bytes:
  // copied in fixed 32-byte blocks, which compile to a few moves instead of a
  // library call per line.  The bytes past the line's end are scratch.
  [[nodiscard]] std::size_t padded_size() const noexcept { return (len_ + 31) / 32 * 32; }
  std::size_t write_with(std::int32_t v, char *dst) noexcept {
    (void)with(v);
    for (std::size_t j = 0; j < len_; j += 32) std::memcpy(dst + j, buf_ + j, 32);
    return len_;
  }
  [[nodiscard]] std::size_t size() const noexcept { return len_; }
  // The lines for first, first+1, ..., first+count-1, one after the other in
  // dst, which has room for (count - 1) * size() + padded_size() bytes.
  // Nine lines in ten differ from the one before only in a last digit below
  // 9: they are stored from a register copy of the line with that digit
  // written after it (the copy is never read back from dst, so no load waits
  // on a partly overwritten store).  The others go through with(), which
  // formats afresh where its own copy is behind.  Returns the bytes written.
  std::size_t write_run(std::int32_t first, std::int32_t count, char *dst) noexcept {
    if (count <= 0) return 0;
    const std::size_t digit = field_ + kIntegerWidth - 1;
    std::size_t out = write_with(first, dst);
    char block[32];
    std::memcpy(block, dst, 32);
    char d = block[digit];
    for (std::int32_t k = 1; k < count; ++k) {
      const std::int32_t v = first + k;
      if (len_ <= 32 && v > 0 && d >= '0' && d < '9') {
        ++d;
        std::memcpy(dst + out, block, 32);
        dst[out + digit] = d;
        out += len_;
      } else {
        char *const line = dst + out;
        out += write_with(v, line);
        std::memcpy(block, line, 32);
        d = block[digit];
      }
    }
    return out;
  }

 private:
  static constexpr std::size_t kCapacity = 256;
  char buf_[kCapacity];
  std::size_t len_ = 0, field_ = 0;
  std::int64_t last_ = -1;  // the value in the field; -1 before the first
};

}  // namespace korvex
