// Start strategies: the clusterings they rest on, the distribution of their
// draws, and the default strategy reaching the best optimum known on small
// cases of the panel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/em.hpp"
#include "engine/fit_data.hpp"
#include "engine/rng.hpp"
#include "engine/start_values.hpp"
#include "support/panel_case.hpp"

namespace korvex::engine {
namespace {

using Clusterer = std::vector<std::int32_t> (*)(std::int32_t, std::int32_t, const double *,
                                                std::int32_t, Rng &);

TEST(StartValues, ClusteringsFindWellSeparatedClusters) {
  // Three tight clusters around (0,0), (10,0), (0,10); 20 points each, or
  // 400 each so that Ward's agglomeration works on a sample.
  const struct {
    const char *name;
    Clusterer cluster;
    std::int32_t per_cluster;
  } cases[] = {
      {"k-means", kmeans, 20}, {"Ward", ward_clusters, 20}, {"Ward, sampled", ward_clusters, 400}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Rng noise(5);
    const std::int32_t n = 3 * c.per_cluster;
    std::vector<double> x(2 * static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
      const int g = i % 3;
      x[static_cast<std::size_t>(i)] = (g == 1 ? 10.0 : 0.0) + 0.1 * noise.normal();
      x[static_cast<std::size_t>(n + i)] = (g == 2 ? 10.0 : 0.0) + 0.1 * noise.normal();
    }
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
      Rng rng(seed);
      const std::vector<std::int32_t> label = c.cluster(n, 2, x.data(), 3, rng);
      // Same cluster exactly when same generating centre.
      for (std::int32_t i = 0; i < n; ++i)
        for (std::int32_t j = i + 1; j < std::min(n, i + 7); ++j)
          ASSERT_EQ(label[static_cast<std::size_t>(i)] == label[static_cast<std::size_t>(j)],
                    i % 3 == j % 3)
              << "seed " << seed << ", rows " << i << " and " << j;
    }
  }
}

TEST(StartValues, StrategyNamesRoundTrip) {
  for (StartStrategy s :
       {StartStrategy::kmeans, StartStrategy::random_posteriors, StartStrategy::random_partition,
        StartStrategy::hierarchical, StartStrategy::short_runs}) {
    const std::string_view name = start_strategy_name(s);
    EXPECT_NE(start_strategy_names().find(name), std::string_view::npos) << name;
    EXPECT_EQ(parse_start_strategy(name), s) << name;
  }
  EXPECT_EQ(parse_start_strategy("k-means"), std::nullopt);
  EXPECT_EQ(parse_start_strategy(""), std::nullopt);
}

// Data of N individuals on one continuous column (the random strategies do
// not look at it).
FitData plain_data(std::int32_t n) {
  FitData d{};
  d.family = Family::continuous;
  d.nind = n;
  d.nsplit = n / 2;
  d.ncont = 1;
  d.scale = {1.0};
  d.xcont.resize(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) d.xcont[static_cast<std::size_t>(i)] = std::sin(i);
  return d;
}

TEST(StartValues, RandomPosteriorsAreUniformOnTheSimplex) {
  // Uniform on the simplex of K = 3 experts, each coordinate is Beta(1, 2):
  // P(post <= t) = 1 - (1 - t)^2.
  const std::int32_t n = 20000, k = 3;
  const FitData d = plain_data(n);
  Rng rng(11);
  const std::vector<double> post = starting_posteriors(d, k, StartStrategy::random_posteriors, rng);
  for (double t : {0.05, 0.2, 0.5, 0.8}) {
    const double p = 1.0 - (1.0 - t) * (1.0 - t);
    const double sigma = std::sqrt(p * (1.0 - p) / n);
    for (std::int32_t e = 0; e < k; ++e) {
      const auto first = post.begin() + static_cast<std::ptrdiff_t>(e) * n;
      const double share =
          static_cast<double>(std::count_if(first, first + n, [&](double v) { return v <= t; })) /
          n;
      EXPECT_NEAR(share, p, 5.0 * sigma) << "t " << t << ", expert " << e;
    }
  }
  for (std::int32_t i = 0; i < n; ++i) {
    double total = 0.0;
    for (std::int32_t e = 0; e < k; ++e) total += post[static_cast<std::size_t>(i + e * n)];
    ASSERT_NEAR(total, 1.0, 1e-14) << "row " << i;
  }
}

TEST(StartValues, RandomPartitionPutsEveryRowInOneExpertUniformly) {
  const std::int32_t n = 20000, k = 4;
  const FitData d = plain_data(n);
  Rng rng(3);
  const std::vector<double> post = starting_posteriors(d, k, StartStrategy::random_partition, rng);
  const double other = kStartSmoothing / k, own = 1.0 - kStartSmoothing + other;
  std::vector<int> count(k, 0);
  for (std::int32_t i = 0; i < n; ++i) {
    int owners = 0;
    for (std::int32_t e = 0; e < k; ++e) {
      const double v = post[static_cast<std::size_t>(i + e * n)];
      ASSERT_TRUE(v == own || v == other) << "row " << i << " expert " << e << ": " << v;
      if (v == own) ++owners, ++count[static_cast<std::size_t>(e)];
    }
    ASSERT_EQ(owners, 1) << "row " << i;
  }
  const double sigma = std::sqrt(0.25 * 0.75 / n) * n;
  for (int c : count) EXPECT_NEAR(c, n / 4.0, 5.0 * sigma);
}

TEST(StartValues, SameSeedSameDrawOtherSeedOtherDraw) {
  const FitData d = plain_data(50);
  for (StartStrategy s :
       {StartStrategy::kmeans, StartStrategy::random_posteriors, StartStrategy::random_partition,
        StartStrategy::hierarchical, StartStrategy::short_runs}) {
    SCOPED_TRACE(std::string(start_strategy_name(s)));
    Rng a(7), b(7), c(8);
    const std::vector<double> first = starting_posteriors(d, 3, s, a);
    EXPECT_EQ(first, starting_posteriors(d, 3, s, b));
    // Over a few seeds the draws differ (a clustering of 50 points into 3
    // can repeat for two seeds, not for all of them).
    bool differs = false;
    for (int t = 0; t < 5 && !differs; ++t) differs = starting_posteriors(d, 3, s, c) != first;
    EXPECT_TRUE(differs);
  }
}

// The default strategy with its default number of starts reaches the best
// log-likelihood found over thousands of starts of every strategy on small
// panel cases where 20 k-means starts do not (bench/panel).
TEST(StartValues, DefaultReachesThePanelReference) {
  for (const char *name : {"faithful_k3", "toothgrowth_k2", "co2_k3", "mtcars_k2"}) {
    SCOPED_TRACE(name);
    const testing::PanelCase pc = testing::load_panel_case(KORVEX_PANEL_DIR, name);
    const FitData data = make_fit_data(pc.family, pc.data);
    EmSettings settings;
    settings.nexp = pc.experts;
    const FitResult r = fit(data, settings, nullptr);
    EXPECT_LE(pc.reference - r.loglik, 1e-6 * std::fabs(pc.reference))
        << "reached " << r.loglik << ", reference " << pc.reference;
    // A log-likelihood above the reference would mean the reference is stale.
    EXPECT_LE(r.loglik - pc.reference, 1e-6 * std::fabs(pc.reference));
  }
}

}  // namespace
}  // namespace korvex::engine
