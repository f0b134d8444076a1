// Columns and labels through korvex/fit.h: roles by type when none is named,
// how numbers are labelled, an order of levels given by the caller, the
// default first source, and models whose labels were written in another
// form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "korvex/fit.h"
#include "support/fit_handles.hpp"
#include "support/random.hpp"

namespace {

using korvex::testing::evaluation_array;
using korvex::testing::EvaluationHandle;
using korvex::testing::fit_array;
using korvex::testing::fit_scalar;
using korvex::testing::fit_texts;
using korvex::testing::FitHandle;
using korvex::testing::OptionsHandle;
using korvex::testing::ProblemHandle;

// A multiple of 3, so each factor level gets 20 rows. It is also passed as the length of the
// columns built from Data, which must hold exactly this many values.
constexpr int kRows = 60;

// A continuous column, a three-level factor and a source, drawn so that the
// factor's level shifts the continuous column.
struct Data {
  // Codes are kept as doubles so that they can go in as a numeric column directly, or be turned
  // into text by named.
  std::vector<double> x, level, source;  // level 0, 1, 2; source 0 or 1
  Data() {
    // The fixed seed gives each test the same rows, which is what lets separately built problems
    // be compared to the last bit.
    korvex::testing::Random rng(7);
    for (int i = 0; i < kRows; ++i) {
      level.push_back(i % 3);
      // The chance of source 1 rises with the level, 0.3, 0.5 and 0.7, while x shifts by 0, 2 and
      // 4, so the source is related to both columns.
      source.push_back(rng.bernoulli(0.3 + 0.2 * (i % 3)) ? 1.0 : 0.0);
      x.push_back(rng.normal() + 2.0 * (i % 3));
    }
  }
};

ProblemHandle problem(const char *family = "independence") {
  korvex_problem *p = nullptr;
  EXPECT_EQ(korvex_problem_create(family, &p), KORVEX_OK);
  return ProblemHandle(p);
}

// The pointers borrow from cells, which has to live until the call returns; a temporary from named
// does. A failed assertion leaves only this helper, and the calling test goes on.
void add_labels(korvex_problem *p, const char *name, const std::vector<std::string> &cells) {
  std::vector<const char *> c;
  for (const std::string &s : cells) c.push_back(s.c_str());
  ASSERT_EQ(korvex_problem_add_labels(p, name, static_cast<int64_t>(c.size()), c.data()),
            KORVEX_OK);
}

// Uses each code as an index into names, without a range check: codes 0, 2 with "low", "mid",
// "high" give "low", "high". Codes must be whole numbers from 0 to names.size() - 1.
std::vector<std::string> named(const std::vector<double> &codes,
                               const std::vector<std::string> &names) {
  std::vector<std::string> out;
  for (double c : codes) out.push_back(names[static_cast<std::size_t>(c)]);
  return out;
}

// One set of options for the paired fits. Their log-likelihoods and gates are compared for exact
// equality, so both fits of a pair must be made with the same starts, initialisation and thread
// count.
OptionsHandle options() {
  korvex_options *o = nullptr;
  EXPECT_EQ(korvex_options_create(&o), KORVEX_OK);
  EXPECT_EQ(korvex_options_set_int(o, "starts", 4), KORVEX_OK);
  EXPECT_EQ(korvex_options_set_text(o, "init", "random-posteriors"), KORVEX_OK);
  EXPECT_EQ(korvex_options_set_int(o, "threads", 1), KORVEX_OK);
  return OptionsHandle(o);
}

FitHandle estimate(korvex_problem *p) {
  korvex_fit *f = nullptr;
  const OptionsHandle o = options();
  EXPECT_EQ(korvex_estimate(p, o.get(), nullptr, nullptr, &f), KORVEX_OK) << korvex_last_error();
  return FitHandle(f);
}

// For problems that must be refused: expects the check to fail as an input error and returns its
// message as a string of its own, ready to be compared in full.
std::string check_error(korvex_problem *p) {
  EXPECT_EQ(korvex_problem_check(p), KORVEX_INPUT_ERROR);
  return korvex_last_error();
}

// The cases stand on both sides of the two points where the notation changes: 1e-4 is written
// plainly and 1.5e-5 with an exponent, 1e15 plainly and 1e16 with an exponent.
TEST(Labels, NumbersAreLabelledByTheirShortestDigitsWrittenPlainlyInARange) {
  struct Case {
    double value;
    const char *label;
  };
  // Sorted by value: the coding is in numeric order, so the labels come out
  // in this order.
  const std::vector<Case> cases = {
      {-2.5, "-2.5"},       {1.5e-5, "1.5e-05"},  {1e-4, "0.0001"},           {0.1, "0.1"},
      {1.0, "1"},           {100000.0, "100000"}, {1e15, "1000000000000000"}, {1e16, "1e+16"},
      {1.25e17, "1.25e+17"}};
  std::vector<double> x, c, s;
  for (int rep = 0; rep < 4; ++rep)
    for (std::size_t j = 0; j < cases.size(); ++j) {
      // Small whole numbers that vary from row to row, so that x is not constant: j = 2 in round 1
      // gives (14 + 3) % 11 = 6.
      x.push_back(static_cast<double>((j * 7 + static_cast<std::size_t>(rep) * 3) % 11));
      c.push_back(cases[j].value);
      // Rounds alternate between the sources, so each label occurs twice in either one. The
      // repeats also matter because a categorical column with a different label in every row is
      // refused as an identifier.
      s.push_back(rep % 2);
    }
  // Zero and minus zero are one label.
  for (double z : {0.0, -0.0, 0.0, -0.0}) {
    // The size is read before the push here and after it for s below: the first zero row gets x =
    // 36 % 5 = 1 and s = 37 % 2 = 1, and the four rows alternate between the sources.
    x.push_back(static_cast<double>(x.size() % 5));
    c.push_back(z);
    s.push_back(static_cast<double>(x.size() % 2));
  }
  const ProblemHandle p = problem();
  // Taken after both loops: 4 rounds of 9 values and 4 zeros make 40 rows.
  const auto n = static_cast<int64_t>(x.size());
  ASSERT_EQ(korvex_problem_add_numeric(p.get(), "x", n, x.data()), KORVEX_OK);
  ASSERT_EQ(korvex_problem_add_numeric(p.get(), "c", n, c.data()), KORVEX_OK);
  ASSERT_EQ(korvex_problem_add_numeric(p.get(), "s", n, s.data()), KORVEX_OK);
  korvex_problem_set_role(p.get(), "x", KORVEX_ROLE_CONTINUOUS);
  korvex_problem_set_role(p.get(), "c", KORVEX_ROLE_CATEGORICAL);
  // A null first label leaves the choice of the first source to the engine.
  ASSERT_EQ(korvex_problem_set_source(p.get(), "s", nullptr), KORVEX_OK);
  korvex_fit *raw = nullptr;
  korvex_options *o = nullptr;
  ASSERT_EQ(korvex_options_create(&o), KORVEX_OK);
  const OptionsHandle opts(o);
  // One expert and one start will do, as nothing but labels is read from this fit.
  korvex_options_set_int(o, "experts", 1);
  korvex_options_set_int(o, "starts", 1);
  ASSERT_EQ(korvex_estimate(p.get(), o, nullptr, nullptr, &raw), KORVEX_OK) << korvex_last_error();
  const FitHandle f(raw);
  std::vector<std::string> expected;
  for (const Case &k : cases) expected.emplace_back(k.label);
  // Zero belongs right after -2.5, the only negative case; another negative value among the cases
  // would move this position.
  expected.insert(expected.begin() + 1, "0");
  EXPECT_EQ(fit_texts(f.get(), "labels:c"), expected);
  // The source's labels come from the same rule, the smaller number first.
  EXPECT_EQ(fit_texts(f.get(), "source"), (std::vector<std::string>{"s", "0", "1"}));
}

// Text labels in a given order code the factor exactly as its numbers 0, 1,
// 2 in numeric order do: the two fits agree to the last bit, gates (which
// take the codes as numbers) included.  A level no row holds drops out.
TEST(Labels, AGivenLevelOrderCodesTextAsTheNumbersInThatOrder) {
  const Data d;
  // Fits the same rows each time and varies only how "dose" is passed: as its numbers or as text,
  // with or without an order. An empty levels means that no order is set. The source is the same
  // text in all the fits.
  auto fit_with = [&](bool text, std::vector<const char *> levels) {
    ProblemHandle p = problem();
    korvex_problem_add_numeric(p.get(), "x", kRows, d.x.data());
    if (text)
      add_labels(p.get(), "dose", named(d.level, {"low", "mid", "high"}));
    else
      korvex_problem_add_numeric(p.get(), "dose", kRows, d.level.data());
    add_labels(p.get(), "s", named(d.source, {"zeta", "alpha"}));
    korvex_problem_set_role(p.get(), "x", KORVEX_ROLE_CONTINUOUS);
    korvex_problem_set_role(p.get(), "dose", KORVEX_ROLE_CATEGORICAL);
    if (!levels.empty())
      EXPECT_EQ(korvex_problem_set_levels(p.get(), "dose", static_cast<int64_t>(levels.size()),
                                          levels.data()),
                KORVEX_OK);
    // The reverse of byte order, so the source check below can tell a given order from the default
    // one.
    const char *source_order[] = {"zeta", "alpha"};
    EXPECT_EQ(korvex_problem_set_levels(p.get(), "s", 2, source_order), KORVEX_OK);
    EXPECT_EQ(korvex_problem_set_source(p.get(), "s", nullptr), KORVEX_OK);
    return estimate(p.get());
  };
  const FitHandle numbers = fit_with(false, {});
  const FitHandle ordered = fit_with(true, {"low", "mid", "high"});
  // "none" and "max" occur in no row. If they kept their places, "low", "mid" and "high" would be
  // coded 1, 2, 3 instead of 0, 1, 2, and the gates would no longer match.
  const FitHandle with_unused = fit_with(true, {"none", "low", "mid", "high", "max"});
  const FitHandle byte_order = fit_with(true, {});
  // Pointers, because an initializer list would copy the handles themselves.
  for (const FitHandle *f : {&ordered, &with_unused}) {
    EXPECT_EQ(fit_scalar(f->get(), "loglik"), fit_scalar(numbers.get(), "loglik"));
    EXPECT_EQ(fit_array(f->get(), "gates"), fit_array(numbers.get(), "gates"));
    EXPECT_EQ(fit_array(f->get(), "category_probs"), fit_array(numbers.get(), "category_probs"));
    EXPECT_EQ(fit_texts(f->get(), "labels:dose"), (std::vector<std::string>{"low", "mid", "high"}));
    // The first source is the first level given, not the first in byte order.
    EXPECT_EQ(fit_texts(f->get(), "source"), (std::vector<std::string>{"s", "zeta", "alpha"}));
  }
  // Without an order, text is coded in byte order: another model.
  EXPECT_EQ(fit_texts(byte_order.get(), "labels:dose"),
            (std::vector<std::string>{"high", "low", "mid"}));
  // Byte order codes "high" as 0, "low" as 1 and "mid" as 2, so the gates work on other numbers
  // than in the reference fit.
  EXPECT_NE(fit_array(byte_order.get(), "gates"), fit_array(numbers.get(), "gates"));
}

TEST(Labels, NumericLevelsAndFirstSourcesAreMatchedByValue) {
  const Data d;
  std::vector<double> dose, src;
  for (int i = 0; i < kRows; ++i) {
    dose.push_back(std::vector<double>{0.5, 1.0, 2.0}[static_cast<std::size_t>(d.level[i])]);
    // Source 0 gets the larger number, so 100000 comes first only when it is named; the default
    // would pick 20.
    src.push_back(d.source[i] == 0 ? 100000.0 : 20.0);
  }
  // order gives the levels and the source, and runs last because those calls refer to columns by
  // name and the columns have to be there already.
  auto build = [&](const std::function<void(korvex_problem *)> &order) {
    ProblemHandle p = problem();
    korvex_problem_add_numeric(p.get(), "x", kRows, d.x.data());
    korvex_problem_add_numeric(p.get(), "dose", kRows, dose.data());
    korvex_problem_add_numeric(p.get(), "s", kRows, src.data());
    korvex_problem_set_role(p.get(), "x", KORVEX_ROLE_CONTINUOUS);
    korvex_problem_set_role(p.get(), "dose", KORVEX_ROLE_CATEGORICAL);
    order(p.get());
    return p;
  };
  // Text levels of a numeric column in any decimal form, numbers as numbers.
  const ProblemHandle text = build([](korvex_problem *p) {
    // Read as 2, 0.5 and 1, an order that is neither ascending nor descending. The labels of the
    // fit come out in the engine's own form, "2", "0.5", "1", not as spelled here.
    const char *levels[] = {"2.0", "5e-1", "1"};
    korvex_problem_set_levels(p, "dose", 3, levels);
    korvex_problem_set_source(p, "s", "1e5");
  });
  const ProblemHandle numbers = build([](korvex_problem *p) {
    const double levels[] = {2.0, 0.5, 1.0};
    korvex_problem_set_number_levels(p, "dose", 3, levels);
    korvex_problem_set_source(p, "s", "100000");
  });
  const FitHandle a = estimate(text.get()), b = estimate(numbers.get());
  for (const FitHandle *f : {&a, &b}) {
    EXPECT_EQ(fit_texts(f->get(), "labels:dose"), (std::vector<std::string>{"2", "0.5", "1"}));
    EXPECT_EQ(fit_texts(f->get(), "source"), (std::vector<std::string>{"s", "100000", "20"}));
  }
  EXPECT_EQ(fit_scalar(a.get(), "loglik"), fit_scalar(b.get(), "loglik"));
  // Without a first label the smaller number is the first source.
  const ProblemHandle plain =
      build([](korvex_problem *p) { korvex_problem_set_source(p, "s", nullptr); });
  const FitHandle c = estimate(plain.get());
  // Shows that the comparison is numeric: as text, "100000" would come before "20".
  EXPECT_EQ(fit_texts(c.get(), "source"), (std::vector<std::string>{"s", "20", "100000"}));
  EXPECT_EQ(fit_texts(c.get(), "labels:dose"), (std::vector<std::string>{"0.5", "1", "2"}));
}

// The messages are compared whole, so their wording, row number and quoting are part of what is
// tested. Rows are counted from 1: the second row is the first to hold level 1, "mid", hence "row
// 2".
TEST(Labels, LevelOrdersThatDoNotFitTheColumnAreRefusedWithRowAndColumn) {
  const Data d;
  struct Case {
    const char *name;
    std::vector<const char *> levels;
    // Decides whether "dose" goes in as numbers or as text. For numbers the levels are compared by
    // value, which is why "1" and "1.0" count as the same level.
    bool numeric_column;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a label outside the levels",
       {"low", "high"},
       false,
       "row 2, column \"dose\": label \"mid\" is not among the levels given for the column"},
      {"a level twice",
       {"low", "mid", "high", "mid"},
       false,
       "the levels given for column \"dose\" hold \"mid\" twice"},
      {"a level twice by value",
       {"0", "1", "2", "1.0"},
       true,
       "the levels given for column \"dose\" hold \"1\" twice"},
      {"a word for a number",
       {"0", "1", "two"},
       true,
       "the level \"two\" given for column \"dose\" is not a number, and the column holds "
       "numbers"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ProblemHandle p = problem();
    korvex_problem_add_numeric(p.get(), "x", kRows, d.x.data());
    if (c.numeric_column)
      korvex_problem_add_numeric(p.get(), "dose", kRows, d.level.data());
    else
      add_labels(p.get(), "dose", named(d.level, {"low", "mid", "high"}));
    korvex_problem_add_numeric(p.get(), "s", kRows, d.source.data());
    korvex_problem_set_role(p.get(), "x", KORVEX_ROLE_CONTINUOUS);
    korvex_problem_set_role(p.get(), "dose", KORVEX_ROLE_CATEGORICAL);
    korvex_problem_set_source(p.get(), "s", nullptr);
    // Even a bad order is accepted at this point; the conflict with itself or with the column is
    // reported by the check that follows.
    ASSERT_EQ(korvex_problem_set_levels(p.get(), "dose", static_cast<int64_t>(c.levels.size()),
                                        c.levels.data()),
              KORVEX_OK);
    EXPECT_EQ(check_error(p.get()), c.message);
  }
  const ProblemHandle p = problem();
  korvex_problem_add_numeric(p.get(), "x", kRows, d.x.data());
  const double inf = INFINITY;
  // Unlike the cases above, these are refused by the call itself, as usage errors: a level that is
  // not finite, an empty list of levels, a column that does not exist.
  EXPECT_EQ(korvex_problem_set_number_levels(p.get(), "x", 1, &inf), KORVEX_USAGE_ERROR);
  EXPECT_EQ(korvex_problem_set_levels(p.get(), "x", 0, nullptr), KORVEX_USAGE_ERROR);
  EXPECT_EQ(korvex_problem_set_levels(p.get(), "nope", 1, std::vector<const char *>{"a"}.data()),
            KORVEX_USAGE_ERROR);
  EXPECT_EQ(korvex_problem_set_source(p.get(), "x", ""), KORVEX_USAGE_ERROR);
}

// A model whose numeric labels were written in exponent form ("1e+05")
// evaluates numbers as the same model written plainly does.
TEST(Labels, ModelsWithLabelsInAnotherFormStillEvaluate) {
  const Data d;
  std::vector<double> dose, src;
  for (int i = 0; i < kRows; ++i) {
    // Level 2 gets the smallest value, so the numeric order 0.0001, 100000, 200000 is not the
    // order of the level codes.
    dose.push_back(
        std::vector<double>{100000.0, 200000.0, 0.0001}[static_cast<std::size_t>(d.level[i])]);
    // Shares two values with "dose", so the rewriting below changes labels of the factor and of
    // the source alike.
    src.push_back(d.source[i] == 0 ? 100000.0 : 200000.0);
  }
  const ProblemHandle p = problem();
  korvex_problem_add_numeric(p.get(), "x", kRows, d.x.data());
  korvex_problem_add_numeric(p.get(), "dose", kRows, dose.data());
  korvex_problem_add_numeric(p.get(), "s", kRows, src.data());
  korvex_problem_set_role(p.get(), "x", KORVEX_ROLE_CONTINUOUS);
  korvex_problem_set_role(p.get(), "dose", KORVEX_ROLE_CATEGORICAL);
  korvex_problem_set_source(p.get(), "s", nullptr);
  const FitHandle f = estimate(p.get());
  char *json = nullptr;
  ASSERT_EQ(korvex_fit_to_json(f.get(), &json), KORVEX_OK);
  std::string plain(json), old(json);
  korvex_free(json);
  // The quotes are part of the pattern, so only whole labels are changed and not digits inside
  // some other number.
  for (const auto &[from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"100000\"", "\"1e+05\""}, {"\"200000\"", "\"2e+05\""}, {"\"0.0001\"", "\"1e-04\""}}) {
    ASSERT_NE(old.find(from), std::string::npos) << from;
    // The search goes on from the place just changed. It comes to an end because no replacement
    // contains the text it stands for.
    for (std::size_t at = old.find(from); at != std::string::npos; at = old.find(from, at))
      old.replace(at, from.size(), to);
  }
  korvex_fit *a = nullptr, *b = nullptr;
  ASSERT_EQ(korvex_fit_from_json(plain.c_str(), &a), KORVEX_OK) << korvex_last_error();
  ASSERT_EQ(korvex_fit_from_json(old.c_str(), &b), KORVEX_OK) << korvex_last_error();
  const FitHandle fa(a), fb(b);
  // Loading keeps the labels as the file spells them, so the match with the numeric columns has to
  // be made by value during evaluation.
  EXPECT_EQ(fit_texts(fb.get(), "labels:dose"),
            (std::vector<std::string>{"1e-04", "1e+05", "2e+05"}));
  korvex_evaluation *ea = nullptr, *eb = nullptr;
  ASSERT_EQ(korvex_evaluate(fa.get(), p.get(), &ea), KORVEX_OK) << korvex_last_error();
  ASSERT_EQ(korvex_evaluate(fb.get(), p.get(), &eb), KORVEX_OK) << korvex_last_error();
  const EvaluationHandle va(ea), vb(eb);
  const std::vector<double> post = evaluation_array(ea, "posteriors");
  // Exact equality is fair here: the two documents differ in nothing but the spelling of labels,
  // so the numbers computed from them must be the same.
  EXPECT_EQ(evaluation_array(eb, "posteriors"), post);
  EXPECT_EQ(evaluation_array(eb, "log_density"), evaluation_array(ea, "log_density"));
}

// Logicals are labelled "FALSE" and "TRUE" by the engine, whichever front
// end passes them: the fit is that of the same texts, "true" names the first
// source, and a model saved with the labels "False" and "True" (as text, or
// by an older front end) evaluates logical columns alike.
TEST(Labels, LogicalsHaveOneTextAndMatchItsOtherSpellings) {
  const Data d;
  std::vector<std::int32_t> flag, src;
  std::vector<std::string> flag_text, src_text;
  for (int i = 0; i < kRows; ++i) {
    // True for level 1 alone, which gives 20 true rows and 40 false ones.
    flag.push_back(d.level[i] == 1 ? 1 : 0);
    // Inverted, so that source 0 is the true one. "FALSE" sorts before "TRUE", so the true source
    // comes first only if it is named.
    src.push_back(d.source[i] == 0 ? 1 : 0);
    flag_text.push_back(flag.back() == 1 ? "TRUE" : "FALSE");
    // Spelled differently from the engine's "TRUE" and "FALSE", while flag_text uses the engine's
    // spelling; the mismatch of labels is thus confined to the source column.
    src_text.push_back(src.back() == 1 ? "True" : "False");
  }
  // first names the first source. For logical columns "true" is passed, which must find the label
  // "TRUE" although the case differs; the text column is given its exact label.
  auto build = [&](bool logical, const char *first) {
    ProblemHandle p = problem();
    korvex_problem_add_numeric(p.get(), "x", kRows, d.x.data());
    if (logical) {
      EXPECT_EQ(korvex_problem_add_logical(p.get(), "flag", kRows, flag.data()), KORVEX_OK);
      EXPECT_EQ(korvex_problem_add_logical(p.get(), "s", kRows, src.data()), KORVEX_OK);
    } else {
      add_labels(p.get(), "flag", flag_text);
      add_labels(p.get(), "s", src_text);
    }
    korvex_problem_set_role(p.get(), "x", KORVEX_ROLE_CONTINUOUS);
    korvex_problem_set_role(p.get(), "flag", KORVEX_ROLE_CATEGORICAL);
    korvex_problem_set_source(p.get(), "s", first);
    return p;
  };
  const ProblemHandle logical = build(true, "true"), text = build(false, "True");
  const FitHandle a = estimate(logical.get()), b = estimate(text.get());
  EXPECT_EQ(fit_texts(a.get(), "labels:flag"), (std::vector<std::string>{"FALSE", "TRUE"}));
  EXPECT_EQ(fit_texts(a.get(), "source"), (std::vector<std::string>{"s", "TRUE", "FALSE"}));
  EXPECT_EQ(fit_texts(b.get(), "source"), (std::vector<std::string>{"s", "True", "False"}));
  // Both ways code false as 0 and true as 1, and both put the true source first, so the fits must
  // agree exactly.
  EXPECT_EQ(fit_scalar(a.get(), "loglik"), fit_scalar(b.get(), "loglik"));
  EXPECT_EQ(fit_array(a.get(), "gates"), fit_array(b.get(), "gates"));
  // The model with the other spelling evaluates the logical columns.
  korvex_evaluation *ea = nullptr, *eb = nullptr;
  ASSERT_EQ(korvex_evaluate(a.get(), logical.get(), &ea), KORVEX_OK) << korvex_last_error();
  // The model fitted to text knows its sources as "True" and "False" and here meets a logical
  // column, whose labels are "TRUE" and "FALSE".
  ASSERT_EQ(korvex_evaluate(b.get(), logical.get(), &eb), KORVEX_OK) << korvex_last_error();
  const EvaluationHandle va(ea), vb(eb);
  EXPECT_EQ(evaluation_array(eb, "posteriors"), evaluation_array(ea, "posteriors"));
  EXPECT_EQ(evaluation_array(eb, "log_density"), evaluation_array(ea, "log_density"));
  // A value other than 0 and 1 is missing, refused with its row.
  std::vector<std::int32_t> holed = flag;
  // The value R uses for NA in logical vectors. Index 4 is reported as row 5, as rows are counted
  // from 1.
  holed[4] = INT32_MIN;
  ProblemHandle h = problem();
  korvex_problem_add_numeric(h.get(), "x", kRows, d.x.data());
  korvex_problem_add_logical(h.get(), "flag", kRows, holed.data());
  korvex_problem_add_logical(h.get(), "s", kRows, src.data());
  // Naming this one role leaves x out, so the problem consists of the flag and the source, and the
  // missing cell is the reason for the refusal.
  korvex_problem_set_role(h.get(), "flag", KORVEX_ROLE_CATEGORICAL);
  korvex_problem_set_source(h.get(), "s", nullptr);
  EXPECT_EQ(check_error(h.get()), "row 5, column \"flag\": missing value");
}

// With no role named the columns take roles by type, as naming them so
// would; once one is named, the others are left out.
TEST(Roles, ByTypeOnlyWhenNoneIsNamedAndIdentifiersAreRefused) {
  const Data d;
  std::vector<std::string> ids;
  // "case0" to "case59", a different label in each row, which makes the column an identifier.
  for (int i = 0; i < kRows; ++i) ids.push_back("case" + std::to_string(i));
  std::vector<double> noise;
  // A second numeric column computed without random draws, so it is the same in each problem
  // built.
  for (int i = 0; i < kRows; ++i) noise.push_back(std::sin(3.7 * i));
  // Names the source but no roles, leaving those to the caller. "site" holds labels and "id",
  // added on request, holds identifiers, so what becomes of them depends on the family and on
  // whether a role is named.
  auto build = [&](const char *family, bool with_id) {
    ProblemHandle p = problem(family);
    korvex_problem_add_numeric(p.get(), "x", kRows, d.x.data());
    add_labels(p.get(), "site", named(d.level, {"b", "c", "a"}));
    korvex_problem_add_numeric(p.get(), "s", kRows, d.source.data());
    korvex_problem_add_numeric(p.get(), "noise", kRows, noise.data());
    if (with_id) add_labels(p.get(), "id", ids);
    korvex_problem_set_source(p.get(), "s", nullptr);
    return p;
  };
  struct Case {
    const char *family;
    std::vector<std::pair<const char *, korvex_role>> roles;
  };
  // The same label column "site" is expected as categorical in the independence family and as
  // location in the location family; numeric columns are continuous in both.
  for (const Case &c : std::vector<Case>{{"independence",
                                          {{"x", KORVEX_ROLE_CONTINUOUS},
                                           {"noise", KORVEX_ROLE_CONTINUOUS},
                                           {"site", KORVEX_ROLE_CATEGORICAL}}},
                                         {"location",
                                          {{"x", KORVEX_ROLE_CONTINUOUS},
                                           {"noise", KORVEX_ROLE_CONTINUOUS},
                                           {"site", KORVEX_ROLE_LOCATION}}}}) {
    SCOPED_TRACE(c.family);
    const ProblemHandle by_type = build(c.family, false), by_name = build(c.family, false);
    for (const auto &[name, role] : c.roles) korvex_problem_set_role(by_name.get(), name, role);
    const FitHandle a = estimate(by_type.get()), b = estimate(by_name.get());
    EXPECT_EQ(fit_scalar(a.get(), "loglik"), fit_scalar(b.get(), "loglik"));
    EXPECT_EQ(fit_texts(a.get(), "continuous"), fit_texts(b.get(), "continuous"));
    // Holds for the location family too, where the location column is listed among the categorical
    // ones.
    EXPECT_EQ(fit_texts(a.get(), "categorical"), (std::vector<std::string>{"site"}));
    // The note on roles appears only when the engine chose them; the fit with named roles has
    // none.
    EXPECT_EQ(fit_texts(b.get(), "notes"), std::vector<std::string>{});
    const std::string taken = std::string(c.family) == "location"
                                  ? "continuous \"x\", \"noise\"; location \"site\""
                                  : "continuous \"x\", \"noise\"; categorical \"site\"";
    EXPECT_EQ(fit_texts(a.get(), "notes"),
              std::vector<std::string>{"roles by type (none was named): " + taken});
  }
  // One role named: "noise" and "site" are left out.
  const ProblemHandle one = build("continuous", true);
  // With this role named, "id" is not refused as an identifier, nor "site" for holding labels in a
  // family that takes only numbers: columns without a role are left out.
  korvex_problem_set_role(one.get(), "x", KORVEX_ROLE_CONTINUOUS);
  const FitHandle f = estimate(one.get());
  EXPECT_EQ(fit_texts(f.get(), "continuous"), std::vector<std::string>{"x"});
  // 7 in all for two experts: a mean and a variance each, one free weight since the two add up to
  // 1, and one gate coefficient each, without an intercept.
  EXPECT_EQ(fit_scalar(f.get(), "free_parameters"),
            2 * 2 + 1 + 2);  // means, variances, weight, gates
  // An identifier, by type or named, and labels in the continuous family.
  const ProblemHandle with_id = build("independence", true);
  EXPECT_EQ(check_error(with_id.get()),
            "column \"id\" holds a different label in every row (an identifier); it cannot be "
            "categorical");
  const ProblemHandle named_id = build("independence", true);
  korvex_problem_set_role(named_id.get(), "x", KORVEX_ROLE_CONTINUOUS);
  korvex_problem_set_role(named_id.get(), "id", KORVEX_ROLE_CATEGORICAL);
  EXPECT_EQ(check_error(named_id.get()),
            "column \"id\" holds a different label in every row (an identifier); it cannot be "
            "categorical");
  // No role is named, so "site" is not quietly dropped: its labels make the check fail, and the
  // message tells the user what to do.
  const ProblemHandle labels = build("continuous", false);
  EXPECT_EQ(check_error(labels.get()),
            "column \"site\" holds labels, and the continuous family takes numbers only; name "
            "the roles, or fit the independence family");
}

// Numbers given an order of levels (an R factor or a pandas Categorical of
// numbers) are categorical by type, coded in that order, as when named so.
TEST(Roles, NumbersGivenAnOrderOfLevelsAreCategoricalByType) {
  const Data d;
  // Not in numeric order, so the coding shows whether the given order was used: 2 becomes code 0,
  // 0 becomes 1 and 1 becomes 2.
  const std::vector<double> order{2, 0, 1};
  auto build = [&](bool named) {
    ProblemHandle p = problem("independence");
    korvex_problem_add_numeric(p.get(), "x", kRows, d.x.data());
    korvex_problem_add_numeric(p.get(), "dose", kRows, d.level.data());
    korvex_problem_add_numeric(p.get(), "s", kRows, d.source.data());
    // Giving the levels is what sets "dose" apart from x; both are passed as plain numbers, and x,
    // without levels, is taken as continuous.
    korvex_problem_set_number_levels(p.get(), "dose", 3, order.data());
    korvex_problem_set_source(p.get(), "s", nullptr);
    if (named) {
      korvex_problem_set_role(p.get(), "x", KORVEX_ROLE_CONTINUOUS);
      korvex_problem_set_role(p.get(), "dose", KORVEX_ROLE_CATEGORICAL);
    }
    return p;
  };
  const ProblemHandle by_type = build(false), by_name = build(true);
  const FitHandle a = estimate(by_type.get()), b = estimate(by_name.get());
  EXPECT_EQ(fit_texts(a.get(), "categorical"), std::vector<std::string>{"dose"});
  EXPECT_EQ(fit_texts(a.get(), "continuous"), std::vector<std::string>{"x"});
  EXPECT_EQ(fit_texts(a.get(), "labels:dose"), (std::vector<std::string>{"2", "0", "1"}));
  EXPECT_EQ(fit_scalar(a.get(), "loglik"), fit_scalar(b.get(), "loglik"));
  // The gates use the codes as numbers, so equal gates also confirm that both problems code "dose"
  // in the same order.
  EXPECT_EQ(fit_array(a.get(), "gates"), fit_array(b.get(), "gates"));
}

}  // namespace
