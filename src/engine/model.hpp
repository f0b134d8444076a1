// One model family's parameters and its steps, as the estimation loop sees
// them.  Each family calls its E-step, M-step and check through korvex.h and
// forms, between them, what the library leaves to its caller: the sums an
// M-step takes, the inverse covariances and determinants an E-step takes, the
// categorical factors or expert likelihoods, and the observed-data
// log-likelihood.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/blocked_data.hpp"
#include "engine/family.hpp"
#include "engine/fit_data.hpp"
#include "engine/pass_rows.hpp"
#include "engine/sums.hpp"
#include "engine/thread_pool.hpp"

namespace korvex::engine {

// How a model's M-step is taken.  library: one library M-step call per
// expert (mcont_, mindep_, ...), its gate solved by the library's Powell
// hybrid over every individual.  sums: the engine's M-step from sums over
// the row blocks on the pool (SumsEm: weights, moments and category
// probabilities from one pass, then the gates' damped Newton ascents, every
// expert's step one more pass), the partition API's M-step over the blocks
// of one machine.
enum class MStepPath : std::uint8_t { library, sums };

// Parameters in the fit's (scaled) units; arrays column-major as the library
// lays them out.
struct Params {
  std::vector<double> prop;    // nexp
  std::vector<double> mean;    // ncont x nexp
  std::vector<double> cov;     // ncont x ncont x nexp
  std::vector<double> covinv;  // ncont x ncont x nexp
  std::vector<double> detcov;  // nexp
  std::vector<double> logdet;  // nexp
  std::vector<double> gate;    // nexp x gate_width
  std::vector<double> catpr;   // ncat x maxcat x nexp
  std::vector<double> cmean;   // ncell x ncont x nexp
  std::vector<double> beta;    // nbeta x nexp (logistic family)
};

class Model {
 public:
  Model(const FitData &data, std::int32_t nexp);
  virtual ~Model() = default;
  Model(const Model &) = delete;
  Model &operator=(const Model &) = delete;

  // Runs the steps on POOL's threads while it is set; with none (the
  // default) on the calling thread alone.  Set it between steps only.
  void set_pool(ThreadPool *pool);
  // The M-step's path (library unless set); sums only for the families that
  // m_step_path_available lists.  Set it between steps only.
  void set_m_step_path(MStepPath path);
  [[nodiscard]] MStepPath m_step_path() const { return m_step_path_; }

  // New parameters from posteriors POST (nind x nexp), then everything the
  // next E-step needs.  `iteration` only labels errors.  Throws FitError when
  // an expert loses its individuals or its covariance stops being positive
  // definite.  The sums it takes come from the E-step that wrote POST, or,
  // for other posteriors, are formed here.  With case weights, the family's
  // M-step takes w_i p_ik instead (its sums, totals and gate refits alike):
  // the one place where the weights reach the M-steps.
  void m_step(const std::vector<double> &post, int iteration);

  // The library's E-step at the current parameters, one call per block of
  // individuals: writes POST, returns the objective (the blocks' objectives
  // added in block order).  The same pass forms the next M-step's sums.
  double e_step(std::vector<double> &post);

  // The library's check for individual i (from 0): DENS(1), DENS(2).
  virtual void check(std::int32_t i, double dens[2]) = 0;
  // Whether check may run for several individuals at once on several
  // threads (false where it writes scratch of the model's own).
  [[nodiscard]] virtual bool check_side_by_side() const noexcept { return true; }

  // Number of free parameters.
  [[nodiscard]] virtual std::int64_t free_parameters() const = 0;

  // Observed-data log-likelihood in the fit's scaled units,
  //   L = sum over i of ln S_i,  S_i = sum over k of u_ik,
  //   u_ik = PROP(k) * density_k(x_i) * gate_k(own source of i),
  // term by term in log space (no threshold, nothing rounds to 0), each
  // block's sum in row order, the blocks' sums in block order.
  [[nodiscard]] double log_likelihood() const;
  // ln S_i of every individual into OUT[nind], unweighted, on the calling
  // thread (0 for a row of weight 0): for sums the caller forms itself.
  void log_likelihood_terms(double *out) const;

  // The same L after the E-step that returned OBJ and wrote POST, at the
  // cost of one pass over POST.  For an individual with S_i > 0 the
  // posteriors p_ik = u_ik / S_i sum to 1, so that
  //   ln S_i = sum_k p_ik ln u_ik - sum_k p_ik ln p_ik.
  // The library's OBJ is the first sum without the factors its logarithm
  // leaves out (categorical factors, or the weights of logistic experts),
  // added back from the E-step's sums (objective_complement), and with 2*pi
  // rounded to single precision in the normal densities, corrected by
  // NCONT/2 * ln(2 pi_single / 2 pi) per individual.  Experts the E-step
  // excluded (posterior exactly 0) are left out of the library's S_i:
  // for an individual with such a posterior, ln S_i gains
  // ln(1 + sum over the excluded e of u_ie / S_i), in log space, with
  // ln S_i = ln u_ij - ln p_ij for its kept expert j of largest posterior
  // (ln S_i over every expert when all are excluded).  Also keeps sum_ik p_ik ln p_ik
  // (posterior_log_sum).  Taken block by block on the pool, the blocks'
  // sums added in block order: the same for any number of threads.
  [[nodiscard]] double log_likelihood_after_e_step(double obj, const std::vector<double> &post);
  [[nodiscard]] double posterior_log_sum() const { return posterior_log_sum_; }

  // What turns the scaled log-likelihood into the data's own units: minus
  // nind times the sum of ln(scale) in the families that model the
  // continuous covariates (the Jacobian of the scaling), 0 otherwise.
  // Whether the continuous covariates are modelled (and so carry a Jacobian).
  [[nodiscard]] virtual bool models_covariates() const { return true; }
  [[nodiscard]] double log_jacobian() const {
    return models_covariates() ? -d_.total_weight() * d_.log_scale_sum() : 0.0;
  }

  // ln(PROP(k) * density_k) of individual i for expert k, without the
  // gate, in log space throughout (no threshold, nothing rounds to 0).  WORK
  // is scratch of ncont values.
  [[nodiscard]] virtual double log_expert_term(std::int32_t i, std::int32_t k,
                                               double *work) const = 0;
  // The same for every expert k into OUT (nexp values).
  void log_expert_terms(std::int32_t i, double *out, double *work) const {
    for (std::int32_t k = 0; k < nexp_; ++k) out[k] = log_expert_term(i, k, work);
  }
  // ln of expert k's gate probability of source `second` for individual i.
  [[nodiscard]] double log_gate_of(std::int32_t i, std::int32_t k, bool second) const;

  // Installs parameters from another model of the same family and experts
  // (fitted on other individuals) and derives what the E-step needs on
  // this model's individuals.
  void set_params(const Params &params);

  [[nodiscard]] const Params &params() const { return p_; }
  [[nodiscard]] const FitData &data() const { return d_; }
  [[nodiscard]] std::int32_t nexp() const { return nexp_; }

 protected:
  // ln(PROP(k) * density_k * gate_k(own source)) of individual i for every
  // expert k.
  void log_terms(std::int32_t i, double *out, double *work) const;
  // log_terms of the individuals of block B that have a posterior 0 in
  // POST (their rows, leading dimension LD) into TERMS (b.nind x nexp,
  // leading dimension b.nind), the others' entries 0; a family may fill
  // every row.  WORK holds block_log_terms_work(b.nind) values.
  virtual void block_log_terms(const DataBlock &b, const double *post, std::size_t ld,
                               double *terms, double *work) const;
  // What block_log_terms and excluded_share_sum work in for a block of NB
  // rows.
  [[nodiscard]] std::size_t block_log_terms_work(std::size_t nb) const {
    const std::size_t p = static_cast<std::size_t>(d_.ncont);
    return std::max({3 * nb, kQuadraticRun * (p + 2), static_cast<std::size_t>(nexp_) + p});
  }
  // sum_ik p_ik ln(factor_ik) of the factors of u_ik that the library's
  // objective leaves out of its logarithm, from SUMS, the M-step sums of the
  // E-step just taken (0 when it leaves none out).
  [[nodiscard]] virtual double objective_complement(const double *sums) const {
    (void)sums;
    return 0.0;
  }
  // The family's M-step from posteriors (times the case weights when there
  // are any).
  virtual void m_step_from(const std::vector<double> &post, int iteration) = 0;
  // The per-individual quantities that the E-step takes and that follow from
  // the parameters (categorical factors, expert likelihoods), after
  // set_params; the covariance factors travel with the parameters.
  virtual void derive() {}

  // One E-step call on block B: writes the block's posteriors POST_B
  // (b.nind x nexp) and returns its objective; SUMS receives the block's
  // M-step sums (sums_width() values), from the library when its E-step
  // forms them, otherwise by block_sums.
  virtual double e_step_block(const DataBlock &b, double *post_b, double *sums) const = 0;
  // The M-step's sums of block B from its posteriors POST_B: by default the
  // posterior totals WSUM (nexp) then the covariate sums XSUM (nexp x
  // ncont); families whose M-step takes more append theirs.
  virtual void block_sums(const DataBlock &b, const double *post_b, double *sums) const;
  [[nodiscard]] virtual std::size_t sums_width() const;
  // Whether the M-step reads the E-step's sums: the library path's does; the
  // sums path forms its own.
  [[nodiscard]] bool m_step_reads_e_step_sums() const noexcept {
    return m_step_path_ == MStepPath::library;
  }
  // Whether the E-step is one call over every individual (as one block of
  // the data's own layout) rather than a call per block.
  [[nodiscard]] virtual bool e_step_in_one_call() const { return false; }

  // The M-step's sums for POST: those of the E-step that wrote POST, or
  // formed block by block and added in block order.  The sums are taken
  // once: the next call forms them anew unless another E-step ran.
  [[nodiscard]] const double *m_step_sums(const std::vector<double> &post);
  // What every family's M-step begins with: the sums for POST (WSUM first),
  // checked for experts without individuals (check_totals), the weights PROP
  // from their totals, and the order in which for_each_expert hands the
  // experts out.
  [[nodiscard]] const double *begin_m_step(const std::vector<double> &post, int iteration);
  // fn(k) for every expert k, on the pool's threads.  An M-step call for one
  // expert on its own posterior column computes what the call for all does
  // for that expert, so the calls may run in any order and side by side; the
  // experts of largest total posterior go out first (ties by index), so that
  // the long calls do not start last, while idle threads take other starts'
  // work.
  template <class Fn>
  void for_each_expert(Fn &&fn) {
    pool().for_each(nexp_,
                    [&](std::int64_t j, int) { fn(expert_order_[static_cast<std::size_t>(j)]); });
  }
  // fn(block) for every block of individuals, on the pool's threads.
  template <class Fn>
  void for_each_block(Fn &&fn) const {
    const RowBlocks &blocks = d_.blocked.blocks();
    pool().for_each(blocks.count(), [&](std::int64_t b, int) { fn(d_.blocked.block(b)); });
  }
  [[nodiscard]] ThreadPool &pool() const;
  // PROP(k) = WSUM(k) / T with T the sum of WSUM over the experts in order,
  // as the M-steps form it.
  void weights_from_totals(const double *wsum);

  // Expert E's row of SRC, an nexp x COUNT matrix, into DST (COUNT values):
  // what a one-expert M-step call takes of the all-experts sums.
  void expert_row(const double *src, std::size_t count, std::int32_t e, double *dst) const;
  // Expert E's gate coefficients (gate_width values) into and out of GATE.
  void gather_gate(std::int32_t e, double *gate) const;
  void store_gate(std::int32_t e, const double *gate);

  // Inverts every covariance matrix into COVINV, DETCOV and the log
  // determinants; throws FitError naming the expert and the iteration.
  void factor_covariances(int iteration);
  // Throws InputError when NIND individuals are too few for NPAR free
  // parameters of NEXP experts.
  void check_enough_individuals(std::int64_t nind, std::int64_t npar, std::int32_t nexp);
  // Throws FitError when an expert's posterior total has dropped to zero.
  void check_totals(const double *wsum, int iteration) const;
  // ln of expert k's normal density at individual i's continuous
  // covariates, the expert's mean vector at MEAN with its m-th entry at
  // MEAN[m * stride]; 0 without continuous covariates.  CENTRED is scratch of
  // ncont values.
  [[nodiscard]] double log_expert_normal(std::int32_t i, std::int32_t k, const double *mean,
                                         std::size_t stride, double *centred) const;
  // ln of expert k's gate probability of individual i's own source.
  [[nodiscard]] double log_own_gate(std::int32_t i, std::int32_t k) const {
    return log_gate_of(i, k, i >= d_.nsplit);
  }

  const FitData &d_;
  std::int32_t nexp_;
  Params p_;

 private:
  void size_scratch();
  // The M-step from sums (MStepPath::sums) from POST (weighted when the
  // data are).
  void m_step_by_sums(const std::vector<double> &post, int iteration);
  // fn(block, its posteriors' scratch, its partial of WIDTH values: OBJ,
  // the sums and what else the pass adds, the worker) for every block; the
  // partials added in block order into totals_.
  template <class Fn>
  void block_pass(std::size_t width, Fn &&fn);
  // The log-likelihood's terms of block B from its posteriors POST_B
  // (leading dimension LD) into OUT: sum p ln p, the excluded experts' share
  // and the individuals every expert excluded.
  void log_likelihood_block_terms(const DataBlock &b, const double *post_b, std::size_t ld,
                                  int worker, double *out) const;

  ThreadPool *pool_ = nullptr;
  // Per worker: one block's posteriors, and an individual's terms with the
  // work space of log_terms.
  std::vector<double> post_scratch_;
  // The posteriors times the case weights, for the M-step.
  std::vector<double> weighted_post_;
  mutable std::vector<double> log_scratch_;
  // Per block, then added in block order: OBJ and the sums; the
  // log-likelihood's (both passes).
  std::vector<double> partials_, totals_;
  std::vector<std::int32_t> expert_order_;  // by total posterior, largest first
  mutable std::vector<double> loglik_partials_;
  bool sums_from_e_step_ = false;
  // Whether totals_ ends with the log-likelihood's block terms of the E-step
  // just taken (log_likelihood_block_terms).
  bool loglik_terms_from_e_step_ = false;
  MStepPath m_step_path_ = MStepPath::library;
  // The sums path: per worker the block's codes as numbers and the sums'
  // scratch; per block the pass's sums; the first M-step's shift (the
  // overall means), once a sums M-step has run the current means.
  std::vector<double> code_scratch_;
  std::vector<PassScratch> pass_scratch_;
  std::vector<double> pass_partials_;
  bool moments_shifted_by_means_ = false;
  // Per worker: a block's log_terms and their work (block_log_terms).
  mutable std::vector<double> block_terms_scratch_;
  // The p ln p of the last E-step.
  double posterior_log_sum_ = 0.0;
};

// Inverts the NEXP covariance matrices COV (p x p x nexp) into OUT's covinv,
// detcov and logdet; throws FitError naming the expert and the iteration.
void factor_covariances(std::int32_t p, std::int32_t nexp, const std::vector<double> &cov,
                        Params &out, int iteration);
// Throws InputError when NIND individuals are too few for NPAR free
// parameters of NEXP experts.
void check_enough_individuals(std::int64_t nind, std::int64_t npar, std::int32_t nexp);
// Throws FitError when an expert's posterior total WSUM(k) has dropped to 0.
void check_totals(std::int32_t nexp, const double *wsum, int iteration);
// Throws FitError when a cell of the location variable (variable LOCVAR1,
// from 1, of NCAT) has no weight under an expert: CATSUM(k, LOCVAR1, c) of
// the category sums CATSUM (nexp x ncat x at least ncell) is not above 0.  A
// cell without weight has no mean.
void check_cells(std::int32_t nexp, std::int32_t ncat, std::int32_t locvar1, std::int32_t ncell,
                 const double *catsum, int iteration);

[[nodiscard]] std::unique_ptr<Model> make_model(const FitData &data, std::int32_t nexp);

// Whether FAMILY's M-step can be taken from sums (MStepPath::sums).
[[nodiscard]] bool m_step_path_available(Family family, MStepPath path) noexcept;

// Families, one file each.
[[nodiscard]] std::unique_ptr<Model> make_continuous_model(const FitData &data, std::int32_t nexp);
[[nodiscard]] std::unique_ptr<Model> make_independence_model(const FitData &data,
                                                             std::int32_t nexp);
[[nodiscard]] std::unique_ptr<Model> make_location_model(const FitData &data, std::int32_t nexp);
[[nodiscard]] std::unique_ptr<Model> make_logistic_model(const FitData &data, std::int32_t nexp);

// Free parameters of a family before a model exists (for the check that the
// data hold more individuals than the model has parameters).
[[nodiscard]] std::int64_t count_free_parameters(const FitData &data, std::int32_t nexp);

}  // namespace korvex::engine
