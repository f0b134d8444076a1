// Reading CSV files as R and spreadsheets write them, faults of the file and
// of the device.
#include <gtest/gtest.h>
#include <bit>
#include <cstdint>

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "csv_table.hpp"
#include "engine/error.hpp"
#include "support/run_program.hpp"

namespace korvex::cli {
using engine::InputError;
using engine::quoted;
namespace {

using korvex::testing::write_file;

// A source that hands out `text` in reads of the given sizes, in turn, and
// fails with `error` after `fail_after` bytes (never when negative).
ByteReader pieces(const std::string &text, const std::vector<std::size_t> &sizes,
                  long fail_after = -1, int error = EIO) {
  auto at = std::make_shared<std::size_t>(0);
  auto turn = std::make_shared<std::size_t>(0);
  return [=](char *buffer, std::size_t size) -> long {
    if (fail_after >= 0 && *at >= static_cast<std::size_t>(fail_after)) {
      errno = error;
      return -1;
    }
    std::size_t n = std::min({size, sizes[(*turn)++ % sizes.size()], text.size() - *at});
    if (fail_after >= 0) n = std::min(n, static_cast<std::size_t>(fail_after) - *at);
    std::copy_n(text.data() + *at, n, buffer);
    *at += n;
    return static_cast<long>(n);
  };
}

// The one-thread reader and the reader by chunks, with chunks small enough
// that every short text below is cut in several places.
const std::vector<CsvReading> kReadings = {CsvReading{1}, CsvReading{2, 5}, CsvReading{3, 16},
                                           CsvReading{7, 64}};

std::string reading_name(const CsvReading &how) {
  return std::to_string(how.threads) + " threads, chunks of " + std::to_string(how.chunk_bytes);
}

std::vector<std::string> texts(const LabelColumn &c) {
  std::vector<std::string> v;
  for (std::size_t r = 0; r < c.size(); ++r)
    v.emplace_back(c.missing(r) ? "<NA>" : std::string(c[r]));
  return v;
}

TEST(CsvInput, ReadsQuotedFieldsAsRAndSpreadsheetsWriteThem) {
  // R's write.csv: quoted header with an empty row-name column, quoted
  // strings; a field with a comma, one with doubled quotes, one spanning two
  // lines, CRLF endings, a byte-order mark, blanks around fields, a blank
  // line, missing values and a last line without its line break.
  const std::string text =
      "\xEF\xBB\xBF\"\",\"x\",\"label\",\"src\"\r\n"
      "\"1\",1.5,\"a, b\",\"first\"\r\n"
      "\"2\", -2e-3 ,\"say \"\"hi\"\"\",\"second\"\r\n"
      "\r\n"
      "\"3\",7,\"two\r\nlines\",NA\r\n"
      "\"4\",NA,plain,\"first\"\r\n"
      "\"5\",+0.25,,first";
  // Whole, and in reads of awkward sizes that split every kind of token
  // (a doubled quote, CR LF, the byte-order mark): the same table.
  for (const CsvReading &how : kReadings)
    for (const std::vector<std::size_t> &sizes :
         {std::vector<std::size_t>{1 << 20}, {1}, {2, 3}, {5, 1, 7}}) {
      SCOPED_TRACE("reads of " + std::to_string(sizes[0]) + ", " + reading_name(how));
      const CsvTable c = read_csv(
          pieces(text, sizes), "quoted.csv",
          {{"src", ColumnKind::labels}, {"label", ColumnKind::labels}, {"x", ColumnKind::numbers}},
          how);
      EXPECT_EQ(c.line, (std::vector<std::int64_t>{2, 3, 5, 7, 8}));
      EXPECT_EQ(texts(c.labels[0]),
                (std::vector<std::string>{"first", "second", "<NA>", "first", "first"}));
      EXPECT_EQ(texts(c.labels[1]),
                (std::vector<std::string>{"a, b", "say \"hi\"", "two\r\nlines", "plain", "<NA>"}));
      ASSERT_EQ(c.numbers[2].size(), 5u);
      EXPECT_EQ(c.numbers[2][0], 1.5);
      EXPECT_EQ(c.numbers[2][1], -2e-3);
      EXPECT_EQ(c.numbers[2][2], 7.0);
      EXPECT_TRUE(std::isnan(c.numbers[2][3]));
      EXPECT_EQ(c.numbers[2][4], 0.25);
      // Each distinct label is held once; the C view marks a missing one NULL.
      EXPECT_EQ(c.labels[0].distinct(), (std::vector<std::string>{"first", "second"}));
      const std::vector<const char *> cs = c.labels[0].c_strings();
      EXPECT_STREQ(cs[3], "first");
      EXPECT_EQ(cs[2], nullptr);
      EXPECT_EQ(c.first_non_utf8, "");
    }
}

TEST(CsvInput, ParsesNumbersExactlyAsTheCLibraryDoes) {
  // Random doubles over the whole exponent range in 17 significant digits,
  // and short decimal forms, must come back with the bits strtod gives.
  std::mt19937_64 gen(7);
  std::vector<std::string> cells = {"0.1",
                                    "-0",
                                    "1e-310",
                                    "4.9e-324",
                                    "1.7976931348623157e308",
                                    ".5",
                                    "5.",
                                    "+3",
                                    "123456789012345678901234567890",
                                    "0.3e-2"};
  for (int i = 0; i < 2000; ++i) {
    double v = 0.0;
    do {
      const std::uint64_t bits = gen();
      std::memcpy(&v, &bits, sizeof v);
    } while (!std::isfinite(v));
    char buf[40];
    std::snprintf(buf, sizeof buf, i % 2 ? "%.17g" : "%.6g", v);
    cells.emplace_back(buf);
  }
  std::string text = "v\n";
  for (const std::string &c : cells) text += c + "\n";
  const CsvTable t = read_csv(pieces(text, {4093}), "n.csv", {{"v", ColumnKind::numbers}});
  ASSERT_EQ(t.numbers[0].size(), cells.size());
  for (std::size_t r = 0; r < cells.size(); ++r) {
    const double expected = std::strtod(cells[r].c_str(), nullptr);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(t.numbers[0][r]), std::bit_cast<std::uint64_t>(expected))
        << cells[r];
  }
}

// A table written out as a spreadsheet would, with every hard case spread
// over thousands of rows: quoted labels holding commas, doubled quotes and
// line breaks (LF and CR LF), blank lines, CR LF and lone CR endings,
// missing values, Latin-1 text in two columns.  Every reading gives back
// what was written, on the lines it was written on.
TEST(CsvInput, ReadsByChunksWhatWasWritten) {
  std::mt19937_64 gen(11);
  const std::vector<std::string> words = {"plain",    "a, b",      "say \"hi\"", "two\nlines",
                                          "cr\r\nlf", "Z\xfcrich", "",           "x"};
  auto cell = [](const std::string &w) {
    std::string q = "\"";
    for (const char ch : w) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return q + "\"";
  };
  std::string text = "num,lab,other,lab2\n";
  std::int64_t line = 2;
  std::vector<double> num;
  std::vector<std::string> lab, lab2;
  std::vector<std::int64_t> lines;
  std::vector<std::size_t> offset;  // where each row's text starts
  std::int64_t first_odd_line = 0;
  for (int r = 0; r < 3000; ++r) {
    if (gen() % 50 == 0) {                   // a blank line
      text += gen() % 2 ? " \n" : "  \r\n";  // not after a lone CR
      ++line;
    }
    double v = 0.0;
    std::string v_text = "NA";
    if (gen() % 20 != 0) {
      v = std::ldexp(static_cast<double>(gen() >> 11), static_cast<int>(gen() % 120) - 90);
      if (gen() % 2) v = -v;
      char b[40];
      std::snprintf(b, sizeof b, "%.17g", v);
      v_text = b;
    } else {
      v = std::numeric_limits<double>::quiet_NaN();
    }
    // Latin-1 in lab2 only after row 2000, in lab from row 2500 on.
    const std::string &w = words[gen() % (r < 2500 ? 5 : words.size())];
    const std::string w2 = r > 2000 && gen() % 7 == 0 ? "caf\xe9" : words[gen() % 5];
    if (first_odd_line == 0 && (w2 == "caf\xe9" || w == "Z\xfcrich")) first_odd_line = line;
    const char *ends[] = {"\n", "\r\n", "\r"};
    offset.push_back(text.size());
    text += v_text + "," + cell(w) + ", 0 ," + (w2 == "plain" ? w2 : cell(w2)) + ends[gen() % 3];
    num.push_back(v);
    lab.push_back(w.empty() ? "<NA>" : w);
    lab2.push_back(w2);
    lines.push_back(line);
    line += 1 + std::count(w.begin(), w.end(), '\n') + std::count(w2.begin(), w2.end(), '\n');
  }
  for (const CsvReading &how : {CsvReading{1}, CsvReading{15, 97}, CsvReading{4, 4096}}) {
    SCOPED_TRACE(reading_name(how));
    const CsvTable t = read_csv(
        pieces(text, {1000, 1}), "w.csv",
        {{"lab2", ColumnKind::labels}, {"num", ColumnKind::numbers}, {"lab", ColumnKind::labels}},
        how);
    EXPECT_EQ(t.line, lines);
    EXPECT_EQ(texts(t.labels[2]), lab);
    EXPECT_EQ(texts(t.labels[0]), lab2);
    ASSERT_EQ(t.numbers[1].size(), num.size());
    for (std::size_t r = 0; r < num.size(); ++r)
      EXPECT_TRUE(std::isnan(num[r]) ? std::isnan(t.numbers[1][r]) : t.numbers[1][r] == num[r])
          << r;
    EXPECT_EQ(
        t.first_non_utf8,
        "\"w.csv\" line " + std::to_string(first_odd_line) + ", column " +
            (lab2[static_cast<std::size_t>(std::find(lines.begin(), lines.end(), first_odd_line) -
                                           lines.begin())] == "caf\xe9"
                 ? "\"lab2\""
                 : "\"lab\""));
    // Labels are coded by first appearance in the file.
    std::vector<std::string> order;
    for (const std::string &w : lab)
      if (w != "<NA>" && std::find(order.begin(), order.end(), w) == order.end())
        order.push_back(w);
    EXPECT_EQ(t.labels[2].distinct(), order);
  }
  // A fault far into the file, after quoted line breaks, is named on its
  // own line by every reading; so is the first of two.
  const std::string bad_row = "1e999,\"x\", 0 ,plain\n";
  const std::size_t at = offset[1777];
  const std::string bad = text.substr(0, at) + bad_row + text.substr(at) + "abc,x,0,y\n";
  const std::int64_t bad_line = lines[1777];
  for (const CsvReading &how : {CsvReading{1}, CsvReading{15, 97}, CsvReading{4, 4096}}) {
    SCOPED_TRACE(reading_name(how));
    try {
      (void)read_csv(pieces(bad, {4096}), "w.csv", {{"num", ColumnKind::numbers}}, how);
      ADD_FAILURE() << "no error";
    } catch (const InputError &e) {
      EXPECT_EQ(std::string(e.what()), "\"w.csv\" line " + std::to_string(bad_line) +
                                           ", column \"num\": value \"1e999\" is out of the range "
                                           "of a double");
    }
  }
}

TEST(CsvInput, RefusesEveryFaultWithItsLineAndColumn) {
  struct Case {
    const char *name;
    std::string content;
    std::string message;
  };
  const std::string nul("z,b\n1,x\0y\n", 10);
  const std::string nul_quoted("z,b\n1,\"x\0\"\n", 11);
  for (const Case &c : {
           Case{"missing column", "a,b\n1,2\n", "column \"z\" not found in \"bad.csv\""},
           Case{"repeated column", "z,b,z\n1,2,3\n", "column \"z\" appears twice in \"bad.csv\""},
           Case{"short row", "z,b\n1,2\n3\n4,5\n",
                "\"bad.csv\" line 3: fewer fields than the header's 2"},
           Case{"long row", "z,b\n1,2,3\n", "\"bad.csv\" line 2: more fields than the header's 2"},
           Case{"file cut inside a row", "z,b,c\n1,2,3\n4,5",
                "\"bad.csv\" line 3: the file ends inside this row (2 of the header's 3 fields)"},
           Case{"unclosed quote", "z,b\n1,\"2\n3,4\n",
                "\"bad.csv\" line 2, column \"b\": a quoted field is not closed before the end of "
                "the file"},
           Case{"text after a closing quote", "z,b\n1,\"2\"x\n",
                "\"bad.csv\" line 2, column \"b\": text after the closing quote of a field"},
           Case{"NUL byte", nul, "\"bad.csv\" line 2, column \"b\": a NUL byte"},
           Case{"NUL byte in quotes, after a line break", "z,b\n\"1\n2\"," + nul_quoted.substr(6),
                "\"bad.csv\" line 3, column \"b\": a NUL byte"},
           Case{"non-numeric", "z,b\n1,2\nabc,2\n",
                "\"bad.csv\" line 3, column \"z\": non-numeric value \"abc\""},
           Case{"two signs", "z\n+-3\n",
                "\"bad.csv\" line 2, column \"z\": non-numeric value \"+-3\""},
           Case{"trailing text", "z\n3.5kg\n",
                "\"bad.csv\" line 2, column \"z\": non-numeric value \"3.5kg\""},
           Case{"hexadecimal", "z\n0x10\n",
                "\"bad.csv\" line 2, column \"z\": non-numeric value \"0x10\""},
           Case{
               "overflow", "z\n1e400\n",
               "\"bad.csv\" line 2, column \"z\": value \"1e400\" is out of the range of a double"},
           Case{"underflow", "z\n-1e-400\n",
                "\"bad.csv\" line 2, column \"z\": value \"-1e-400\" is out of the range of a "
                "double"},
           Case{"infinity", "z\nInf\n",
                "\"bad.csv\" line 2, column \"z\": value \"Inf\" is not a finite number"},
           Case{"a value with a line break is shown on one line", "z\n\"1\n2\"\n",
                "\"bad.csv\" line 2, column \"z\": non-numeric value \"1\\n2\""},
           Case{"empty file", "", "\"bad.csv\" is empty: a header row is needed"},
           Case{"blank lines only", "\n  \n\r\n", "\"bad.csv\" is empty: a header row is needed"},
       }) {
    for (const CsvReading &how : kReadings) {
      SCOPED_TRACE(std::string(c.name) + ", " + reading_name(how));
      try {
        (void)read_csv(pieces(c.content, {3}), "bad.csv", {{"z", ColumnKind::numbers}}, how);
        ADD_FAILURE() << "no error";
      } catch (const InputError &e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
}

TEST(CsvInput, AReadErrorEndsTheReadingWithTheSystemsReason) {
  // A failure at any point, even after whole rows or at a row's end, is an
  // error and never the end of the data.
  std::string text = "z\n";
  for (int i = 0; i < 100; ++i) text += std::to_string(i) + "\n";
  for (const CsvReading &how : kReadings)
    for (long after : {0L, 1L, 2L, 50L, static_cast<long>(text.size()) - 1}) {
      SCOPED_TRACE(std::to_string(after) + ", " + reading_name(how));
      try {
        (void)read_csv(pieces(text, {7}, after), "eio.csv", {{"z", ColumnKind::numbers}}, how);
        ADD_FAILURE() << "no error";
      } catch (const InputError &e) {
        EXPECT_EQ(std::string(e.what()), "cannot read \"eio.csv\": Input/output error");
      }
    }
  // From a file: a directory cannot be read.
  ::mkdir("a-directory", 0755);
  try {
    (void)read_csv("a-directory", {{"z", ColumnKind::numbers}});
    ADD_FAILURE() << "no error";
  } catch (const InputError &e) {
    EXPECT_EQ(std::string(e.what()), "cannot read \"a-directory\": Is a directory");
  }
}

TEST(CsvInput, TellsWhereTheFirstTextThatIsNotUtf8Is) {
  write_file("latin1.csv", "city,n\nBern,1\nZ\xfcrich,2\nZ\xfcrich,3\n");
  const CsvTable t = read_csv("latin1.csv", {{"city", ColumnKind::labels}});
  EXPECT_EQ(t.first_non_utf8, "\"latin1.csv\" line 3, column \"city\"");
  EXPECT_EQ(std::string(t.labels[0][2]), "Z\xfcrich");  // the bytes are kept
  struct Case {
    std::string text;
    bool utf8;
  };
  for (const Case &c :
       {Case{"plain", true}, Case{"Z\xc3\xbcrich", true}, Case{"\xe2\x82\xac", true},
        Case{"\xf0\x9f\x98\x80", true}, Case{"Z\xfcrich", false},
        Case{"\xc0\xaf", false} /* overlong */, Case{"\xed\xa0\x80", false} /* surrogate */,
        Case{"\xe2\x82", false} /* cut */, Case{"\xf4\x90\x80\x80", false} /* > U+10FFFF */}) {
    EXPECT_EQ(is_utf8(c.text), c.utf8) << shown(c.text);
  }
}

}  // namespace
}  // namespace korvex::cli
