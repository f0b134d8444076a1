// Case weights through korvex/fit.h: a fit with integer weights is the fit
// of the rows repeated that many times (a row of weight 0 left out), from
// the same starting posteriors: log-likelihood, parameters, criteria and
// standard errors alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "korvex/fit.h"
#include "support/fit_handles.hpp"
#include "support/random.hpp"

namespace {

using korvex::testing::fit_array;
using korvex::testing::fit_scalar;
using korvex::testing::FitHandle;
using korvex::testing::OptionsHandle;
using korvex::testing::ProblemHandle;

// Rows of every column a family can take, drawn from two groups.
struct Rows {
  std::vector<double> x1, x2, z, y, cell, source, weight, start;  // start: P(expert 1)
  void add(const Rows &from, std::size_t i) {
    for (auto [to, v] : {std::pair{&x1, &from.x1},
                         {&x2, &from.x2},
                         {&z, &from.z},
                         {&y, &from.y},
                         {&cell, &from.cell},
                         {&source, &from.source},
                         {&start, &from.start}})
      to->push_back((*v)[i]);
  }
};

Rows draw(int n) {
  korvex::testing::Random rng(11);
  Rows r;
  for (int i = 0; i < n; ++i) {
    const bool second_group = rng.bernoulli(0.4);
    const int cell = i % 3;
    r.x1.push_back(rng.normal() + (second_group ? 2.5 : 0.0) + 0.7 * cell);
    r.x2.push_back(rng.normal() * (second_group ? 0.6 : 1.2) + 0.3 * r.x1.back());
    r.z.push_back(rng.normal());
    const double eta = second_group ? 1.5 * r.z.back() - 0.5 : -1.0 * r.z.back() + 0.5;
    r.y.push_back(rng.bernoulli(1.0 / (1.0 + std::exp(-eta))) ? 1.0 : 0.0);
    r.cell.push_back(cell);
    r.source.push_back(rng.bernoulli(second_group ? 0.7 : 0.35) ? 1.0 : 0.0);
    r.weight.push_back(static_cast<double>(i % 4 == 3 ? 0 : 1 + (i * 7) % 3));
    r.start.push_back(0.15 + 0.7 * rng.uniform());
  }
  return r;
}

ProblemHandle problem(const char *family, const Rows &r, bool weighted) {
  korvex_problem *p = nullptr;
  EXPECT_EQ(korvex_problem_create(family, &p), KORVEX_OK);
  ProblemHandle h(p);
  const auto n = static_cast<int64_t>(r.x1.size());
  korvex_problem_add_numeric(p, "x1", n, r.x1.data());
  korvex_problem_add_numeric(p, "x2", n, r.x2.data());
  korvex_problem_add_numeric(p, "z", n, r.z.data());
  korvex_problem_add_numeric(p, "y", n, r.y.data());
  korvex_problem_add_numeric(p, "cell", n, r.cell.data());
  korvex_problem_add_numeric(p, "s", n, r.source.data());
  const std::string fam = family;
  if (fam == "logistic") {
    korvex_problem_set_role(p, "y", KORVEX_ROLE_RESPONSE);
    korvex_problem_set_role(p, "z", KORVEX_ROLE_EXPERT_COVARIATE);
    korvex_problem_set_role(p, "x1", KORVEX_ROLE_CONTINUOUS);
    korvex_problem_set_role(p, "cell", KORVEX_ROLE_CATEGORICAL);
  } else {
    korvex_problem_set_role(p, "x1", KORVEX_ROLE_CONTINUOUS);
    korvex_problem_set_role(p, "x2", KORVEX_ROLE_CONTINUOUS);
    if (fam == "independence") korvex_problem_set_role(p, "cell", KORVEX_ROLE_CATEGORICAL);
    if (fam == "location") korvex_problem_set_role(p, "cell", KORVEX_ROLE_LOCATION);
  }
  korvex_problem_set_source(p, "s", nullptr);
  if (weighted) {
    korvex_problem_add_numeric(p, "w", n, r.weight.data());
    EXPECT_EQ(korvex_problem_set_weights(p, "w"), KORVEX_OK);
  }
  return h;
}

FitHandle fit(korvex_problem *p, const std::vector<double> &start, const char *mstep = "auto") {
  korvex_options *o = nullptr;
  EXPECT_EQ(korvex_options_create(&o), KORVEX_OK);
  const OptionsHandle opts(o);
  std::vector<double> post;
  for (double s : start) post.push_back(s);
  for (double s : start) post.push_back(1.0 - s);
  const auto n = static_cast<int64_t>(start.size());
  EXPECT_EQ(korvex_options_set_array(o, "posteriors", n, 2, post.data()), KORVEX_OK);
  korvex_options_set_real(o, "tolerance", 1e-12);
  korvex_options_set_int(o, "standard_errors", 1);
  korvex_options_set_int(o, "threads", 1);
  EXPECT_EQ(korvex_options_set_text(o, "mstep", mstep), KORVEX_OK);
  korvex_fit *f = nullptr;
  EXPECT_EQ(korvex_estimate(p, o, nullptr, nullptr, &f), KORVEX_OK) << korvex_last_error();
  return FitHandle(f);
}

// Largest difference of A from B relative to max(1, |B|); NaN where B is
// NaN must be NaN in A too.
double largest_difference(const std::vector<double> &a, const std::vector<double> &b,
                          const char *what) {
  EXPECT_EQ(a.size(), b.size()) << what;
  double worst = 0.0;
  for (std::size_t j = 0; j < a.size() && j < b.size(); ++j) {
    if (std::isnan(b[j])) {
      EXPECT_TRUE(std::isnan(a[j])) << what << "[" << j << "]";
      continue;
    }
    worst = std::max(worst, std::fabs(a[j] - b[j]) / std::max(1.0, std::fabs(b[j])));
  }
  return worst;
}

TEST(CaseWeights, IntegerWeightsFitAsTheRowsRepeated) {
  const Rows rows = draw(240);
  Rows repeated;
  for (std::size_t i = 0; i < rows.x1.size(); ++i)
    for (int c = 0; c < static_cast<int>(rows.weight[i]); ++c) repeated.add(rows, i);
  ASSERT_LT(repeated.x1.size(), 2 * rows.x1.size());
  // Every family by the library's M-step, and the two that have it by the
  // M-step from sums, where the weights reach the pass sums.
  for (const auto &[family, mstep] :
       {std::pair{"continuous", "library"}, std::pair{"independence", "library"},
        std::pair{"location", "library"}, std::pair{"logistic", "library"},
        std::pair{"continuous", "sums"}, std::pair{"independence", "sums"}}) {
    SCOPED_TRACE(std::string(family) + ", " + mstep);
    const ProblemHandle w = problem(family, rows, true), r = problem(family, repeated, false);
    const FitHandle a = fit(w.get(), rows.start, mstep), b = fit(r.get(), repeated.start, mstep);
    ASSERT_TRUE(a && b);
    for (const char *name : {"loglik", "bic", "aic", "icl", "iterations"})
      EXPECT_NEAR(fit_scalar(a.get(), name), fit_scalar(b.get(), name),
                  1e-9 * std::fabs(fit_scalar(b.get(), name)))
          << name;
    EXPECT_EQ(fit_scalar(a.get(), "free_parameters"), fit_scalar(b.get(), "free_parameters"));
    const std::string fam = family;
    std::vector<const char *> arrays = {"weights", "gates"};
    if (fam == "logistic") {
      arrays.push_back("expert_coefs");
    } else {
      arrays.push_back("covariances");
      arrays.push_back(fam == "location" ? "cell_means" : "means");
    }
    if (fam == "independence") arrays.push_back("category_probs");
    // The parameters agree to rounding (the logistic experts' regressions
    // end on full Newton steps, not on trials that rounding decides), and
    // so do the standard errors: second differences of L formed row by row,
    // so that a row of weight w counts as w copies, with steps large enough
    // that the rounding of the rows' terms at stencil points a few ulps
    // apart stays small (measured: at most 7e-11 in the normal families,
    // 4e-10 in the logistic one).
    const double parameters = 1e-12, standard_errors = 1e-9;
    for (const char *name : arrays) {
      const std::string se = std::string("se:") + name;
      EXPECT_LE(largest_difference(fit_array(a.get(), name), fit_array(b.get(), name), name),
                parameters)
          << name;
      const double d = largest_difference(fit_array(a.get(), se.c_str()),
                                          fit_array(b.get(), se.c_str()), se.c_str());
      EXPECT_LE(d, standard_errors) << se;
    }
  }
}

TEST(CaseWeights, BadWeightsAreRefusedWithTheirRow) {
  const Rows rows = draw(30);
  struct Case {
    const char *name;
    std::size_t row;
    double value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"negative", 4, -1.0, "row 5, column \"w\": weight -1 is not a finite number of 0 or more"},
      {"missing", 6, NAN, "row 7, column \"w\": missing weight"},
      {"infinite", 2, INFINITY,
       "row 3, column \"w\": weight inf is not a finite number of 0 or more"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rows bad = rows;
    bad.weight[c.row] = c.value;
    const ProblemHandle p = problem("continuous", bad, true);
    EXPECT_EQ(korvex_problem_check(p.get()), KORVEX_INPUT_ERROR);
    EXPECT_EQ(std::string(korvex_last_error()), c.message);
  }
  Rows zero = rows;
  zero.weight.assign(zero.weight.size(), 0.0);
  const ProblemHandle p = problem("continuous", zero, true);
  EXPECT_EQ(korvex_problem_check(p.get()), KORVEX_INPUT_ERROR);
  EXPECT_EQ(std::string(korvex_last_error()), "column \"w\" gives every row weight 0");
  // Resampling rows knows no weights.
  const ProblemHandle ok = problem("continuous", rows, true);
  korvex_options *o = nullptr;
  ASSERT_EQ(korvex_options_create(&o), KORVEX_OK);
  const OptionsHandle opts(o);
  korvex_options_set_int(o, "bootstrap", 5);
  korvex_fit *f = nullptr;
  EXPECT_EQ(korvex_estimate(ok.get(), o, nullptr, nullptr, &f), KORVEX_USAGE_ERROR);
  EXPECT_EQ(korvex_problem_set_weights(ok.get(), "nope"), KORVEX_USAGE_ERROR);
}

}  // namespace
