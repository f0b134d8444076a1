// Fuzzes the diagnostic-line writer: every Real is exactly 25 characters in
// the form its magnitude calls for, right-justified, and reads back as the
// same double; every Integer is 11 characters and reads back; a line is its
// items joined by the spacing rules.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "frame/diag_line.hpp"
#include "support/diag_grammar.hpp"
#include "support/value_source.hpp"

namespace {

void fail(const char *what, std::string_view field) {
  std::fprintf(stderr, "diag_line_fuzz: %s: [%.*s]\n", what, static_cast<int>(field.size()),
               field.data());
  std::abort();
}

void check_real(double x) {
  char field[korvex::kRealWidth + 1] = {};
  korvex::format_real(x, field);
  const std::string_view f(field, korvex::kRealWidth);
  if (std::strlen(field) != korvex::kRealWidth) fail("field is not 25 characters", f);
  double back = 0;
  if (!korvex::testing::parse_real_field(f, back)) fail("field is not a Real", f);
  if (std::isnan(x)) {
    if (!std::isnan(back) || f.substr(22) != "NaN") fail("NaN", f);
    return;
  }
  std::uint64_t a, b;
  std::memcpy(&a, &x, 8);
  std::memcpy(&b, &back, 8);
  if (a != b) fail("does not read back as the same double", f);
  const double m = std::fabs(x);
  const bool fixed = m == 0.0 || (m >= 0.1 && m < 1e17);
  if (std::isfinite(x) && fixed != (f.substr(20) == "     "))
    fail("wrong notation for the magnitude", f);
  // 24 characters and a sign: a negative value fills the field exactly.
  if (std::isfinite(x) && !fixed &&
      (f[0] != (std::signbit(x) ? '-' : ' ') || f[f.size() - 5] != 'E'))
    fail("exponent form", f);
  if (std::signbit(x) !=
      (f.find('-') != std::string_view::npos && f.find('-') < f.find_first_of("0123456789I")))
    fail("sign", f);
}

void check_integer(std::int32_t v) {
  char field[korvex::kIntegerWidth + 1] = {};
  korvex::format_integer(v, field);
  const std::string_view f(field, korvex::kIntegerWidth);
  if (!korvex::testing::is_integer_field(f)) fail("not an Integer field", f);
  if (std::strtoll(field, nullptr, 10) != v) fail("Integer does not read back", f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  korvex::testing::ByteSource src(data, size);
  const double x = src.raw_real();
  check_real(x);
  // Nearby and decimal-looking values too: the edges of the notations.
  check_real(std::nextafter(x, 0.0));
  check_real(static_cast<double>(static_cast<float>(x)));
  const std::int32_t v = static_cast<std::int32_t>(src.bits());
  check_integer(v);

  // A line: a text, the Integer, the Real, two texts in a row.
  std::string text;
  for (int k = src.byte() % 12; k > 0; --k)
    text.push_back(static_cast<char>(' ' + src.byte() % 95));
  korvex::DiagLine line;
  line.text(text).integer(v).real(x).text("a").text("b");
  char ifield[11], rfield[25];
  korvex::format_integer(v, ifield);
  korvex::format_real(x, rfield);
  const std::string want =
      " " + text + " " + std::string(ifield, 11) + " " + std::string(rfield, 25) + " ab\n";
  if (line.finished() != want) fail("line layout", line.finished());
  return 0;
}
