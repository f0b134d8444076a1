// The diagnostic-line format, item by item and joined into lines.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "frame/diag_line.hpp"

namespace korvex {
namespace {

// Compares the text of single numbers and of whole lines with expected strings, character for
// character. Two small helpers turn a formatter's character array into a string of the full field
// width, so padding blanks count in each comparison. The joined-line cases then show where
// DiagLine puts blanks between texts and numbers. With that settled, DiagLine becomes the
// reference for NumberedLine, which has to give the same bytes while one object is used again for
// many values.
std::string real_field(double x) {
  char out[kRealWidth];
  format_real(x, out);
  return {out, kRealWidth};
}

// The array starts uninitialised and the string takes its whole width, so a blank the formatter
// left out would show up as a difference.
std::string integer_field(std::int32_t v) {
  char out[kIntegerWidth];
  format_integer(v, out);
  return {out, kIntegerWidth};
}

struct RealCase {
  const char *behaviour;
  double value;
  const char *expected;  // exactly 25 characters
};

// The cases sit on both sides of each switch of form. Zero and magnitudes from 0.1 to just below
// 1e17 get 17 digits and five trailing blanks, where an exponent would stand; other finite values
// get 18 digits and a three-digit exponent.
const RealCase kRealCases[] = {
    {"one and a half in fixed point", 1.5, "  1.5000000000000000     "},
    {"a half keeps its leading zero", 0.5, " 0.50000000000000000     "},
    {"zero is 0. and sixteen zeros", 0.0, "  0.0000000000000000     "},
    {"negative zero keeps its sign", -0.0, " -0.0000000000000000     "},
    {"negative value in fixed point", -2.25, " -2.2500000000000000     "},
    {"0.001 in exponent notation, exact digits", 0.001, " 1.00000000000000002E-003"},
    {"0.1 is the lower end of fixed point", 0.1, " 0.10000000000000001     "},
    {"just below 0.1 goes to exponent notation", std::nextafter(0.1, 0.0),
     " 9.99999999999999917E-002"},
    {"just below 1e17 stays fixed point", 99999999999999984.0, "  99999999999999984.     "},
    {"1e17 goes to exponent notation", 1e17, " 1.00000000000000000E+017"},
    {"large negative in exponent notation", -1.5e300, "-1.50000000000000008E+300"},
    {"smallest subnormal", std::numeric_limits<double>::denorm_min(), " 4.94065645841246544E-324"},
    {"largest double", std::numeric_limits<double>::max(), " 1.79769313486231571E+308"},
    {"positive infinity", std::numeric_limits<double>::infinity(), "                +Infinity"},
    {"negative infinity", -std::numeric_limits<double>::infinity(), "                -Infinity"},
    {"not a number", std::numeric_limits<double>::quiet_NaN(), "                      NaN"},
    {"one third rounds the 17th digit", 1.0 / 3.0, " 0.33333333333333331     "},
    {"twelve digits before the point", 123456789012.5, "  123456789012.50000     "},
};

TEST(FormatReal, TableOfValues) {
  for (const RealCase &c : kRealCases) {
    // Stops on a mistyped table entry first, since a blank too few in the expected text is hard to
    // spot in a failed comparison.
    ASSERT_EQ(std::strlen(c.expected), kRealWidth) << c.behaviour;
    EXPECT_EQ(real_field(c.value), c.expected) << c.behaviour;
  }
}

TEST(FormatReal, EveryFieldParsesBackToTheSameDouble) {
  // Exponent fields carry 18 significant digits and round-trip exactly; fixed
  // fields carry 17, which is also enough for every double.
  const double values[] = {
      0.1,    0.7,        1.0 / 3.0,     2.0 / 3.0, 9.999999999999998,     1e16 + 2,
      3.0e-5, -7.25e-200, 6.02214076e23, 5e-324,    1.7976931348623157e308};
  // 0.1 and 1e16 + 2 lie near the two ends of the fixed form; 5e-324 and 1.797...e308 are the ends
  // of the double range.
  for (double v : values) {
    const std::string field = real_field(v);
    std::string digits = field;
    for (char &ch : digits)
      if (ch == 'E') ch = 'e';
    // std::from_chars does not skip leading blanks, so parsing has to start at the first other
    // character. Trailing blanks do no harm, because parsing stops there.
    const std::size_t first = digits.find_first_not_of(' ');
    double back = 0.0;
    const auto res = std::from_chars(digits.data() + first, digits.data() + digits.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << field;
    // Exact equality is intended: a neighbouring double would mean that the field had lost a
    // digit.
    EXPECT_EQ(back, v) << field;
  }
}

TEST(FormatInteger, RightJustifiedInEleven) {
  EXPECT_EQ(integer_field(5), "          5");
  EXPECT_EQ(integer_field(-2), "         -2");
  EXPECT_EQ(integer_field(0), "          0");
  // The smallest Integer fills the field, ten digits and a sign; the largest leaves one blank.
  EXPECT_EQ(integer_field(std::numeric_limits<std::int32_t>::min()), "-2147483648");
  EXPECT_EQ(integer_field(std::numeric_limits<std::int32_t>::max()), " 2147483647");
}

TEST(DiagLine, JoinsItems) {
  struct Case {
    const char *behaviour;
    // The string is built in the same full expression as the temporary DiagLine, so it holds its
    // own text after that object is gone.
    std::string line;
    std::string expected;
  };
  const Case cases[] = {
      {"a lone text is one blank and the text",
       std::string(DiagLine().text("MODE .NE. 2").finished()), " MODE .NE. 2\n"},
      {"two texts are joined without a blank",
       std::string(DiagLine().text("ab").text("cd").finished()), " abcd\n"},
      {"text then Integer are one blank apart",
       std::string(DiagLine().text("N").integer(5).finished()), " N           5\n"},
      {"text then Real are one blank apart",
       std::string(DiagLine().text("TOL").real(-1.0).finished()),
       " TOL  -1.0000000000000000     \n"},
      {"text, Real, Integer",
       std::string(DiagLine().text("DIAG(J) .LE. ZERO, j").real(0.0).integer(3).finished()),
       " DIAG(J) .LE. ZERO, j   0.0000000000000000                3\n"},
      {"a text with a trailing blank keeps it",
       std::string(DiagLine().text("zero mixture density for entity ").integer(7).finished()),
       " zero mixture density for entity            7\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(c.line, c.expected) << c.behaviour;
}

}  // namespace
}  // namespace korvex

// A numbered line gives, value after value, exactly the text of a DiagLine
// built afresh: counting up through every carry, jumps, negative values and
// the ends of the Integer range.
TEST(NumberedLine, EveryValueReadsAsAFreshLine) {
  korvex::DiagLine prefix;
  prefix.text("indiv");
  // One object serves all the values, so a digit left over from the previous number would spoil
  // the next text.
  korvex::NumberedLine numbered(prefix);
  std::vector<std::int32_t> values;
  for (std::int32_t v = 1; v <= 120000; ++v) values.push_back(v);
  // Going from 120000 to 7 shrinks the number from six digits to one. The smallest Integer is
  // written as a difference because 2147483648 does not fit in an int before the minus is applied.
  for (std::int32_t v : {7, 99, 100, 5, -3, -2, -1, 0, 1, 999999999, 1000000000, 2147483646,
                         2147483647, -2147483647 - 1, -2147483647, 0, 9, 10})
    values.push_back(v);
  // Counting the differences gives one failure at the end instead of up to 120018 separate
  // messages.
  int differ = 0;
  for (std::int32_t v : values) {
    korvex::DiagLine fresh;
    fresh.text("indiv").integer(v);
    const std::string want(fresh.finished());
    differ += std::string(numbered.with(v)) != want;
  }
  EXPECT_EQ(differ, 0);
}

// Runs of consecutive values written at once give the same text as the lines
// built one by one: runs across every carry (9 to 10, 99 to 100, ...),
// through zero from below, up to the largest Integer, and after a run that
// left the line's own copy behind.
TEST(NumberedLine, RunsOfValuesReadAsFreshLines) {
  korvex::DiagLine prefix;
  prefix.text("indiv");
  korvex::NumberedLine numbered(prefix);
  struct Run {
    std::int32_t first, count;
  };
  // The run from -12 covers -12 to 12, the one from 99990 passes 100000, and 2147483640 with 8
  // lines ends exactly at 2147483647.
  const Run runs[] = {{1, 1},      {1, 130},        {131, 70},
                      {5, 3},      {-12, 25},       {995, 20},
                      {99990, 40}, {2147483640, 8}, {-2147483647 - 1, 3},
                      {1000, 1},   {1001, 2000}};
  // A line here takes 19 bytes with its newline, so the longest run needs 38000 of the 64064
  // bytes.
  std::vector<char> out(static_cast<std::size_t>(2000) * 32 + 64, '#');
  for (const Run &r : runs) {
    // Each run starts again at the front of the buffer; n is the number of bytes written, so a
    // wrong count fails the comparison too.
    const std::size_t n = numbered.write_run(r.first, r.count, out.data());
    std::string want;
    for (std::int32_t k = 0; k < r.count; ++k) {
      korvex::DiagLine fresh;
      fresh.text("indiv").integer(r.first + k);
      want += fresh.finished();
    }
    EXPECT_EQ(std::string(out.data(), n), want)
        << "run from " << r.first << ", " << r.count << " lines";
  }
}
