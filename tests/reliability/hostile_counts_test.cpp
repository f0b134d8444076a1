// Hostile counts and indices: zero, negative and extreme Integers, with the
// arrays sized by the clamped extents.  Nothing is written outside an
// extent, nothing is read outside one (under AddressSanitizer), and a
// negative count behaves exactly like zero.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "support/capture.hpp"
#include "support/checked_call.hpp"
#include "support/diag_grammar.hpp"
#include "support/routine_table.hpp"

namespace korvex::testing {
namespace {

struct ShapeField {
  const char *name;
  std::int32_t Shape::*field;
};
constexpr ShapeField kCounts[] = {
    {"NIND", &Shape::nind}, {"NCONT", &Shape::ncont},   {"NEXP", &Shape::nexp},
    {"NCAT", &Shape::ncat}, {"MAXCAT", &Shape::maxcat}, {"NCELL", &Shape::ncell},
    {"N", &Shape::n},       {"M", &Shape::m},
};
constexpr std::int32_t kNegatives[] = {-1, -7, INT_MIN};

Invocation build(const Bound &b, const Shape &s) {
  SeededSource src(777);
  return b.make(s, src);
}

// Runs the call and collects every problem, malformed lines included.
std::vector<std::string> run(const Bound &b, Invocation &v,
                             std::vector<std::string> *lines = nullptr) {
  std::vector<std::string> problems;
  const auto out =
      stdout_lines_of([&] { problems = checked_call(b, v, {.require_full_outputs = false}); });
  for (const auto &l : out)
    if (!is_library_line(l)) problems.push_back("malformed line [" + l + "]");
  if (lines) *lines = out;
  return problems;
}

bool is_scalar_input(const Buffer &b) {
  return b.role() == Role::in && b.count() == 1 && b.integer();
}

class HostileCounts : public ::testing::TestWithParam<const Row *> {};

TEST_P(HostileCounts, ZeroAndNegativeCountsStayInsideExtentsAndNegativeActsAsZero) {
  const Row &row = *GetParam();
  void *fn = resolve(row.name);
  ASSERT_NE(fn, nullptr) << row.name << " is not exported";
  const Bound b{&row, fn};
  int cases = 0;
  for (const ShapeField &f : kCounts) {
    Shape zero;
    zero.*f.field = 0;
    Invocation z = build(b, zero);
    std::vector<std::string> zero_lines;
    const auto zp = run(b, z, &zero_lines);
    EXPECT_TRUE(zp.empty()) << row.name << " with " << f.name << " = 0: " << joined(zp);
    ++cases;
    for (std::int32_t neg : kNegatives) {
      Shape s;
      s.*f.field = neg;
      Invocation v = build(b, s);
      std::vector<std::string> lines;
      const auto p = run(b, v, &lines);
      ++cases;
      EXPECT_TRUE(p.empty()) << row.name << " with " << f.name << " = " << neg << ": " << joined(p);
      // Apart from the Integers themselves (and the solver's lines, which
      // print N as given), the call leaves what the call with 0 leaves.
      ASSERT_EQ(v.args.size(), z.args.size());
      for (std::size_t k = 0; k < v.args.size(); ++k) {
        const Buffer &a = *v.args[k], &c = *z.args[k];
        if (is_scalar_input(a) || a.role() == Role::scratch || a.count() != c.count()) continue;
        EXPECT_TRUE(a.bytes() == c.bytes()) << row.name << ": " << a.name() << " differs between "
                                            << f.name << " = " << neg << " and 0";
      }
      EXPECT_EQ(v.value == v.value, z.value == z.value) << row.name;
      if (row.family != Family::solver && row.family != Family::mstep)
        EXPECT_EQ(lines, zero_lines) << row.name << " with " << f.name << " = " << neg;
    }
  }
  RecordProperty("count_cases", cases);
}

// Every other Integer scalar (split index, individual, location variable,
// leading dimensions, lengths, band widths, flags) at the edges of its range.
TEST_P(HostileCounts, EveryIntegerScalarAtTheEdgesOfItsRange) {
  const Row &row = *GetParam();
  void *fn = resolve(row.name);
  ASSERT_NE(fn, nullptr) << row.name << " is not exported";
  const Bound b{&row, fn};
  const Shape shape;
  const Invocation proto = build(b, shape);
  int cases = 0;
  for (std::size_t k = 0; k < proto.args.size(); ++k) {
    const Buffer &arg = *proto.args[k];
    if (!arg.integer() || arg.count() != 1 || arg.role() != Role::in) continue;
    const std::string name = arg.name();
    bool is_count = false;
    for (const ShapeField &f : kCounts) is_count = is_count || name == f.name;
    if (is_count) continue;
    // Lengths and leading dimensions larger than the arrays would describe
    // arrays the caller does not have; only smaller values are tried for them.
    const bool extent = name.rfind("LD", 0) == 0 || name == "LWA" || name == "LRPACK" ||
                        name == "LSPACK" || name == "LPERM";
    std::vector<std::int32_t> values = {0, -1, INT_MIN};
    if (!extent) values.insert(values.end(), {1, INT_MAX, shape.nind + 1, shape.nexp + 1});
    for (std::int32_t x : values) {
      Invocation v = build(b, shape);
      v.args[k]->ints()[0] = x;
      const auto p = run(b, v);
      ++cases;
      EXPECT_TRUE(p.empty()) << row.name << " with " << name << " = " << x << ": " << joined(p);
    }
  }
  RecordProperty("scalar_cases", cases);
}

// Integer arrays (codes, cells, category counts) outside their ranges: the
// caller broke a promise, but the library still reads nothing it was not given.
TEST_P(HostileCounts, CodesCellsAndCategoryCountsOutsideTheirRanges) {
  const Row &row = *GetParam();
  void *fn = resolve(row.name);
  ASSERT_NE(fn, nullptr) << row.name << " is not exported";
  const Bound b{&row, fn};
  const Shape shape;
  const Invocation proto = build(b, shape);
  int cases = 0;
  for (std::size_t k = 0; k < proto.args.size(); ++k) {
    const Buffer &arg = *proto.args[k];
    if (!arg.integer() || arg.count() <= 1 || arg.role() != Role::in) continue;
    for (std::int32_t x : {0, -1, INT_MIN, INT_MAX, shape.maxcat + 1, shape.ncell + 1}) {
      for (bool every : {false, true}) {
        Invocation v = build(b, shape);
        Buffer &target = *v.args[k];
        for (std::size_t i = 0; i < (every ? target.count() : 1); ++i) target.ints()[i] = x;
        const auto p = run(b, v);
        ++cases;
        EXPECT_TRUE(p.empty()) << row.name << " with " << (every ? "every " : "one ") << arg.name()
                               << " = " << x << ": " << joined(p);
      }
    }
  }
  RecordProperty("index_cases", cases);
}

std::string row_name(const ::testing::TestParamInfo<const Row *> &info) {
  std::string n = info.param->name;
  n.pop_back();
  return n;
}

std::vector<const Row *> row_pointers() {
  std::vector<const Row *> out;
  for (const Row &r : all_rows()) out.push_back(&r);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Sweep, HostileCounts, ::testing::ValuesIn(row_pointers()), row_name);

}  // namespace
}  // namespace korvex::testing
