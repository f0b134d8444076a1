// Start strategies: the clusterings they rest on, the distribution of their
// draws, and the default strategy reaching the best optimum known on small
// cases of the panel.
#include <gtest/gtest.h>
#include <cstdint>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "engine/dataset.hpp"
#include "engine/em.hpp"
#include "engine/fit_data.hpp"
#include "engine/model.hpp"
#include "engine/rng.hpp"
#include "engine/start_values.hpp"
#include "engine/thread_pool.hpp"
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
  } cases[] = {{"k-means",
                [](std::int32_t n, std::int32_t p, const double *x, std::int32_t k, Rng &rng) {
                  return kmeans(n, p, x, k, rng);
                },
                20},
               {"k-means, blocks on 3 threads",
                [](std::int32_t n, std::int32_t p, const double *x, std::int32_t k, Rng &rng) {
                  ThreadPool pool(3);
                  return kmeans(n, p, x, k, rng, &pool);
                },
                400},
               {"Ward", ward_clusters, 20},
               {"Ward, sampled", ward_clusters, 400}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Rng noise(5);
    const std::int32_t n = 3 * c.per_cluster;
    std::vector<double> x(2 * static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
      const int g = i % 3;
      x[static_cast<std::size_t>(i)] = (g == 1 ? 10.0 : 0.0) + 0.1 * noise.normal();
      x[static_cast<std::size_t>(std::int64_t{n} + i)] =
          (g == 2 ? 10.0 : 0.0) + 0.1 * noise.normal();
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

// Lloyd's sweeps run by row blocks: the labels must not depend on how many
// threads share the blocks.  Overlapping clusters, so that many sweeps run
// and rows change sides in many blocks.
TEST(StartValues, KmeansGivesTheSameLabelsOnAnyNumberOfThreads) {
  const std::int32_t n = 20000, p = 3;
  Rng noise(11);
  std::vector<double> x(static_cast<std::size_t>(n) * p);
  for (std::int32_t i = 0; i < n; ++i)
    for (std::int32_t m = 0; m < p; ++m)
      x[static_cast<std::size_t>(i + std::int64_t{m} * n)] =
          (i % 4 == m ? 1.5 : 0.0) + noise.normal();
  std::vector<std::int32_t> first;
  for (int threads : {1, 2, 3, 8}) {
    ThreadPool pool(threads);
    Rng rng(3);
    const std::vector<std::int32_t> label = kmeans(n, p, x.data(), 4, rng, &pool);
    if (first.empty())
      first = label;
    else
      EXPECT_EQ(label, first) << threads << " threads";
  }
  Rng rng(3);
  EXPECT_EQ(kmeans(n, p, x.data(), 4, rng), first) << "no pool";

  // Lloyd's fixed point: every row is nearest to the mean of its own
  // cluster (distances and means computed here row by row).
  const std::size_t sn = static_cast<std::size_t>(n);
  std::vector<double> mean(4 * static_cast<std::size_t>(p), 0.0), count(4, 0.0);
  for (std::size_t i = 0; i < sn; ++i) {
    const std::size_t k = static_cast<std::size_t>(first[i]);
    count[k] += 1.0;
    for (std::size_t m = 0; m < static_cast<std::size_t>(p); ++m)
      mean[m + static_cast<std::size_t>(p) * k] += x[i + sn * m];
  }
  for (std::size_t k = 0; k < 4; ++k) {
    ASSERT_GT(count[k], 0.0) << "cluster " << k;
    for (std::size_t m = 0; m < static_cast<std::size_t>(p); ++m)
      mean[m + static_cast<std::size_t>(p) * k] /= count[k];
  }
  int misplaced = 0;
  for (std::size_t i = 0; i < sn; ++i) {
    std::vector<double> d(4, 0.0);
    for (std::size_t k = 0; k < 4; ++k)
      for (std::size_t m = 0; m < static_cast<std::size_t>(p); ++m)
        d[k] += std::pow(x[i + sn * m] - mean[m + static_cast<std::size_t>(p) * k], 2);
    misplaced += std::min_element(d.begin(), d.end()) - d.begin() == first[i] ? 0 : 1;
  }
  EXPECT_EQ(misplaced, 0);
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
    for (std::int32_t e = 0; e < k; ++e)
      total += post[static_cast<std::size_t>(i + std::int64_t{e} * n)];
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
      const double v = post[static_cast<std::size_t>(i + std::int64_t{e} * n)];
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

// A move's starting posteriors: the merged expert holds the sum of the two,
// every row still sums to 1, and the split sends to the other side exactly
// the individuals its kind picks out.  Fixture: 40 individuals, the second
// half the second source; a continuous column with a tight cluster around 0
// and, on rows 0, 7, 14, ..., points far out along one line; a categorical
// column with codes 1..3 cycling.
TEST(StartValues, MovesDivideAnExpertAsTheirKindSays) {
  const std::int32_t n = 40, k = 3;
  FitData d = plain_data(n);
  d.family = Family::independence;
  d.ncat = 1;
  d.maxcat = 3;
  d.ncats = {3};
  d.xcat.resize(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    d.xcat[static_cast<std::size_t>(i)] = 1 + i % 3;
    d.xcont[static_cast<std::size_t>(i)] = i % 7 == 0 ? 50.0 + i : 0.01 * std::sin(i);
  }
  // Expert posteriors: expert 0 holds the even rows, expert 1 the odd ones,
  // expert 2 a tenth of every row.
  std::vector<double> post(static_cast<std::size_t>(n * k));
  for (std::int32_t i = 0; i < n; ++i) {
    post[static_cast<std::size_t>(i)] = i % 2 == 0 ? 0.9 : 0.0;
    post[static_cast<std::size_t>(std::int64_t{i} + n)] = i % 2 == 0 ? 0.0 : 0.9;
    post[static_cast<std::size_t>(i + std::int64_t{2} * n)] = 0.1;
  }
  const auto away_source = [&](std::int32_t i) { return i >= d.nsplit; };
  const auto away_code2 = [&](std::int32_t i) { return d.xcat[static_cast<std::size_t>(i)] == 2; };
  const auto away_far = [&](std::int32_t i) { return i % 7 == 0; };
  const struct {
    const char *name;
    Split split;
    std::function<bool(std::int32_t)> away;  // null: no fixed answer (random)
  } cases[] = {
      {"source, second away", {SplitKind::source, 0, 0}, away_source},
      {"source, first away",
       {SplitKind::source, 0, 1},
       [&](std::int32_t i) { return !away_source(i); }},
      {"category", {SplitKind::category, 0, 2}, away_code2},
      // The far points are 6 of the 40 rows, below a quarter of the weight:
      // all of them go, and the nearest of the rest make up the quarter.
      {"outer", {SplitKind::outer}, nullptr},
      {"principal axis", {SplitKind::principal_axis}, away_far},
      {"random", {SplitKind::random}, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool transfer : {false, true}) {
      SCOPED_TRACE(transfer ? "transfer from 2 to 0" : "merge 0 and 1, split 2 into 2 and 1");
      Rng rng(4);
      const std::vector<double> out = transfer
                                          ? transfer_posteriors(d, post, 2, 0, c.split, rng)
                                          : split_merge_posteriors(d, post, 0, 1, 2, c.split, rng);
      const std::int32_t to = transfer ? 0 : 1;
      double away_weight = 0.0, total = 0.0;
      int far_away = 0;
      for (std::int32_t i = 0; i < n; ++i) {
        const auto at = [&](std::int32_t e) {
          return out[static_cast<std::size_t>(i + std::int64_t{e} * n)];
        };
        EXPECT_NEAR(at(0) + at(1) + at(2), 1.0, 1e-15) << "row " << i;
        // Expert 2's 0.1 is divided: the side that goes keeps 1 - s/2 of it.
        const double gone =
            at(2) < 0.05 ? 0.1 * (1.0 - 0.5 * kStartSmoothing) : 0.1 * 0.5 * kStartSmoothing;
        const bool away = at(2) < 0.05;
        EXPECT_NEAR(at(2), 0.1 - gone, 1e-15) << "row " << i;
        if (transfer) {
          EXPECT_NEAR(at(0), post[static_cast<std::size_t>(i)] + gone, 1e-15) << "row " << i;
          EXPECT_EQ(at(1), post[static_cast<std::size_t>(std::int64_t{i} + n)]) << "row " << i;
        } else {
          EXPECT_NEAR(at(0), 0.9, 1e-15) << "row " << i;  // merged: 0.9 + 0 or 0 + 0.9
          EXPECT_NEAR(at(to), gone, 1e-15) << "row " << i;
        }
        if (c.away) EXPECT_EQ(away, c.away(i)) << "row " << i;
        if (away) away_weight += 0.1;
        total += 0.1;
        far_away += away && away_far(i);
      }
      if (c.split.kind == SplitKind::outer) {
        EXPECT_EQ(far_away, 6);
        EXPECT_NEAR(away_weight, 0.25 * total, 0.1 + 1e-12);
      }
    }
  }
}

// The scores that rank the standard search's moves, on posteriors with a
// known fault: three groups of 40 around (-6, 0), (6, 0) and (0, 8), expert
// 0 holding the first two, experts 1 and 2 sharing the third half and half
// (after one M-step and E-step from that assignment, as a fit holds them).
// The merge to try is of 1 and 2 (posteriors alike, overlap near 1, far
// above that of any pair with expert 0), and the expert to split first is
// 0, which holds twice as many individuals as the others.  Against the
// overlap taken directly for posteriors whose columns are equal (exactly 1)
// or disjoint (exactly 0).
TEST(StartValues, MoveScoresPointAtTheSharedExpertsAndTheOneOverTwoGroups) {
  constexpr std::int32_t kPer = 40, kN = 3 * kPer;
  Dataset d;
  d.nind = kN;
  d.nsplit = kN / 2;
  d.source_column = "source";
  d.source_labels[0] = "a";
  d.source_labels[1] = "b";
  d.cont_names = {"x", "y"};
  d.xcont.resize(2 * static_cast<std::size_t>(kN));
  const double centre[3][2] = {{-6.0, 0.0}, {6.0, 0.0}, {0.0, 8.0}};
  Rng rng(7);
  for (std::int32_t i = 0; i < kN; ++i) {
    for (int m = 0; m < 2; ++m)  // group i % 3: every group in both sources
      d.xcont[static_cast<std::size_t>(i) + static_cast<std::size_t>(m * kN)] =
          centre[i % 3][m] + rng.normal();
    d.row.push_back(i + 1);
  }
  const FitData data = make_fit_data(Family::continuous, d);
  const std::size_t n = static_cast<std::size_t>(kN);
  std::vector<double> post(3 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool third = i % 3 == 2;
    post[i] = third ? 0.1 : 0.9;
    post[i + n] = post[i + 2 * n] = third ? 0.45 : 0.05;
  }
  const std::unique_ptr<Model> model = make_model(data, 3);
  model->m_step(post, 0);
  (void)model->e_step(post);
  const MoveScores s = move_scores(data, 3, post);
  ASSERT_EQ(s.overlap.size(), 9u);
  ASSERT_EQ(s.weight.size(), 3u);
  EXPECT_GT(s.overlap[1 + 3 * 2], 0.99);
  EXPECT_EQ(s.overlap[1 + 3 * 2], s.overlap[2 + 3 * 1]);
  for (int a = 0; a < 3; ++a) EXPECT_EQ(s.overlap[a + 3 * a], 0.0);
  EXPECT_LT(s.overlap[0 + 3 * 1], 0.1);
  EXPECT_LT(s.overlap[0 + 3 * 2], 0.1);
  EXPECT_NEAR(s.weight[0] + s.weight[1] + s.weight[2], kN, 1e-9);
  EXPECT_NEAR(s.weight[0], 2 * kPer, 3.0);
  EXPECT_NEAR(s.weight[1], s.weight[2], 1e-6);

  // Equal columns: overlap 1; disjoint: 0; case weights count in the
  // experts' weights only.
  std::vector<double> hard(3 * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    hard[i] = i < n / 2 ? 1.0 : 0.0;
    hard[i + n] = hard[i + 2 * n] = i < n / 2 ? 0.0 : 0.5;
  }
  Dataset weighted = d;
  weighted.weight.assign(n, 2.0);
  const MoveScores h = move_scores(make_fit_data(Family::continuous, weighted), 3, hard);
  EXPECT_DOUBLE_EQ(h.overlap[1 + 3 * 2], 1.0);
  EXPECT_EQ(h.overlap[0 + 3 * 1], 0.0);
  constexpr double kHalf = kN / 2.0;
  EXPECT_DOUBLE_EQ(h.weight[0], 2.0 * kHalf);
  EXPECT_DOUBLE_EQ(h.weight[1], 0.5 * 2.0 * kHalf);
}

// The split-merge strategy with its default number of starts reaches the
// best log-likelihood found over thousands of starts of every strategy on
// small panel cases where 20 k-means starts do not (bench/panel): the
// thorough search on all of them, the standard search on those its ranked
// moves reach from every seed of the panel (on CO2, warpbreaks and
// airquality with three experts the path to the best optimum starts from a
// poorer optimum than the default moves from, or takes a move its scores
// rank low; bench/RESULTS.md).  On
// airquality and warpbreaks with three experts the best optimum has a gate
// that separates the sources on a small expert, which only transfers reach.
TEST(StartValues, SplitMergeReachesThePanelReference) {
  const struct {
    const char *name;
    Search search;
  } cases[] = {{"faithful_k3", Search::thorough},   {"toothgrowth_k2", Search::thorough},
               {"co2_k3", Search::thorough},        {"mtcars_k2", Search::thorough},
               {"warpbreaks_k3", Search::thorough}, {"airquality_k3", Search::thorough},
               {"faithful_k3", Search::standard},   {"toothgrowth_k2", Search::standard},
               {"mtcars_k2", Search::standard},     {"iris_k3", Search::standard}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", search " + std::string(search_name(c.search)));
    const testing::PanelCase pc = testing::load_panel_case(KORVEX_PANEL_DIR, c.name);
    const FitData data = make_fit_data(pc.family, pc.data);
    EmSettings settings;
    settings.nexp = pc.experts;
    settings.search = c.search;
    settings.starts = default_starts(settings.init, c.search);
    const FitResult r = fit(data, settings, nullptr);
    EXPECT_LE(pc.reference - r.loglik, 1e-6 * std::fabs(pc.reference))
        << "reached " << r.loglik << ", reference " << pc.reference;
    // A log-likelihood above the reference would mean the reference is stale.
    EXPECT_LE(r.loglik - pc.reference, 1e-6 * std::fabs(pc.reference));
  }
}

}  // namespace
}  // namespace korvex::engine
