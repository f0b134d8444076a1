// A complete estimation of each family, run as a caller runs it: the caller's
// preparation (inversions, and per family the categorical factor or the
// experts' likelihoods), the E-step, the caller's sums, the M-step with its
// gate solves, until the log-likelihood settles.  The observed-data
// log-likelihood, computed here from the parameters, must never fall, every
// row of POST must sum to 1, and the model that generated the data must come
// back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvex.h"
#include "support/cholesky.hpp"
#include "support/random.hpp"
#include "support/simulate.hpp"

namespace {

using namespace korvex::testing;

// One family's caller: its data and parameters, and the steps of one cycle.
struct Family {
  // The test owns each family through a unique_ptr to this base, so deletion needs a virtual
  // destructor.
  virtual ~Family() = default;
  virtual void prepare() = 0;               // what the caller forms before the E-step
  virtual void e_step() = 0;                // writes post
  virtual double density(int i) const = 0;  // the mixture density of individual i
  virtual void check_e_step() const {}      // family-specific checks of the E-step's outputs
  virtual void m_step() = 0;                // the caller's sums, then the M-step
  virtual void expect_recovered() const = 0;
  // Each derived constructor sets nind and nexp, which the test's loops rely on. Reaching
  // max_iterations without settling is a failure.
  int nind = 0, nexp = 0, max_iterations = 300;
  // One column of nind weights per expert: individual i and expert k are at post[i + k * nind].
  std::vector<double> post;
};

// COVINV and DETCOV of every expert from COV, as the caller inverts them.
void invert(const std::vector<double> &cov, int p, int K, std::vector<double> &covinv,
            std::vector<double> &detcov) {
  for (int k = 0; k < K; ++k) {
    const Inverse inv = cholesky_inverse(&cov[k * p * p], p);
    // A fatal assertion only leaves this function. The test wraps prepare() in
    // ASSERT_NO_FATAL_FAILURE so that the E-step never runs on the inverses of an earlier cycle.
    ASSERT_TRUE(inv.positive_definite) << "expert " << k;
    std::copy(inv.inverse.begin(), inv.inverse.end(), covinv.begin() + k * p * p);
    detcov[k] = inv.determinant;
  }
}

// The gate predictor of expert k at individual i: codes, then covariates.
double predictor(const Simulated &d, const std::vector<double> &gate, int K, int k, int i) {
  // Coefficients are stored expert first, those of the codes before those of the covariates. With
  // K = 2 and two codes, covariate 0 of expert 1 is at gate[1 + 2 * 2] = gate[5].
  double eta = 0.0;
  for (int l = 0; l < d.ncat; ++l) eta += d.code(i, l) * gate[k + l * K];
  for (int m = 0; m < d.ncont; ++m) eta += d.x(i, m) * gate[k + (d.ncat + m) * K];
  return eta;
}

// The categorical factor of expert k at individual i.
double categorical(const Simulated &d, const std::vector<double> &catpr, int maxcat, int k, int i) {
  // Codes count from 1, hence the minus one. With two variables and maxcat = 3, variable 0 with
  // code 3 under expert 1 reads catpr[0 + 4 + 6] = catpr[10]. Without categorical variables the
  // product stays 1.
  double c = 1.0;
  for (int l = 0; l < d.ncat; ++l)
    c *= catpr[l + (d.code(i, l) - 1) * d.ncat + k * d.ncat * maxcat];
  return c;
}

// Two 2 by 2 identity matrices, one after the other, which the families with normal experts copy
// as their starting COV.
const std::vector<double> kUnitCovariances = {1, 0, 0, 1, 1, 0, 0, 1};

// The family without categorical variables: its gate has just the p covariate coefficients, and
// its density has no categorical factor.
struct Continuous : Family {
  static constexpr int p = 2, K = 2;
  const std::vector<ExpertTruth> truth = {
      {0.4, {1.0, 0.3, 0.3, 0.5}, {}, {0.8, -0.5}},
      {0.6, {0.7, -0.2, -0.2, 1.2}, {}, {-0.3, 0.4}},
  };
  // Members are initialised in the order of declaration. The means must come before d, whose
  // initialiser reads them, and d before the sizes copied from it.
  const std::vector<std::vector<double>> true_mean = {{0.0, 0.0}, {4.0, 3.0}};
  const Simulated d = simulate(
      4000, p, 0, truth, [&](int k, const auto &) { return true_mean[k]; }, 20261220);
  // The library takes its scalars by address, so each size needs an object of the right integer
  // type.
  const std::int32_t n = d.nind, ncont = p, nk = K, nsplit = d.nsplit;
  // Start: shifted means, unit covariances, equal weights, flat gates.
  std::vector<double> prop = {0.5, 0.5}, mean = {0.5, 0.5, 3.5, 3.5}, cov = kUnitCovariances,
                      gate = std::vector<double>(K * p, 0.0),
                      covinv = std::vector<double>(p * p * K), detcov = std::vector<double>(K),
                      wsum = std::vector<double>(K), xsum = std::vector<double>(K * p);
  double obj = 0.0;

  // post needs its full size before the first E-step writes through the raw pointer.
  Continuous() {
    nind = d.nind, nexp = K;
    post.resize(nind * K);
  }
  void prepare() override { invert(cov, p, K, covinv, detcov); }
  void e_step() override {
    econt_(&n, &ncont, &nk, d.xcont.data(), post.data(), gate.data(), detcov.data(), covinv.data(),
           &nsplit, mean.data(), prop.data(), &obj);
  }
  // Computed from the parameters alone, without using post, so it can check the library's work.
  // The individuals before nsplit form one source and those from nsplit on the other, and
  // own_source gets that flag with the gate predictor. Covariates are stored by column, so the
  // values of one individual lie nind apart.
  double density(int i) const override {
    double s = 0.0;
    for (int k = 0; k < K; ++k)
      s += prop[k] *
           std::exp(log_normal(p, &d.xcont[i], nind, &mean[k * p], &covinv[k * p * p], detcov[k])) *
           own_source(predictor(d, gate, K, k, i), i >= nsplit);
    return s;
  }
  void m_step() override {
    for (int k = 0; k < K; ++k) {
      // The sums are formed anew in each cycle; without the reset the weights of earlier cycles
      // would be added in.
      wsum[k] = 0.0;
      for (int m = 0; m < p; ++m) xsum[k + m * K] = 0.0;
      for (int i = 0; i < nind; ++i) {
        wsum[k] += post[i + k * nind];
        for (int m = 0; m < p; ++m) xsum[k + m * K] += post[i + k * nind] * d.x(i, m);
      }
    }
    // Reads the sums formed above and post from the E-step, and replaces the gates, covariances,
    // means and proportions in place. The next prepare() has to invert the new covariances before
    // they are used.
    mcont_(&n, &ncont, &nk, d.xcont.data(), wsum.data(), xsum.data(), gate.data(), post.data(),
           cov.data(), mean.data(), &nsplit, prop.data());
  }
  void expect_recovered() const override {
    // Both sources need a fair number of individuals, as the gates are estimated from the contrast
    // between them.
    ASSERT_GT(nsplit, 500);
    ASSERT_LT(nsplit, nind - 500);
    // Expert k is compared with true expert k, without trying the other order. That relies on the
    // starting means lying near their own expert: (0.5, 0.5) for (0, 0) and (3.5, 3.5) for (4, 3).
    for (int k = 0; k < K; ++k) {
      // The sampling error of a share of 0.4 among 4000 individuals is about 0.008, so 0.03 is
      // nearly four times that.
      EXPECT_NEAR(prop[k], truth[k].prop, 0.03) << k;
      for (int m = 0; m < p; ++m) {
        EXPECT_NEAR(mean[m + k * p], true_mean[k][m], 0.1) << k;
        EXPECT_NEAR(gate[k + m * K], truth[k].gate[m], 0.25) << k;
      }
      for (int e = 0; e < p * p; ++e) EXPECT_NEAR(cov[e + k * p * p], truth[k].cov[e], 0.12) << k;
    }
  }
};

struct Independence : Family {
  // maxcat is the largest number of categories of any variable and sets the stride of the category
  // arrays; ng counts the gate coefficients of one expert, here four.
  static constexpr int p = 2, K = 2, L = 2, maxcat = 3, ng = L + p;
  const std::vector<ExpertTruth> truth = {
      {0.45, {1.0, 0.2, 0.2, 0.8}, {{0.6, 0.3, 0.1}, {0.7, 0.3}}, {0.3, -0.4, 0.6, -0.3}},
      {0.55, {0.6, -0.1, -0.1, 1.0}, {{0.1, 0.3, 0.6}, {0.2, 0.8}}, {-0.2, 0.25, -0.3, -0.4}},
  };
  const std::vector<std::vector<double>> true_mean = {{0.0, 0.0}, {3.5, -2.5}};
  const Simulated d = simulate(
      4000, p, L, truth, [&](int k, const auto &) { return true_mean[k]; }, 77);
  const std::int32_t n = d.nind, ncont = p, nk = K, ncat = L, nmax = maxcat, nsplit = d.nsplit;
  const std::int32_t ncats[2] = {3, 2};
  std::vector<double> prop = {0.5, 0.5}, mean = {0.5, 0.5, 3.0, -2.0}, cov = kUnitCovariances,
                      gate = std::vector<double>(K * ng, 0.0),
                      catpr = std::vector<double>(L * maxcat * K, 1.0 / 3.0),
                      covinv = std::vector<double>(p * p * K), detcov = std::vector<double>(K),
                      wsum = std::vector<double>(K), xsum = std::vector<double>(K * p),
                      catsum = std::vector<double>(K * L * maxcat);
  double obj = 0.0;

  Independence() {
    nind = d.nind, nexp = K;
    post.resize(nind * K);
    // CATPR(l, c, k); the unused (2, 3, k) entries hold a sentinel that the
    // M-step must leave alone.
    for (int k = 0; k < K; ++k) {
      // The second variable has only two categories, and at 1/3 each they would sum to 2/3, so its
      // start is set to one half each.
      catpr[1 + 0 * L + k * L * maxcat] = catpr[1 + 1 * L + k * L * maxcat] = 0.5;
      // For expert 1 this is entry 1 + 4 + 6 = 11, the last of the twelve.
      catpr[1 + 2 * L + k * L * maxcat] = -42.0;
    }
  }
  void prepare() override { invert(cov, p, K, covinv, detcov); }
  // This E-step takes the category probabilities themselves, so prepare() has no categorical
  // factor to form and density() multiplies it in on its own.
  void e_step() override {
    eindep_(&n, &ncont, &nk, &nmax, &ncat, d.xcont.data(), d.xcat.data(), post.data(), gate.data(),
            detcov.data(), covinv.data(), &nsplit, mean.data(), catpr.data(), prop.data(), &obj);
  }
  double density(int i) const override {
    double s = 0.0;
    for (int k = 0; k < K; ++k)
      s += prop[k] * categorical(d, catpr, maxcat, k, i) *
           own_source(predictor(d, gate, K, k, i), i >= nsplit) *
           std::exp(log_normal(p, &d.xcont[i], nind, &mean[k * p], &covinv[k * p * p], detcov[k]));
    return s;
  }
  void m_step() override {
    std::fill(wsum.begin(), wsum.end(), 0.0);
    std::fill(xsum.begin(), xsum.end(), 0.0);
    std::fill(catsum.begin(), catsum.end(), 0.0);
    for (int k = 0; k < K; ++k)
      for (int i = 0; i < nind; ++i) {
        const double w = post[i + k * nind];
        wsum[k] += w;
        for (int m = 0; m < p; ++m) xsum[k + m * K] += w * d.x(i, m);
        // CATSUM is stored expert first, unlike CATPR, which is stored variable first. With K = L
        // = 2, code 3 of variable 0 under expert 1 adds to catsum[1 + 0 + 2 * 4] = catsum[9].
        for (int l = 0; l < L; ++l) catsum[k + l * K + (d.code(i, l) - 1) * K * L] += w;
      }
    mindep_(&n, &ncont, &nk, &nmax, &ncat, d.xcont.data(), d.xcat.data(), wsum.data(), xsum.data(),
            catsum.data(), post.data(), gate.data(), cov.data(), mean.data(), catpr.data(), ncats,
            &nsplit, prop.data());
  }
  void expect_recovered() const override {
    for (int k = 0; k < K; ++k) {
      EXPECT_NEAR(prop[k], truth[k].prop, 0.03) << k;
      for (int m = 0; m < p; ++m) EXPECT_NEAR(mean[m + k * p], true_mean[k][m], 0.1) << k;
      for (int e = 0; e < p * p; ++e) EXPECT_NEAR(cov[e + k * p * p], truth[k].cov[e], 0.12) << k;
      for (int j = 0; j < ng; ++j)
        EXPECT_NEAR(gate[k + j * K], truth[k].gate[j], 0.25) << k << "," << j;
      for (int l = 0; l < L; ++l) {
        double total = 0.0;
        // The loop ends at the variable's own number of categories, which keeps the sentinel out
        // of the total.
        for (int c = 0; c < ncats[l]; ++c) {
          EXPECT_NEAR(catpr[l + c * L + k * L * maxcat], truth[k].catpr[l][c], 0.04);
          total += catpr[l + c * L + k * L * maxcat];
        }
        EXPECT_NEAR(total, 1.0, 1e-12);
      }
      // Exact comparison works because -42 is exact in a double and the entry should never be
      // written.
      EXPECT_EQ(catpr[1 + 2 * L + k * L * maxcat], -42.0) << "category beyond NCATS written";
    }
  }
};

// The caller forms the cells, the categorical factor and the codes as Reals
// for the E-step, and the cell sums for the M-step.
struct Location : Family {
  // locvar counts from 1, as the library expects it. The location variable has three categories,
  // equal to ncell, so its code can serve directly as the cell number.
  static constexpr int p = 2, K = 2, L = 2, ncell = 3, maxcat = 3, locvar = 1, ng = L + p;
  const std::vector<ExpertTruth> truth = {
      {0.4, {0.5, 0.1, 0.1, 0.4}, {{0.5, 0.3, 0.2}, {0.7, 0.3}}, {0.2, -0.3, 0.5, -0.2}},
      {0.6, {0.4, -0.1, -0.1, 0.6}, {{0.2, 0.3, 0.5}, {0.3, 0.7}}, {-0.3, 0.2, -0.4, -0.3}},
  };
  // Cell means: expert base plus a shift per cell of the location variable.
  static double cell_mean(int k, int cell, int m) {
    constexpr double base[2][2] = {{0.0, 0.0}, {4.0, -3.0}};
    constexpr double shift[2][3][2] = {{{-1.5, 0.0}, {0.0, 0.0}, {1.5, 1.0}},
                                       {{0.0, -1.0}, {1.0, 0.0}, {2.0, 1.0}}};
    // Cells count from 1. For k = 1, cell 3 and m = 1 the mean is -3 + 1 = -2.
    return base[k][m] + shift[k][cell - 1][m];
  }
  const Simulated d = simulate(
      5000, p, L, truth,
      [](int k, const std::vector<std::int32_t> &codes) {
        // The mean depends on the individual's own code of the location variable, which is
        // codes[0].
        return std::vector<double>{cell_mean(k, codes[0], 0), cell_mean(k, codes[0], 1)};
      },
      4242);
  const std::int32_t n = d.nind, ncont = p, nk = K, ncat = L, nc = ncell, nmax = maxcat,
                     lv = locvar, nsplit = d.nsplit;
  const std::int32_t ncats[2] = {3, 2};
  std::vector<std::int32_t> cell = std::vector<std::int32_t>(d.nind);
  // The E-step of this family takes the codes as Reals, while the M-step takes the integer codes
  // in d.xcat.
  std::vector<double> xcatr = std::vector<double>(d.xcat.begin(), d.xcat.end());
  std::vector<double> prop = {0.5, 0.5}, cov = kUnitCovariances,
                      gate = std::vector<double>(K * ng, 0.0),
                      cmean = std::vector<double>(ncell * p * K),
                      catpr = std::vector<double>(L * maxcat * K, 1.0 / 3.0),
                      covinv = std::vector<double>(p * p * K), detcov = std::vector<double>(K),
                      catfac = std::vector<double>(d.nind * K), wsum = std::vector<double>(K),
                      catsum = std::vector<double>(K * L * maxcat),
                      cxsum = std::vector<double>(K * p * ncell);
  double obj = 0.0;

  Location() {
    nind = d.nind, nexp = K;
    post.resize(nind * K);
    // code() counts variables from 0, so the library's number for the variable is lowered by one.
    for (int i = 0; i < nind; ++i) cell[i] = d.code(i, locvar - 1);
    for (int k = 0; k < K; ++k) {
      catpr[1 + 0 * L + k * L * maxcat] = catpr[1 + 1 * L + k * L * maxcat] = 0.5;
      // All cell means start 0.4 above the truth. A common shift keeps each expert nearest to its
      // own true means, as the comparison by index in expect_recovered() needs.
      for (int m = 0; m < p; ++m)
        for (int c = 0; c < ncell; ++c)
          cmean[c + m * ncell + k * ncell * p] = cell_mean(k, c + 1, m) + 0.4;
    }
  }
  // Both the E-step and density() read catfac, so it has to be formed again from the current catpr
  // in every cycle. It matches the parameters only until the M-step changes them.
  void prepare() override {
    invert(cov, p, K, covinv, detcov);
    for (int k = 0; k < K; ++k)
      for (int i = 0; i < nind; ++i) catfac[i + k * nind] = categorical(d, catpr, maxcat, k, i);
  }
  void e_step() override {
    eloc_(&n, &ncont, &nk, &nc, &ncat, nullptr, d.xcont.data(), xcatr.data(), post.data(),
          gate.data(), detcov.data(), covinv.data(), &nsplit, cmean.data(), nullptr, cell.data(),
          prop.data(), &obj, catfac.data());
  }
  double density(int i) const override {
    double s = 0.0;
    for (int k = 0; k < K; ++k) {
      double mu[p];
      // Means are stored cell first, so the p values of one cell lie ncell apart; they are
      // gathered here because log_normal takes them side by side.
      for (int m = 0; m < p; ++m) mu[m] = cmean[(cell[i] - 1) + m * ncell + k * ncell * p];
      s += prop[k] * catfac[i + k * nind] * own_source(predictor(d, gate, K, k, i), i >= nsplit) *
           std::exp(log_normal(p, &d.xcont[i], nind, mu, &covinv[k * p * p], detcov[k]));
    }
    return s;
  }
  void m_step() override {
    std::fill(wsum.begin(), wsum.end(), 0.0);
    std::fill(catsum.begin(), catsum.end(), 0.0);
    std::fill(cxsum.begin(), cxsum.end(), 0.0);
    for (int k = 0; k < K; ++k)
      for (int i = 0; i < nind; ++i) {
        const double w = post[i + k * nind];
        wsum[k] += w;
        for (int l = 0; l < L; ++l) catsum[k + l * K + (d.code(i, l) - 1) * K * L] += w;
        // Sums go by expert, covariate and cell, while cmean goes by cell, covariate and expert.
        // Covariate 0 in cell 3 under expert 1 is cxsum[1 + 0 + 2 * 4] = cxsum[9], but cmean[2 + 0
        // + 6] = cmean[8].
        for (int m = 0; m < p; ++m) cxsum[k + m * K + (cell[i] - 1) * K * p] += w * d.x(i, m);
      }
    mloc_(&n, &ncont, &nk, &nc, &ncat, &nmax, d.xcont.data(), d.xcat.data(), wsum.data(),
          catsum.data(), cxsum.data(), post.data(), gate.data(), cov.data(), cmean.data(),
          catpr.data(), &lv, ncats, &nsplit, prop.data());
  }
  void expect_recovered() const override {
    for (int k = 0; k < K; ++k) {
      EXPECT_NEAR(prop[k], truth[k].prop, 0.03) << k;
      for (int m = 0; m < p; ++m)
        for (int c = 0; c < ncell; ++c)
          EXPECT_NEAR(cmean[c + m * ncell + k * ncell * p], cell_mean(k, c + 1, m), 0.12)
              << k << m << c;
      for (int e = 0; e < p * p; ++e) EXPECT_NEAR(cov[e + k * p * p], truth[k].cov[e], 0.08) << k;
      for (int j = 0; j < ng; ++j)
        EXPECT_NEAR(gate[k + j * K], truth[k].gate[j], 0.25) << k << "," << j;
      for (int l = 0; l < L; ++l)
        for (int c = 0; c < ncats[l]; ++c)
          EXPECT_NEAR(catpr[l + c * L + k * L * maxcat], truth[k].catpr[l][c], 0.04);
    }
  }
};

// Extreme arguments give the limits: for a very negative t the exponential becomes infinite and
// the result is 0, for a very large one it vanishes and the result is 1.
double sigmoid(double t) { return 1.0 / (1.0 + std::exp(-t)); }

// Each expert is a logistic regression on (1, x1) of the individual's binary
// responses (five repeated trials, so that the experts are identifiable from
// the responses and not only from the gates), whose likelihoods the caller
// evaluates and refits by weighted Newton steps; the library weighs them,
// keeps the running sums, and refits weights and gates.
struct Logistic : Family {
  // Three gate coefficients per expert: one for the code and two for the covariates.
  static constexpr int K = 2, p = 2, L = 1, ng = L + p, kTrials = 5;
  // The covariates have the same distribution under both experts: the
  // experts differ in the response model and the gate only.
  const std::vector<ExpertTruth> truth = {
      {0.4, {1, 0, 0, 1}, {{0.5, 0.5}}, {0.4, 0.8, -0.5}},
      {0.6, {1, 0, 0, 1}, {{0.5, 0.5}}, {-0.3, -0.6, 0.7}},
  };
  // The slopes have opposite signs. At x1 = 0 the first expert responds with probability 0.12 and
  // the second with 0.88.
  static constexpr double true_beta[2][2] = {{-2.0, 3.0}, {2.0, -3.0}};
  const Simulated d = simulate(
      8000, p, L, truth,
      [](int, const auto &) {
        return std::vector<double>{0.0, 0.0};
      },
      99);
  const std::int32_t n = d.nind, ncont = p, nk = K, ncat = L, nsplit = d.nsplit;
  std::vector<int> y = std::vector<int>(d.nind);
  std::vector<double> x1 = std::vector<double>(d.nind);
  // The start has the signs of the truth, which keeps the experts in their order.
  double beta[2][2] = {{-1.5, 2.0}, {1.5, -2.0}};
  std::vector<double> prop = {0.5, 0.5}, gate = std::vector<double>(K * ng, 0.0),
                      explik = std::vector<double>(d.nind * K), wsum = std::vector<double>(K),
                      xsum = std::vector<double>(K * p);
  double obj = 0.0;

  Logistic() {
    nind = d.nind, nexp = K, max_iterations = 400;
    post.resize(nind * K);
    Random rng(1234);
    // Responses are drawn from the expert that generated the individual. y[i] counts successes
    // from 0 to kTrials; the estimation itself never sees d.expert.
    for (int i = 0; i < nind; ++i) {
      x1[i] = d.x(i, 0);
      const int k = d.expert[i];
      for (int t = 0; t < kTrials; ++t)
        y[i] += rng.bernoulli(sigmoid(true_beta[k][0] + true_beta[k][1] * x1[i]));
    }
  }
  void prepare() override {
    for (int k = 0; k < K; ++k)
      for (int i = 0; i < nind; ++i) {
        const double q = sigmoid(beta[k][0] + beta[k][1] * x1[i]);
        // The binomial coefficient is left out. It is the same for both experts, so it cancels in
        // the posterior weights and only shifts the log-likelihood by a constant. std::pow(0, 0)
        // is 1, so a probability of exactly 0 or 1 still works when the responses agree with it.
        explik[i + k * nind] = std::pow(q, y[i]) * std::pow(1 - q, kTrials - y[i]);
      }
    // The sums come from the E-step here, and m_step() hands wsum on without forming it again, so
    // they have to start each cycle at zero.
    std::fill(wsum.begin(), wsum.end(), 0.0);
    std::fill(xsum.begin(), xsum.end(), 0.0);
  }
  void e_step() override {
    elogreg_(&n, &ncont, &nk, &ncat, d.xcont.data(), d.xcat.data(), wsum.data(), xsum.data(),
             post.data(), gate.data(), &nsplit, prop.data(), &obj, explik.data());
  }
  double density(int i) const override {
    double s = 0.0;
    for (int k = 0; k < K; ++k)
      s += prop[k] * explik[i + k * nind] * own_source(predictor(d, gate, K, k, i), i >= nsplit);
    return s;
  }
  // The running sums are the posterior totals of this call.
  void check_e_step() const override {
    for (int k = 0; k < K; ++k) {
      double w = 0.0;
      for (int i = 0; i < nind; ++i) w += post[i + k * nind];
      // The allowance grows with the number of terms: for 8000 individuals it is 8e-6.
      ASSERT_NEAR(wsum[k], w, 1e-9 * nind);
    }
  }
  // Weighted maximum-likelihood fit of P(y = 1) = sigmoid(b0 + b1 x) to y[i]
  // successes out of kTrials, by Newton iterations from b.
  void newton_refit(const double *w, double b[2]) const {
    for (int iter = 0; iter < 50; ++iter) {
      double g0 = 0, g1 = 0, h00 = 0, h01 = 0, h11 = 0;
      for (int i = 0; i < nind; ++i) {
        // r is the individual's part of the gradient and v its part of the negative second
        // derivative. With weight 1, q = 0.6 and 4 successes out of 5, r = 4 - 3 = 1 and v = 5 *
        // 0.6 * 0.4 = 1.2.
        const double q = sigmoid(b[0] + b[1] * x1[i]), r = w[i] * (y[i] - kTrials * q),
                     v = w[i] * kTrials * q * (1 - q);
        g0 += r;
        g1 += r * x1[i];
        h00 += v;
        h01 += v * x1[i];
        h11 += v * x1[i] * x1[i];
      }
      // The determinant is positive as long as x1 takes different values among individuals with
      // weight; the step below divides by it.
      const double det = h00 * h11 - h01 * h01;
      // Solves the symmetric 2 by 2 system for the Newton step by Cramer's rule.
      const double d0 = (h11 * g0 - h01 * g1) / det, d1 = (h00 * g1 - h01 * g0) / det;
      b[0] += d0;
      b[1] += d1;
      // The test comes after the step is applied, so b includes the last correction.
      if (std::fabs(d0) + std::fabs(d1) < 1e-13) break;
    }
  }
  void m_step() override {
    // Each expert is fitted with its own column of post as weights, starting from the coefficients
    // of the previous cycle. Iterating to convergence matters: a fit that stopped short could
    // lower the log-likelihood and break the monotone check.
    for (int k = 0; k < K; ++k) newton_refit(&post[k * nind], beta[k]);
    mlogreg_(&n, &ncont, &nk, &ncat, d.xcont.data(), d.xcat.data(), wsum.data(), nullptr,
             post.data(), gate.data(), &nsplit, prop.data());
  }
  void expect_recovered() const override {
    for (int k = 0; k < K; ++k) {
      EXPECT_NEAR(prop[k], truth[k].prop, 0.04) << k;
      // The response coefficients get wider limits than the proportions, the slope the widest,
      // since they are estimated less precisely.
      EXPECT_NEAR(beta[k][0], true_beta[k][0], 0.35) << k;
      EXPECT_NEAR(beta[k][1], true_beta[k][1], 0.5) << k;
      for (int j = 0; j < ng; ++j)
        EXPECT_NEAR(gate[k + j * K], truth[k].gate[j], 0.3) << k << "," << j;
    }
  }
};

struct Case {
  const char *name;
  // A factory rather than a finished object, so the data are simulated when the test runs and not
  // when it is registered.
  std::function<std::unique_ptr<Family>()> make;
};

class EstimationCycle : public ::testing::TestWithParam<Case> {};

// Each cycle measures the log-likelihood between the E-step and the M-step, while the prepared
// inverses, factors and likelihoods still belong to the parameters in use. Moving that sum after
// m_step() would mix new parameters with old inverses.
TEST_P(EstimationCycle, RecoversTheGeneratingModelWithMonotoneLikelihood) {
  const std::unique_ptr<Family> f = GetParam().make();
  // Starting from minus infinity, the first cycle passes the monotone check and cannot count as
  // settled.
  double previous = -INFINITY;
  int iterations = 0;
  for (; iterations < f->max_iterations; ++iterations) {
    SCOPED_TRACE("iteration " + std::to_string(iterations));
    ASSERT_NO_FATAL_FAILURE(f->prepare());
    f->e_step();
    double loglik = 0.0;
    for (int i = 0; i < f->nind; ++i) {
      double total = 0.0;
      for (int k = 0; k < f->nexp; ++k) total += f->post[i + k * f->nind];
      ASSERT_NEAR(total, 1.0, 1e-12) << "individual " << i;
      loglik += std::log(f->density(i));
    }
    ASSERT_NO_FATAL_FAILURE(f->check_e_step());
    // The small allowance covers rounding and the gate solves: at a log-likelihood of -10000 a
    // fall of 1e-5 is still accepted.
    ASSERT_GE(loglik, previous - 1e-9 * std::fabs(loglik));
    // At -10000 the run settles once the change is below 1e-7. Leaving before the M-step means
    // that the parameters checked below are the ones just measured.
    if (std::fabs(loglik - previous) < 1e-11 * std::fabs(loglik)) break;
    previous = loglik;
    f->m_step();
  }
  // Only the break leaves the loop with iterations below the limit, so equality means the run
  // never settled.
  EXPECT_LT(iterations, f->max_iterations) << "did not settle";
  f->expect_recovered();
}

// The last argument turns each case's name into the test's suffix; GoogleTest needs such names to
// be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Families, EstimationCycle,
    ::testing::Values(Case{"continuous", [] { return std::make_unique<Continuous>(); }},
                      Case{"independence", [] { return std::make_unique<Independence>(); }},
                      Case{"location", [] { return std::make_unique<Location>(); }},
                      Case{"logistic", [] { return std::make_unique<Logistic>(); }}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
