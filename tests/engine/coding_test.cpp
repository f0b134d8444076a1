// Codes of a column's labels given as distinct texts and an index per row,
// against the codes of the same cells written out row by row.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/dataset.hpp"

namespace korvex::engine {
namespace {

TEST(Coding, DistinctTextsCodeAsTheirCellsWrittenOut) {
  const struct {
    const char *name;
    std::vector<std::string> distinct;
    std::vector<std::uint32_t> of_row;
    std::vector<std::string> labels;  // the coding expected
  } cases[] = {
      {"numbers in numeric order", {"10", "2", "-1"}, {0, 1, 2, 1, 0}, {"-1", "2", "10"}},
      {"text in byte order", {"b", "a", "B"}, {0, 1, 2, 0}, {"B", "a", "b"}},
      {"a text twice is one label", {"1", "0", "1"}, {0, 1, 2, 2}, {"0", "1"}},
      {"a text no row takes is no label", {"x", "unused", "y"}, {2, 0, 2}, {"x", "y"}},
      {"one number out of order makes text", {"2", "1", "one"}, {0, 1, 2}, {"1", "2", "one"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> cells;
    for (const std::uint32_t j : c.of_row) cells.push_back(c.distinct[j]);
    const CodedColumn by_row = code_labels("col", cells);
    const CodedColumn by_distinct = code_labels("col", c.distinct, c.of_row);
    EXPECT_EQ(by_distinct.coding.labels, c.labels);
    EXPECT_EQ(by_distinct.coding.labels, by_row.coding.labels);
    EXPECT_EQ(by_distinct.codes, by_row.codes);
    ASSERT_EQ(by_distinct.codes.size(), cells.size());
    for (std::size_t r = 0; r < cells.size(); ++r)
      EXPECT_EQ(c.labels[static_cast<std::size_t>(by_distinct.codes[r] - 1)], cells[r]) << r;
  }
}

}  // namespace
}  // namespace korvex::engine
