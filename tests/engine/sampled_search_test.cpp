// The default strategy on many rows searches on a sample of them and refits
// on all: the sample keeps the fit's scaling, and the fit is the same bits
// for any number of threads.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/dataset.hpp"
#include "engine/demo.hpp"
#include "engine/em.hpp"
#include "engine/fit_data.hpp"
#include "engine/model.hpp"

namespace korvex::engine {
namespace {

// Rows 0, 7, 14, ... of the first source and every third of the second.
std::vector<std::size_t> every_few(const FitData &f, std::int32_t *nsplit) {
  std::vector<std::size_t> rows;
  for (std::int32_t i = 0; i < f.nsplit; i += 7) rows.push_back(static_cast<std::size_t>(i));
  *nsplit = static_cast<std::int32_t>(rows.size());
  for (std::int32_t i = f.nsplit; i < f.nind; i += 3) rows.push_back(static_cast<std::size_t>(i));
  return rows;
}

TEST(SampledSearch, TheRowsTakenAreThoseOfTheDataSetWithTheFullDataScale) {
  for (Family family : {Family::continuous, Family::location, Family::logistic}) {
    const Dataset d = demo_dataset(family);
    const FitData full = make_fit_data(family, d);
    std::int32_t nsplit = 0;
    const std::vector<std::size_t> rows = every_few(full, &nsplit);
    const FitData part = take_fit_rows(full, rows, nsplit);
    const FitData expected = make_fit_data(family, take_rows(d, rows, nsplit), &full.scale);
    EXPECT_EQ(part.nind, expected.nind);
    EXPECT_EQ(part.nsplit, expected.nsplit);
    EXPECT_EQ(part.xcont, expected.xcont);
    EXPECT_EQ(part.xcat, expected.xcat);
    EXPECT_EQ(part.cell, expected.cell);
    EXPECT_EQ(part.design, expected.design);
    EXPECT_EQ(part.y, expected.y);
    EXPECT_EQ(part.blocked.blocks().count(), expected.blocked.blocks().count());
  }
}

// The demo's rows repeated past kSearchFrom, each copy shifted a little.
FitData many_rows() {
  const FitData demo = make_fit_data(Family::continuous, demo_dataset(Family::continuous));
  std::vector<std::size_t> rows;
  const std::int32_t copies = kSearchFrom / demo.nind + 1;
  for (std::int32_t i = 0; i < demo.nsplit; ++i)
    for (std::int32_t c = 0; c < copies; ++c) rows.push_back(static_cast<std::size_t>(i));
  for (std::int32_t i = demo.nsplit; i < demo.nind; ++i)
    for (std::int32_t c = 0; c < copies; ++c) rows.push_back(static_cast<std::size_t>(i));
  FitData f = take_fit_rows(demo, rows, demo.nsplit * copies);
  for (std::size_t j = 0; j < f.xcont.size(); ++j)
    f.xcont[j] += 1e-3 * static_cast<double>(static_cast<std::int64_t>(j % 13) - 6);
  return take_fit_rows(
      f,
      [&] {
        std::vector<std::size_t> all(static_cast<std::size_t>(f.nind));
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        return all;
      }(),
      f.nsplit);
}

TEST(SampledSearch, TheFitIsOnEveryRowAndTheSameBitsForAnyThreadCount) {
  const FitData f = many_rows();
  ASSERT_GT(f.nind, kSearchFrom);
  EmSettings s;
  s.nexp = 2;
  s.starts = 3;
  s.max_iterations = 60;
  s.init = StartStrategy::split_merge;
  s.threads = 1;
  const FitResult one = fit(f, s, nullptr);
  // The last runs are on all rows: the fit's log-likelihood is that of its
  // parameters on every row.
  const std::unique_ptr<Model> m = make_model(f, s.nexp);
  m->set_params(one.model->params());
  EXPECT_NEAR(m->log_likelihood() + m->log_jacobian(), one.loglik, 1e-9 * std::fabs(one.loglik));
  EXPECT_GE(one.best_start, static_cast<int>(one.starts.size()) - 1 - kSearchCheckStarts);
  s.threads = 3;
  const FitResult three = fit(f, s, nullptr);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(one.loglik), std::bit_cast<std::uint64_t>(three.loglik));
  EXPECT_EQ(one.post, three.post);
  EXPECT_EQ(one.best_start, three.best_start);
  ASSERT_EQ(one.starts.size(), three.starts.size());
  for (std::size_t j = 0; j < one.starts.size(); ++j)
    EXPECT_EQ(one.starts[j].iterations, three.starts[j].iterations) << j;
}

}  // namespace
}  // namespace korvex::engine
