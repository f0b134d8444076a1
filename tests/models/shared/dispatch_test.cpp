// Every model kernel at every instruction set this processor runs against
// the one-individual-at-a-time instance of the same code: posteriors, densities
// and objectives element by element to a few units in the last place of the
// quantities they are computed from (the wide instances fuse multiply-adds),
// sums over individuals to rounding (each lane sums its own individuals).
// Two whole tiles and a short one of 23 individuals, whose last block is
// short at every width.
#include <fenv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "korvex.h"
#include "models/shared/simd.hpp"
#include "models/shared/tile.hpp"
#include "support/child_process.hpp"
#include "support/random.hpp"

namespace {

using korvex::simd::Isa;
constexpr double kSentinel = -12345.0;

struct Data {
  std::int32_t nind = static_cast<std::int32_t>(2 * korvex::models::kEStepTile + 23);
  std::int32_t ncont = 3, nexp = 3, ncat = 2, maxcat = 3, ncell = 3, nsplit = 17;
  std::int32_t ngate = 5;
  std::vector<double> x, xcatr, gate, gate_cont, detcov, covinv, mean, cmean, prop, catpr, catfac,
      explik, post;
  std::vector<std::int32_t> xcat, cell;

  Data() {
    korvex::testing::Random rng(7);
    for (int i = 0; i < nind * ncont; ++i) x.push_back(2.0 * rng.normal());
    x[5] = 40.0;  // far from every mean: cut in econt/eindep, tiny density in eloc
    for (int i = 0; i < nind * ncat; ++i) xcat.push_back(1 + static_cast<int>(rng.uniform() * 3));
    for (std::int32_t c : xcat) xcatr.push_back(c);
    cell.assign(xcat.begin(), xcat.begin() + nind);
    for (int j = 0; j < nexp * ngate; ++j) gate.push_back(0.3 * rng.normal());
    for (int j = 0; j < nexp * ncont; ++j) gate_cont.push_back(0.4 * rng.normal());
    gate_cont[0] = 400.0;  // an exponential that overflows for some individuals
    for (int k = 0; k < nexp; ++k) {
      // A symmetric positive definite inverse: diagonal plus a small coupling.
      double det_inv = 1.0;
      for (int l = 0; l < ncont; ++l)
        for (int m = 0; m < ncont; ++m) {
          const double v = l == m ? 0.5 + 0.3 * k + 0.1 * l : 0.05;
          covinv.push_back(v);
        }
      for (int l = 0; l < ncont; ++l) det_inv *= 0.5 + 0.3 * k + 0.1 * l;
      detcov.push_back(1.0 / det_inv);
      for (int l = 0; l < ncont; ++l) mean.push_back(rng.normal());
      for (int c = 0; c < ncell * ncont; ++c) cmean.push_back(rng.normal());
    }
    prop = {0.5, 0.3, 0.2};
    for (int k = 0; k < nexp; ++k)
      for (int c = 0; c < maxcat; ++c)
        for (int l = 0; l < ncat; ++l) catpr.push_back(0.2 + 0.1 * c + 0.05 * l + 0.02 * k);
    for (int i = 0; i < nind * nexp; ++i) catfac.push_back(0.1 + rng.uniform());
    for (int i = 0; i < nind * nexp; ++i) explik.push_back(rng.uniform());
    explik[3] = 0.0;  // a zero likelihood: a posterior of 0, no objective term
    for (int i = 0; i < nind * nexp; ++i) post.push_back(rng.uniform());
  }
};

struct Results {
  std::vector<double> exact;    // must agree bit for bit
  std::vector<double> rounded;  // sums over individuals: agree to rounding
};

// Runs every routine with the given instruction set and collects its outputs.
Results run_all(Isa isa) {
  const Isa before = korvex::simd::use_isa_for_testing(isa);
  Data d;
  Results r;
  auto out = [](std::size_t n) { return std::vector<double>(n, kSentinel); };
  const std::size_t ne = static_cast<std::size_t>(d.nind) * d.nexp;
  {
    auto post = out(ne);
    double obj = kSentinel;
    econt_(&d.nind, &d.ncont, &d.nexp, d.x.data(), post.data(), d.gate_cont.data(), d.detcov.data(),
           d.covinv.data(), &d.nsplit, d.mean.data(), d.prop.data(), &obj);
    r.exact.insert(r.exact.end(), post.begin(), post.end());
    r.exact.push_back(obj);
  }
  {
    auto post = out(ne);
    double obj = kSentinel;
    eindep_(&d.nind, &d.ncont, &d.nexp, &d.maxcat, &d.ncat, d.x.data(), d.xcat.data(), post.data(),
            d.gate.data(), d.detcov.data(), d.covinv.data(), &d.nsplit, d.mean.data(),
            d.catpr.data(), d.prop.data(), &obj);
    r.exact.insert(r.exact.end(), post.begin(), post.end());
    r.exact.push_back(obj);
  }
  {
    auto post = out(ne);
    double obj = kSentinel;
    eloc_(&d.nind, &d.ncont, &d.nexp, &d.ncell, &d.ncat, nullptr, d.x.data(), d.xcatr.data(),
          post.data(), d.gate.data(), d.detcov.data(), d.covinv.data(), &d.nsplit, d.cmean.data(),
          nullptr, d.cell.data(), d.prop.data(), &obj, d.catfac.data());
    r.exact.insert(r.exact.end(), post.begin(), post.end());
    r.exact.push_back(obj);
  }
  {
    auto post = out(ne);
    std::vector<double> wsum(d.nexp, 1.0), xsum(d.nexp * d.ncont, 2.0);
    double obj = kSentinel;
    elogreg_(&d.nind, &d.ncont, &d.nexp, &d.ncat, d.x.data(), d.xcat.data(), wsum.data(),
             xsum.data(), post.data(), d.gate.data(), &d.nsplit, d.prop.data(), &obj,
             d.explik.data());
    r.exact.insert(r.exact.end(), post.begin(), post.end());
    r.exact.push_back(obj);
    r.rounded.insert(r.rounded.end(), wsum.begin(), wsum.end());
    r.rounded.insert(r.rounded.end(), xsum.begin(), xsum.end());
  }
  std::int32_t iflag = 1;
  {
    auto fvec = out(d.ngate);
    evalfw_(&d.ngate, d.gate.data(), fvec.data(), &iflag, &d.nind, d.x.data(), d.xcat.data(),
            d.post.data(), &d.nsplit, &d.ncont, &d.ncat);
    r.rounded.insert(r.rounded.end(), fvec.begin(), fvec.end());
  }
  {
    auto fvec = out(d.ncont);
    evalfwcont_(&d.ncont, d.gate_cont.data() + 1, fvec.data(), &iflag, &d.nind, d.x.data(),
                d.post.data(), &d.nsplit, &d.ncont);
    r.rounded.insert(r.rounded.end(), fvec.begin(), fvec.end());
  }
  {
    // The covariances of the M-step (its gate fits follow the residual).
    std::vector<double> wsum(d.nexp, 0.0), xsum(d.nexp * d.ncont, 0.0);
    for (int k = 0; k < d.nexp; ++k)
      for (int i = 0; i < d.nind; ++i) {
        wsum[k] += d.post[i + k * d.nind];
        for (int m = 0; m < d.ncont; ++m)
          xsum[k + m * d.nexp] += d.post[i + k * d.nind] * d.x[i + m * d.nind];
      }
    std::vector<double> gate = d.gate_cont;
    gate[0] = 0.1;
    auto cov = out(d.ncont * d.ncont * d.nexp), mean = out(d.ncont * d.nexp), prop = out(d.nexp);
    mcont_(&d.nind, &d.ncont, &d.nexp, d.x.data(), wsum.data(), xsum.data(), gate.data(),
           d.post.data(), cov.data(), mean.data(), &d.nsplit, prop.data());
    r.rounded.insert(r.rounded.end(), cov.begin(), cov.end());
    r.exact.insert(r.exact.end(), mean.begin(), mean.end());
  }
  korvex::simd::use_isa_for_testing(before);
  return r;
}

// The wide instances fuse multiply-adds, the scalar one does not: each term
// of a quadratic form, gate predictor or polynomial is rounded once instead
// of twice, so the two differ by a few units in the last place of Q.  The
// exponential turns an absolute difference d in Q into a relative d/2 in
// exp(-Q/2) and so in densities, posteriors and objectives: with Q of a few
// hundred here (the far individual, never cut in eloc_) that is some tens of
// units in the last place of the result (45 measured).  Exclusions are
// decided on each instance's own Q and f and must agree: a 0 on one side and
// not the other is an infinite distance.
constexpr double kMaxUlps = 128.0;

// Distance of a from b in units in the last place of the larger.
double ulps(double a, double b) {
  if (a == b) return 0.0;
  const double scale = std::max(std::fabs(a), std::fabs(b));
  return std::fabs(a - b) / (std::nextafter(scale, INFINITY) - scale);
}

std::string name(Isa isa) {
  return isa == Isa::kAvx512 ? "avx512" : isa == Isa::kAvx2 ? "avx2" : "baseline";
}

TEST(Dispatch, EveryInstructionSetComputesTheScalarResults) {
  const Results base = run_all(Isa::kBaseline);
  for (double v : base.exact) ASSERT_NE(v, kSentinel);
  for (double v : base.rounded) ASSERT_NE(v, kSentinel);
  for (Isa isa : {Isa::kAvx2, Isa::kAvx512}) {
    if (static_cast<int>(isa) > static_cast<int>(korvex::simd::best_isa())) {
      GTEST_LOG_(INFO) << name(isa) << " not available on this processor";
      continue;
    }
    const Results got = run_all(isa);
    ASSERT_EQ(got.exact.size(), base.exact.size());
    for (std::size_t i = 0; i < base.exact.size(); ++i) {
      if (std::isnan(base.exact[i]))
        EXPECT_TRUE(std::isnan(got.exact[i])) << name(isa) << " #" << i;
      else
        EXPECT_LE(ulps(got.exact[i], base.exact[i]), kMaxUlps)
            << name(isa) << " output #" << i << ": " << got.exact[i] << " against "
            << base.exact[i];
    }
    for (std::size_t i = 0; i < base.rounded.size(); ++i)
      EXPECT_NEAR(got.rounded[i], base.rounded[i], 1e-13 * (1.0 + std::fabs(base.rounded[i])))
          << name(isa) << " sum #" << i;
  }
}

// Masked lanes (an excluded expert, a zero likelihood, an overflowing gate,
// the lanes past the data) must not evaluate 0/0, inf*0 or 0*log(0): with
// invalid operations and divisions by zero trapping, every set runs through.
TEST(Dispatch, NoInstructionSetRaisesInvalidOperationsOnCleanData) {
  for (Isa isa : {Isa::kBaseline, Isa::kAvx2, Isa::kAvx512}) {
    if (static_cast<int>(isa) > static_cast<int>(korvex::simd::best_isa())) continue;
    const korvex::testing::ChildResult r = korvex::testing::run_child_capturing_stdout([&] {
      feenableexcept(FE_INVALID | FE_DIVBYZERO);
      const Results got = run_all(isa);
      return got.exact.empty() ? 1 : 0;
    });
    EXPECT_TRUE(r.exited(0)) << name(isa) << " trapped";
  }
}

// eloc_ picks each lane's cell means by comparisons (AVX2), by a permute of
// a register of means (AVX-512) or one by one (the scalar path).  Five
// cells, and cells outside 1..NCELL in several lanes of some blocks (their
// rows are NaN) while other blocks have none: every path gives the scalar
// path's posteriors, NaN where it gives NaN.
std::vector<double> eloc_with_odd_cells(Isa isa) {
  const Isa before = korvex::simd::use_isa_for_testing(isa);
  std::int32_t nind = 70, ncont = 2, nexp = 4, ncell = 5, ncat = 1, nsplit = 30;
  korvex::testing::Random rng(3);
  std::vector<double> x(nind * ncont), xcatr(nind), gate(nexp * (ncat + ncont)),
      catfac(nind * nexp);
  std::vector<double> detcov(nexp, 1.5), covinv, cmean(ncell * ncont * nexp),
      prop = {0.4, 0.3, 0.2, 0.1};
  std::vector<std::int32_t> cell(nind);
  for (double &v : x) v = rng.normal();
  for (double &v : xcatr) v = 1.0 + static_cast<int>(rng.uniform() * 3);
  for (double &v : gate) v = 0.3 * rng.normal();
  for (double &v : catfac) v = 0.1 + rng.uniform();
  for (double &v : cmean) v = rng.normal();
  for (int k = 0; k < nexp; ++k)
    for (int l = 0; l < ncont; ++l)
      for (int m = 0; m < ncont; ++m) covinv.push_back(l == m ? 1.0 + 0.2 * k : 0.1);
  for (auto &c : cell) c = 1 + static_cast<std::int32_t>(rng.uniform() * ncell);
  for (int i : {3, 17, 18, 40}) cell[i] = 0;  // before the first cell
  cell[5] = 6;                                // one past the last
  cell[41] = 9;                               // past the 8 a register holds
  cell[63] = -2;
  std::vector<double> post(nind * nexp, kSentinel);
  double obj = kSentinel;
  eloc_(&nind, &ncont, &nexp, &ncell, &ncat, nullptr, x.data(), xcatr.data(), post.data(),
        gate.data(), detcov.data(), covinv.data(), &nsplit, cmean.data(), nullptr, cell.data(),
        prop.data(), &obj, catfac.data());
  korvex::simd::use_isa_for_testing(before);
  for (int i = 0; i < nind; ++i)
    if (cell[i] < 1 || cell[i] > ncell) EXPECT_TRUE(std::isnan(post[i])) << "individual " << i;
  return post;
}

TEST(Dispatch, CellMeansArePickedAlikeByEveryInstructionSet) {
  const std::vector<double> base = eloc_with_odd_cells(Isa::kBaseline);
  for (Isa isa : {Isa::kAvx2, Isa::kAvx512}) {
    if (static_cast<int>(isa) > static_cast<int>(korvex::simd::best_isa())) continue;
    const std::vector<double> got = eloc_with_odd_cells(isa);
    for (std::size_t i = 0; i < base.size(); ++i) {
      if (std::isnan(base[i]))
        EXPECT_TRUE(std::isnan(got[i])) << name(isa) << " #" << i;
      else
        EXPECT_LE(ulps(got[i], base[i]), kMaxUlps) << name(isa) << " #" << i;
    }
  }
}

TEST(Dispatch, RunsAreReproducibleBitForBit) {
  const Results a = run_all(korvex::simd::best_isa()), b = run_all(korvex::simd::best_isa());
  EXPECT_EQ(a.exact, b.exact);
  EXPECT_EQ(a.rounded, b.rounded);
}

TEST(Dispatch, AWiderRequestIsNarrowedToWhatTheProcessorRuns) {
  const Isa before = korvex::simd::use_isa_for_testing(Isa::kAvx512);
  EXPECT_LE(static_cast<int>(korvex::simd::active_isa()),
            static_cast<int>(korvex::simd::best_isa()));
  korvex::simd::use_isa_for_testing(before);
}

}  // namespace
