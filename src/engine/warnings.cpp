/*
 * Turns the end of a fit into warning texts. warning_terms reduces the posteriors to a few numbers
 * per expert, which can also be added up over parts of the data; separating_gates and
 * degenerate_expert judge those numbers and the parameters; fit_warnings words what they find. The
 * overloads taking a FitResult compute the terms first and hand them to the others, so both routes
 * share the same tests and words.
 */
#include "engine/warnings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "engine/log_density.hpp"
#include "engine/model.hpp"

namespace korvex::engine {
namespace {

// DIGITS counts significant digits, not decimals: 1234.5 with 3 digits reads "1.23e+03".
std::string number(double v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*g", digits, v);
  return buf;
}

// Gate predictor eta_k(x_i) in the fit's columns: codes, then covariates.
double predictor(const FitData &d, const std::vector<double> &gate, std::int32_t nexp,
                 std::int32_t i, std::int32_t k) {
  const std::size_t n = static_cast<std::size_t>(d.nind), K = static_cast<std::size_t>(nexp);
  // A continuous fit has no code columns in its gate, so its covariates start at gate column 0;
  // otherwise they follow the ncat codes. Data and gate are both stored by columns, with strides n
  // and K.
  const std::size_t nc = d.family == Family::continuous ? 0 : static_cast<std::size_t>(d.ncat);
  const std::size_t si = static_cast<std::size_t>(i), sk = static_cast<std::size_t>(k);
  double eta = 0.0;
  for (std::size_t l = 0; l < nc; ++l)
    eta += static_cast<double>(d.xcat[si + l * n]) * gate[sk + l * K];
  for (std::size_t m = 0; m < static_cast<std::size_t>(d.ncont); ++m)
    eta += gate[sk + (nc + m) * K] * d.xcont[si + m * n];
  return eta;
}

}  // namespace

std::string degenerate_expert(const FitData &data, const Model &model,
                              const std::vector<double> &post, std::int32_t k) {
  // The expert's weight is the sum of its column of the n x K posteriors.
  const std::size_t n = static_cast<std::size_t>(data.nind), sk = static_cast<std::size_t>(k);
  double weight = 0.0;
  for (std::size_t i = 0; i < n; ++i) weight += post[i + n * sk];
  return degenerate_expert(data, model.params(), weight, k);
}

std::string degenerate_expert(const FitData &data, const Params &p, double weight, std::int32_t k) {
  const std::size_t sk = static_cast<std::size_t>(k);
  const double per_expert =
      static_cast<double>(count_free_parameters(data, 2) - count_free_parameters(data, 1) - 1);
  // The reasons are tried in order and the first one found is returned; an empty text means none.
  // The parameter count is what a second expert adds to the model, less one: with counts of 5 and
  // 11 it is 5, and a weight below 5 is reported.
  if (weight < kFewIndividuals || weight < per_expert)
    return "rests on " + number(weight, 3) + " individuals (its posterior weight) for its " +
           std::to_string(static_cast<std::int64_t>(per_expert)) + " parameters";
  const std::size_t P = static_cast<std::size_t>(data.ncont);
  // Without continuous columns, or with arrays too short to reach expert k, there is no covariance
  // to judge.
  if (P == 0 || p.cov.size() < P * P * (sk + 1) || p.logdet.size() <= sk) return "";
  const double *cov = p.cov.data() + P * P * sk;
  double log_diagonal = 0.0;
  for (std::size_t m = 0; m < P; ++m) {
    const double v = cov[m + P * m];
    // Written as a negation so that a NaN variance is reported too. Passing it also comes before
    // the logarithm below.
    if (!(v >= kSingularCovariance))
      return "has a variance of " + number(v, 3) +
             " (in units of the column's variance) on its individuals: they share a value";
    log_diagonal += std::log(v);
  }
  // The log determinant less the logs of the variances is that of the correlation matrix, so the
  // columns' units cancel. For two columns with correlation 0.6 it is ln(1 - 0.36) = ln 0.64; it
  // falls without bound as the correlation nears 1. With one column it is 0 and tells nothing.
  if (P > 1 && p.logdet[sk] - log_diagonal < std::log(kSingularCovariance))
    return "has a singular covariance matrix (its individuals lie on a line or plane)";
  return "";
}

bool is_degenerate(const FitData &data, const Model &model, const std::vector<double> &post) {
  for (std::int32_t k = 0; k < model.nexp(); ++k)
    if (!degenerate_expert(data, model, post, k).empty()) return true;
  return false;
}

// The total must already have its experts' sizes: the loop runs over its own, so an empty total
// would take up the exclusions only. NEXT needs at least as many experts.
void WarningTerms::add(const WarningTerms &next) {
  for (std::size_t k = 0; k < weight.size(); ++k) {
    weight[k] += next.weight[k];
    largest[k] = std::max(largest[k], next.largest[k]);
    at_one[k] += next.at_one[k];
    at_two[k] += next.at_two[k];
  }
  excluded += next.excluded;
}

WarningTerms warning_terms(const FitData &data, const std::vector<double> &gate, std::int32_t nexp,
                           const std::vector<double> &post, ThreadPool *pool) {
  const std::size_t n = static_cast<std::size_t>(data.nind), K = static_cast<std::size_t>(nexp);
  WarningTerms t;
  t.weight.assign(K, 0.0);
  t.largest.assign(K, 0.0);
  t.at_one.assign(K, 0.0);
  t.at_two.assign(K, 0.0);
  // Rows by chunks: the chunk's gate terms w ln g(eta) and w ln g(2 eta) by
  // blocks on the pool, with each block's largest |eta| and exclusions (a
  // maximum and a count, the same in any order); then the sums on the
  // calling thread, expert by expert in row order.
  constexpr std::size_t kChunk = 1 << 15, kBlock = 1 << 11, kBlocks = kChunk / kBlock;
  const std::size_t chunk = std::min(n, kChunk);
  // Sized for one chunk, so this memory stops growing once n passes the chunk size.
  std::vector<double> one(chunk * K), two(chunk * K);
  std::vector<double> block_largest(kBlocks * K), block_excluded(kBlocks);
  ThreadPool one_thread(1);
  ThreadPool &run_on = pool != nullptr ? *pool : one_thread;
  for (std::size_t first = 0; first < n; first += kChunk) {
    const std::size_t rows = std::min(kChunk, n - first);
    // Rounded up for a short last block: 40000 rows make chunks of 32768 and 7232 rows, with 16
    // and 4 blocks.
    const std::size_t blocks = (rows + kBlock - 1) / kBlock;
    run_on.for_each(static_cast<std::int64_t>(blocks), [&](std::int64_t b, int) {
      const std::size_t sb = static_cast<std::size_t>(b);
      double *largest = block_largest.data() + K * sb;
      // The slots are used again by each chunk, so the last chunk's maximum has to be cleared.
      std::fill(largest, largest + K, 0.0);
      double excluded = 0.0;
      for (std::size_t j = sb * kBlock; j < std::min(rows, (sb + 1) * kBlock); ++j) {
        const std::size_t i = first + j;
        // The strict comparison gives a tie to the lower expert: 0.4, 0.4, 0.2 belongs to expert
        // 0. A row whose posteriors are all 0 keeps -1 and counts as excluded.
        std::int32_t own = -1;  // most probable expert (-1: excluded from all)
        double top = 0.0;
        for (std::size_t k = 0; k < K; ++k)
          if (post[i + n * k] > top) {
            top = post[i + n * k];
            own = static_cast<std::int32_t>(k);
          }
        if (own < 0) excluded += 1.0;
        const bool second = static_cast<std::int32_t>(i) >= data.nsplit;
        for (std::int32_t k = 0; k < nexp; ++k) {
          const std::size_t sk = static_cast<std::size_t>(k);
          const double eta = predictor(data, gate, nexp, static_cast<std::int32_t>(i), k);
          const double w = post[i + n * sk];
          if (w > 0.0) {
            one[j + chunk * sk] = w * log_gate(eta, second);
            // The predictor is linear without a constant term, so doubling it equals doubling
            // every gate coefficient: an eta of 3 becomes 6.
            two[j + chunk * sk] = w * log_gate(2.0 * eta, second);
          }
          // Only an individual's most probable expert takes its |eta|, so a far point with a tiny
          // posterior cannot make a gate look large.
          if (own == k) largest[sk] = std::max(largest[sk], std::fabs(eta));
        }
      }
      block_excluded[sb] = excluded;
    });
    for (std::size_t b = 0; b < blocks; ++b) {
      t.excluded += block_excluded[b];
      for (std::size_t k = 0; k < K; ++k)
        t.largest[k] = std::max(t.largest[k], block_largest[K * b + k]);
    }
    for (std::size_t k = 0; k < K; ++k)
      for (std::size_t j = 0; j < rows; ++j) {
        const double w = post[first + j + n * k];
        t.weight[k] += w;
        // Must be the same test as in the blocks: where the weight is 0 nothing was written, and
        // the buffers may still hold values of the previous chunk. Adding here in row order keeps
        // the rounding the same for any number of threads.
        if (w > 0.0) {
          t.at_one[k] += one[j + chunk * k];
          t.at_two[k] += two[j + chunk * k];
        }
      }
  }
  return t;
}

std::vector<double> separating_gates(const WarningTerms &t) {
  // The ray test: the expert's weighted gate log-likelihood at twice the
  // coefficients.  A finite maximum lies below it (the log-likelihood is
  // concave along the ray and peaks at 1); separated sources lie at or
  // above it, the log-likelihood rising towards 0 as the coefficients grow.
  std::vector<double> out(t.largest.size(), 0.0);
  // Sums of -2 at one and -0.5 at two mark the gate; -5 and -7 do not. The size test is needed
  // because a gate of zeros has equal sums, which would pass the second test. The result is the
  // largest |eta|, or 0 for a gate that does not separate.
  for (std::size_t k = 0; k < out.size(); ++k)
    if (t.largest[k] > kSeparationPredictor && t.at_two[k] >= t.at_one[k]) out[k] = t.largest[k];
  return out;
}

std::vector<double> separating_gates(const FitData &data, const FitResult &result) {
  return separating_gates(
      warning_terms(data, result.model->params().gate, result.model->nexp(), result.post));
}

std::vector<std::string> fit_warnings(const FitData &data, const FitResult &result,
                                      ThreadPool *pool) {
  const Model &model = *result.model;
  return fit_warnings(data, model.params(),
                      warning_terms(data, model.params().gate, model.nexp(), result.post, pool),
                      result.converged, result.iterations);
}

std::vector<std::string> fit_warnings(const FitData &data, const Params &p,
                                      const WarningTerms &terms, bool converged, int iterations) {
  std::vector<std::string> out;
  const std::vector<double> separating = separating_gates(terms);
  // The number of experts comes from the terms, so they and P must belong to the same fit.
  const std::int32_t nexp = static_cast<std::int32_t>(terms.weight.size());
  for (std::int32_t k = 0; k < nexp; ++k) {
    const std::string name = "expert " + std::to_string(k + 1);
    const double largest = separating[static_cast<std::size_t>(k)];
    if (largest > 0.0)
      out.push_back(name + ": the gate separates the sources (|linear predictor| up to " +
                    number(largest, 3) +
                    " on its individuals, and larger coefficients fit still better): the "
                    "likelihood has no maximum in that direction, so the gate coefficients "
                    "are not estimates and their size only reflects where the solver stopped");
    // Tested whether or not the gate was reported, so one expert can get two warnings, the gate's
    // first.
    const std::string why =
        degenerate_expert(data, p, terms.weight[static_cast<std::size_t>(k)], k);
    if (!why.empty()) {
      std::string line = name;
      line += ' ';
      line += why;
      line +=
          ": a spurious maximum of the likelihood that fits a few points rather than a group; "
          "try fewer experts or more starts";
      out.push_back(std::move(line));
    }
  }
  // The count is kept as a double so that it adds up like the other terms; being a sum of ones, it
  // converts exactly.
  const auto excluded = static_cast<std::int64_t>(terms.excluded);
  if (excluded > 0)
    out.push_back(std::to_string(excluded) + " individual" + (excluded == 1 ? " lies" : "s lie") +
                  " outside every expert (the library's density thresholds excluded " +
                  (excluded == 1 ? "it" : "them") + "): they take no part in the fit");
  // Concerns the whole fit, so it comes once and last, after the experts and the exclusions.
  if (!converged)
    out.push_back("the best start did not converge within " + std::to_string(iterations) +
                  " iterations: its estimates are not an optimum; raise the iteration limit");
  return out;
}

}  // namespace korvex::engine
