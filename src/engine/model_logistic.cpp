// Logistic-expert mixture: every expert is a logistic regression of a binary
// response on the experts' covariates.  The library weighs the experts'
// likelihoods and fits weights and source gates; the regressions themselves
// are fitted here, by weighted Newton steps with the posteriors as weights.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "engine/log_density.hpp"
#include "engine/logistic_regression.hpp"
#include "engine/model.hpp"
#include "korvex.h"

namespace korvex::engine {
namespace {

class LogisticModel final : public Model {
 public:
  LogisticModel(const FitData &data, std::int32_t nexp)
      : Model(data, nexp),
        explik_(static_cast<std::size_t>(data.nind) * static_cast<std::size_t>(nexp)),
        logexplik_(explik_.size()),
        gatepr_(static_cast<std::size_t>(nexp)),
        row_(static_cast<std::size_t>(nexp)),
        expert_(static_cast<std::size_t>(nexp) * static_cast<std::size_t>(gate_width(data) + 1)) {
    p_.beta.assign(static_cast<std::size_t>(data.nbeta) * static_cast<std::size_t>(nexp), 0.0);
  }

  void m_step_from(const std::vector<double> &post, int iteration) override {
    const std::size_t g = static_cast<std::size_t>(gate_width(d_));
    // After an E-step the sums are those it accumulated.
    const double *wsum = begin_m_step(post, iteration);
    // Per expert: the library's M-step on its own posterior column (its gate
    // row gathered and written back), then its own regression, weighted by
    // the same column.
    const std::size_t n = static_cast<std::size_t>(d_.nind);
    for_each_expert([&](std::int32_t e) {
      const std::size_t ke = static_cast<std::size_t>(e);
      double *gate = expert_.data() + ke * (g + 1), *prop = gate + g;
      gather_gate(e, gate);
      const std::int32_t one = 1;
      mlogreg_(&d_.nind, &d_.ncont, &one, &d_.ncat, d_.xcont.data(), d_.xcat.data(), wsum + ke,
               nullptr, post.data() + n * ke, gate, &d_.nsplit, prop);
      store_gate(e, gate);
      fit_weighted_logistic(d_.nind, d_.nbeta, d_.design.data(), d_.y.data(), post.data() + n * ke,
                            p_.beta.data() + static_cast<std::size_t>(d_.nbeta) * ke);
    });
    derive();
  }

  // The row of EXPLIK and GATEPR are the model's own scratch.
  [[nodiscard]] bool check_side_by_side() const noexcept override { return false; }
  void check(std::int32_t i, double dens[2]) override {
    const std::int32_t indiv = i + 1;
    const std::size_t n = static_cast<std::size_t>(d_.nind);
    for (std::size_t k = 0; k < static_cast<std::size_t>(nexp_); ++k)
      row_[k] = explik_[static_cast<std::size_t>(i) + k * n];
    checklogreg_(&d_.nind, &d_.ncont, &nexp_, &d_.ncat, &indiv, d_.xcat.data(), d_.xcont.data(),
                 p_.gate.data(), p_.prop.data(), gatepr_.data(), dens, row_.data());
  }

  // The objective leaves the weights out of its logarithm: sum_k WSUM(k) ln
  // PROP(k), WSUM as the E-step accumulated it.
  [[nodiscard]] double objective_complement(const double *sums) const override {
    double total = 0.0;
    for (std::size_t k = 0; k < static_cast<std::size_t>(nexp_); ++k)
      if (sums[k] != 0.0) total += sums[k] * std::log(p_.prop[k]);
    return total;
  }

  [[nodiscard]] std::int64_t free_parameters() const override {
    return count_free_parameters(d_, nexp_);
  }

 protected:
  // The library writes a line per individual and E-step call to its file;
  // one call over every individual, and one such call at a time in the
  // process, keep each E-step's lines one run numbered 1..nind, as a single
  // thread would write them.
  [[nodiscard]] bool e_step_in_one_call() const override { return true; }

  double e_step_block(const DataBlock &b, double *post_b, double *sums) const override {
    static std::mutex file_lines;
    // The E-step adds into WSUM and XSUM: they start from zero.
    const std::size_t k = static_cast<std::size_t>(nexp_);
    std::fill(sums, sums + sums_width(), 0.0);
    double obj = 0.0;
    const std::lock_guard lock(file_lines);
    elogreg_(&b.nind, &d_.ncont, &nexp_, &d_.ncat, b.xcont, b.xcat, sums, sums + k, post_b,
             p_.gate.data(), &b.nsplit, p_.prop.data(), &obj, explik_.data());
    return obj;
  }

 public:
  [[nodiscard]] double log_expert_term(std::int32_t i, std::int32_t k, double *) const override {
    const std::size_t n = static_cast<std::size_t>(d_.nind), ke = static_cast<std::size_t>(k);
    return std::log(p_.prop[ke]) + logexplik_[static_cast<std::size_t>(i) + ke * n];
  }
  // The covariates only condition the gates here; nothing is modelled.
  [[nodiscard]] bool models_covariates() const override { return false; }

 private:
  void derive() override {
    for_each_block([&](const DataBlock &b) { expert_likelihoods(b.rows); });
  }

  // EXPLIK(i,k) = P(y_i | z_i) under expert k for the rows of block R, and
  // its logarithm computed directly so that the log-likelihood keeps
  // likelihoods that round to 0.
  void expert_likelihoods(const RowRange &r) {
    const std::size_t n = static_cast<std::size_t>(d_.nind), q = static_cast<std::size_t>(d_.nbeta);
    for (std::size_t k = 0; k < static_cast<std::size_t>(nexp_); ++k)
      for (std::size_t i = static_cast<std::size_t>(r.begin); i < static_cast<std::size_t>(r.end);
           ++i) {
        double eta = 0.0;
        for (std::size_t j = 0; j < q; ++j) eta += d_.design[i + j * n] * p_.beta[j + k * q];
        const double ll = d_.y[i] * eta - softplus(eta);
        const std::size_t at = i + k * n;
        logexplik_[at] = ll;
        explik_[at] = std::exp(ll);
      }
  }

  std::vector<double> explik_, logexplik_;  // nind x nexp
  std::vector<double> gatepr_, row_;
  // Per expert: its gate and weight, for its own M-step call.
  std::vector<double> expert_;
};

}  // namespace

std::unique_ptr<Model> make_logistic_model(const FitData &data, std::int32_t nexp) {
  return std::make_unique<LogisticModel>(data, nexp);
}

}  // namespace korvex::engine
