// The M-step from sums over the row blocks against the library's M-step: the
// same optimum on the panel, the score equations of the gates solved, and
// the rule that picks a path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/demo.hpp"
#include "engine/em.hpp"
#include "engine/error.hpp"
#include "engine/fit_data.hpp"
#include "engine/model.hpp"
#include "engine/rng.hpp"
#include "engine/start_values.hpp"
#include "support/panel_case.hpp"

namespace korvex::engine {
namespace {

double max_relative(const std::vector<double> &a, const std::vector<double> &b) {
  double worst = a.size() == b.size() ? 0.0 : INFINITY;
  for (std::size_t j = 0; j < a.size() && j < b.size(); ++j)
    worst = std::max(worst, std::fabs(a[j] - b[j]) / std::max(1.0, std::fabs(b[j])));
  return worst;
}

// The largest relative difference of the experts' parameters (rows of
// width `per` in A and B, experts in columns) under the best matching of
// B's experts to A's: the paths may order the experts differently.
double max_matched(const std::vector<double> &a, const std::vector<double> &b, std::size_t per,
                   std::vector<std::size_t> order) {
  double best = INFINITY;
  do {
    double worst = 0.0;
    for (std::size_t e = 0; e < order.size(); ++e)
      for (std::size_t j = 0; j < per; ++j) {
        const double x = a[j + e * per], y = b[j + order[e] * per];
        worst = std::max(worst, std::fabs(x - y) / std::max(1.0, std::fabs(y)));
      }
    best = std::min(best, worst);
  } while (std::next_permutation(order.begin(), order.end()));
  return best;
}

// Every panel case of the two families, from the same starting posteriors
// (k-means and random partitions of several seeds) by either path to a
// tight convergence: the same optimum, the log-likelihoods within 1e-9
// relative and the experts' means and covariances close.  The search of the
// default strategy compares fits that differ in their last digits and so
// may take other moves on either path; from one start the paths agree.
TEST(MStepPaths, EveryPanelCaseReachesTheLibrarysOptimumFromTheSameStart) {
  for (const char *name :
       {"faithful_k2", "faithful_k3", "faithful_k4", "iris_k2", "iris_k3", "quakes_k4",
        "airquality_k3", "warpbreaks_k2", "warpbreaks_k3", "esoph_k3"}) {
    SCOPED_TRACE(name);
    const testing::PanelCase pc = testing::load_panel_case(KORVEX_PANEL_DIR, name);
    const FitData data = make_fit_data(pc.family, pc.data);
    const std::size_t p = static_cast<std::size_t>(data.ncont);
    std::vector<std::size_t> experts(static_cast<std::size_t>(pc.experts));
    for (std::size_t e = 0; e < experts.size(); ++e) experts[e] = e;
    for (const auto &[init, seed] :
         {std::pair{StartStrategy::kmeans, std::uint64_t{1}},
          std::pair{StartStrategy::random_partition, std::uint64_t{1}},
          std::pair{StartStrategy::random_partition, std::uint64_t{2}}}) {
      SCOPED_TRACE(std::string(start_strategy_name(init)) + ", seed " + std::to_string(seed));
      Rng rng(seed);
      EmSettings settings;
      settings.nexp = pc.experts;
      settings.tolerance = 1e-11;
      settings.start_posteriors = starting_posteriors(data, pc.experts, init, rng);
      settings.mstep = MStepChoice::library;
      FitResult library, sums;
      try {
        library = fit(data, settings, nullptr);
      } catch (const FitError &) {
        continue;  // a start that loses an expert shows nothing here
      }
      settings.mstep = MStepChoice::sums;
      sums = fit(data, settings, nullptr);
      EXPECT_EQ(sums.model->m_step_path(), MStepPath::sums);
      // A gate that separates the sources has no finite estimate: the
      // log-likelihood rises towards its supremum as the coefficients
      // grow, and each path stops where a step gains less than the
      // tolerance, on a ridge so flat that the two stop at different
      // points of it (warpbreaks with two experts: coefficients 714
      // against 486 from the first k-means start, the sums path 0.5e-6
      // to 2e-6 relative below): there the sums path is below, within
      // 1e-5.
      // On the scaled covariates a gate coefficient beyond 100 is such a
      // gate (the panel's others stay below 10).
      const std::vector<double> &gates = library.model->params().gate;
      const bool separates =
          std::any_of(gates.begin(), gates.end(), [](double v) { return std::fabs(v) > 100.0; });
      if (separates) {
        EXPECT_LE(sums.loglik, library.loglik + 1e-9 * std::fabs(library.loglik));
        EXPECT_NEAR(sums.loglik, library.loglik, 1e-5 * std::fabs(library.loglik));
        continue;
      }
      EXPECT_NEAR(sums.loglik, library.loglik, 1e-9 * std::fabs(library.loglik));
      const Params &x = sums.model->params(), &y = library.model->params();
      EXPECT_LT(max_matched(x.mean, y.mean, p, experts), 1e-4);
      EXPECT_LT(max_matched(x.cov, y.cov, p * p, experts), 1e-4);
    }
  }
}

// One M-step from sums against mathematics done here: the weights and the
// weighted means and covariances of the posteriors, and gates at which the
// weighted score sum_i p_ik (t_i - q_ik) z_i of every expert vanishes, t_i
// the source indicator and q_ik the gate's probability of the second source.
TEST(MStepPaths, OneMStepFromSumsSolvesTheMomentsAndTheGatesScoreEquations) {
  for (Family family : {Family::continuous, Family::independence}) {
    SCOPED_TRACE(std::string(family_name(family)));
    const FitData f = make_fit_data(family, demo_dataset(family));
    ASSERT_GE(f.blocked.blocks().count(), 3);
    const std::int32_t k = 3;
    Rng rng(5);
    const std::vector<double> post = starting_posteriors(f, k, StartStrategy::kmeans, rng);
    ThreadPool pool(4);
    const std::unique_ptr<Model> model = make_model(f, k);
    model->set_pool(&pool);
    model->set_m_step_path(MStepPath::sums);
    model->m_step(post, 0);
    const Params &got = model->params();
    const std::size_t n = static_cast<std::size_t>(f.nind), p = static_cast<std::size_t>(f.ncont),
                      g = static_cast<std::size_t>(gate_width(f)), nc = g - p;
    double all = 0.0;
    for (double v : post) all += v;
    for (std::size_t e = 0; e < static_cast<std::size_t>(k); ++e) {
      const double *pe = post.data() + e * n;
      double w = 0.0;
      std::vector<double> mean(p, 0.0);
      for (std::size_t i = 0; i < n; ++i) {
        w += pe[i];
        for (std::size_t m = 0; m < p; ++m) mean[m] += pe[i] * f.xcont[i + m * n];
      }
      for (double &v : mean) v /= w;
      EXPECT_NEAR(got.prop[e], w / all, 1e-13);
      for (std::size_t a = 0; a < p; ++a) {
        EXPECT_NEAR(got.mean[a + e * p], mean[a], 1e-12 * std::max(1.0, std::fabs(mean[a])));
        for (std::size_t b = 0; b < p; ++b) {
          double c = 0.0;
          for (std::size_t i = 0; i < n; ++i)
            c += pe[i] * (f.xcont[i + a * n] - mean[a]) * (f.xcont[i + b * n] - mean[b]);
          c /= w;
          EXPECT_NEAR(got.cov[a + b * p + e * p * p], c, 1e-11 * std::max(1.0, std::fabs(c)));
        }
      }
      // The score at the fitted gate, against the score's scale at gate 0.
      std::vector<double> score(g, 0.0), scale(g, 0.0);
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<double> z(g);
        for (std::size_t l = 0; l < nc; ++l) z[l] = f.xcat[i + l * n];
        for (std::size_t m = 0; m < p; ++m) z[nc + m] = f.xcont[i + m * n];
        double eta = 0.0;
        for (std::size_t j = 0; j < g; ++j)
          eta += got.gate[e + j * static_cast<std::size_t>(k)] * z[j];
        const double q = 1.0 / (1.0 + std::exp(-eta)),
                     t = i >= static_cast<std::size_t>(f.nsplit) ? 1.0 : 0.0;
        for (std::size_t j = 0; j < g; ++j) {
          score[j] += pe[i] * (t - q) * z[j];
          scale[j] += pe[i] * std::fabs(z[j]);
        }
      }
      // The ascents stop once a step promises a gain below 1e-15 of the
      // log-likelihood, i.e. a score of a few 1e-8 of its scale.
      for (std::size_t j = 0; j < g; ++j) EXPECT_LT(std::fabs(score[j]), 1e-6 * scale[j]) << j;
    }
  }
}

TEST(MStepPaths, TheRulePicksSumsForLargeProblemsOfTheFamiliesThatHaveThem) {
  FitData shape{};
  shape.ncont = 10;
  shape.ncat = 2;
  struct Case {
    Family family;
    std::int32_t nind;
    MStepChoice choice;
    MStepPath path;
  };
  const std::int32_t at = static_cast<std::int32_t>(kSumsMStepFrom / 10);
  for (const Case &c :
       {Case{Family::continuous, at, MStepChoice::automatic, MStepPath::sums},
        Case{Family::continuous, at - 1, MStepChoice::automatic, MStepPath::library},
        Case{Family::independence, at, MStepChoice::automatic, MStepPath::sums},
        Case{Family::location, 10 * at, MStepChoice::automatic, MStepPath::library},
        Case{Family::logistic, 10 * at, MStepChoice::automatic, MStepPath::library},
        Case{Family::continuous, 10 * at, MStepChoice::library, MStepPath::library},
        Case{Family::continuous, 100, MStepChoice::sums, MStepPath::sums}}) {
    shape.family = c.family;
    shape.nind = c.nind;
    EXPECT_EQ(m_step_path_for(shape, c.choice), c.path)
        << family_name(c.family) << ", " << c.nind << " rows";
  }
  // Forced onto a family without it, the fit refuses before it starts.
  const FitData data = make_fit_data(Family::location, demo_dataset(Family::location));
  EmSettings settings;
  settings.mstep = MStepChoice::sums;
  EXPECT_THROW((void)fit(data, settings, nullptr), UsageError);
  EXPECT_FALSE(parse_m_step_choice("Sums").has_value());
  EXPECT_EQ(parse_m_step_choice("auto"), MStepChoice::automatic);
}

}  // namespace
}  // namespace korvex::engine
