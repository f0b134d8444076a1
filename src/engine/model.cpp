/*
 * Carries the steps of the mixture's EM fit that the families share: passes over blocks of rows,
 * the start of the M-step, the log-likelihood and the checks on a fit. The E-step fills the
 * posteriors and leaves its sums in totals_, with the objective in slot 0; the M-step and
 * log_likelihood_after_e_step take them from there instead of passing over the data again. Flags
 * record whether those sums still belong to the current posteriors. Scratch memory is cut into one
 * piece per worker, so it must be sized again whenever the pool or the M-step path changes. Block
 * sums go through sum_over_blocks, while the family-specific terms come from the models that
 * make_model creates.
 */
#include "engine/model.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <string>

#include "engine/covariance.hpp"
#include "engine/error.hpp"
#include "engine/log_density.hpp"
#include "engine/partition.hpp"
#include "engine/sums.hpp"
#include "engine/sums_em.hpp"

namespace korvex::engine {

// The start is neutral: equal proportions, and gate coefficients of 0, which give eta = 0 and so
// probability 1/2 for either source.
Model::Model(const FitData &data, std::int32_t nexp) : d_(data), nexp_(nexp) {
  const std::size_t k = static_cast<std::size_t>(nexp);
  p_.prop.assign(k, 1.0 / static_cast<double>(nexp));
  p_.gate.assign(k * static_cast<std::size_t>(gate_width(data)), 0.0);
  size_scratch();
}

// The scratch is divided by the pool's size wherever it is used, so a new pool needs a new layout
// at once.
void Model::set_pool(ThreadPool *pool) {
  pool_ = pool;
  size_scratch();
}

ThreadPool &Model::pool() const {
  // A pool of one thread creates none; every model without a pool of its own
  // may share it, since it runs every call on the thread that makes it.
  static ThreadPool serial(1);
  return pool_ != nullptr ? *pool_ : serial;
}

// The path is checked before anything changes, so a refused path leaves the model as it was.
void Model::set_m_step_path(MStepPath path) {
  if (!m_step_path_available(d_.family, path))
    throw UsageError("the " + std::string(family_name(d_.family)) +
                     " family's M-step cannot be taken from sums");
  m_step_path_ = path;
  size_scratch();
}

void Model::size_scratch() {
  const std::size_t workers = static_cast<std::size_t>(pool().size());
  const std::size_t k = static_cast<std::size_t>(nexp_);
  // Data shorter than one block need scratch only for the rows they have.
  const std::size_t rows = static_cast<std::size_t>(
      std::min(d_.blocked.blocks().block_rows(), d_.blocked.blocks().rows()));
  post_scratch_.assign(workers * rows * k, 0.0);
  // Each worker's piece holds one term per expert, followed by NCONT values of work space for the
  // row.
  log_scratch_.assign(workers * (k + static_cast<std::size_t>(d_.ncont)), 0.0);
  // Each worker's piece holds a rows x k table of terms, then the work space of excluded_share_sum
  // and block_log_terms.
  block_terms_scratch_.assign(workers * (rows * k + block_log_terms_work(rows)), 0.0);
  if (m_step_path_ == MStepPath::sums) {
    code_scratch_.assign(workers * rows * static_cast<std::size_t>(d_.ncat), 0.0);
    pass_scratch_.resize(workers);
  }
}

// Runs one M-step as a dialogue with SumsEm: it requests a kind of sums, a pass over the blocks
// forms them from POST, and advance() takes them and sets the next request. The loop ends when an
// E-step is requested, since that is the caller's part; the parameters reached are then taken
// over.
void Model::m_step_by_sums(const std::vector<double> &post, int iteration) {
  const std::size_t k = static_cast<std::size_t>(nexp_), n = static_cast<std::size_t>(d_.nind),
                    p = static_cast<std::size_t>(d_.ncont), nc = static_cast<std::size_t>(d_.ncat);
  // The moments are summed about a shift that keeps their squares accurate:
  // the current means, or before the first M-step the overall ones.
  Params at;
  at.gate = p_.gate;
  std::vector<double> overall(p, 0.0);
  // Before the first M-step there are no fitted means to use, so every expert gets the same shift,
  // the mean of each column over all individuals.
  if (moments_shifted_by_means_) {
    at.mean = p_.mean;
  } else {
    for (std::size_t m = 0; m < p; ++m) {
      for (std::size_t i = 0; i < n; ++i) overall[m] += d_.xcont[i + m * n];
      overall[m] /= static_cast<double>(n);
    }
    at.mean.resize(p * k);
    for (std::size_t e = 0; e < k; ++e)
      for (std::size_t m = 0; m < p; ++m) at.mean[m + e * p] = overall[m];
  }
  SumsEm em(coding_of(d_, std::move(overall)), nexp_, 0.0, 0);
  em.start_at(at, iteration);
  const std::int32_t g = gate_width(d_);
  const std::size_t width =
      pass_sums_width(PassKind::start, nexp_, d_.ncont, 1, g, d_.ncat, d_.maxcat, 0);
  // The scratch was sized as a multiple of the number of workers, so these divisions leave no
  // remainder.
  const std::size_t post_per_worker =
      post_scratch_.size() / static_cast<std::size_t>(pool().size());
  const std::size_t codes_per_worker =
      code_scratch_.size() / static_cast<std::size_t>(pool().size());
  PassSums total;
  total.nexp = nexp_;
  total.ncont = d_.ncont;
  total.gwidth = g;
  total.ncat = d_.ncat;
  total.maxcat = d_.maxcat;
  total.values.resize(width);
  // Every pass over the blocks on the pool, the blocks' sums added in block
  // order: the same bits for any number of threads.
  std::vector<std::uint8_t> wanted(k);
  while (em.request().kind != PassKind::e_step) {
    const PassRequest &request = em.request();
    for (std::size_t e = 0; e < k; ++e)
      wanted[e] = em.gate_settled(static_cast<std::int32_t>(e)) ? 0 : 1;
    // The worker number selects private scratch and the block writes only to its own OUT, so
    // blocks can run at the same time without sharing anything they write.
    sum_over_blocks(pool(), d_.blocked.blocks(), width, pass_partials_, total.values.data(),
                    [&](RowRange r, std::int64_t b, int worker, double *out) {
                      const DataBlock blk = d_.blocked.block(b);
                      const std::size_t nb = static_cast<std::size_t>(blk.nind),
                                        w = static_cast<std::size_t>(worker);
                      double *post_b = post_scratch_.data() + post_per_worker * w;
                      double *codes = code_scratch_.data() + codes_per_worker * w;
                      // The caller's posteriors have columns of length n; the block's copy has
                      // columns of length nb, the same row count as rows.nind.
                      copy_rows(nb, k, post.data() + r.begin, n, post_b, nb);
                      // The categorical codes are also handed over as doubles, converted once per
                      // block.
                      for (std::size_t j = 0; j < nb * nc; ++j)
                        codes[j] = static_cast<double>(blk.xcat[j]);
                      std::fill(out, out + width, 0.0);
                      SumRows rows;
                      rows.nind = blk.nind;
                      rows.nsplit = blk.nsplit;
                      rows.xcont = blk.xcont;
                      rows.xcat = blk.xcat;
                      rows.codes = codes;
                      rows.post = post_b;
                      add_pass_sums(d_.family, d_.ncont, 1, d_.ncat, d_.maxcat, rows, request,
                                    pass_scratch_[w], out, wanted.data());
                    });
    total.kind = request.kind;
    total.iteration = request.iteration;
    // Slot 0 is set to the number of individuals after the pass, replacing whatever the blocks'
    // sums left there.
    total.values[0] = static_cast<double>(n);
    em.advance(total);
  }
  p_ = em.params();
  // From here on p_.mean holds fitted means, so the next M-step can shift by them.
  moments_shifted_by_means_ = true;
  // The parameters have moved on, so sums left by the last E-step must not serve a later M-step.
  sums_from_e_step_ = false;
  derive();
}

// Calls FN once per block with the block, the worker's private room for its posteriors, the WIDTH
// sums to fill and the worker's number. The sums over all blocks end up in totals_, replacing what
// was there.
template <class Fn>
void Model::block_pass(std::size_t width, Fn &&fn) {
  const std::size_t per_worker = post_scratch_.size() / static_cast<std::size_t>(pool().size());
  totals_.resize(width);
  sum_over_blocks(pool(), d_.blocked.blocks(), width, partials_, totals_.data(),
                  [&](RowRange, std::int64_t b, int worker, double *out) {
                    fn(d_.blocked.block(b),
                       post_scratch_.data() + per_worker * static_cast<std::size_t>(worker), out,
                       worker);
                  });
}

// Fills POST (n x nexp, column-major) and returns the objective. Either way totals_ ends up with
// the objective first and the M-step's sums after it, so later readers need not know which branch
// ran.
double Model::e_step(std::vector<double> &post) {
  const std::size_t k = static_cast<std::size_t>(nexp_), n = static_cast<std::size_t>(d_.nind);
  // The whole data set is passed as a single block, and the posteriors go straight into POST
  // without a copy through scratch.
  if (e_step_in_one_call()) {
    DataBlock all;
    all.rows = {0, d_.nind};
    all.nind = d_.nind;
    all.nsplit = d_.nsplit;
    all.xcont = d_.xcont.data();
    all.xcat = d_.xcat.data();
    all.cell = d_.cell.data();
    totals_.resize(1 + sums_width());
    totals_[0] = e_step_block(all, post.data(), totals_.data() + 1);
    sums_from_e_step_ = true;
    return totals_[0];
  }
  // The log-likelihood's block terms too while the block's posteriors are
  // at hand (unweighted data: the weighted take theirs one by one).
  const bool with_loglik = !d_.weighted();
  // With 3 experts and 2 continuous variables sums_width() below gives 9: slot 0 is the objective,
  // slots 1 to 9 the sums, and slots 10 to 12 the log-likelihood terms when they are formed.
  const std::size_t width = 1 + sums_width();
  block_pass(width + (with_loglik ? 3 : 0),
             [&](const DataBlock &b, double *post_b, double *out, int worker) {
               const std::size_t nb = static_cast<std::size_t>(b.nind);
               out[0] = e_step_block(b, post_b, out + 1);
               // This has to follow e_step_block, which writes the posteriors read here.
               if (with_loglik) log_likelihood_block_terms(b, post_b, nb, worker, out + width);
               copy_rows(nb, k, post_b, nb, post.data() + b.rows.begin, n);
             });
  sums_from_e_step_ = true;
  loglik_terms_from_e_step_ = with_loglik;
  return totals_[0];
}

void Model::m_step(const std::vector<double> &post, int iteration) {
  if (!d_.weighted()) {
    if (m_step_path_ == MStepPath::sums)
      m_step_by_sums(post, iteration);
    else
      m_step_from(post, iteration);
    return;
  }
  // The weighted posteriors go to a separate array, so the caller's stay unweighted for the
  // log-likelihood.
  weight_posteriors(d_, post, weighted_post_);
  // The E-step's sums are of the unweighted posteriors.
  sums_from_e_step_ = false;
  if (m_step_path_ == MStepPath::sums)
    m_step_by_sums(weighted_post_, iteration);
  else
    m_step_from(weighted_post_, iteration);
}

// Returns the M-step's sums for POST: those of the E-step if they still apply, otherwise from a
// fresh pass. The pointer leads into totals_, so the next pass overwrites or moves what it points
// to.
const double *Model::m_step_sums(const std::vector<double> &post) {
  const std::size_t k = static_cast<std::size_t>(nexp_), n = static_cast<std::size_t>(d_.nind);
  if (!sums_from_e_step_)
    block_pass(1 + sums_width(), [&](const DataBlock &b, double *post_b, double *out, int) {
      copy_rows(static_cast<std::size_t>(b.nind), k, post.data() + b.rows.begin, n, post_b,
                static_cast<std::size_t>(b.nind));
      // No objective is known here; the slot is kept so that the sums start at offset 1 as they do
      // after an E-step.
      out[0] = 0.0;
      block_sums(b, post_b, out + 1);
    });
  // The E-step's sums serve one M-step only: another one before the next E-step forms its own from
  // the posteriors it is given.
  sums_from_e_step_ = false;
  return totals_.data() + 1;
}

void Model::block_sums(const DataBlock &b, const double *post_b, double *sums) const {
  totals_and_covariate_sums(b.nind, d_.ncont, nexp_, b.xcont, post_b, sums);
}

// One posterior total per expert and one sum per expert and continuous variable: 3 experts with 2
// variables need 3 (1 + 2) = 9 values.
std::size_t Model::sums_width() const {
  return static_cast<std::size_t>(nexp_) * (1 + static_cast<std::size_t>(d_.ncont));
}

// MEAN is read with a step of STRIDE between variables, so it may be a column (stride 1) or a row
// of a larger table. CENTRED receives the row minus the mean and needs NCONT places.
double Model::log_expert_normal(std::int32_t i, std::int32_t k, const double *mean,
                                std::size_t stride, double *centred) const {
  const std::int32_t p = d_.ncont;
  // Without continuous variables the density is an empty product, 1, whose logarithm is 0.
  if (p == 0) return 0.0;
  const std::size_t pp = static_cast<std::size_t>(p) * static_cast<std::size_t>(p);
  for (std::int32_t m = 0; m < p; ++m)
    centred[m] = d_.xcont[static_cast<std::size_t>(i) +
                          static_cast<std::size_t>(m) * static_cast<std::size_t>(d_.nind)] -
                 mean[static_cast<std::size_t>(m) * stride];
  return log_normal(p, centred, p_.covinv.data() + pp * static_cast<std::size_t>(k),
                    p_.logdet[static_cast<std::size_t>(k)]);
}

// Tables of expert coefficients are stored with the expert as the fastest index. For 3 experts,
// expert 1's values are at 1, 4, 7 and so on; they are gathered here into consecutive places.
void Model::expert_row(const double *src, std::size_t count, std::int32_t e, double *dst) const {
  const std::size_t k = static_cast<std::size_t>(nexp_), ke = static_cast<std::size_t>(e);
  for (std::size_t c = 0; c < count; ++c) dst[c] = src[ke + c * k];
}

void Model::gather_gate(std::int32_t e, double *gate) const {
  expert_row(p_.gate.data(), static_cast<std::size_t>(gate_width(d_)), e, gate);
}

// The inverse of gather_gate: spreads consecutive coefficients back over the expert's row.
void Model::store_gate(std::int32_t e, const double *gate) {
  const std::size_t k = static_cast<std::size_t>(nexp_), ke = static_cast<std::size_t>(e);
  const std::size_t g = static_cast<std::size_t>(gate_width(d_));
  for (std::size_t j = 0; j < g; ++j) p_.gate[ke + j * k] = gate[j];
}

// Does the opening work of an M-step: gets the sums, rejects experts without individuals, sets the
// proportions and orders the experts by size. The result points to the expert totals, with the
// other sums behind them.
const double *Model::begin_m_step(const std::vector<double> &post, int iteration) {
  const double *wsum = m_step_sums(post);
  // Checked before the proportions are touched, so an empty expert raises its error while p_.prop
  // is still unchanged, and the division that follows has a positive total.
  check_totals(wsum, iteration);
  weights_from_totals(wsum);
  // Experts are ordered from the largest total to the smallest: totals 2, 5, 3 give the order 1,
  // 2, 0. Equal totals keep their index order because the comparison is strict.
  expert_order_.resize(static_cast<std::size_t>(nexp_));
  std::iota(expert_order_.begin(), expert_order_.end(), 0);
  // Insertion sort, stable and without scratch: a few experts.
  for (std::size_t j = 1; j < expert_order_.size(); ++j)
    for (std::size_t i = j; i > 0 && wsum[expert_order_[i - 1]] < wsum[expert_order_[i]]; --i)
      std::swap(expert_order_[i - 1], expert_order_[i]);
  return wsum;
}

// The totals are divided by their own sum, not by n, so the proportions add up to 1 for weighted
// posteriors too: totals 2, 5, 3 give 0.2, 0.5, 0.3.
void Model::weights_from_totals(const double *wsum) {
  double total = 0.0;
  for (std::int32_t k = 0; k < nexp_; ++k) total += wsum[k];
  for (std::int32_t k = 0; k < nexp_; ++k) p_.prop[static_cast<std::size_t>(k)] = wsum[k] / total;
}

// Evaluates every kept row from the current parameters, without using posteriors: the logarithms
// of the experts' contributions are combined by log_sum_exp, then weighted and summed by block.
double Model::log_likelihood() const {
  const std::size_t per_worker = log_scratch_.size() / static_cast<std::size_t>(pool().size());
  double ll = 0.0;
  sum_over_blocks(pool(), d_.blocked.blocks(), 1, loglik_partials_, &ll,
                  [&](RowRange r, std::int64_t, int worker, double *out) {
                    double *terms =
                        log_scratch_.data() + per_worker * static_cast<std::size_t>(worker);
                    double s = 0.0;
                    for (std::int64_t i = r.begin; i < r.end; ++i) {
                      const double w = d_.row_weight(static_cast<std::size_t>(i));
                      if (w == 0.0) continue;  // as if the row were not there
                      log_terms(static_cast<std::int32_t>(i), terms, terms + nexp_);
                      s += w == 1.0 ? log_sum_exp(terms, nexp_) : w * log_sum_exp(terms, nexp_);
                    }
                    *out = s;
                  });
  return ll;
}

// Writes one value per individual, not multiplied by its weight; a row of weight 0 gets 0. It uses
// the first worker's scratch, so it must not run at the same time as log_likelihood() on the same
// model.
void Model::log_likelihood_terms(double *out) const {
  double *terms = log_scratch_.data();
  for (std::int32_t i = 0; i < d_.nind; ++i) {
    const bool kept = d_.row_weight(static_cast<std::size_t>(i)) != 0.0;
    if (kept) log_terms(i, terms, terms + nexp_);
    out[i] = kept ? log_sum_exp(terms, nexp_) : 0.0;
  }
}

// Forms three sums for one block: p ln p over the posteriors, the share of the excluded experts,
// and the number of individuals with every expert excluded. LD is the column length of POST_B, so
// it accepts both the block's own copy and a window into the full array.
void Model::log_likelihood_block_terms(const DataBlock &b, const double *post_b, std::size_t ld,
                                       int worker, double *out) const {
  const std::size_t nb = static_cast<std::size_t>(b.nind), K = static_cast<std::size_t>(nexp_);
  double plogp = 0.0;
  std::size_t zeros = 0;
  for (std::size_t k = 0; k < K; ++k) {
    std::size_t z = 0;
    plogp += engine::posterior_log_sum(nb, post_b + ld * k, z);
    zeros += z;
  }
  // For an individual with excluded experts E and kept ones, with S = sum
  // over the kept of u_ik: ln S_all - ln S = ln(1 + sum over E of u_ie / S),
  // and ln S = ln u_ij - ln p_ij from the kept expert j of the largest
  // posterior (excluded_share_sum), from the block's terms ln u_ik, gates
  // included.
  double excluded = 0.0, empty = 0.0;
  // Only a posterior of exactly 0 marks an excluded expert. Without any, both corrections are 0
  // and the logarithms of the terms, the costly part, are not evaluated.
  if (zeros > 0) {
    const std::size_t per = block_terms_scratch_.size() / static_cast<std::size_t>(pool().size());
    double *block_terms = block_terms_scratch_.data() + per * static_cast<std::size_t>(worker);
    double *block_work = block_terms + nb * K;
    block_log_terms(b, post_b, ld, block_terms, block_work);
    std::size_t none = 0;
    excluded = excluded_share_sum(nb, nexp_, post_b, ld, block_terms, block_work, none);
    empty = static_cast<double>(none);
  }
  out[0] = plogp;
  out[1] = excluded;
  out[2] = empty;
}

// Gets the log-likelihood from the E-step's objective instead of evaluating all densities again.
// With contributions u and posteriors p = u / S, the sum of p ln u minus the sum of p ln p is ln
// S. For u = 0.3 and 0.1, p is 0.75 and 0.25, and -1.479 + 0.562 = -0.916 = ln 0.4.
double Model::log_likelihood_after_e_step(double obj, const std::vector<double> &post) {
  const std::size_t n = static_cast<std::size_t>(d_.nind), K = static_cast<std::size_t>(nexp_);
  if (d_.weighted()) {
    // The library's objective is unweighted: the weighted terms one by one.
    double plogp = 0.0;
    // POST is column-major, so j % n is the individual: with n = 100, j = 205 is individual 5 of
    // expert 2. Zero posteriors are passed over because p ln p tends to 0 while ln 0 is not
    // finite.
    for (std::size_t j = 0; j < n * K; ++j)
      if (post[j] > 0.0) plogp += d_.weight[j % n] * post[j] * std::log(post[j]);
    posterior_log_sum_ = plogp;
    return log_likelihood();
  }
  // Per block: sum p ln p, the excluded experts' share and the individuals
  // every expert excluded; from the E-step's pass when it formed them.
  double sums[3] = {};
  if (loglik_terms_from_e_step_) {
    for (std::size_t j = 0; j < 3; ++j) sums[j] = totals_[1 + sums_width() + j];
  } else {
    // The posteriors are read in place from the full array, hence the column length n.
    sum_over_blocks(pool(), d_.blocked.blocks(), 3, loglik_partials_, sums,
                    [&](RowRange r, std::int64_t b, int worker, double *out) {
                      log_likelihood_block_terms(d_.blocked.block(b), post.data() + r.begin, n,
                                                 worker, out);
                    });
  }
  // The terms belong to one E-step's posteriors and are used once.
  loglik_terms_from_e_step_ = false;
  const double plogp = sums[0], excluded = sums[1];
  // The count was summed as a double along with the other terms; whole numbers of this size are
  // exact in it.
  const std::int64_t empty = static_cast<std::int64_t>(sums[2]);
  posterior_log_sum_ = plogp;
  // ln of the library's 2*pi (single precision) against 2*pi, per normal
  // density of NCONT variables.
  const double two_pi_single = 6.2831854820251465;
  // The ratio exceeds 1 by about 2.8e-8, so with 2 variables each individual adds about 2.8e-8,
  // which shows in the sum only for large data.
  const double per_individual =
      models_covariates() ? 0.5 * d_.ncont * std::log(two_pi_single / (2.0 * std::numbers::pi))
                          : 0.0;
  // Individuals with every expert excluded get no correction for 2 pi. The complement reads the
  // sums after slot 0 of totals_, so these must still be there.
  return obj + objective_complement(totals_.data() + 1) - plogp +
         static_cast<double>(static_cast<std::int64_t>(n) - empty) * per_individual + excluded;
}

void Model::log_terms(std::int32_t i, double *out, double *work) const {
  log_expert_terms(i, out, work);
  for (std::int32_t k = 0; k < nexp_; ++k) out[k] += log_own_gate(i, k);
}

// Evaluates only the rows that have at least one posterior of exactly 0, as only these need the
// excluded experts' share. WORK holds one row of k terms, followed by the work space of log_terms.
void Model::block_log_terms(const DataBlock &b, const double *post, std::size_t ld, double *terms,
                            double *work) const {
  const std::size_t nb = static_cast<std::size_t>(b.nind), k = static_cast<std::size_t>(nexp_);
  double *row = work, *row_work = work + k;
  for (std::size_t i = 0; i < nb; ++i) {
    bool zero = false;
    for (std::size_t e = 0; e < k; ++e) zero = zero || post[i + e * ld] == 0.0;
    if (zero)
      log_terms(static_cast<std::int32_t>(b.rows.begin + static_cast<std::int64_t>(i)), row,
                row_work);
    // For the other rows 0 is a filler, not a logarithm; such rows must not be read as terms.
    for (std::size_t e = 0; e < k; ++e) terms[i + e * nb] = zero ? row[e] : 0.0;
  }
}

// The quantities computed from the parameters have to be renewed with them, or densities would mix
// old and new values.
void Model::set_params(const Params &params) {
  p_ = params;
  derive();
}

// Fills the inverse, determinant and log-determinant of each expert's covariance matrix, stored
// one after another in COV. If an expert fails, the earlier ones have already been written to OUT.
void factor_covariances(std::int32_t p, std::int32_t nexp, const std::vector<double> &cov,
                        Params &out, int iteration) {
  const std::size_t pp = static_cast<std::size_t>(p) * static_cast<std::size_t>(p);
  out.covinv.resize(pp * static_cast<std::size_t>(nexp));
  out.detcov.resize(static_cast<std::size_t>(nexp));
  out.logdet.resize(static_cast<std::size_t>(nexp));
  for (std::int32_t k = 0; k < nexp; ++k) {
    double logdet = 0.0;
    const bool ok = invert_covariance(p, cov.data() + pp * k, out.covinv.data() + pp * k, logdet);
    // The library takes the determinant itself; it must be a positive,
    // finite Real.
    const double det = std::exp(logdet);
    // The determinant can fail where its logarithm is fine: a log-determinant of -800 gives 0 and
    // one of 800 gives infinity, and both are refused. The negated comparison also catches NaN.
    if (!ok || !(det > 0.0) || !std::isfinite(det))
      throw FitError("the covariance matrix of expert " + std::to_string(k + 1) +
                     " is not positive definite at iteration " + std::to_string(iteration) +
                     "; try fewer experts");
    out.detcov[static_cast<std::size_t>(k)] = det;
    out.logdet[static_cast<std::size_t>(k)] = logdet;
  }
}

// Written as a negated comparison so that a NaN total is refused as well as 0. Messages count
// experts from 1.
void check_totals(std::int32_t nexp, const double *wsum, int iteration) {
  for (std::int32_t k = 0; k < nexp; ++k)
    if (!(wsum[k] > 0.0))
      throw FitError("expert " + std::to_string(k + 1) + " has no individuals left at iteration " +
                     std::to_string(iteration) + "; try fewer experts");
}

// CATSUM is indexed by expert, categorical variable and category, the expert fastest; LOCVAR1
// counts from 1. With 3 experts, 2 variables and LOCVAR1 = 2, expert 1 in cell 1 (both from 0) is
// at 1 + 3 + 6 = 10.
void check_cells(std::int32_t nexp, std::int32_t ncat, std::int32_t locvar1, std::int32_t ncell,
                 const double *catsum, int iteration) {
  const std::size_t ke = static_cast<std::size_t>(nexp);
  const std::size_t kl = ke * static_cast<std::size_t>(ncat);
  for (std::int32_t k = 0; k < nexp; ++k)
    for (std::int32_t c = 0; c < ncell; ++c)
      if (!(catsum[static_cast<std::size_t>(k) + ke * static_cast<std::size_t>(locvar1 - 1) +
                   kl * static_cast<std::size_t>(c)] > 0.0))
        throw FitError("expert " + std::to_string(k + 1) + " has no individuals left in cell " +
                       std::to_string(c + 1) + " of the location variable at iteration " +
                       std::to_string(iteration) + "; try fewer experts");
}

// Equality is refused too: 15 parameters need at least 16 individuals.
void check_enough_individuals(std::int64_t nind, std::int64_t npar, std::int32_t nexp) {
  if (nind <= npar)
    throw InputError(std::to_string(nind) + " individuals are too few for the " +
                     std::to_string(npar) + " free parameters of " + std::to_string(nexp) +
                     " experts; use fewer experts or more data");
}

void Model::factor_covariances(int iteration) {
  // p_ is both source and destination. That works because only the inverse and the determinants
  // are written, never the covariances being read.
  engine::factor_covariances(d_.ncont, nexp_, p_.cov, p_, iteration);
}

void Model::check_totals(const double *wsum, int iteration) const {
  engine::check_totals(nexp_, wsum, iteration);
}

// The gate's coefficients are ordered with the categorical variables first and the continuous ones
// after them, and the codes enter the predictor as plain numbers. There is no intercept in the
// sum.
double Model::log_gate_of(std::int32_t i, std::int32_t k, bool second) const {
  const std::size_t n = static_cast<std::size_t>(d_.nind), row = static_cast<std::size_t>(i);
  const std::size_t nk = static_cast<std::size_t>(nexp_), ke = static_cast<std::size_t>(k);
  // The continuous family's gate has no categorical part, so its continuous coefficients start at
  // column 0.
  const std::size_t nc = d_.family == Family::continuous ? 0 : static_cast<std::size_t>(d_.ncat);
  const std::size_t p = static_cast<std::size_t>(d_.ncont);
  double eta = 0.0;
  for (std::size_t l = 0; l < nc; ++l)
    eta += static_cast<double>(d_.xcat[row + l * n]) * p_.gate[ke + l * nk];
  for (std::size_t m = 0; m < p; ++m) eta += p_.gate[ke + (nc + m) * nk] * d_.xcont[row + m * n];
  return log_gate(eta, second);
}

// The switch has no default, so a compiler can warn when a new family is not handled; a value
// outside the enumeration gives a null pointer.
std::unique_ptr<Model> make_model(const FitData &data, std::int32_t nexp) {
  switch (data.family) {
    case Family::continuous: return make_continuous_model(data, nexp);
    case Family::independence: return make_independence_model(data, nexp);
    case Family::location: return make_location_model(data, nexp);
    case Family::logistic: return make_logistic_model(data, nexp);
  }
  return nullptr;
}

bool m_step_path_available(Family family, MStepPath path) noexcept {
  return path == MStepPath::library || family == Family::continuous ||
         family == Family::independence;
}

// Counts with 64-bit integers. For the continuous family with 2 experts, 2 variables and a gate of
// width 2, each expert has 2 + 2 + 3 = 7 parameters, and the total is 1 + 2 * 7 = 15.
std::int64_t count_free_parameters(const FitData &d, std::int32_t nexp) {
  const std::int64_t k = nexp, p = d.ncont;
  std::int64_t categories = 0;
  // The probabilities of a variable's categories sum to 1, so one of them is not free.
  for (std::int32_t c : d.ncats) categories += c - 1;
  const std::int64_t gate = gate_width(d);
  std::int64_t per_expert = gate;
  switch (d.family) {
    case Family::continuous: per_expert += p + p * (p + 1) / 2; break;
    case Family::independence: per_expert += p + p * (p + 1) / 2 + categories; break;
    // The location family has a mean vector for each cell but one covariance matrix per expert, so
    // only the means are multiplied by the number of cells.
    case Family::location: per_expert += d.ncell * p + p * (p + 1) / 2 + categories; break;
    case Family::logistic: per_expert += d.nbeta; break;
  }
  // The proportions sum to 1, which leaves k - 1 of them free.
  return (k - 1) + k * per_expert;
}

}  // namespace korvex::engine
