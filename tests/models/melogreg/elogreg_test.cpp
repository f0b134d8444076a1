// E-step of the logistic-expert mixture: posteriors, objective and running
// sums against independent arithmetic, and its file of progress lines, which
// is examined in processes of their own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvex.h"
#include "support/child_process.hpp"
#include "support/estep_fixtures.hpp"
#include "support/random.hpp"

namespace korvex::testing {
namespace {

// Three experts, one code and two covariates on the gate, five individuals.
struct LogregFixture {
  // The first two individuals are first-source and the other three second-source.
  int32_t nind = 5, ncont = 2, nexp = 3, ncat = 1, nsplit = 2;
  std::vector<double> xcont = {0.5, -1.0, 2.0,  0.3, -0.6,  // covariate 1
                               1.2, 0.4,  -0.7, 0.0, 2.5};  // covariate 2
  std::vector<int32_t> xcat = {1, 2, 3, 2, 1};
  double gate_rows[3][3] = {{0.4, -0.3, 0.2}, {-0.2, 0.5, -0.1}, {0.1, 0.0, 0.6}};
  double prop[3] = {0.5, 0.3, 0.2};
  std::vector<double> explik = {0.2, 0.05, 0.7, 0.3, 0.01,   // expert 1
                                0.4, 0.5,  0.1, 0.2, 0.3,    // expert 2
                                0.1, 0.9,  0.3, 0.6, 0.02};  // expert 3
  // The routine adds to both sums, so they start at zero instead of at the sentinel used for pure
  // outputs.
  std::vector<double> wsum = std::vector<double>(3, 0.0);
  std::vector<double> xsum = std::vector<double>(6, 0.0);  // (NEXP x NCONT)

  // Lays the rows out by column, NEXP values per coefficient with the code's column first: expert
  // 2's coefficient on covariate 1 lands in g[1 + 3 * 1] = g[4] = 0.5.
  std::vector<double> gate() const {
    std::vector<double> g(9);
    for (int k = 0; k < 3; ++k)
      for (int j = 0; j < 3; ++j) g[k + 3 * j] = gate_rows[k][j];
    return g;
  }
  // The stride is nind, so changing nind also changes which entry belongs to which individual.
  double x(int i, int m) const { return xcont[i + nind * m]; }
  // For the first individual and expert this is 0.4 * 1 - 0.3 * 0.5 + 0.2 * 1.2 = 0.49.
  double eta(int i, int k) const {
    return gate_rows[k][0] * xcat[i] + gate_rows[k][1] * x(i, 0) + gate_rows[k][2] * x(i, 1);
  }
  // The gate value is the probability of the source the individual was actually seen in, decided
  // by position relative to nsplit.
  double g(int i, int k) const {
    return i < nsplit ? first_source(eta(i, k)) : second_source(eta(i, k));
  }

  struct Result {
    std::vector<double> post;
    double obj;
  };
  // Calls elogreg_ on this fixture's running sums.
  Result run() {
    Result r{std::vector<double>(15, kSentinel), kSentinel};
    const auto ga = gate();
    elogreg_(&nind, &ncont, &nexp, &ncat, xcont.data(), xcat.data(), wsum.data(), xsum.data(),
             r.post.data(), ga.data(), &nsplit, prop, &r.obj, explik.data());
    return r;
  }
  // Expected posteriors, objective and this call's additions to the sums.
  struct Expected {
    std::vector<double> post = std::vector<double>(15, 0.0);
    double obj = 0.0;
    std::vector<double> wsum = std::vector<double>(3, 0.0);
    std::vector<double> xsum = std::vector<double>(6, 0.0);
  };
  // Describes a single call whose sums start at zero; a test with other starting sums adds them
  // itself. It reads only inputs, so it may be called before or after run().
  Expected expected() const {
    Expected e;
    for (int i = 0; i < nind; ++i) {
      double s = 0.0;
      // The total must be complete before the second loop, since each posterior divides by it.
      for (int k = 0; k < 3; ++k) s += prop[k] * explik[i + 5 * k] * g(i, k);
      for (int k = 0; k < 3; ++k) {
        const double p = prop[k] * explik[i + 5 * k] * g(i, k) / s;
        e.post[i + 5 * k] = p;
        e.obj += p * std::log(explik[i + 5 * k] * g(i, k));  // weight not in the log
        e.wsum[k] += p;
        for (int m = 0; m < 2; ++m) e.xsum[k + 3 * m] += p * x(i, m);
      }
    }
    return e;
  }
};

TEST(Elogreg, PosteriorsObjectiveAndSumsMatchIndependentArithmeticAcrossTheSplit) {
  // Besides two splits inside the data, 0 and -1 make everybody second-source, while 5 and 50 make
  // everybody first-source.
  for (int32_t split : {2, 3, 0, -1, 5, 50}) {
    LogregFixture fx;
    fx.nsplit = split;
    const LogregFixture::Result r = fx.run();
    const LogregFixture::Expected e = fx.expected();
    for (int j = 0; j < 15; ++j)
      EXPECT_TRUE(close(r.post[j], e.post[j])) << "split " << split << " entry " << j;
    for (int i = 0; i < 5; ++i)
      EXPECT_NEAR(r.post[i] + r.post[i + 5] + r.post[i + 10], 1.0, 1e-14) << "split " << split;
    EXPECT_TRUE(close(r.obj, e.obj)) << "split " << split;
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(close(fx.wsum[k], e.wsum[k])) << "split " << split;
    for (int j = 0; j < 6; ++j) EXPECT_TRUE(close(fx.xsum[j], e.xsum[j])) << "split " << split;
  }
}

// Enough individuals for several tiles of the running sums and a short last
// one: POST, OBJ and both sums against a direct evaluation of the formulas.
TEST(Elogreg, ManyIndividualsMatchDirectEvaluationAndSumsAddUpThePosteriors) {
  int32_t nind = 1100, ncont = 5, nexp = 5, ncat = 1, nsplit = 431;
  korvex::testing::Random rng(5);
  std::vector<double> xcont(static_cast<std::size_t>(nind * ncont)), explik(nind * nexp),
      gate(nexp * (ncat + ncont)), prop = {0.3, 0.25, 0.2, 0.15, 0.1};
  std::vector<int32_t> xcat(nind);
  for (double &v : xcont) v = rng.normal();
  for (double &v : explik) v = 0.01 + rng.uniform();
  for (double &v : gate) v = 0.5 * rng.normal();
  // Truncation gives 0, 1 or 2, so the codes run from 1 to 3.
  for (auto &c : xcat) c = 1 + static_cast<int32_t>(rng.uniform() * 3);
  // The sentinels in post and obj show that these are overwritten, while the zeros in the sums are
  // a starting point that is added to.
  std::vector<double> post(nind * nexp, kSentinel), wsum(nexp, 0.0), xsum(nexp * ncont, 0.0);
  double obj = kSentinel;
  elogreg_(&nind, &ncont, &nexp, &ncat, xcont.data(), xcat.data(), wsum.data(), xsum.data(),
           post.data(), gate.data(), &nsplit, prop.data(), &obj, explik.data());
  double want_obj = 0.0;
  std::vector<double> want_wsum(nexp, 0.0), want_xsum(nexp * ncont, 0.0);
  for (int i = 0; i < nind; ++i) {
    // u has room for exactly the five experts above; a larger nexp needs a larger array.
    double u[5], s = 0.0;
    for (int k = 0; k < nexp; ++k) {
      double eta = gate[k] * xcat[i];
      // Column 0 of the gate belongs to the category code, so covariate m uses column 1 + m.
      for (int m = 0; m < ncont; ++m) eta += gate[k + nexp * (1 + m)] * xcont[i + nind * m];
      const double g = i < nsplit ? first_source(eta) : second_source(eta);
      u[k] = prop[k] * explik[i + nind * k] * g;
      s += u[k];
    }
    double row = 0.0;
    for (int k = 0; k < nexp; ++k) {
      const double p = u[k] / s;
      EXPECT_NEAR(post[i + nind * k], p, 1e-14) << "individual " << i << ", expert " << k;
      row += post[i + nind * k];
      // Dividing by the weight leaves likelihood times gate value, because the objective takes the
      // log without the mixture weight.
      want_obj += p * std::log(u[k] / prop[k]);
      want_wsum[k] += p;
      for (int m = 0; m < ncont; ++m) want_xsum[k + nexp * m] += p * xcont[i + nind * m];
    }
    EXPECT_NEAR(row, 1.0, 1e-14) << "individual " << i;
  }
  // The objective is compared relative to its size. The sums get a looser bound than single
  // posteriors because rounding builds up over 1100 additions, whose order may differ from this
  // loop's.
  EXPECT_NEAR(obj, want_obj, 1e-12 * std::fabs(want_obj));
  for (int k = 0; k < nexp; ++k) {
    EXPECT_NEAR(wsum[k], want_wsum[k], 1e-11) << "expert " << k;
    for (int m = 0; m < ncont; ++m)
      EXPECT_NEAR(xsum[k + nexp * m], want_xsum[k + nexp * m], 1e-11) << "expert " << k;
  }
}

TEST(Elogreg, SumsAccumulateAcrossCallsWhenNotCleared) {
  LogregFixture fx;
  fx.wsum = {10.0, 20.0, 30.0};
  fx.xsum = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  // Copies are needed because both calls change the fixture's sums in place.
  const std::vector<double> w0 = fx.wsum, x0 = fx.xsum;
  fx.run();
  fx.run();
  const LogregFixture::Expected e = fx.expected();
  // The posteriors do not depend on the running sums, so both calls add the same amount and the
  // result is the start plus twice one call's contribution.
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(close(fx.wsum[k], w0[k] + 2.0 * e.wsum[k]));
  for (int j = 0; j < 6; ++j) EXPECT_TRUE(close(fx.xsum[j], x0[j] + 2.0 * e.xsum[j]));
}

struct WeightCase {
  const char *behaviour;
  double prop2;
  // Replaces expert 2's whole likelihood column, so that weight and likelihood can be varied
  // separately.
  double explik2;  // expert 2's likelihood for every individual
  bool positive_posterior;
};

// The first two rows fix the boundary to one representable step: kT40 is kept and the next double
// below it is not. The last two show that the likelihood plays no part in exclusion, even though a
// zero still leads to a zero posterior.
const WeightCase kWeightCases[] = {
    {"weight equal to the threshold is kept", kT40, 0.5, true},
    {"weight just below the threshold is excluded", std::nextafter(kT40, 0.0), 0.5, false},
    {"weight zero is excluded", 0.0, 0.5, false},
    {"a tiny likelihood is not a reason to exclude", 0.3, 1e-300, true},
    {"a zero likelihood gives posterior zero and a finite objective", 0.3, 0.0, false},
};

TEST(Elogreg, OnlyTheWeightExcludesAnExpert) {
  for (const WeightCase &c : kWeightCases) {
    LogregFixture fx;
    fx.prop[1] = c.prop2;
    for (int i = 0; i < 5; ++i) fx.explik[i + 5] = c.explik2;
    // The starting sums are nonzero and distinct, so a sum that was cleared, or changed in the
    // wrong place, would show.
    fx.wsum = {1.0, 2.0, 3.0};
    fx.xsum = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    const LogregFixture::Result r = fx.run();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(r.post[i + 5] > 0.0, c.positive_posterior) << c.behaviour;
    // A zero posterior must add nothing to the objective; multiplying it by the log of a zero
    // likelihood would give 0 times minus infinity, which is NaN.
    EXPECT_TRUE(std::isfinite(r.obj)) << c.behaviour;
    if (!c.positive_posterior) {
      // Expert 2's sums receive nothing.
      EXPECT_EQ(fx.wsum[1], 2.0) << c.behaviour;
      // xsum is stored as k + 3 * m, so expert 2 owns entries 1 and 4.
      EXPECT_EQ(fx.xsum[1], 2.0) << c.behaviour;
      EXPECT_EQ(fx.xsum[4], 5.0) << c.behaviour;
    }
  }
}

// Likelihoods so small that every sum S is subnormal: 1/S overflows, yet the
// posteriors are u/S as for the same likelihoods at ordinary scale (to the
// precision the subnormal products keep, 2^-30 here) and sum to 1, and the
// running sums add them up.  Whole tiles and a short last one.
TEST(Elogreg, SubnormalSumsStillGiveThePosteriorsOfTheUnscaledLikelihoods) {
  constexpr double kScale = 0x1p-1040;  // exact: S becomes about 2^-1042
  int32_t nind = 229, ncont = 1, nexp = 2, ncat = 0, nsplit = 111;
  korvex::testing::Random rng(17);
  std::vector<double> xcont(nind), explik(2 * nind), gate = {0.3, -0.4};
  double prop[2] = {0.6, 0.4};
  for (auto &x : xcont) x = 2.0 * rng.uniform() - 1.0;
  for (auto &l : explik) l = 0.1 + 0.9 * rng.uniform();
  struct Out {
    std::vector<double> post, wsum, xsum;
    double obj;
  };
  // Every call gets fresh outputs and zeroed sums, so the two runs differ only in the likelihoods.
  // With ncat = 0 there are no codes to read, hence the null pointer.
  auto run = [&](const std::vector<double> &lik) {
    Out o{std::vector<double>(2 * nind, kSentinel), {0.0, 0.0}, {0.0, 0.0}, kSentinel};
    elogreg_(&nind, &ncont, &nexp, &ncat, xcont.data(), nullptr, o.wsum.data(), o.xsum.data(),
             o.post.data(), gate.data(), &nsplit, prop, &o.obj, lik.data());
    return o;
  };
  std::vector<double> tiny(explik);
  for (auto &l : tiny) l *= kScale;
  // The unscaled run is the reference: a common factor in all likelihoods cancels in u/S, so both
  // runs should give the same posteriors.
  const Out want = run(explik), got = run(tiny);
  for (int i = 0; i < nind; ++i) {
    // The bound of 1e-8 leaves about a factor of ten above the 2^-30, roughly 1e-9, that the
    // subnormal products can resolve.
    EXPECT_NEAR(got.post[i] + got.post[i + nind], 1.0, 1e-8) << "individual " << i;
    for (int k = 0; k < 2; ++k)
      EXPECT_NEAR(got.post[i + k * nind], want.post[i + k * nind], 1e-8) << "individual " << i;
  }
  // Each individual's posteriors add to 1, so the two weight sums together count the individuals,
  // 229.
  EXPECT_NEAR(got.wsum[0] + got.wsum[1], nind, 1e-6);
  for (int k = 0; k < 2; ++k) {
    EXPECT_NEAR(got.wsum[k], want.wsum[k], 1e-6) << "expert " << k;
    EXPECT_NEAR(got.xsum[k], want.xsum[k], 1e-6) << "expert " << k;
  }
  // Every log argument is subnormal: the objective is finite and far below
  // the unscaled one (each term carries ln 2^-1040 = -720.9).
  EXPECT_TRUE(std::isfinite(got.obj));
  // The scale adds p * ln(kScale) to each term, and the p of an individual add to 1, so the shift
  // is ln(kScale) once per individual: about 229 * -720.87 = -165,080.
  EXPECT_NEAR(got.obj - want.obj, nind * std::log(kScale), 1e-6 * nind);
}

TEST(Elogreg, OverflowingGateGivesFirstSourceProbabilityZeroAndAFiniteObjective) {
  LogregFixture fx;
  // The smallest code is 1, so the predictor is close to 1000 or more, beyond the roughly 709 at
  // which exp overflows a double.
  fx.gate_rows[0][0] = 1000.0;  // exp overflows for expert 1 at every code
  const LogregFixture::Result r = fx.run();
  EXPECT_EQ(r.post[0], 0.0);  // individual 1 is first-source
  EXPECT_EQ(r.post[1], 0.0);
  EXPECT_GT(r.post[2], 0.0);  // second-source: gate value 1
  EXPECT_TRUE(std::isfinite(r.obj));

  // Every expert's gate value 0 for individual 1: a row of zeros and sums untouched.
  LogregFixture all;
  for (auto &row : all.gate_rows) row[0] = 1000.0;
  // With one individual the stride becomes 1, so covariate 2 moves from xcont[5] to xcont[1]; the
  // two lines below shorten the array and put its value 1.2 there.
  all.nind = 1;
  all.xcont.resize(2);
  all.xcont[1] = 1.2;
  const LogregFixture::Result z = all.run();
  // Here the total S is 0, so dividing by it would give NaN; the row must come out as zeros
  // instead. With nind = 1, entries 0 to 2 are the three experts.
  EXPECT_EQ(z.post[0], 0.0);
  EXPECT_EQ(z.post[1], 0.0);
  EXPECT_EQ(z.post[2], 0.0);
  EXPECT_EQ(z.obj, 0.0);
  EXPECT_EQ(all.wsum, (std::vector<double>{0.0, 0.0, 0.0}));
}

TEST(Elogreg, NoExpertsTouchesNeitherPosteriorsNorSums) {
  LogregFixture fx;
  // A negative expert count has to behave like zero.
  fx.nexp = -4;
  fx.wsum = {kSentinel, kSentinel, kSentinel};
  fx.xsum = std::vector<double>(6, kSentinel);
  const LogregFixture::Result r = fx.run();
  for (double p : r.post) EXPECT_EQ(p, kSentinel);
  for (double w : fx.wsum) EXPECT_EQ(w, kSentinel);
  for (double v : fx.xsum) EXPECT_EQ(v, kSentinel);
  // The objective is the one output still written: an empty sum, 0, replaces its sentinel.
  EXPECT_EQ(r.obj, 0.0);
}

// ---------------------------------------------------------------------------
// The file of progress lines.  Each test runs the routine in a child process
// that starts in a fresh directory, so the child's first line creates the file.

std::string indiv_line(int i) {
  // The text is 7 characters plus a field of 11, so a line has 18 characters and a newline. Even
  // the longest int fits the field, so the width never varies.
  char buf[32];
  std::snprintf(buf, sizeof buf, " indiv %11d\n", i);
  return buf;
}

std::string indiv_lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += indiv_line(i);
  return s;
}

// Produces nind progress lines and no other work: with no experts and no covariates none of the
// arrays is needed, so they may all be null.
void call_without_experts(int32_t nind) {
  int32_t ncont = 0, nexp = 0, ncat = 0, nsplit = 0;
  double obj = kSentinel;
  elogreg_(&nind, &ncont, &nexp, &ncat, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
           &nsplit, nullptr, &obj, nullptr);
}

TEST(ElogregFile, FirstLineReplacesTheFileAndLaterCallsAppend) {
  const std::string dir = fresh_directory();
  ASSERT_FALSE(dir.empty());
  // The old file has to exist before the child starts; otherwise replacing it and appending to it
  // would look the same.
  std::FILE *stale = std::fopen((dir + "/fort.30").c_str(), "w");
  ASSERT_NE(stale, nullptr);
  std::fputs("left over from an earlier run\nand more\n", stale);
  std::fclose(stale);

  const ChildResult r = run_capturing_child(
      [] {
        LogregFixture fx;
        fx.nind = 3;
        fx.run();                 // 3 lines, with experts
        call_without_experts(2);  // 2 lines, without
        call_without_experts(0);  // none
        return std::vector<double>{};
      },
      {.workdir = dir});
  ASSERT_EQ(r.exit_status, 0);
  // Numbering restarts at 1 in each call, so the file holds 1, 2, 3, 1, 2. The old text must be
  // gone, and the second call must not have replaced the first one's lines.
  EXPECT_EQ(read_file(dir + "/fort.30"), indiv_lines(3) + indiv_lines(2));
  EXPECT_EQ(r.out, "");  // nothing on standard output
}

TEST(ElogregFile, EveryLineOfALargeCallIsInTheFileAtAnAbruptExit) {
  const std::string dir = fresh_directory();
  ASSERT_FALSE(dir.empty());
  constexpr int kLines = 150'000;  // many blocks of the channel's buffer
  const ChildResult r = run_capturing_child(
      [] {
        // At 19 bytes a line this is 2.85 MB. The child leaves without the usual flush at exit, so
        // the lines must have reached the file by the time the call returns.
        call_without_experts(kLines);
        return std::vector<double>{};  // and _exit at once
      },
      {.workdir = dir});
  ASSERT_EQ(r.exit_status, 0);
  // The strings are compared inside EXPECT_TRUE so that a failure does not print megabytes of
  // text.
  EXPECT_TRUE(read_file(dir + "/fort.30") == indiv_lines(kLines));
}

TEST(ElogregFile, UnwritableFileCostsTheCallerNothing) {
  const std::string dir = fresh_directory();
  ASSERT_FALSE(dir.empty());
  // A directory in the file's place cannot be opened for writing, not even by root.
  ASSERT_EQ(::mkdir((dir + "/fort.30").c_str(), 0700), 0);
  const ChildResult r = run_capturing_child(
      [] {
        LogregFixture fx;
        LogregFixture::Result res = fx.run();
        // Packs the results into one vector for the parent: posteriors in 0 to 14, the objective
        // in 15 and the weight sums in 16 to 18, 19 values in all.
        res.post.push_back(res.obj);
        res.post.insert(res.post.end(), fx.wsum.begin(), fx.wsum.end());
        return res.post;
      },
      {.workdir = dir});
  ASSERT_EQ(r.exit_status, 0);
  ASSERT_EQ(r.values.size(), 19u);
  // The child's fixture is gone by now, so the expectation comes from a new one with the same
  // default inputs.
  const LogregFixture::Expected e = LogregFixture{}.expected();
  for (int j = 0; j < 15; ++j) EXPECT_TRUE(close(r.values[j], e.post[j])) << "entry " << j;
  EXPECT_TRUE(close(r.values[15], e.obj));
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(close(r.values[16 + k], e.wsum[k]));
}

TEST(ElogregFile, ConcurrentCallsWriteWholeLines) {
  const std::string dir = fresh_directory();
  ASSERT_FALSE(dir.empty());
  constexpr int kThreads = 4, kLines = 20'000;
  const ChildResult r = run_capturing_child(
      [] {
        std::vector<std::thread> threads;
        // Each thread works on its own local arguments, so the progress file is what the
        // concurrent calls share.
        for (int t = 0; t < kThreads; ++t)
          threads.emplace_back([] { call_without_experts(kLines); });
        for (std::thread &t : threads) t.join();
        return std::vector<double>{};
      },
      {.workdir = dir});
  ASSERT_EQ(r.exit_status, 0);
  std::istringstream in(read_file(dir + "/fort.30"));
  std::map<int, int> seen;
  std::string line;
  int count = 0, malformed = 0;
  while (std::getline(in, line)) {
    ++count;
    int i = 0;
    // The length check catches cut or joined lines, and rebuilding the line from the parsed number
    // catches wrong padding or trailing text. The order matters: i is used for the comparison only
    // once sscanf has succeeded.
    if (line.size() != 18 || std::sscanf(line.c_str(), " indiv %d", &i) != 1 ||
        line + "\n" != indiv_line(i))
      ++malformed;
    else
      ++seen[i];
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(malformed, 0);
  // Together with the count of 80,000 and the loop below, this shows that each index from the
  // threads arrived exactly once per thread. The order of lines from different threads is left
  // open.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kLines));
  // ASSERT stops at the first wrong count, where EXPECT could report thousands.
  for (const auto &[i, n] : seen) ASSERT_EQ(n, kThreads) << "index " << i;
}

TEST(ElogregFile, FailedWorkArrayIsReportedAndNothingElseIsWritten) {
  if (!kAllocationFailureObservable) GTEST_SKIP() << "allocation failures abort this build";
  const std::string dir = fresh_directory();
  ASSERT_FALSE(dir.empty());
  const ChildResult r = run_capturing_child(
      [] {
        // One double per expert alone would take 1.6 GB against 256 MiB of headroom, so a work
        // array sized by the expert count cannot be obtained. The gate, weights and likelihoods
        // are null, so the routine must give up before reading them.
        int32_t nind = 2, ncont = 0, nexp = 200'000'000, ncat = 0, nsplit = 1;
        double post = kSentinel, obj = kSentinel, wsum = kSentinel;
        elogreg_(&nind, &ncont, &nexp, &ncat, nullptr, nullptr, &wsum, nullptr, &post, nullptr,
                 &nsplit, nullptr, &obj, nullptr);
        // The objective carries the failure back as NaN, while the posterior and the weight sum
        // must still hold their sentinels.
        return std::vector<double>{post, wsum, obj};
      },
      {.workdir = dir, .address_headroom = 256ll << 20});
  ASSERT_EQ(r.exit_status, 0);
  ASSERT_EQ(r.values.size(), 3u);
  EXPECT_EQ(r.values[0], kSentinel);
  EXPECT_EQ(r.values[1], kSentinel);
  EXPECT_TRUE(std::isnan(r.values[2]));
  EXPECT_EQ(r.out, work_array_failure_line("elogreg_"));
  struct stat st;
  // stat must fail: no file may exist, which shows that the work array is requested before the
  // first progress line is written.
  EXPECT_NE(::stat((dir + "/fort.30").c_str(), &st), 0);
}

}  // namespace
}  // namespace korvex::testing
