// Reading CSV files as R and spreadsheets write them, and coding labels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "csv_table.hpp"
#include "engine/dataset.hpp"
#include "engine/error.hpp"
#include "support/run_program.hpp"

namespace korvex::engine {
namespace {

using korvex::testing::write_file;

TEST(CsvInput, ReadsQuotedFieldsAsRAndSpreadsheetsWriteThem) {
  // R's write.csv: quoted header with an empty row-name column, quoted
  // strings; a field with a comma, one with doubled quotes, CRLF endings, a
  // byte-order mark, blanks around fields and a blank line.
  write_file("quoted.csv",
             "\xEF\xBB\xBF\"\",\"x\",\"label\",\"src\"\r\n"
             "\"1\",1.5,\"a, b\",\"first\"\r\n"
             "\"2\", -2e-3 ,\"say \"\"hi\"\"\",\"second\"\r\n"
             "\r\n"
             "\"3\",7,plain,\"first\"\r\n");
  const CsvColumns c = read_csv_columns("quoted.csv", {"src", "label", "x"});
  ASSERT_EQ(c.line.size(), 3u);
  EXPECT_EQ(c.cells[0], (std::vector<std::string>{"first", "second", "first"}));
  EXPECT_EQ(c.cells[1], (std::vector<std::string>{"a, b", "say \"hi\"", "plain"}));
  EXPECT_EQ(c.cells[2], (std::vector<std::string>{"1.5", "-2e-3", "7"}));
  EXPECT_EQ(c.line, (std::vector<unsigned>{2, 3, 5}));
}

TEST(CsvInput, ReportsStructuralFaultsWithTheirLine) {
  struct Case {
    const char *name;
    std::string content;
    std::string message;
  };
  for (const Case &c : {
           Case{"missing column", "a,b\n1,2\n", "column \"z\" not found in \"bad.csv\""},
           Case{"repeated column", "z,b,z\n1,2,3\n", "column \"z\" appears twice in \"bad.csv\""},
           Case{"short row", "z,b\n1,2\n3\n", "\"bad.csv\" line 3: fewer fields than the header's 2"},
           Case{"long row", "z,b\n1,2,3\n", "\"bad.csv\" line 2: more fields than the header's 2"},
           Case{"unclosed quote", "z,b\n\"1,2\n", "\"bad.csv\" line 2: a quoted field is not closed"},
           Case{"empty file", "", "\"bad.csv\" is empty: a header row is needed"},
       }) {
    SCOPED_TRACE(c.name);
    write_file("bad.csv", c.content);
    try {
      (void)read_csv_columns("bad.csv", {"z"});
      ADD_FAILURE() << "no error";
    } catch (const InputError &e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(CsvInput, CodesNumericLabelsInNumericOrderAndOthersAlphabetically) {
  struct Case {
    const char *name;
    std::vector<std::string> cells;
    std::vector<std::string> labels;
    std::vector<std::int32_t> codes;
  };
  for (const Case &c : {
           Case{"numbers: 10 after 9, negatives first", {"9", "10", "-1", "9"}, {"-1", "9", "10"}, {2, 3, 1, 2}},
           Case{"words", {"pear", "apple", "fig", "apple"}, {"apple", "fig", "pear"}, {3, 1, 2, 1}},
           Case{"mixed falls back to text order", {"10", "9", "x"}, {"10", "9", "x"}, {1, 2, 3}},
       }) {
    SCOPED_TRACE(c.name);
    const CodedColumn coded = code_labels("v", c.cells);
    EXPECT_EQ(coded.coding.labels, c.labels);
    EXPECT_EQ(coded.codes, c.codes);
    // The coding maps every code back to the cell it came from.
    for (std::size_t r = 0; r < c.cells.size(); ++r)
      EXPECT_EQ(coded.coding.labels[static_cast<std::size_t>(coded.codes[r] - 1)], c.cells[r]);
  }
}

TEST(CsvInput, OrdersIndividualsBySourceKeepingTheirRows) {
  write_file("order.csv", "s,x,c\nB,1,u\nA,2,v\nB,3,u\nA,4,u\n");
  ColumnRoles roles;
  roles.source = "s";
  roles.first = "A";
  roles.continuous = {"x"};
  roles.categorical = {"c"};
  const Dataset d = build_dataset(Family::independence, roles,
                                  read_csv_columns("order.csv", needed_columns(Family::independence, roles)));
  EXPECT_EQ(d.nind, 4);
  EXPECT_EQ(d.nsplit, 2);
  EXPECT_EQ(d.xcont, (std::vector<double>{2, 4, 1, 3}));
  EXPECT_EQ(d.row, (std::vector<std::int64_t>{2, 4, 1, 3}));
  EXPECT_EQ(d.xcat, (std::vector<std::int32_t>{2, 1, 1, 1}));
  EXPECT_EQ(d.source_labels[0], "A");
  EXPECT_EQ(d.source_labels[1], "B");
}

}  // namespace
}  // namespace korvex::engine
