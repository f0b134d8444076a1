// The engine through its public header only, as a front end calls it: a fit
// of every family, the input problems each named with row and column,
// reproducibility, cancellation and evaluation on new data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "korvex/fit.h"
#include "support/fit_handles.hpp"
#include "support/random.hpp"

namespace {

// Runs complete fits through the C interface and reads every result back by name, as scalars,
// arrays or texts. The small helpers turn the raw pointers of the create calls into owning
// handles, and a test keeps the raw pointer beside its handle only to pass it to the setters.
// Progress tests collect reports through the callback's user pointer and match them against what
// the finished fit recorded. Matrices are read with the first index running fastest, so entry (i,
// k) of an n-row array lies at i + n * k.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using korvex::testing::EvaluationHandle;
using korvex::testing::fit_array;
using korvex::testing::fit_scalar;
using korvex::testing::FitHandle;
using korvex::testing::OptionsHandle;
using korvex::testing::ProblemHandle;

// Uses EXPECT rather than ASSERT because ASSERT returns without a value and cannot stand in a
// function that returns a handle. A failed create is therefore recorded and the test goes on with
// whatever p holds, null unless the call wrote to it.
ProblemHandle demo(const char *family) {
  korvex_problem *p = nullptr;
  EXPECT_EQ(korvex_problem_create_demo(family, &p), KORVEX_OK) << korvex_last_error();
  return ProblemHandle(p);
}

// Records a failed fit without stopping the test, for the same reason as demo(), so callers that
// read from the result check the handle against null first. Without options it passes null, and
// the fit runs on the engine's defaults.
FitHandle estimate(korvex_problem *p, const korvex_options *o = nullptr) {
  korvex_fit *f = nullptr;
  EXPECT_EQ(korvex_estimate(p, o, nullptr, nullptr, &f), KORVEX_OK) << korvex_last_error();
  return FitHandle(f);
}

// The default strategy from a few starts: the demo's two experts need no
// more, and the suite stays fast.
OptionsHandle few_starts() {
  // Callers write few_starts().get() inside the call to estimate(): the temporary handle lives
  // until the end of that full expression, so the raw pointer stays valid for the whole fit.
  // Storing the pointer and using it in a later statement would leave it dangling.
  korvex_options *o = nullptr;
  EXPECT_EQ(korvex_options_create(&o), KORVEX_OK);
  EXPECT_EQ(korvex_options_set_int(o, "starts", 5), KORVEX_OK);
  return OptionsHandle(o);
}

// These names serve both as the argument of korvex_problem_create_demo and as the trace label of
// the loops over families.
const char *const kFamilies[] = {"continuous", "independence", "location", "logistic"};

// The parameter estimates are held only to a loose tolerance, as they depend on the random demo
// data, while the identities between the reported numbers are held to rounding error.
TEST(FitApi, FitsEveryFamilyAndRecoversTheDemoModelsWeights) {
  for (const char *family : kFamilies) {
    SCOPED_TRACE(family);
    const ProblemHandle p = demo(family);
    const FitHandle f = estimate(p.get(), few_starts().get());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fit_scalar(f.get(), "converged"), 1.0);
    const std::vector<double> w = fit_array(f.get(), "weights");
    ASSERT_EQ(w.size(), 2u);
    // The demo draws experts of weights 0.6 / 0.4 (0.5 / 0.5 for logistic).
    const double small = std::min(w[0], w[1]);
    // The order of the experts is arbitrary, so the smaller weight is compared and not the first.
    // With 0.06 allowed, a true 0.6 / 0.4 split passes for a smaller weight from 0.34 to 0.46; for
    // logistic the smaller of two weights that add to 1 cannot pass 0.5, so only the range down to
    // 0.44 matters.
    EXPECT_NEAR(small, std::strcmp(family, "logistic") == 0 ? 0.5 : 0.4, 0.06);
    const std::vector<double> post = fit_array(f.get(), "posteriors");
    // The array holds all rows of the first expert, then all rows of the second, so half its
    // length is the number of individuals and post[i + n] is row i under the second expert.
    const std::size_t n = post.size() / 2;
    EXPECT_EQ(static_cast<double>(n), fit_scalar(f.get(), "individuals"));
    for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(post[i] + post[i + n], 1.0, 1e-12) << i;
    // BIC, AIC and ICL from the log-likelihood and the free parameters.
    const double ll = fit_scalar(f.get(), "loglik"), df = fit_scalar(f.get(), "free_parameters");
    EXPECT_DOUBLE_EQ(fit_scalar(f.get(), "bic"), -2 * ll + df * std::log(static_cast<double>(n)));
    EXPECT_DOUBLE_EQ(fit_scalar(f.get(), "aic"), -2 * ll + 2 * df);
    // In this sign, where smaller is better, ICL is BIC plus a penalty for uncertain assignments.
    // That penalty is an entropy and cannot be negative; the two meet when every posterior is 0 or
    // 1.
    EXPECT_GE(fit_scalar(f.get(), "icl"), fit_scalar(f.get(), "bic"));
  }
}

// Compares bytes and not values, so even a zero of the other sign would count as a difference.
// Three experts on data drawn from two make a harder fit than the true model, and convergence is
// not asked for, since the iterations are capped at 30.
TEST(FitApi, TheSameSeedGivesBitIdenticalResults) {
  const char *arrays[] = {"weights", "gates", "posteriors", "trace", "start_loglik"};
  for (const char *family : kFamilies) {
    SCOPED_TRACE(family);
    const ProblemHandle p = demo(family);
    korvex_options *o = nullptr;
    ASSERT_EQ(korvex_options_create(&o), KORVEX_OK);
    const OptionsHandle options(o);
    ASSERT_EQ(korvex_options_set_int(o, "starts", 2), KORVEX_OK);
    ASSERT_EQ(korvex_options_set_int(o, "experts", 3), KORVEX_OK);
    ASSERT_EQ(korvex_options_set_int(o, "seed", 77), KORVEX_OK);
    ASSERT_EQ(korvex_options_set_int(o, "max_iterations", 30), KORVEX_OK);
    // Random partitions: split-and-merge moves have their own thread-count test.
    ASSERT_EQ(korvex_options_set_text(o, "init", "random-partition"), KORVEX_OK);
    // Both fits use the same problem and the same options object, so anything the first fit left
    // behind in either would show up as a difference in the second.
    const FitHandle a = estimate(p.get(), o), b = estimate(p.get(), o);
    for (const char *name : arrays) {
      const std::vector<double> x = fit_array(a.get(), name), y = fit_array(b.get(), name);
      // The sizes must agree before memcmp, which takes its length from x alone and would
      // otherwise read past the end of a shorter y.
      ASSERT_EQ(x.size(), y.size()) << name;
      EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(double)), 0) << name;
    }
  }
}

// The same individuals measured in other units: x1 in units 1024 times
// smaller, x2 in units 8 times larger.
TEST(FitApi, OtherUnitsGiveTheSameIterationsAndParametersBitForBit) {
  // Both unit changes are powers of two. Multiplying a double by one changes only its exponent,
  // barring overflow and underflow, so y1 and y2 carry the same digits as x1 and x2 and exact
  // equality can be asked of the results. A factor such as 10 would round and break the
  // comparisons.
  korvex::testing::Random rng(99);
  const std::size_t n = 800;
  std::vector<double> x1(n), x2(n), y1(n), y2(n);
  std::vector<const char *> src(n), cat(n);
  for (std::size_t i = 0; i < n; ++i) {
    // One hidden draw per individual, true for about 40 percent, shifts all four columns together.
    // That gives the two experts a real separation to find, in the numbers as well as in the
    // source and the label.
    const bool far = rng.uniform() < 0.4;
    x1[i] = (far ? 3.0 : 0.0) + rng.normal();
    x2[i] = (far ? -2.0 : 1.0) + 0.5 * rng.normal();
    src[i] = rng.uniform() < (far ? 0.7 : 0.3) ? "B" : "A";
    cat[i] = rng.uniform() < (far ? 0.8 : 0.3) ? "u" : "v";
    y1[i] = x1[i] * 1024.0;
    y2[i] = x2[i] / 8.0;
  }
  for (const char *family : {"continuous", "independence"}) {
    SCOPED_TRACE(family);
    std::vector<FitHandle> fits;
    // The first pass uses the original columns and the second the rescaled ones, under the same
    // column names, so fits[0] and fits[1] differ in nothing but the units.
    for (const auto &[a, b] : {std::pair{&x1, &x2}, std::pair{&y1, &y2}}) {
      korvex_problem *p = nullptr;
      ASSERT_EQ(korvex_problem_create(family, &p), KORVEX_OK);
      // This handle ends with each pass while the fit stays in the vector, so the comparisons
      // below read fits whose problems are already destroyed. A fit has to hold its results on its
      // own.
      const ProblemHandle problem(p);
      korvex_problem_add_numeric(p, "x1", n, a->data());
      korvex_problem_add_numeric(p, "x2", n, b->data());
      korvex_problem_add_labels(p, "s", n, src.data());
      korvex_problem_add_labels(p, "c", n, cat.data());
      korvex_problem_set_role(p, "x1", KORVEX_ROLE_CONTINUOUS);
      korvex_problem_set_role(p, "x2", KORVEX_ROLE_CONTINUOUS);
      if (std::strcmp(family, "independence") == 0)
        korvex_problem_set_role(p, "c", KORVEX_ROLE_CATEGORICAL);
      korvex_problem_set_source(p, "s", "A");
      fits.push_back(estimate(p));
      ASSERT_NE(fits.back(), nullptr);
    }
    const korvex_fit *a = fits[0].get(), *b = fits[1].get();
    EXPECT_EQ(fit_scalar(a, "iterations"), fit_scalar(b, "iterations"));
    EXPECT_EQ(fit_array(a, "weights"), fit_array(b, "weights"));
    EXPECT_EQ(fit_array(a, "posteriors"), fit_array(b, "posteriors"));
    const std::vector<double> ma = fit_array(a, "means"), mb = fit_array(b, "means");
    const std::vector<double> ca = fit_array(a, "covariances"), cb = fit_array(b, "covariances");
    const std::vector<double> ga = fit_array(a, "gates"), gb = fit_array(b, "gates");
    // Factors from old to new values, in column order. A mean takes the factor once and a
    // covariance takes one for each of its two columns: the variance of x1 grows by 1024 * 1024,
    // that of x2 shrinks by 64, and their covariance grows by 1024 / 8 = 128.
    const double unit[2] = {1024.0, 1.0 / 8.0};
    for (std::size_t k = 0; k < 2; ++k)
      for (std::size_t m = 0; m < 2; ++m) {
        // Means are stored column within expert, so entry m + 2 * k is column m of expert k; the
        // covariances below add one more index in the same manner.
        EXPECT_EQ(mb[m + 2 * k], ma[m + 2 * k] * unit[m]);
        for (std::size_t l = 0; l < 2; ++l)
          EXPECT_EQ(cb[m + 2 * l + 4 * k], ca[m + 2 * l + 4 * k] * unit[m] * unit[l]);
      }
    // Gate coefficients: those of the codes as they are, those of x1 and x2
    // divided by the unit.
    const std::size_t G = ga.size() / 2, codes = G - 2;
    // Coefficients are stored with the expert running fastest and the continuous columns last. A
    // coefficient times its column must stay the same, so x1's is divided by 1024 and x2's by 1/8,
    // which multiplies it by 8. Where a family has no coded columns, codes is 0 and each
    // coefficient is rescaled.
    for (std::size_t j = 0; j < G; ++j)
      for (std::size_t k = 0; k < 2; ++k)
        EXPECT_EQ(gb[k + 2 * j], j < codes ? ga[k + 2 * j] : ga[k + 2 * j] / unit[j - codes]);
    // The log-likelihood moves by the log of the Jacobian, -n ln(1024 / 8).
    const double shift = -static_cast<double>(n) * std::log(1024.0 / 8.0);
    // Each individual's density is divided by 128, which takes about 4.852 off its log, or about
    // 3881.6 over 800 individuals. Logarithms and sums round, so this one comparison needs a
    // tolerance where the others are exact.
    EXPECT_NEAR(fit_scalar(b, "loglik"), fit_scalar(a, "loglik") + shift,
                1e-12 * std::fabs(fit_scalar(a, "loglik")));
  }
}

TEST(FitApi, CancellingFromTheCallbackLeavesNoResult) {
  const ProblemHandle p = demo("independence");
  struct Seen {
    int calls = 0;
    int stop_at = 3;
  } seen;
  // A lambda without captures converts to the plain function pointer that the C interface takes;
  // for that reason its state travels through the user pointer and not through a capture.
  auto callback = [](const korvex_progress *progress, void *user) -> int {
    auto *s = static_cast<Seen *>(user);
    ++s->calls;
    return progress->iteration == s->stop_at ? 1 : 0;
  };
  // An address that is neither null nor a fit, used only for comparison and never dereferenced. It
  // shows that a cancelled fit leaves the output pointer untouched, which a null start value could
  // not tell apart from being set to null. For the same reason out must not go into a FitHandle,
  // which would try to destroy it.
  korvex_fit *sentinel = reinterpret_cast<korvex_fit *>(&seen);
  korvex_fit *out = sentinel;
  // One start, so that the fifth report is its iteration 3.
  korvex_options *o = nullptr;
  ASSERT_EQ(korvex_options_create(&o), KORVEX_OK);
  const OptionsHandle options(o);
  ASSERT_EQ(korvex_options_set_int(o, "starts", 1), KORVEX_OK);
  ASSERT_EQ(korvex_options_set_text(o, "init", "kmeans"), KORVEX_OK);
  EXPECT_EQ(korvex_estimate(p.get(), o, callback, &seen, &out), KORVEX_CANCELLED);
  EXPECT_EQ(out, sentinel);
  // The reports are the opening one with iteration -2 and then iterations 0, 1, 2 and 3; the last
  // is answered with 1. A count above five would mean that the engine went on reporting after the
  // stop.
  EXPECT_EQ(seen.calls, 5);  // with the report that the starts begin
  EXPECT_STREQ(korvex_last_error(), "the fit was cancelled");
}

TEST(FitApi, ProgressReportsEveryIterationAndTheEndOfEachStart) {
  const ProblemHandle p = demo("continuous");
  std::vector<korvex_progress> seen;
  // Copies each report by value into the caller's vector, so the checks after the fit do not rest
  // on how long the engine keeps the struct it passed.
  auto callback = [](const korvex_progress *progress, void *user) -> int {
    static_cast<std::vector<korvex_progress> *>(user)->push_back(*progress);
    return 0;
  };
  // One start of one draw: its E-steps, then its end.
  korvex_options *o = nullptr;
  ASSERT_EQ(korvex_options_create(&o), KORVEX_OK);
  const OptionsHandle options(o);
  ASSERT_EQ(korvex_options_set_int(o, "starts", 1), KORVEX_OK);
  ASSERT_EQ(korvex_options_set_text(o, "init", "kmeans"), KORVEX_OK);
  korvex_fit *out = nullptr;
  ASSERT_EQ(korvex_estimate(p.get(), o, callback, &seen, &out), KORVEX_OK);
  const FitHandle f(out);
  const std::vector<double> trace = fit_array(f.get(), "trace");
  // The phase of starts begins, then the one start's E-steps and its end.
  ASSERT_EQ(seen.size(), trace.size() + 2);
  // The iteration field doubles as a marker: -2 opens a phase, -1 ends a run, and values from 0 up
  // are the E-steps of the run.
  EXPECT_EQ(seen.front().iteration, -2);
  for (std::size_t t = 0; t < trace.size(); ++t) {
    // The opening report takes place 0 of the list, so E-step t is report t + 1. Its
    // log-likelihood must equal the trace entry exactly, as both are meant to be one number and
    // not two computations of it. The count of finished units stays at 0 until the run has ended.
    EXPECT_EQ(seen[t + 1].iteration, static_cast<int>(t));
    EXPECT_EQ(seen[t + 1].loglik, trace[t]);
    EXPECT_EQ(seen[t + 1].done, 0);
  }
  EXPECT_EQ(seen.back().iteration, -1);
  EXPECT_EQ(seen.back().error, nullptr);
  EXPECT_EQ(seen.back().done, 1);
  EXPECT_EQ(seen.back().total, 1);
}

// Runs a fit for its reports alone: the result is destroyed at once and the copied reports are
// returned. A failed fit is recorded as a test failure and the reports gathered up to then still
// come back.
std::vector<korvex_progress> progress_of(korvex_problem *p, const korvex_options *o) {
  std::vector<korvex_progress> seen;
  auto callback = [](const korvex_progress *progress, void *user) -> int {
    static_cast<std::vector<korvex_progress> *>(user)->push_back(*progress);
    return 0;
  };
  korvex_fit *out = nullptr;
  EXPECT_EQ(korvex_estimate(p, o, callback, &seen, &out), KORVEX_OK) << korvex_last_error();
  korvex_fit_destroy(out);
  return seen;
}

// Every phase begins at 0, counts its units one report at a time and ends
// at its total; the starts and the moves run (each reported at the end of
// every stage it runs in) add up to the fit's runs.
TEST(FitApi, ProgressCountsEveryPhaseUpToItsTotal) {
  // The number of experts is held as text because it may be a range: "1:3" fits one, two and three
  // experts in turn, and each of them opens phases of its own.
  struct Case {
    const char *init, *experts;
    int standard_errors, bootstrap;
  } const cases[] = {{"split-merge", "2", 0, 0},
                     {"split-merge", "1:3", 0, 0},
                     {"short-runs", "2", 1, 0},
                     {"kmeans", "2", 0, 4}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.init) + " " + c.experts);
    const ProblemHandle p = demo("continuous");
    korvex_options *o = nullptr;
    ASSERT_EQ(korvex_options_create(&o), KORVEX_OK);
    const OptionsHandle options(o);
    ASSERT_EQ(korvex_options_set_int(o, "starts", 6), KORVEX_OK);
    ASSERT_EQ(korvex_options_set_text(o, "init", c.init), KORVEX_OK);
    ASSERT_EQ(korvex_options_set_text(o, "experts", c.experts), KORVEX_OK);
    ASSERT_EQ(korvex_options_set_int(o, "standard_errors", c.standard_errors), KORVEX_OK);
    ASSERT_EQ(korvex_options_set_int(o, "bootstrap", c.bootstrap), KORVEX_OK);
    const std::vector<korvex_progress> seen = progress_of(p.get(), o);
    ASSERT_FALSE(seen.empty());
    ASSERT_EQ(seen.front().iteration, -2);
    ASSERT_EQ(seen.front().phase, KORVEX_PHASE_STARTS);
    std::map<int, std::set<int>> moves_run;  // per K, the runs whose stage of moves ended
    std::set<int> phases;
    std::int64_t ended = 0;  // units ended in the phase, counted here
    for (std::size_t j = 0; j < seen.size(); ++j) {
      const korvex_progress &r = seen[j];
      ASSERT_GE(r.done, 0) << j;
      ASSERT_LE(r.done, r.total) << j;
      phases.insert(r.phase);
      // An opening report resets the local count and is then skipped, so it is never counted as a
      // finished unit. The phase before it must have reached its total by then.
      if (r.iteration == -2) {
        if (j > 0) EXPECT_EQ(seen[j - 1].done, seen[j - 1].total) << "phase left unfinished";
        ASSERT_EQ(r.done, 0);
        ended = 0;
        if (r.phase == KORVEX_PHASE_STARTS) EXPECT_EQ(r.total, 6);
        if (r.phase == KORVEX_PHASE_BOOTSTRAP) EXPECT_EQ(r.total, 4);
        // The round is nonzero exactly in the phase of moves; this one comparison checks both
        // directions.
        EXPECT_EQ(r.round != 0, r.phase == KORVEX_PHASE_MOVES);
        continue;
      }
      // Starts and moves end one report each.
      if (r.phase == KORVEX_PHASE_STARTS || r.phase == KORVEX_PHASE_MOVES) {
        // Only the -1 reports add to the count, yet done is compared on every report of these two
        // phases, so the E-step reports between two ends must repeat the current count without
        // running ahead.
        if (r.iteration == -1) ++ended;
        EXPECT_EQ(r.done, ended) << j;
      }
      // A run that passes through several stages reports an end in each. Gathering the start
      // numbers in a set counts such a run once, which is how the fit records it.
      if (r.phase == KORVEX_PHASE_MOVES && r.iteration == -1) moves_run[r.experts].insert(r.start);
      // Within a phase done may stand still but not fall. The test for j == 0 comes first so that
      // seen[j - 1] is not read before the start of the vector.
      ASSERT_TRUE(j == 0 || seen[j - 1].iteration == -2 || r.done >= seen[j - 1].done) << j;
    }
    // The loop checks that a phase is complete only when another one opens after it, so the last
    // phase needs this check of its own.
    EXPECT_EQ(seen.back().done, seen.back().total);
    EXPECT_EQ(phases.count(KORVEX_PHASE_MOVES), std::string(c.init) == "split-merge" ? 1u : 0u);
    EXPECT_EQ(phases.count(KORVEX_PHASE_REFINEMENT), std::string(c.init) == "kmeans" ? 0u : 1u);
    // Bootstrap standard errors come with the observed-information ones.
    EXPECT_EQ(phases.count(KORVEX_PHASE_STANDARD_ERRORS),
              c.standard_errors || c.bootstrap ? 1u : 0u);
    EXPECT_EQ(phases.count(KORVEX_PHASE_BOOTSTRAP), c.bootstrap ? 1u : 0u);
    // The fit records every start and every move run as one run.
    korvex_fit *out = nullptr;
    // A second fit with the same options supplies the recorded runs, as progress_of() threw its
    // own result away. The comparison of the two rests on the fit being reproducible.
    ASSERT_EQ(korvex_estimate(p.get(), o, nullptr, nullptr, &out), KORVEX_OK);
    const FitHandle f(out);
    std::int64_t count = 0;
    ASSERT_EQ(korvex_fit_candidate_count(f.get(), &count), KORVEX_OK);
    for (std::int64_t i = 0; i < count; ++i) {
      const korvex_fit *cand = nullptr;
      ASSERT_EQ(korvex_fit_candidate(f.get(), i, &cand), KORVEX_OK);
      const int k = static_cast<int>(fit_scalar(cand, "experts"));
      // Six starts plus the distinct move runs seen for this number of experts. For a number
      // without moves, operator[] inserts an empty set and the expected length is just 6.
      EXPECT_EQ(fit_array(cand, "start_loglik").size(), 6 + moves_run[k].size()) << k << " experts";
    }
  }
}

// The callback's stop ends the standard errors and the bootstrap as it ends
// the starts: no result, and no report after the one answered.
TEST(FitApi, CancellingDuringStandardErrorsOrBootstrapLeavesNoResult) {
  for (const int phase : {KORVEX_PHASE_STANDARD_ERRORS, KORVEX_PHASE_BOOTSTRAP}) {
    SCOPED_TRACE(phase);
    const ProblemHandle p = demo("continuous");
    korvex_options *o = nullptr;
    ASSERT_EQ(korvex_options_create(&o), KORVEX_OK);
    const OptionsHandle options(o);
    ASSERT_EQ(korvex_options_set_int(o, "starts", 2), KORVEX_OK);
    ASSERT_EQ(korvex_options_set_text(o, "init", "kmeans"), KORVEX_OK);
    // With two threads the stop has to reach work that may be running in parallel, and still no
    // further report may come through.
    ASSERT_EQ(korvex_options_set_int(o, "threads", 2), KORVEX_OK);
    if (phase == KORVEX_PHASE_STANDARD_ERRORS)
      ASSERT_EQ(korvex_options_set_int(o, "standard_errors", 1), KORVEX_OK);
    else
      ASSERT_EQ(korvex_options_set_int(o, "bootstrap", 50), KORVEX_OK);
    struct Seen {
      int phase;
      std::vector<korvex_progress> reports;
      bool answered = false, after = false;
    } seen{phase, {}, false, false};
    auto callback = [](const korvex_progress *progress, void *user) -> int {
      auto *s = static_cast<Seen *>(user);
      // This check comes before answered is updated, so it sees the answer given to the previous
      // report. A call that arrives after a nonzero return sets after, and nothing clears it
      // again.
      if (s->answered) s->after = true;
      s->reports.push_back(*progress);
      // Asking for done > 0 skips the report that opens the phase, so the stop falls when at least
      // one unit is finished. Reports of earlier phases do not match and let the fit go on to the
      // phase under test.
      s->answered = progress->phase == s->phase && progress->done > 0;
      return s->answered ? 1 : 0;
    };
    korvex_fit *sentinel = reinterpret_cast<korvex_fit *>(&seen);
    korvex_fit *out = sentinel;
    EXPECT_EQ(korvex_estimate(p.get(), o, callback, &seen, &out), KORVEX_CANCELLED);
    EXPECT_EQ(out, sentinel);
    EXPECT_FALSE(seen.after);
    // Without this, a cancellation in some other phase would look like a pass: it proves that the
    // stop came from the callback in the phase asked for. It also makes sure that reports is not
    // empty before back() is read.
    ASSERT_TRUE(seen.answered);
    // Stopped with work left, not at the end.
    EXPECT_LT(seen.reports.back().done, seen.reports.back().total);
  }
}

TEST(FitApi, EvaluatingTheTrainingDataReproducesTheFittedPosteriors) {
  for (const char *family : kFamilies) {
    SCOPED_TRACE(family);
    const ProblemHandle p = demo(family);
    const FitHandle f = estimate(p.get(), few_starts().get());
    korvex_evaluation *e = nullptr;
    ASSERT_EQ(korvex_evaluate(f.get(), p.get(), &e), KORVEX_OK) << korvex_last_error();
    const EvaluationHandle ev(e);
    korvex_array post{}, expert{}, dens{}, sp{};
    ASSERT_EQ(korvex_evaluation_array(e, "posteriors", &post), KORVEX_OK);
    ASSERT_EQ(korvex_evaluation_array(e, "expert", &expert), KORVEX_OK);
    ASSERT_EQ(korvex_evaluation_array(e, "log_density", &dens), KORVEX_OK);
    ASSERT_EQ(korvex_evaluation_array(e, "source_probs", &sp), KORVEX_OK);
    const std::vector<double> fitted = fit_array(f.get(), "posteriors");
    ASSERT_EQ(static_cast<std::size_t>(post.dim[0] * post.dim[1]), fitted.size());
    // Handing the training problem back must give the same bits, not merely close values, so
    // evaluation and fitting have to agree down to the order of their arithmetic.
    EXPECT_EQ(std::memcmp(post.data, fitted.data(), fitted.size() * sizeof(double)), 0);
    const std::vector<double> fitted_expert = fit_array(f.get(), "expert");
    EXPECT_EQ(std::memcmp(expert.data, fitted_expert.data(), fitted_expert.size() * sizeof(double)),
              0);
    // The densities of the individuals' own sources add up to the fit's
    // log-likelihood; their sources' probabilities to 1.
    double total = 0.0;
    for (std::int64_t i = 0; i < dens.dim[0]; ++i) {
      total += dens.data[i];
      ASSERT_NEAR(sp.data[i] + sp.data[i + sp.dim[0]], 1.0, 1e-12);
    }
    const double ll = fit_scalar(f.get(), "loglik");
    // The total is summed here in row order, which need not be the order the fit used, so it is
    // compared with a relative tolerance and not bit by bit.
    EXPECT_NEAR(total, ll, 1e-9 * std::fabs(ll));
    // The probability of the own source is the fit's.
    const std::vector<double> own = fit_array(f.get(), "own_source_prob"),
                              src = fit_array(f.get(), "source");
    // Sources are numbered from 1, hence the subtraction to find the column. With 100 individuals,
    // row 3 of source 2 lies at 3 + 100 * (2 - 1) = 103.
    for (std::int64_t i = 0; i < dens.dim[0]; ++i)
      ASSERT_NEAR(
          sp.data[i + sp.dim[0] * static_cast<std::int64_t>(src[static_cast<std::size_t>(i)] - 1)],
          own[static_cast<std::size_t>(i)], 1e-12);
  }
}

// A small continuous problem built column by column, for the input cases.
struct Columns {
  // The defaults have to form a valid problem of 20 rows, so that the one change a case makes is
  // the only reason for the refusal. A new default that is itself refused would hide what the
  // cases test.
  std::vector<double> x{1, 4, 2, 7, 3, 5, 6, 2, 8, 1, 9, 3, 4, 6, 2, 5, 7, 3, 8, 1};
  std::vector<double> y{2, 1, 5, 3, 4, 6, 2, 7, 1, 3, 5, 8, 2, 4, 6, 1, 3, 7, 5, 2};
  std::vector<const char *> src{"A", "B", "A", "B", "A", "B", "A", "B", "A", "B",
                                "A", "B", "A", "B", "A", "B", "A", "B", "A", "B"};
  std::vector<const char *> cat{"u", "v", "u", "w", "v", "u", "w", "v", "u", "w",
                                "v", "u", "w", "v", "u", "w", "v", "u", "w", "v"};
  std::vector<double> resp{0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1};
  // Empty means that rows are named by their position, counted from 1; a case that fills it must
  // give one number per row.
  std::vector<std::int64_t> lines;
  const char *family = "continuous";
  // One expert keeps the model small enough for 20 rows. Three experts on two columns need 2
  // weights, 6 means, 9 covariance entries and 6 gate coefficients, 23 in all, which is the count
  // in the message for too few individuals.
  int experts = 1;
  // Kept as a function because a role can only be given to a column that exists: the test calls it
  // after all columns are added, and a case may replace it whole.
  std::function<void(korvex_problem *)> roles = [](korvex_problem *p) {
    korvex_problem_set_role(p, "x", KORVEX_ROLE_CONTINUOUS);
    korvex_problem_set_role(p, "y", KORVEX_ROLE_CONTINUOUS);
  };
};

TEST(FitApi, EveryInputProblemIsRefusedWithItsRowAndColumn) {
  struct Case {
    const char *name;
    std::function<void(Columns &)> spoil;
    korvex_status status;
    std::string message;
  };
  // Builds a role function from a list. The inner lambda copies the list, since it runs long after
  // the argument is gone. The status of each call is not looked at here, because the cases expect
  // the refusal from korvex_estimate.
  auto role = [](const std::vector<std::pair<const char *, korvex_role>> &list) {
    return [list](korvex_problem *p) {
      for (const auto &[name, r] : list) korvex_problem_set_role(p, name, r);
    };
  };
  const std::vector<Case> cases = {
      {"missing number", [](Columns &c) { c.y[4] = kNaN; }, KORVEX_INPUT_ERROR,
       "row 5, column \"y\": missing value"},
      {"infinite number", [](Columns &c) { c.x[2] = -INFINITY; }, KORVEX_INPUT_ERROR,
       "row 3, column \"x\": infinite value"},
      {"rows named by the caller",
       [](Columns &c) {
         // Index 4 is the fifth row, and its given name is 100 + 2 * 4 = 108, so the message must
         // show 108 and not 5.
         c.y[4] = kNaN;
         for (int i = 0; i < 20; ++i) c.lines.push_back(100 + 2 * i);
       },
       KORVEX_INPUT_ERROR, "\"in.csv\" line 108, column \"y\": missing value"},
      {"missing source", [](Columns &c) { c.src[7] = nullptr; }, KORVEX_INPUT_ERROR,
       "row 8, column \"s\": missing value"},
      {"missing label",
       [&](Columns &c) {
         c.family = "independence";
         c.cat[0] = nullptr;
         c.roles = role({{"x", KORVEX_ROLE_CONTINUOUS}, {"c", KORVEX_ROLE_CATEGORICAL}});
       },
       KORVEX_INPUT_ERROR, "row 1, column \"c\": missing value"},
      {"constant column", [](Columns &c) { c.y.assign(20, 3.0); }, KORVEX_INPUT_ERROR,
       "column \"y\" is constant"},
      {"identical columns", [](Columns &c) { c.y = c.x; }, KORVEX_INPUT_ERROR,
       "columns \"x\" and \"y\" are identical"},
      {"one source", [](Columns &c) { c.src.assign(20, "A"); }, KORVEX_INPUT_ERROR,
       "column \"s\" holds a single source (\"A\"); two sources are needed"},
      {"three sources", [](Columns &c) { c.src[3] = "C"; }, KORVEX_INPUT_ERROR,
       "column \"s\" holds 3 values; a source column holds exactly two"},
      {"first label absent", [](Columns &c) { c.src.assign(20, "B"), c.src[0] = "Q"; },
       KORVEX_INPUT_ERROR, "column \"s\" has no value \"A\" (its values are \"B\" and \"Q\")"},
      {"response not binary",
       [&](Columns &c) {
         c.family = "logistic";
         // The column now holds 0, 1 and 2, which gives the three values named in the message.
         c.resp[5] = 2.0;
         c.roles = role({{"x", KORVEX_ROLE_CONTINUOUS},
                         {"r", KORVEX_ROLE_RESPONSE},
                         {"y", KORVEX_ROLE_EXPERT_COVARIATE}});
       },
       KORVEX_INPUT_ERROR, "column \"r\" holds 3 values; the response must be binary"},
      {"labels where numbers are needed",
       [&](Columns &c) {
         c.roles = role({{"c", KORVEX_ROLE_CONTINUOUS}});
       },
       KORVEX_INPUT_ERROR, "column \"c\" holds labels; its role needs numbers"},
      {"a role the family does not hold",
       [&](Columns &c) {
         c.roles = role({{"x", KORVEX_ROLE_CONTINUOUS}, {"c", KORVEX_ROLE_LOCATION}});
       },
       KORVEX_INPUT_ERROR, "the continuous family takes no location column"},
      {"a column in two roles",
       [&](Columns &c) {
         c.family = "independence";
         c.roles = role({{"x", KORVEX_ROLE_CONTINUOUS}, {"x", KORVEX_ROLE_CATEGORICAL}});
       },
       KORVEX_INPUT_ERROR,
       "column \"x\" is a continuous column and cannot also be a categorical column: it would "
       "enter the experts' densities twice"},
      {"the source as a gate column",
       [&](Columns &c) {
         c.family = "independence";
         c.roles = role({{"x", KORVEX_ROLE_CONTINUOUS}, {"s", KORVEX_ROLE_CATEGORICAL}});
       },
       KORVEX_INPUT_ERROR,
       "column \"s\" is the source and cannot also be a categorical column: the model would "
       "explain the source by itself"},
      {"the response as a gate column",
       [&](Columns &c) {
         c.family = "logistic";
         c.roles = role({{"x", KORVEX_ROLE_CONTINUOUS},
                         {"r", KORVEX_ROLE_CONTINUOUS},
                         {"r", KORVEX_ROLE_RESPONSE},
                         {"y", KORVEX_ROLE_EXPERT_COVARIATE}});
       },
       KORVEX_INPUT_ERROR,
       "column \"r\" is a continuous column and cannot also be the response: the gates would "
       "see the response the experts explain"},
      {"the response as its own covariate",
       [&](Columns &c) {
         c.family = "logistic";
         c.roles = role({{"x", KORVEX_ROLE_CONTINUOUS},
                         {"r", KORVEX_ROLE_RESPONSE},
                         {"r", KORVEX_ROLE_EXPERT_COVARIATE}});
       },
       KORVEX_INPUT_ERROR,
       "column \"r\" is the response and cannot also be an expert covariate: the response "
       "would explain itself"},
      {"collinear columns",
       [](Columns &c) {
         // With y = 1 - 2x the variance of y is 4v and the covariance -2v, where v is the variance
         // of x. The determinant is 4v * v - (2v)^2 = 0, although the two columns are not
         // identical.
         for (std::size_t i = 0; i < c.x.size(); ++i) c.y[i] = 1.0 - 2.0 * c.x[i];
       },
       KORVEX_INPUT_ERROR,
       "columns \"x\" and \"y\" are collinear (their covariance over all individuals is "
       "not positive definite)"},
      {"a column the sum of two others",
       [&](Columns &c) {
         // No two of the three columns are collinear here, so a check of pairs alone would miss
         // it. The response column is reused as a plain numeric one.
         for (std::size_t i = 0; i < c.x.size(); ++i) c.resp[i] = c.x[i] - 0.5 * c.y[i];
         c.roles = role({{"x", KORVEX_ROLE_CONTINUOUS},
                         {"y", KORVEX_ROLE_CONTINUOUS},
                         {"r", KORVEX_ROLE_CONTINUOUS}});
       },
       KORVEX_INPUT_ERROR,
       "columns \"x\", \"y\" and \"r\" are collinear (their covariance over all "
       "individuals is not positive definite)"},
      {"a square that overflows", [](Columns &c) { c.x[6] = -3e200; }, KORVEX_INPUT_ERROR,
       "row 7, column \"x\": value -3e+200 is too large for the scaling step (squared "
       "deviations overflow); rescale the column"},
      {"a spread whose square underflows",
       [](Columns &c) {
         // The values of y average 3.85 and reach 8, so the largest deviation is 4.15, or
         // 4.15e-160 after scaling. Its square, about 1.7e-319, lies below the smallest normal
         // double, near 2.2e-308.
         for (double &v : c.y) v *= 1e-160;
       },
       KORVEX_INPUT_ERROR,
       "column \"y\" varies too little for the scaling step (deviations from its mean of at "
       "most 4.15e-160 underflow when squared); rescale the column"},
      {"too few individuals", [](Columns &c) { c.experts = 3; }, KORVEX_INPUT_ERROR,
       "20 individuals are too few for the 23 free parameters of 3 experts; use fewer experts "
       "or more data"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Columns cols;
    // The change comes before anything is read from cols, because it may alter the family, the
    // roles, the row names and the number of experts as well as the data.
    c.spoil(cols);
    korvex_problem *raw = nullptr;
    ASSERT_EQ(korvex_problem_create(cols.family, &raw), KORVEX_OK);
    // The handle takes over the pointer before the next ASSERT, which returns from the test on
    // failure and would otherwise leak the problem.
    const ProblemHandle p(raw);
    ASSERT_EQ(korvex_problem_add_numeric(raw, "x", 20, cols.x.data()), KORVEX_OK);
    ASSERT_EQ(korvex_problem_add_numeric(raw, "y", 20, cols.y.data()), KORVEX_OK);
    ASSERT_EQ(korvex_problem_add_labels(raw, "s", 20, cols.src.data()), KORVEX_OK);
    ASSERT_EQ(korvex_problem_add_labels(raw, "c", 20, cols.cat.data()), KORVEX_OK);
    ASSERT_EQ(korvex_problem_add_numeric(raw, "r", 20, cols.resp.data()), KORVEX_OK);
    if (!cols.lines.empty())
      ASSERT_EQ(korvex_problem_set_row_names(raw, "\"in.csv\"", "line", 20, cols.lines.data()),
                KORVEX_OK);
    cols.roles(raw);
    // The source is "A" in every case, so a case can make the label absent just by changing the
    // data.
    ASSERT_EQ(korvex_problem_set_source(raw, "s", "A"), KORVEX_OK);
    korvex_options *o = nullptr;
    ASSERT_EQ(korvex_options_create(&o), KORVEX_OK);
    const OptionsHandle options(o);
    ASSERT_EQ(korvex_options_set_int(o, "experts", cols.experts), KORVEX_OK);
    korvex_fit *out = nullptr;
    EXPECT_EQ(korvex_estimate(raw, o, nullptr, nullptr, &out), c.status);
    EXPECT_EQ(out, nullptr);
    // The whole text is compared, so rewording a message in the engine means changing it here too.
    // It is read straight after the fit, before another call can replace the last error.
    EXPECT_EQ(std::string(korvex_last_error()), c.message);
  }
}

TEST(FitApi, BadArgumentsAreUsageErrors) {
  korvex_problem *p = nullptr;
  // An unknown family is refused and the output pointer stays null, so there is nothing to
  // release.
  EXPECT_EQ(korvex_problem_create("cubist", &p), KORVEX_USAGE_ERROR);
  EXPECT_EQ(p, nullptr);
  ASSERT_EQ(korvex_problem_create("continuous", &p), KORVEX_OK);
  const ProblemHandle problem(p);
  const double v[3] = {1, 2, 3};
  EXPECT_EQ(korvex_problem_add_numeric(p, "x", 3, v), KORVEX_OK);
  EXPECT_EQ(korvex_problem_add_numeric(p, "x", 3, v), KORVEX_USAGE_ERROR);
  EXPECT_STREQ(korvex_last_error(), "column \"x\" is added twice");
  // The first column fixed the number of rows at 3, so a new column of 2 is refused even though
  // its name is free.
  EXPECT_EQ(korvex_problem_add_numeric(p, "z", 2, v), KORVEX_USAGE_ERROR);
  EXPECT_EQ(korvex_problem_set_role(p, "nope", KORVEX_ROLE_CONTINUOUS), KORVEX_USAGE_ERROR);
  EXPECT_EQ(korvex_problem_add_numeric(nullptr, "x", 3, v), KORVEX_USAGE_ERROR);
  korvex_options *o = nullptr;
  ASSERT_EQ(korvex_options_create(&o), KORVEX_OK);
  const OptionsHandle options(o);
  EXPECT_EQ(korvex_options_set_int(o, "experts", 0), KORVEX_USAGE_ERROR);
  EXPECT_EQ(korvex_options_set_int(o, "seed", -1), KORVEX_USAGE_ERROR);
  // Every ordered comparison with NaN is false, so a plain check for values below a limit would
  // let it through; it has to be refused explicitly.
  EXPECT_EQ(korvex_options_set_real(o, "tolerance", kNaN), KORVEX_USAGE_ERROR);
  EXPECT_EQ(korvex_options_set_text(o, "init", "psychic"), KORVEX_USAGE_ERROR);
  // Valid settings stand between the refused ones to show that an earlier error does not block
  // later calls on the same object.
  EXPECT_EQ(korvex_options_set_text(o, "criterion", "icl"), KORVEX_OK);
  EXPECT_EQ(korvex_options_set_int(o, "threads", 4), KORVEX_OK);
  EXPECT_EQ(korvex_options_set_int(o, "colour", 4), KORVEX_USAGE_ERROR);
  EXPECT_STREQ(korvex_last_error(), "unknown integer option \"colour\"");
}

TEST(FitApi, EvaluationCodesLabelsAsTheFitAndKnowsUnknownSources) {
  const ProblemHandle p = demo("independence");
  const FitHandle f = estimate(p.get(), few_starts().get());
  // Two new rows: the first from source "B", the second of unknown source.
  korvex_problem *raw = nullptr;
  ASSERT_EQ(korvex_problem_create("independence", &raw), KORVEX_OK);
  const ProblemHandle fresh(raw);
  const double x1[2] = {4.0, 4.0}, x2[2] = {3.0, 3.0};
  const char *c1[2] = {"c", "c"}, *c2[2] = {"yes", "yes"}, *src[2] = {"B", nullptr};
  // The new problem gets no roles and no source setting: the columns are matched by name and their
  // use comes from the fit. The null label marks a source that is not known.
  korvex_problem_add_numeric(raw, "x1", 2, x1);
  korvex_problem_add_numeric(raw, "x2", 2, x2);
  korvex_problem_add_labels(raw, "c1", 2, c1);
  korvex_problem_add_labels(raw, "c2", 2, c2);
  korvex_problem_add_labels(raw, "source", 2, src);
  korvex_evaluation *e = nullptr;
  ASSERT_EQ(korvex_evaluate(f.get(), raw, &e), KORVEX_OK) << korvex_last_error();
  const EvaluationHandle ev(e);
  korvex_array post{}, sp{}, dens{};
  ASSERT_EQ(korvex_evaluation_array(e, "posteriors", &post), KORVEX_OK);
  ASSERT_EQ(korvex_evaluation_array(e, "source_probs", &sp), KORVEX_OK);
  ASSERT_EQ(korvex_evaluation_array(e, "log_density", &dens), KORVEX_OK);
  // Bayes: the posterior given the source is the posterior given the data
  // alone times the expert's gate, renormalised; the density of data and
  // source is the density of the data times the source's probability.
  const std::vector<double> gates = fit_array(f.get(), "gates");
  // The gate's linear predictor for each expert. Label "c" enters as code 3 and "yes" as code 2,
  // codes counting from 1, followed by x1 = 4 and x2 = 3. The expert runs fastest, so the even
  // entries of gates belong to the first expert and the odd ones to the second.
  const double eta[2] = {gates[0] * 3 + gates[2] * 2 + gates[4] * 4 + gates[6] * 3,
                         gates[1] * 3 + gates[3] * 2 + gates[5] * 4 + gates[7] * 3};
  double joint[2], total = 0.0;
  for (int k = 0; k < 2; ++k) {
    // The logistic function of eta is the expert's probability of source "B". Entry 1 + 2 * k is
    // the second row, whose posterior rests on the data alone; weighting it and dividing by the
    // total must give the first row's posterior.
    joint[k] = post.data[1 + 2 * k] / (1.0 + std::exp(-eta[k]));
    total += joint[k];
  }
  for (int k = 0; k < 2; ++k) EXPECT_NEAR(post.data[0 + 2 * k], joint[k] / total, 1e-12);
  EXPECT_DOUBLE_EQ(sp.data[0], sp.data[1]);  // same data, same source probabilities
  // Entry 2 + 1 is the second row under the second source, "B". Adding the log of that probability
  // turns the density of the data alone into the density of data and source together.
  EXPECT_NEAR(dens.data[0], dens.data[1] + std::log(sp.data[2 + 1]), 1e-12);
  // An unseen label names its row and column.
  const char *c1bad[2] = {"c", "d"};
  korvex_problem *raw2 = nullptr;
  ASSERT_EQ(korvex_problem_create("independence", &raw2), KORVEX_OK);
  const ProblemHandle fresh2(raw2);
  // This problem has no source column at all, so the unseen label is what the evaluation must
  // refuse, and the message counts its row from 1.
  korvex_problem_add_numeric(raw2, "x1", 2, x1);
  korvex_problem_add_numeric(raw2, "x2", 2, x2);
  korvex_problem_add_labels(raw2, "c1", 2, c1bad);
  korvex_problem_add_labels(raw2, "c2", 2, c2);
  korvex_evaluation *none = nullptr;
  EXPECT_EQ(korvex_evaluate(f.get(), raw2, &none), KORVEX_INPUT_ERROR);
  EXPECT_EQ(none, nullptr);
  EXPECT_STREQ(korvex_last_error(),
               "row 2, column \"c1\": label \"d\" does not occur in the fitted model");
}

TEST(FitApi, ModelSelectionHoldsEveryNumberOfExperts) {
  const ProblemHandle p = demo("continuous");
  korvex_options *o = nullptr;
  ASSERT_EQ(korvex_options_create(&o), KORVEX_OK);
  const OptionsHandle options(o);
  ASSERT_EQ(korvex_options_set_text(o, "experts", "1:3"), KORVEX_OK);
  ASSERT_EQ(korvex_options_set_int(o, "starts", 5), KORVEX_OK);
  for (const char *criterion : {"bic", "icl"}) {
    SCOPED_TRACE(criterion);
    // The same options object is used for both criteria, so the second pass also shows that a
    // setting can be replaced between fits.
    ASSERT_EQ(korvex_options_set_text(o, "criterion", criterion), KORVEX_OK);
    const FitHandle f = estimate(p.get(), o);
    ASSERT_NE(f, nullptr);
    int64_t count = 0;
    ASSERT_EQ(korvex_fit_candidate_count(f.get(), &count), KORVEX_OK);
    ASSERT_EQ(count, 3);
    const std::vector<double> ks = fit_array(f.get(), "selection_experts"),
                              ll = fit_array(f.get(), "selection_loglik"),
                              crit = fit_array(f.get(),
                                               std::string("selection_").append(criterion).c_str());
    ASSERT_EQ(ks.size(), 3u);
    std::size_t smallest = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      // The candidate is a view into the fit and is not wrapped in a handle, so nothing here
      // destroys it; it is used only while f is alive.
      const korvex_fit *c = nullptr;
      ASSERT_EQ(korvex_fit_candidate(f.get(), static_cast<int64_t>(j), &c), KORVEX_OK);
      EXPECT_EQ(ks[j], static_cast<double>(j + 1));
      EXPECT_EQ(fit_scalar(c, "experts"), ks[j]);
      EXPECT_EQ(fit_scalar(c, "loglik"), ll[j]);
      EXPECT_EQ(fit_scalar(c, criterion), crit[j]);
      EXPECT_EQ(fit_array(c, "weights").size(), j + 1);
      // The strict comparison keeps the earlier candidate on a tie, which is the one with fewer
      // experts.
      if (crit[j] < crit[smallest]) smallest = j;
    }
    // The demo is drawn from two experts; the fit itself is the candidate kept.
    EXPECT_EQ(fit_scalar(f.get(), "selected"), static_cast<double>(smallest));
    // Candidates are counted from 0, so index 1 is the model with two experts.
    EXPECT_EQ(smallest, 1u);
    EXPECT_EQ(fit_scalar(f.get(), "loglik"), ll[smallest]);
    const korvex_fit *none = nullptr;
    // With three candidates the valid indices are 0 to 2, and 3 is the first one outside.
    EXPECT_EQ(korvex_fit_candidate(f.get(), 3, &none), KORVEX_USAGE_ERROR);
  }
  // AIC can be read from a fit, yet it is not accepted as the criterion for selection. A range
  // must also not run downwards.
  EXPECT_EQ(korvex_options_set_text(o, "criterion", "aic"), KORVEX_USAGE_ERROR);
  EXPECT_EQ(korvex_options_set_text(o, "experts", "3:1"), KORVEX_USAGE_ERROR);
}

TEST(FitApi, EveryStartStrategyFitsAndAnUnknownOneIsRefused) {
  const ProblemHandle p = demo("location");
  for (const char *init : {"kmeans", "random-posteriors", "random-partition", "hierarchical",
                           "short-runs", "split-merge"}) {
    SCOPED_TRACE(init);
    korvex_options *o = nullptr;
    ASSERT_EQ(korvex_options_create(&o), KORVEX_OK);
    const OptionsHandle options(o);
    ASSERT_EQ(korvex_options_set_text(o, "init", init), KORVEX_OK);
    ASSERT_EQ(korvex_options_set_int(o, "starts", 6), KORVEX_OK);
    const FitHandle f = estimate(p.get(), o);
    ASSERT_NE(f, nullptr);
    const char *name = nullptr;
    // The fit reports the strategy it used under the same name that the option takes, so the text
    // can be passed back as a setting.
    ASSERT_EQ(korvex_fit_text(f.get(), "init", 0, &name), KORVEX_OK);
    EXPECT_STREQ(name, init);
    EXPECT_EQ(fit_scalar(f.get(), "starts"), 6.0);
    // split-merge adds the runs of its moves to the starts.
    EXPECT_GE(fit_array(f.get(), "start_loglik").size(), 6u);
    EXPECT_EQ(fit_scalar(f.get(), "converged"), 1.0);
  }
  korvex_options *o = nullptr;
  ASSERT_EQ(korvex_options_create(&o), KORVEX_OK);
  const OptionsHandle options(o);
  EXPECT_EQ(korvex_options_set_text(o, "init", "k-means"), KORVEX_USAGE_ERROR);
  // The refusal has to help the caller: its message must name accepted strategies, checked here by
  // one of them.
  EXPECT_NE(std::string(korvex_last_error()).find("split-merge"), std::string::npos);
}

TEST(FitApi, ALogisticExpertsCovariateCanAlsoBeAGateColumn) {
  // 60 individuals: y depends on x, the source on x as well.
  std::vector<double> x(60), y(60);
  std::vector<const char *> src(60);
  for (int i = 0; i < 60; ++i) {
    x[static_cast<std::size_t>(i)] = std::sin(1.7 * i) * 2.0;
    // Since 7 and 10 share no factor, (i * 7) % 10 runs through all ten digits. The threshold is 5
    // for x up to 0 and 8 above it, so y is 1 for about half or four fifths of the rows. For i =
    // 1, x is positive and 7 < 8 gives 1; with the lower threshold it would be 0.
    y[static_cast<std::size_t>(i)] =
        (i * 7) % 10 < 5 + 3 * (x[static_cast<std::size_t>(i)] > 0) ? 1.0 : 0.0;
    // The same device with sevenths: 3 of 7 remainders give "A" for x up to 0 and 4 of 7 above it.
    // Both columns follow x without following it fully, so neither is separated perfectly by it.
    src[static_cast<std::size_t>(i)] =
        (i * 3) % 7 < 3 + (x[static_cast<std::size_t>(i)] > 0) ? "A" : "B";
  }
  korvex_problem *raw = nullptr;
  ASSERT_EQ(korvex_problem_create("logistic", &raw), KORVEX_OK);
  const ProblemHandle p(raw);
  ASSERT_EQ(korvex_problem_add_numeric(raw, "x", 60, x.data()), KORVEX_OK);
  ASSERT_EQ(korvex_problem_add_numeric(raw, "y", 60, y.data()), KORVEX_OK);
  ASSERT_EQ(korvex_problem_add_labels(raw, "s", 60, src.data()), KORVEX_OK);
  ASSERT_EQ(korvex_problem_set_role(raw, "x", KORVEX_ROLE_CONTINUOUS), KORVEX_OK);
  // The second role is accepted here because the gates and the experts' regression are separate
  // parts of the model. Two roles that would both enter the experts' densities are refused, as the
  // input cases above show.
  ASSERT_EQ(korvex_problem_set_role(raw, "x", KORVEX_ROLE_EXPERT_COVARIATE), KORVEX_OK);
  ASSERT_EQ(korvex_problem_set_role(raw, "y", KORVEX_ROLE_RESPONSE), KORVEX_OK);
  ASSERT_EQ(korvex_problem_set_source(raw, "s", "A"), KORVEX_OK);
  korvex_options *o = nullptr;
  ASSERT_EQ(korvex_options_create(&o), KORVEX_OK);
  const OptionsHandle options(o);
  ASSERT_EQ(korvex_options_set_int(o, "starts", 4), KORVEX_OK);
  const FitHandle f = estimate(p.get(), o);
  ASSERT_NE(f, nullptr);
  const char *gate = nullptr, *cov = nullptr;
  ASSERT_EQ(korvex_fit_text(f.get(), "gate_columns", 0, &gate), KORVEX_OK);
  ASSERT_EQ(korvex_fit_text(f.get(), "expert_covariates", 0, &cov), KORVEX_OK);
  EXPECT_STREQ(gate, "x");
  EXPECT_STREQ(cov, "x");
  EXPECT_EQ(fit_array(f.get(), "expert_coefs").size(), 4u);  // intercept and x, per expert
}

}  // namespace
