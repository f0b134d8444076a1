// One model family's parameters and its steps, as the estimation loop sees
// them.  Each family calls its E-step, M-step and check through korvex.h and
// forms, between them, what the library leaves to its caller: the sums an
// M-step takes, the inverse covariances and determinants an E-step takes, the
// categorical factors or expert likelihoods, and the observed-data
// log-likelihood.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/family.hpp"
#include "engine/fit_data.hpp"

namespace korvex::engine {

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

  // New parameters from posteriors POST (nind x nexp), then everything the
  // next E-step needs.  `iteration` only labels errors.  Throws FitError when
  // an expert loses its individuals or its covariance stops being positive
  // definite.
  virtual void m_step(const std::vector<double> &post, int iteration) = 0;

  // The library's E-step at the current parameters: writes POST, returns the
  // library's objective.
  virtual double e_step(std::vector<double> &post) = 0;

  // The library's check for individual i (from 0): DENS(1), DENS(2).
  virtual void check(std::int32_t i, double dens[2]) = 0;

  // Number of free parameters.
  [[nodiscard]] virtual std::int64_t free_parameters() const = 0;

  // Observed-data log-likelihood in the fit's scaled units: the sum over the
  // individuals of ln(sum over k of PROP(k) * density_k * gate_k(own source)).
  [[nodiscard]] double log_likelihood() const;

  // What turns the scaled log-likelihood into the data's own units: minus
  // nind times the sum of ln(scale) in the families that model the
  // continuous covariates (the Jacobian of the scaling), 0 otherwise.
  // Whether the continuous covariates are modelled (and so carry a Jacobian).
  [[nodiscard]] virtual bool models_covariates() const { return true; }
  [[nodiscard]] double log_jacobian() const {
    return models_covariates() ? -d_.nind * d_.log_scale_sum() : 0.0;
  }

  // ln(PROP(k) * density_k) of individual i for every expert k, without the
  // gate, in log space throughout (no threshold, nothing rounds to 0).
  virtual void log_expert_terms(std::int32_t i, double *out) const = 0;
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
  void log_terms(std::int32_t i, double *out) const;
  // The per-individual quantities that the E-step takes and that follow from
  // the parameters (categorical factors, expert likelihoods), after
  // set_params; the covariance factors travel with the parameters.
  virtual void derive() {}

  // Inverts every covariance matrix into COVINV, DETCOV and the log
  // determinants; throws FitError naming the expert and the iteration.
  void factor_covariances(int iteration);
  // Throws FitError when an expert's posterior total has dropped to zero.
  void check_totals(const std::vector<double> &wsum, int iteration) const;
  // ln of expert k's gate probability of individual i's own source.
  [[nodiscard]] double log_own_gate(std::int32_t i, std::int32_t k) const {
    return log_gate_of(i, k, i >= d_.nsplit);
  }

  const FitData &d_;
  std::int32_t nexp_;
  Params p_;
};

[[nodiscard]] std::unique_ptr<Model> make_model(const FitData &data, std::int32_t nexp);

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
