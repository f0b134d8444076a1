// Model selection over K: the texts naming K, the criteria, and the K they
// keep on data drawn from a known number of experts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/demo.hpp"
#include "engine/error.hpp"
#include "engine/fit_data.hpp"
#include "engine/model_selection.hpp"

namespace korvex::engine {
namespace {

TEST(ModelSelection, ExpertCountsFromRangesAndLists) {
  const struct {
    const char *text;
    std::vector<std::int32_t> counts;
  } good[] = {{"3", {3}},      {"1:6", {1, 2, 3, 4, 5, 6}},
              {"4:4", {4}},    {"2,4,5", {2, 4, 5}},
              {"5,2", {5, 2}}, {"12", {12}}};
  for (const auto &c : good) EXPECT_EQ(parse_expert_counts(c.text, 20), c.counts) << c.text;

  const struct {
    const char *text, *says;
  } bad[] = {
      {"", "expected a number"},   {"a", "expected a number"},   {"1:", "expected a number"},
      {"2,", "expected a number"}, {" 2", "expected a number"},  {"2.5", "expected a number"},
      {"0", "outside 1..20"},      {"1:21", "outside 1..20"},    {"-1", "outside 1..20"},
      {"4:2", "ends below"},       {"2,3,2", "2 is given twice"}};
  for (const auto &c : bad) {
    try {
      (void)parse_expert_counts(c.text, 20);
      ADD_FAILURE() << "accepted " << quoted(c.text);
    } catch (const UsageError &e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(quoted(c.text)), std::string::npos) << e.what();
    }
  }
}

TEST(ModelSelection, EntropyOfPosteriors) {
  auto rows = [](std::int32_t n, std::vector<double> weight = {}) {
    korvex::engine::FitData f{};
    f.nind = n;
    f.weight = std::move(weight);
    return f;
  };
  // Hard posteriors carry none; uniform ones ln K per individual.
  EXPECT_EQ(posterior_entropy(rows(3), 2, {1, 0, 1, 0, 1, 0}), 0.0);
  EXPECT_NEAR(posterior_entropy(rows(2), 4, std::vector<double>(8, 0.25)), 2.0 * std::log(4.0),
              1e-15);
  // -(0.9 ln 0.9 + 0.1 ln 0.1) for one individual; a case weight of 3
  // counts it three times, one of 0 not at all.
  EXPECT_NEAR(posterior_entropy(rows(1), 2, {0.9, 0.1}), 0.325082973391448, 1e-14);
  EXPECT_NEAR(posterior_entropy(rows(2, {3.0, 0.0}), 2, {0.9, 0.5, 0.1, 0.5}),
              3 * 0.325082973391448, 1e-14);
}

TEST(ModelSelection, BicKeepsTheNumberOfExpertsTheDataWereDrawnFrom) {
  // The demo data sets are drawn from two experts.
  for (Family family : {Family::continuous, Family::independence}) {
    SCOPED_TRACE(std::string(family_name(family)));
    const Dataset d = demo_dataset(family);
    const FitData data = make_fit_data(family, d);
    EmSettings settings;
    settings.starts = 3;
    const std::vector<Candidate> cands = fit_each(data, settings, {1, 2, 3}, {});
    ASSERT_EQ(cands.size(), 3u);
    for (std::size_t j = 0; j < cands.size(); ++j) {
      const Candidate &c = cands[j];
      ASSERT_TRUE(c.fit.has_value()) << c.error;
      EXPECT_EQ(c.nexp, static_cast<std::int32_t>(j) + 1);
      EXPECT_EQ(c.fit->model->nexp(), c.nexp);
      // The penalty and the entropy term are what the criteria add to -2L.
      EXPECT_NEAR(c.bic + 2.0 * c.loglik, c.free_parameters * std::log(d.nind),
                  1e-9 * std::fabs(c.bic));
      EXPECT_GE(c.icl, c.bic);
      EXPECT_GE(c.starts_at_best, 1);
      EXPECT_LE(c.starts_at_best, static_cast<int>(c.fit->starts.size()));
    }
    // One expert has no posterior uncertainty.
    EXPECT_NEAR(cands[0].icl, cands[0].bic, 1e-9 * std::fabs(cands[0].bic));
    // More experts fit at least as well.
    EXPECT_GT(cands[1].loglik, cands[0].loglik);
    EXPECT_EQ(select(cands, Criterion::bic), 1u);
    EXPECT_EQ(select(cands, Criterion::icl), 1u);
  }
}

TEST(ModelSelection, FailedCandidatesHaveNoScoreAndCannotBeSelected) {
  std::vector<Candidate> cands(2);
  for (Candidate &c : cands) {
    c.nexp = 1;
    c.error = "every start failed";
    korvex::engine::FitData data{};
    data.nind = 100;
    score(c, data);
    EXPECT_TRUE(std::isnan(c.loglik));
    EXPECT_TRUE(std::isnan(c.bic));
    EXPECT_TRUE(std::isnan(c.icl));
  }
  EXPECT_THROW((void)select(cands, Criterion::bic), FitError);
}

}  // namespace
}  // namespace korvex::engine
