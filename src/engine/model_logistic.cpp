// Logistic-expert mixture: every expert is a logistic regression of a binary
// response on the experts' covariates.  The library weighs the experts'
// likelihoods and fits weights and source gates; the regressions themselves
// are fitted here, by weighted Newton steps with the posteriors as weights.
#include <algorithm>
#include <cmath>

#include "engine/log_density.hpp"
#include "engine/logistic_regression.hpp"
#include "engine/model.hpp"
#include "engine/sums.hpp"
#include "korvex.h"

namespace korvex::engine {
namespace {

class LogisticModel final : public Model {
 public:
  LogisticModel(const FitData &data, std::int32_t nexp)
      : Model(data, nexp),
        wsum_(static_cast<std::size_t>(nexp)),
        xsum_(static_cast<std::size_t>(nexp) * static_cast<std::size_t>(data.ncont)),
        explik_(static_cast<std::size_t>(data.nind) * static_cast<std::size_t>(nexp)),
        logexplik_(explik_.size()),
        gatepr_(static_cast<std::size_t>(nexp)),
        row_(static_cast<std::size_t>(nexp)) {
    p_.beta.assign(static_cast<std::size_t>(data.nbeta) * wsum_.size(), 0.0);
  }

  void m_step(const std::vector<double> &post, int iteration) override {
    // After an E-step WSUM holds what the E-step accumulated; the first
    // M-step, from starting posteriors, forms it here.
    if (!wsum_from_e_step_) posterior_totals(d_.nind, nexp_, post.data(), wsum_.data());
    wsum_from_e_step_ = false;
    check_totals(wsum_, iteration);
    mlogreg_(&d_.nind, &d_.ncont, &nexp_, &d_.ncat, d_.xcont.data(), d_.xcat.data(), wsum_.data(),
             nullptr, post.data(), p_.gate.data(), &d_.nsplit, p_.prop.data());
    const std::size_t n = static_cast<std::size_t>(d_.nind);
    for (std::int32_t k = 0; k < nexp_; ++k)
      fit_weighted_logistic(d_.nind, d_.nbeta, d_.design.data(), d_.y.data(), post.data() + n * k,
                            p_.beta.data() + static_cast<std::size_t>(d_.nbeta) * k);
    derive();
  }

  double e_step(std::vector<double> &post) override {
    // The E-step adds into WSUM and XSUM: they start from zero.
    std::fill(wsum_.begin(), wsum_.end(), 0.0);
    std::fill(xsum_.begin(), xsum_.end(), 0.0);
    double obj = 0.0;
    elogreg_(&d_.nind, &d_.ncont, &nexp_, &d_.ncat, d_.xcont.data(), d_.xcat.data(), wsum_.data(),
             xsum_.data(), post.data(), p_.gate.data(), &d_.nsplit, p_.prop.data(), &obj,
             explik_.data());
    wsum_from_e_step_ = true;
    return obj;
  }

  void check(std::int32_t i, double dens[2]) override {
    const std::int32_t indiv = i + 1;
    for (std::int32_t k = 0; k < nexp_; ++k)
      row_[static_cast<std::size_t>(k)] = explik_[static_cast<std::size_t>(i + k * d_.nind)];
    checklogreg_(&d_.nind, &d_.ncont, &nexp_, &d_.ncat, &indiv, d_.xcat.data(), d_.xcont.data(),
                 p_.gate.data(), p_.prop.data(), gatepr_.data(), dens, row_.data());
  }

  [[nodiscard]] std::int64_t free_parameters() const override {
    return count_free_parameters(d_, nexp_);
  }

 public:
  void log_expert_terms(std::int32_t i, double *out) const override {
    for (std::int32_t k = 0; k < nexp_; ++k)
      out[k] = std::log(p_.prop[static_cast<std::size_t>(k)]) +
               logexplik_[static_cast<std::size_t>(i + k * d_.nind)];
  }
  // The covariates only condition the gates here; nothing is modelled.
  [[nodiscard]] bool models_covariates() const override { return false; }

 private:
  // EXPLIK(i,k) = P(y_i | z_i) under expert k, and its logarithm computed
  // directly so that the log-likelihood keeps likelihoods that round to 0.
  void derive() override {
    const std::int32_t n = d_.nind, q = d_.nbeta;
    for (std::int32_t k = 0; k < nexp_; ++k)
      for (std::int32_t i = 0; i < n; ++i) {
        double eta = 0.0;
        for (std::int32_t j = 0; j < q; ++j)
          eta += d_.design[static_cast<std::size_t>(i + j * n)] *
                 p_.beta[static_cast<std::size_t>(j + k * q)];
        const double ll = d_.y[static_cast<std::size_t>(i)] * eta - softplus(eta);
        logexplik_[static_cast<std::size_t>(i + k * n)] = ll;
        explik_[static_cast<std::size_t>(i + k * n)] = std::exp(ll);
      }
  }

  std::vector<double> wsum_, xsum_, explik_, logexplik_, gatepr_, row_;
  bool wsum_from_e_step_ = false;
};

}  // namespace

std::unique_ptr<Model> make_logistic_model(const FitData &data, std::int32_t nexp) {
  return std::make_unique<LogisticModel>(data, nexp);
}

}  // namespace korvex::engine
