/*
 * Builds diagnostic lines in fixed buffers, without allocating. A DiagLine starts with one blank;
 * each item then goes through separate(), which puts a blank in front where one is due, and
 * append(), which keeps room for the line ending that finished() writes. NumberedLine takes such a
 * line, adds an Integer field and remembers where it lies, so that later values can be written in
 * place.
 */
#include "frame/diag_line.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace korvex {
namespace {

#if defined(_WIN32)
constexpr std::string_view kEndOfLine = "\r\n";
#else
constexpr std::string_view kEndOfLine = "\n";
#endif

// Copies s (n characters) right-justified into a field of the given width.
void right_justify(const char *s, std::size_t n, std::size_t width, char *out) noexcept {
  // A longer text loses its tail; without the cut, width - n would wrap round to a huge size.
  if (n > width) n = width;
  std::memset(out, ' ', width - n);
  std::memcpy(out + (width - n), s, n);
}

// Decimal exponent of |x| once rounded to 17 significant digits.
int rounded_exponent17(double a) noexcept {
  char tmp[40];
  const auto res = std::to_chars(tmp, tmp + sizeof tmp, a, std::chars_format::scientific, 16);
  const char *e =
      static_cast<const char *>(std::memchr(tmp, 'e', static_cast<std::size_t>(res.ptr - tmp)));
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so only '+' is skipped: "e+02" gives 2, "e-01"
  // gives -1.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), res.ptr, exponent);
  return exponent;
}

}  // namespace

void format_real(double x, char *out) noexcept {
  char tmp[48];
  if (std::isnan(x)) {
    right_justify("NaN", 3, kRealWidth, out);
    return;
  }
  if (std::isinf(x)) {
    right_justify(x > 0 ? "+Infinity" : "-Infinity", 9, kRealWidth, out);
    return;
  }
  const double a = std::fabs(x);
  if (a == 0.0 || (a >= 0.1 && a < 1e17)) {
    // 17 significant digits: as many decimals as the exponent leaves over.
    const int decimals = a == 0.0 ? 16 : 16 - rounded_exponent17(a);
    // 123.0 has exponent 2 and gets 14 decimals; 0.1 has exponent -1 and gets 17, so -0.1 fills
    // all 20 characters.
    auto res = std::to_chars(tmp, tmp + sizeof tmp, x, std::chars_format::fixed, decimals);
    // At exponent 16 no decimals are left and to_chars prints no point.
    if (decimals == 0) *res.ptr++ = '.';
    right_justify(tmp, static_cast<std::size_t>(res.ptr - tmp), 20, out);
    std::memset(out + 20, ' ', 5);
    return;
  }
  // One digit, the point, 17 digits, then E, the sign and three exponent digits.
  const auto res = std::to_chars(tmp, tmp + sizeof tmp, x, std::chars_format::scientific, 17);
  char *e = static_cast<char *>(std::memchr(tmp, 'e', static_cast<std::size_t>(res.ptr - tmp)));
  const char sign = e[1];
  int exponent = 0;
  // Read before the rewrite below, which overwrites these digits: "e-05" becomes "E-005", one
  // character longer.
  std::from_chars(e + 2, res.ptr, exponent);
  char *p = e;
  *p++ = 'E';
  *p++ = sign;
  *p++ = static_cast<char>('0' + exponent / 100);
  *p++ = static_cast<char>('0' + exponent / 10 % 10);
  *p++ = static_cast<char>('0' + exponent % 10);
  right_justify(tmp, static_cast<std::size_t>(p - tmp), kRealWidth, out);
}

void format_integer(std::int32_t v, char *out) noexcept {
  char tmp[16];
  const auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
  right_justify(tmp, static_cast<std::size_t>(res.ptr - tmp), kIntegerWidth, out);
}

DiagLine::DiagLine() noexcept { append(" ", 1); }

void DiagLine::append(const char *s, std::size_t n) noexcept {
  // len_ never passes kCapacity less the line ending, so finished() always has room.
  const std::size_t room = kCapacity - kEndOfLine.size() - len_;
  if (n > room) n = room;
  std::memcpy(buf_ + len_, s, n);
  len_ += n;
}

void DiagLine::separate(Item next) noexcept {
  if (last_ != Item::kNone && !(last_ == Item::kText && next == Item::kText)) append(" ", 1);
  last_ = next;
}

DiagLine &DiagLine::text(std::string_view s) noexcept {
  separate(Item::kText);
  append(s.data(), s.size());
  return *this;
}

DiagLine &DiagLine::integer(std::int32_t v) noexcept {
  separate(Item::kNumber);
  char field[kIntegerWidth];
  format_integer(v, field);
  append(field, kIntegerWidth);
  return *this;
}

DiagLine &DiagLine::real(double x) noexcept {
  separate(Item::kNumber);
  char field[kRealWidth];
  format_real(x, field);
  append(field, kRealWidth);
  return *this;
}

// len_ is left alone, so items added later overwrite the ending. The view points into buf_.
std::string_view DiagLine::finished() noexcept {
  std::memcpy(buf_ + len_, kEndOfLine.data(), kEndOfLine.size());
  return {buf_, len_ + kEndOfLine.size()};
}

// The 0 only reserves the field. With "indiv" and a one-character ending, len_ is 1 + 5 + 1 + 11 +
// 1 = 19 and field_ is 7.
NumberedLine::NumberedLine(DiagLine &line) noexcept {
  const std::string_view text = line.integer(0).finished();
  len_ = text.size() < kCapacity ? text.size() : kCapacity;
  std::memcpy(buf_, text.data(), len_);
  // The Integer is the last item: its field ends where the end of line starts.
  field_ = len_ >= kEndOfLine.size() + kIntegerWidth ? len_ - kEndOfLine.size() - kIntegerWidth : 0;
  last_ = 0;
}

}  // namespace korvex
