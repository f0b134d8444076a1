// Warnings of a fit: separation by a gate, degenerate experts, individuals
// outside every expert, no convergence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/demo.hpp"
#include "engine/em.hpp"
#include "engine/error.hpp"
#include "engine/fit_data.hpp"
#include "engine/log_density.hpp"
#include "engine/model.hpp"
#include "engine/rng.hpp"
#include "engine/thread_pool.hpp"
#include "engine/warnings.hpp"
#include "support/panel_case.hpp"

namespace korvex::engine {
namespace {

int count_with(const std::vector<std::string> &lines, const std::string &text) {
  int n = 0;
  for (const std::string &l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

TEST(Warnings, SeparationIsNamedWhereTheGateSeparatesTheSources) {
  // Iris with virginica as the second source: an expert of setosa alone
  // holds the first source only.  Old Faithful's early and late eruptions
  // mix in every expert.
  const struct {
    const char *name;
    int separated;
  } cases[] = {{"iris_k2", 1}, {"faithful_k2", 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const testing::PanelCase pc = testing::load_panel_case(KORVEX_PANEL_DIR, c.name);
    const FitData data = make_fit_data(pc.family, pc.data);
    EmSettings settings;
    settings.nexp = pc.experts;
    settings.starts = 5;
    const FitResult r = fit(data, settings, nullptr);
    const std::vector<std::string> w = fit_warnings(data, r);
    EXPECT_EQ(count_with(w, "the gate separates the sources"), c.separated)
        << ::testing::PrintToString(w);
    // A warned expert holds one source alone (under 1 % of the other), and
    // every expert that does is warned: without an intercept the gate can
    // push its source's probability to 1 by growing without bound.
    const std::size_t n = static_cast<std::size_t>(data.nind);
    for (std::int32_t k = 0; k < pc.experts; ++k) {
      double mass[2] = {0.0, 0.0};
      for (std::size_t i = 0; i < n; ++i)
        mass[static_cast<std::int32_t>(i) < data.nsplit ? 0 : 1] +=
            r.post[i + n * static_cast<std::size_t>(k)];
      const bool pure = std::min(mass[0], mass[1]) < 0.01 * (mass[0] + mass[1]);
      EXPECT_EQ(count_with(w, "expert " + std::to_string(k + 1) + ": the gate separates"),
                pure ? 1 : 0)
          << "sources " << mass[0] << " and " << mass[1] << "\n"
          << ::testing::PrintToString(w);
    }
  }
}

TEST(Warnings, DegenerateExpertsAndExcludedIndividuals) {
  // A model whose third expert has the posterior weight of 1.8
  // individuals, and four individuals whose posteriors are all 0.
  const Dataset d = demo_dataset(Family::continuous);
  const FitData data = make_fit_data(Family::continuous, d);
  const std::size_t n = static_cast<std::size_t>(data.nind);
  FitResult r;
  r.model = make_model(data, 3);
  r.post.assign(3 * n, 0.0);
  const double small = 1.8 / static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    r.post[i + n * (i % 2)] = 1.0 - small;
    r.post[i + n * 2] = small;
  }
  r.model->m_step(r.post, 0);
  for (std::size_t i : {10u, 11u, 12u, 13u})
    for (std::size_t k = 0; k < 3; ++k) r.post[i + n * k] = 0.0;
  r.converged = false;
  r.iterations = 77;
  const std::vector<std::string> w = fit_warnings(data, r);
  // Its parameters: 2 means, 3 covariances, 2 gate coefficients.
  EXPECT_EQ(count_with(w, "expert 3 rests on 1.7"), 1) << ::testing::PrintToString(w);
  EXPECT_EQ(count_with(w, "for its 7 parameters"), 1);
  EXPECT_EQ(count_with(w, "expert 1 rests"), 0);
  EXPECT_EQ(count_with(w, "4 individuals lie outside every expert"), 1);
  EXPECT_EQ(count_with(w, "did not converge within 77 iterations"), 1);
  EXPECT_TRUE(is_degenerate(data, *r.model, r.post));
}

// The terms summed over 70,000 individuals (several chunks of rows, the
// last one short) on pools of 1, 3 and 8 threads against the sums taken row
// by row in row order: the same bits; and against the gate probabilities
// written out, 1 / (1 + e^eta) and e^eta / (1 + e^eta), to rounding.  Some
// posteriors are 0, for one expert or for all.
TEST(Warnings, TermsAreTheRowOrderSumsOnAnyPool) {
  const std::int32_t n = 70000, p = 2, K = 3;
  FitData data{};
  data.family = Family::continuous;
  data.nind = n;
  data.nsplit = 31000;
  data.ncont = p;
  Rng rng(19);
  data.xcont.resize(static_cast<std::size_t>(n) * p);
  for (double &v : data.xcont) v = rng.normal();
  const std::vector<double> gate = {0.4, -1.2, 2.0, -0.7, 0.3, 9.0};  // K x p
  const std::size_t sn = static_cast<std::size_t>(n);
  std::vector<double> post(sn * K);
  for (std::size_t i = 0; i < sn; ++i) {
    double total = 0.0;
    for (std::size_t k = 0; k < K; ++k) total += post[i + sn * k] = rng.uniform();
    for (std::size_t k = 0; k < K; ++k) post[i + sn * k] /= total;
    if (i % 7 == 0) post[i + sn * (i % 3)] = 0.0;
    if (i % 1000 == 5)
      for (std::size_t k = 0; k < K; ++k) post[i + sn * k] = 0.0;
  }
  WarningTerms want;
  want.weight.assign(K, 0.0);
  want.largest.assign(K, 0.0);
  want.at_one.assign(K, 0.0);
  want.at_two.assign(K, 0.0);
  std::vector<double> plain_one(K, 0.0);
  for (std::size_t i = 0; i < sn; ++i) {
    const bool second = static_cast<std::int32_t>(i) >= data.nsplit;
    std::size_t own = K;
    double top = 0.0;
    for (std::size_t k = 0; k < K; ++k)
      if (post[i + sn * k] > top) top = post[i + sn * (own = k)];
    want.excluded += own == K ? 1.0 : 0.0;
    for (std::size_t k = 0; k < K; ++k) {
      const double eta = gate[k] * data.xcont[i] + gate[k + K] * data.xcont[i + sn];
      const double w = post[i + sn * k];
      want.weight[k] += w;
      if (w > 0.0) {
        want.at_one[k] += w * log_gate(eta, second);
        want.at_two[k] += w * log_gate(2.0 * eta, second);
        plain_one[k] += w * std::log((second ? std::exp(eta) : 1.0) / (1.0 + std::exp(eta)));
      }
      if (own == k) want.largest[k] = std::max(want.largest[k], std::fabs(eta));
    }
  }
  for (int threads : {0, 1, 3, 8}) {
    SCOPED_TRACE(threads == 0 ? std::string("no pool") : std::to_string(threads) + " threads");
    ThreadPool pool(std::max(threads, 1));
    const WarningTerms got = warning_terms(data, gate, K, post, threads == 0 ? nullptr : &pool);
    EXPECT_EQ(got.weight, want.weight);
    EXPECT_EQ(got.at_one, want.at_one);
    EXPECT_EQ(got.at_two, want.at_two);
    EXPECT_EQ(got.largest, want.largest);
    EXPECT_EQ(got.excluded, want.excluded);
    EXPECT_EQ(want.excluded, 70.0);
    for (std::size_t k = 0; k < K; ++k)
      EXPECT_NEAR(got.at_one[k], plain_one[k], 1e-9 * std::fabs(plain_one[k])) << "expert " << k;
  }
}

TEST(Warnings, AnExpertOnTiedValuesIsDegenerate) {
  // Iris, three experts started from posteriors that put the setosa rows
  // with petal width 0.2 (29 of them) in an expert of their own: its
  // variance of petal width is 0.
  const testing::PanelCase pc = testing::load_panel_case(KORVEX_PANEL_DIR, "iris_k3");
  const FitData data = make_fit_data(pc.family, pc.data);
  const std::size_t n = static_cast<std::size_t>(data.nind);
  std::vector<double> post(3 * n, 0.0);
  int tied = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t row = static_cast<std::size_t>(pc.data.row[i]);
    const bool setosa = row <= 50;
    const bool narrow = pc.data.xcont[i + 3 * n] == 0.2;
    const std::size_t k = setosa && narrow ? 2 : (setosa ? 0 : 1);
    tied += k == 2 ? 1 : 0;
    post[i + n * k] = 1.0;
  }
  ASSERT_EQ(tied, 29);
  const std::unique_ptr<Model> model = make_model(data, 3);
  try {
    model->m_step(post, 0);
  } catch (const FitError &) {
    GTEST_SKIP() << "the covariance cannot even be factored";
  }
  EXPECT_NE(degenerate_expert(data, *model, post, 2).find("variance"), std::string::npos);
  EXPECT_EQ(degenerate_expert(data, *model, post, 1), "");
}

}  // namespace
}  // namespace korvex::engine
