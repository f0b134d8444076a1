// Continuous mixture: normal experts on the continuous covariates.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/model.hpp"
#include "engine/sums.hpp"
#include "korvex.h"

namespace korvex::engine {
namespace {

class ContinuousModel final : public Model {
 public:
  ContinuousModel(const FitData &data, std::int32_t nexp)
      : Model(data, nexp), expert_(static_cast<std::size_t>(nexp) * (2 * data.ncont + 1)) {
    const std::size_t p = static_cast<std::size_t>(data.ncont);
    const std::size_t k = static_cast<std::size_t>(nexp);
    p_.mean.resize(p * k);
    p_.cov.resize(p * p * k);
  }

  void m_step_from(const std::vector<double> &post, int iteration) override {
    const std::size_t k = static_cast<std::size_t>(nexp_), p = static_cast<std::size_t>(d_.ncont);
    const double *wsum = begin_m_step(post, iteration), *xsum = wsum + k;
    // One M-step per expert, on its own posterior column: XSUM's and GATE's
    // row k gathered into the expert's slots, its gate written back.
    for_each_expert([&](std::int32_t e) {
      const std::size_t ke = static_cast<std::size_t>(e);
      double *xs = expert_.data() + ke * (2 * p + 1), *gate = xs + p, *prop = gate + p;
      expert_row(xsum, p, e, xs);
      gather_gate(e, gate);
      const std::int32_t one = 1;
      mcont_(&d_.nind, &d_.ncont, &one, d_.xcont.data(), wsum + ke, xs, gate,
             post.data() + static_cast<std::size_t>(d_.nind) * ke, p_.cov.data() + p * p * ke,
             p_.mean.data() + p * ke, &d_.nsplit, prop);
      store_gate(e, gate);
    });
    factor_covariances(iteration);
  }

  void check(std::int32_t i, double dens[2]) override {
    // The library counts individuals from 1.
    const std::int32_t indiv = i + 1;
    checkcont_(&d_.nind, &d_.ncont, &nexp_, &indiv, d_.xcont.data(), p_.gate.data(), p_.mean.data(),
               p_.covinv.data(), p_.detcov.data(), p_.prop.data(), dens);
  }

  // Every row of the block: ln PROP(k) - (ln det + p ln 2 pi) / 2 - q / 2
  // plus the gate's term, in the block's columns.
  void block_log_terms(const DataBlock &b, const double *, std::size_t, double *terms,
                       double *work) const override {
    const std::size_t nb = static_cast<std::size_t>(b.nind), p = static_cast<std::size_t>(d_.ncont),
                      k = static_cast<std::size_t>(nexp_);
    const double log_two_pi = std::log(2.0 * std::numbers::pi);
    for (std::size_t e = 0; e < k; ++e) {
      double *t = terms + e * nb;
      const double c =
          std::log(p_.prop[e]) - 0.5 * (p_.logdet[e] + static_cast<double>(p) * log_two_pi);
      std::fill(t, t + nb, c);
      add_normal_quadratic_terms(nb, d_.ncont, b.xcont, p_.mean.data() + e * p,
                                 p_.covinv.data() + e * p * p, work, t);
      std::fill(work, work + nb, 0.0);
      add_linear_predictor(nb, p, b.xcont, nb, p_.gate.data() + e, k, work);
      add_log_own_gate(nb, static_cast<std::size_t>(b.nsplit), work, t);
    }
  }

  [[nodiscard]] std::int64_t free_parameters() const override {
    return count_free_parameters(d_, nexp_);
  }

 protected:
  double e_step_block(const DataBlock &b, double *post_b, double *sums) const override {
    double obj = 0.0;
    econt_(&b.nind, &d_.ncont, &nexp_, b.xcont, post_b, p_.gate.data(), p_.detcov.data(),
           p_.covinv.data(), &b.nsplit, p_.mean.data(), p_.prop.data(), &obj);
    // The family's objective needs no sums (no complement).
    if (m_step_reads_e_step_sums())
      block_sums(b, post_b, sums);
    else
      std::fill(sums, sums + sums_width(), 0.0);
    return obj;
  }

 public:
  [[nodiscard]] double log_expert_term(std::int32_t i, std::int32_t k,
                                       double *centred) const override {
    const std::size_t p = static_cast<std::size_t>(d_.ncont), ke = static_cast<std::size_t>(k);
    return std::log(p_.prop[ke]) + log_expert_normal(i, k, p_.mean.data() + p * ke, 1, centred);
  }

 private:
  // Per expert: its covariate sums, gate and weight, for its own M-step call.
  std::vector<double> expert_;
};

}  // namespace

std::unique_ptr<Model> make_continuous_model(const FitData &data, std::int32_t nexp) {
  return std::make_unique<ContinuousModel>(data, nexp);
}

}  // namespace korvex::engine
