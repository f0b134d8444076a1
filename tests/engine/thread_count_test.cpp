// Fits with any number of threads are the same bits; the M-step run one
// expert at a time is the library's M-step over all experts.
#include <gtest/gtest.h>
#include <algorithm>
#include <bit>
#include <cstdint>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/demo.hpp"
#include "engine/em.hpp"
#include "engine/fit_data.hpp"
#include "engine/model.hpp"
#include "engine/parallel.hpp"
#include "engine/results.hpp"
#include "engine/rng.hpp"
#include "engine/start_values.hpp"
#include "engine/sums.hpp"
#include "engine/thread_pool.hpp"
#include "korvex.h"

namespace korvex::engine {
namespace {

// The tests run computations on each family's demo data set and compare the outcomes by bit
// pattern. Two of them repeat a whole step, a fit or the summary of one fit, and change only the
// thread count. A third rebuilds the arguments of a single M-step by hand, calls the library
// routine directly and compares its arrays with the model's parameters. The last drives a model
// through M-step, E-step and log-likelihood on pools of several sizes. The same_bits overloads are
// the shared yardstick, expect_same_fit applies them to a whole result, and sums_by_blocks feeds
// the third test.
constexpr Family kFamilies[] = {Family::continuous, Family::independence, Family::location,
                                Family::logistic};

// Stricter than == on zeros, since 0.0 and -0.0 differ here, and looser on NaN, since two NaNs
// with one bit pattern count as the same.
bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}
// With both end iterators given, std::equal also returns false when the lengths differ.
bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](double x, double y) { return same_bits(x, y); });
}

// Both results must own a model, as it is dereferenced without a check. The EXPECT checks carry on
// after a mismatch, so one failing fit reports every field that differs, each labelled by what.
void expect_same_fit(const FitResult &a, const FitResult &b, const std::string &what) {
  EXPECT_TRUE(same_bits(a.loglik, b.loglik)) << what << ": " << a.loglik << " " << b.loglik;
  EXPECT_TRUE(same_bits(a.objective, b.objective)) << what;
  EXPECT_EQ(a.iterations, b.iterations) << what;
  EXPECT_EQ(a.best_start, b.best_start) << what;
  EXPECT_TRUE(same_bits(a.trace, b.trace)) << what;
  EXPECT_TRUE(same_bits(a.post, b.post)) << what << ": posteriors";
  const Params &p = a.model->params(), &q = b.model->params();
  // An array that is empty in both models passes as equal, so one list can serve all families.
  for (const auto &[name, x, y] :
       {std::tuple{"prop", &p.prop, &q.prop}, std::tuple{"mean", &p.mean, &q.mean},
        std::tuple{"cov", &p.cov, &q.cov}, std::tuple{"gate", &p.gate, &q.gate},
        std::tuple{"catpr", &p.catpr, &q.catpr}, std::tuple{"cmean", &p.cmean, &q.cmean},
        std::tuple{"beta", &p.beta, &q.beta}})
    EXPECT_TRUE(same_bits(*x, *y)) << what << ": " << name;
  // This has to stop the function, because the loop below indexes b.starts by the size of
  // a.starts. It returns from this helper only; the calling test goes on to its next thread count.
  ASSERT_EQ(a.starts.size(), b.starts.size());
  for (std::size_t s = 0; s < a.starts.size(); ++s) {
    EXPECT_TRUE(same_bits(a.starts[s].loglik, b.starts[s].loglik)) << what << ", start " << s;
    EXPECT_EQ(a.starts[s].iterations, b.starts[s].iterations) << what << ", start " << s;
  }
}

TEST(ThreadCount, EveryFamilyFitsToTheSameBitsWithOneTwoThreeAndEightThreads) {
  for (Family family : kFamilies) {
    SCOPED_TRACE(std::string(family_name(family)));
    const FitData f = make_fit_data(family, demo_dataset(family));
    // Several blocks of individuals, or the test shows nothing.
    ASSERT_GE(f.blocked.blocks().count(), 3);
    EmSettings s;
    s.nexp = 3;
    s.starts = 4;
    s.max_iterations = 25;
    s.threads = 1;
    // Random partitions for every family; the default's split-and-merge
    // moves, run side by side, on the family whose moves include splits by
    // category (two starts and ten iterations, or the moves take minutes
    // under the sanitizers).
    s.init = StartStrategy::random_partition;
    if (family == Family::independence) {
      s.init = StartStrategy::split_merge;
      s.starts = 2;
      s.max_iterations = 10;
    }
    // Each M-step path that the family has; on the family with moves, the
    // ranked moves of the standard search and the staged ones of the
    // thorough search.
    const std::vector<Search> searches =
        s.init == StartStrategy::split_merge
            ? std::vector<Search>{Search::standard, Search::thorough}
            : std::vector<Search>{Search::standard};
    for (MStepChoice mstep : {MStepChoice::library, MStepChoice::sums})
      for (Search search : searches) {
        // A choice is first mapped to the path it means for this data, and paths the family does
        // not have are skipped rather than failed.
        if (!m_step_path_available(family, m_step_path_for(f, mstep))) continue;
        const std::string path(std::string(m_step_path_name(m_step_path_for(f, mstep))) +
                               ", search " + std::string(search_name(search)));
        s.mstep = mstep;
        s.search = search;
        // The thread loop below leaves s.threads at 8, so without this reset the next path's
        // reference fit would no longer be the one-thread fit.
        s.threads = 1;
        const FitResult one = fit(f, s, nullptr);
        // Without this check both choices could run the same path unnoticed, and the labels in the
        // failure messages would be wrong.
        EXPECT_EQ(one.model->m_step_path(), m_step_path_for(f, mstep));
        int ok = 0;
        for (const StartSummary &st : one.starts) ok += st.ok ? 1 : 0;
        // With fewer than two successful starts there is no contest between them, and equal
        // best_start values would prove little.
        ASSERT_GE(ok, 2) << "the starts to choose among, " << path;
        for (int threads : {2, 3, 8}) {
          s.threads = threads;
          expect_same_fit(one, fit(f, s, nullptr),
                          path + ", " + std::to_string(threads) + " threads");
        }
      }
  }
}

// The results' per-individual values (one library check each) are the same
// bits whether the checks run on one thread or by blocks on several.
TEST(ThreadCount, EveryFamilysResultsAreTheSameBitsOnOneAndOnEightThreads) {
  for (Family family : kFamilies) {
    SCOPED_TRACE(std::string(family_name(family)));
    const Dataset data = demo_dataset(family);
    const FitData f = make_fit_data(family, data);
    // Several blocks of rows for the checks, or the test shows nothing.
    ASSERT_GT(f.nind, 2 * 256);
    EmSettings s;
    s.nexp = 3;
    s.starts = 1;
    s.max_iterations = 5;
    s.threads = 2;
    s.init = StartStrategy::random_partition;
    // One fit feeds both summaries, so the only difference between the two calls is the last
    // argument, 1 against 8 threads.
    FitResult result = fit(f, s, nullptr);
    const Results one = summarise(data, f, result, true, 1);
    const Results eight = summarise(data, f, result, true, 8);
    for (const char *name : {"expert", "own_source_prob", "excluded", "source", "posteriors"}) {
      SCOPED_TRACE(name);
      // Checked before at(), which throws on a missing key; the assertion names the missing array
      // through the trace instead.
      ASSERT_EQ(one.arrays.count(name), 1U);
      EXPECT_TRUE(same_bits(one.arrays.at(name).data, eight.arrays.at(name).data));
    }
    EXPECT_TRUE(same_bits(one.scalars.at("excluded"), eight.scalars.at("excluded")));
  }
}

// What the blocks add up to: each block's sums formed on a copy of its rows,
// then added in block order.
std::vector<double> sums_by_blocks(
    const FitData &f, std::int32_t k, const std::vector<double> &post, std::size_t width,
    void (*form)(const FitData &, std::int32_t, std::int32_t, const std::vector<double> &,
                 const double *, const std::int32_t *, const std::int32_t *, double *)) {
  const RowBlocks blocks = RowBlocks::of(f.nind);
  const std::size_t n = static_cast<std::size_t>(f.nind);
  // The buffer part is reused without being cleared, so form must assign all width entries on each
  // call, not add to them.
  std::vector<double> total(width, 0.0), part(width);
  for (std::int64_t b = 0; b < blocks.count(); ++b) {
    const RowRange r = blocks.range(b);
    const std::size_t nb = static_cast<std::size_t>(r.size());
    std::vector<double> pb(nb * static_cast<std::size_t>(k)),
        xb(nb * static_cast<std::size_t>(f.ncont));
    std::vector<std::int32_t> cb(nb * static_cast<std::size_t>(f.ncat)), cellb;
    for (std::size_t i = 0; i < nb; ++i) {
      const std::size_t row = static_cast<std::size_t>(r.begin) + i;
      // Columns are repacked from stride n to stride nb. With n = 10 and a block of rows 4 to 7
      // (nb = 4), i = 1 and e = 2 copy post[5 + 20] to pb[1 + 8]. The copies of xcont and xcat
      // follow the same rule.
      for (std::int32_t e = 0; e < k; ++e) pb[i + nb * e] = post[row + n * e];
      for (std::int32_t m = 0; m < f.ncont; ++m) xb[i + nb * m] = f.xcont[row + n * m];
      for (std::int32_t l = 0; l < f.ncat; ++l) cb[i + nb * l] = f.xcat[row + n * l];
      // For data without cells cellb stays empty, so a form function may read its cell argument
      // only for a family that has them.
      if (!f.cell.empty()) cellb.push_back(f.cell[row]);
    }
    form(f, static_cast<std::int32_t>(nb), k, pb, xb.data(), cb.data(), cellb.data(), part.data());
    // Floating-point addition is not associative: adding the blocks in another order, or all rows
    // in one sum, could change the last bits and fail the comparison.
    for (std::size_t j = 0; j < width; ++j) total[j] += part[j];
  }
  return total;
}

TEST(ThreadCount, OneExpertAtATimeIsTheLibrarysMStepOverAllExperts) {
  for (Family family : kFamilies) {
    SCOPED_TRACE(std::string(family_name(family)));
    const FitData f = make_fit_data(family, demo_dataset(family));
    const std::int32_t k = 3;
    Rng rng(11);
    const std::vector<double> post = starting_posteriors(f, k, StartStrategy::kmeans, rng);
    const std::unique_ptr<Model> model = make_model(f, k);
    model->m_step(post, 0);
    const Params &got = model->params();

    // The library's call for all experts, from the blocks' sums and the
    // gates' starting values (zero), into fresh arrays.
    const std::size_t ke = static_cast<std::size_t>(k), p = static_cast<std::size_t>(f.ncont);
    const std::size_t cells = static_cast<std::size_t>(f.ncat) * static_cast<std::size_t>(f.maxcat);
    // The vectors given no fill value start at zero too, so an entry the library leaves unwritten
    // is compared as 0.
    std::vector<double> prop(ke), mean(p * ke), cov(p * p * ke), catpr(cells * ke, 0.0),
        cmean(static_cast<std::size_t>(f.ncell) * p * ke),
        gate(ke * static_cast<std::size_t>(gate_width(f)), 0.0);
    switch (family) {
      case Family::continuous: {
        // The buffer holds ke totals, then ke * p covariate sums: with 3 experts and p = 2 that is
        // 9 entries, split at 3. The lambda converts to a plain function pointer, so it cannot
        // capture and takes its sizes from d and e, where e is the number of experts, not an
        // index.
        const auto s = sums_by_blocks(
            f, k, post, ke * (1 + p),
            [](const FitData &d, std::int32_t nb, std::int32_t e, const std::vector<double> &pb,
               const double *xb, const std::int32_t *, const std::int32_t *, double *out) {
              posterior_totals(nb, e, pb.data(), out);
              covariate_sums(nb, d.ncont, e, xb, pb.data(), out + e);
            });
        // The offsets into s must match the layout the lambda wrote, as the routine receives bare
        // pointers.
        mcont_(&f.nind, &f.ncont, &k, f.xcont.data(), s.data(), s.data() + ke, gate.data(),
               post.data(), cov.data(), mean.data(), &f.nsplit, prop.data());
        break;
      }
      case Family::independence: {
        // Three parts follow one another: totals, covariate sums, category sums. With 3 experts, p
        // = 2 and cells = 6 they start at 0, 3 and 9 in a buffer of 27.
        const auto s = sums_by_blocks(
            f, k, post, ke * (1 + p + cells),
            [](const FitData &d, std::int32_t nb, std::int32_t e, const std::vector<double> &pb,
               const double *xb, const std::int32_t *cb, const std::int32_t *, double *out) {
              posterior_totals(nb, e, pb.data(), out);
              covariate_sums(nb, d.ncont, e, xb, pb.data(), out + e);
              category_sums(nb, d.ncat, d.maxcat, e, cb, pb.data(), out + e + e * d.ncont);
            });
        mindep_(&f.nind, &f.ncont, &k, &f.maxcat, &f.ncat, f.xcont.data(), f.xcat.data(), s.data(),
                s.data() + ke, s.data() + ke + ke * p, post.data(), gate.data(), cov.data(),
                mean.data(), catpr.data(), f.ncats.data(), &f.nsplit, prop.data());
        break;
      }
      case Family::location: {
        const std::size_t cx = p * static_cast<std::size_t>(f.ncell);
        // Here the category sums come before the cell sums. With 3 experts, cells = 6, p = 2 and 3
        // cells of the location model, cx is 6 and the parts start at 0, 3 and 21 in a buffer of
        // 39.
        const auto s = sums_by_blocks(
            f, k, post, ke * (1 + cells + cx),
            [](const FitData &d, std::int32_t nb, std::int32_t e, const std::vector<double> &pb,
               const double *xb, const std::int32_t *cb, const std::int32_t *cellb, double *out) {
              const std::int32_t cl = d.ncat * d.maxcat;
              posterior_totals(nb, e, pb.data(), out);
              category_sums(nb, d.ncat, d.maxcat, e, cb, pb.data(), out + e);
              cell_sums(nb, d.ncont, d.ncell, e, cellb, xb, pb.data(), out + e + e * cl);
            });
        mloc_(&f.nind, &f.ncont, &k, &f.ncell, &f.ncat, &f.maxcat, f.xcont.data(), f.xcat.data(),
              s.data(), s.data() + ke, s.data() + ke + ke * cells, post.data(), gate.data(),
              cov.data(), cmean.data(), catpr.data(), &f.locvar1, f.ncats.data(), &f.nsplit,
              prop.data());
        break;
      }
      case Family::logistic: {
        // This family's call takes only the posterior totals from the blocks, so the buffer is
        // just ke wide.
        const auto s = sums_by_blocks(
            f, k, post, ke,
            [](const FitData &, std::int32_t nb, std::int32_t e, const std::vector<double> &pb,
               const double *, const std::int32_t *, const std::int32_t *,
               double *out) { posterior_totals(nb, e, pb.data(), out); });
        mlogreg_(&f.nind, &f.ncont, &k, &f.ncat, f.xcont.data(), f.xcat.data(), s.data(), nullptr,
                 post.data(), gate.data(), &f.nsplit, prop.data());
        break;
      }
    }
    EXPECT_TRUE(same_bits(got.prop, prop));
    EXPECT_TRUE(same_bits(got.gate, gate));
    // Only the arrays handed to the family's routine are compared. The location call fills cmean
    // instead of mean, and the logistic call gets neither means nor covariances, so those local
    // arrays are still zeros.
    if (family == Family::continuous || family == Family::independence) {
      EXPECT_TRUE(same_bits(got.mean, mean));
    }
    if (family != Family::logistic) EXPECT_TRUE(same_bits(got.cov, cov));
    if (family == Family::independence || family == Family::location)
      EXPECT_TRUE(same_bits(got.catpr, catpr));
    if (family == Family::location) EXPECT_TRUE(same_bits(got.cmean, cmean));
  }
}

// The log-likelihood after an E-step, with posteriors of exactly 0 in every
// block (one expert excluded, or all of an individual's), which sends those
// individuals through the log-space pass: the same bits on any pool.
TEST(ThreadCount, LogLikelihoodWithExcludedExpertsIsTheSameBitsOnAnyPool) {
  for (Family family : kFamilies) {
    SCOPED_TRACE(std::string(family_name(family)));
    const FitData f = make_fit_data(family, demo_dataset(family));
    ASSERT_GE(f.blocked.blocks().count(), 3);
    const std::int32_t k = 3;
    const std::size_t n = static_cast<std::size_t>(f.nind);
    Rng rng(5);
    const std::vector<double> start = starting_posteriors(f, k, StartStrategy::kmeans, rng);
    std::vector<double> lls;
    for (int threads : {1, 2, 3, 8}) {
      ThreadPool pool(threads);
      const std::unique_ptr<Model> model = make_model(f, k);
      model->set_pool(&pool);
      // A fresh copy for each pool, because the zeros written below would otherwise carry over
      // into the next thread count's M-step.
      std::vector<double> post = start;
      model->m_step(post, 0);
      const double obj = model->e_step(post);
      // The excluded expert rotates, as 7 is not a multiple of 3: row 0 loses expert 0, row 7
      // expert 1, row 14 expert 2, row 21 expert 0 again. The zeros go in after the E-step, so obj
      // still belongs to the posteriors before the change.
      for (std::size_t i = 0; i < n; i += 7) post[i + n * (i % 3)] = 0.0;
      for (std::size_t i = 5; i < n; i += 97)
        for (std::size_t e = 0; e < 3; ++e) post[i + n * e] = 0.0;
      lls.push_back(model->log_likelihood_after_e_step(obj, post));
      // Detached while the pool still exists; the model, declared later, is also destroyed first.
      model->set_pool(nullptr);
    }
    // Identical infinities or NaNs would satisfy same_bits, so the comparison means something only
    // once the first value is known to be finite.
    ASSERT_TRUE(std::isfinite(lls[0]));
    for (std::size_t t = 1; t < lls.size(); ++t)
      EXPECT_TRUE(same_bits(lls[0], lls[t])) << t << ": " << lls[0] << " " << lls[t];
  }
}

}  // namespace
}  // namespace korvex::engine
