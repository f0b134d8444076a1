// Continuous mixture: normal experts on the continuous covariates.
#include <cmath>

#include "engine/log_density.hpp"
#include "engine/model.hpp"
#include "engine/sums.hpp"
#include "korvex.h"

namespace korvex::engine {
namespace {

class ContinuousModel final : public Model {
 public:
  ContinuousModel(const FitData &data, std::int32_t nexp)
      : Model(data, nexp),
        wsum_(static_cast<std::size_t>(nexp)),
        xsum_(static_cast<std::size_t>(nexp) * static_cast<std::size_t>(data.ncont)),
        centred_(static_cast<std::size_t>(data.ncont)) {
    const std::size_t p = static_cast<std::size_t>(data.ncont);
    p_.mean.resize(p * wsum_.size());
    p_.cov.resize(p * p * wsum_.size());
  }

  void m_step(const std::vector<double> &post, int iteration) override {
    posterior_totals(d_.nind, nexp_, post.data(), wsum_.data());
    check_totals(wsum_, iteration);
    covariate_sums(d_.nind, d_.ncont, nexp_, d_.xcont.data(), post.data(), xsum_.data());
    mcont_(&d_.nind, &d_.ncont, &nexp_, d_.xcont.data(), wsum_.data(), xsum_.data(), p_.gate.data(),
           post.data(), p_.cov.data(), p_.mean.data(), &d_.nsplit, p_.prop.data());
    factor_covariances(iteration);
  }

  double e_step(std::vector<double> &post) override {
    double obj = 0.0;
    econt_(&d_.nind, &d_.ncont, &nexp_, d_.xcont.data(), post.data(), p_.gate.data(),
           p_.detcov.data(), p_.covinv.data(), &d_.nsplit, p_.mean.data(), p_.prop.data(), &obj);
    return obj;
  }

  void check(std::int32_t i, double dens[2]) override {
    const std::int32_t indiv = i + 1;
    checkcont_(&d_.nind, &d_.ncont, &nexp_, &indiv, d_.xcont.data(), p_.gate.data(), p_.mean.data(),
               p_.covinv.data(), p_.detcov.data(), p_.prop.data(), dens);
  }

  [[nodiscard]] std::int64_t free_parameters() const override {
    return count_free_parameters(d_, nexp_);
  }

 public:
  void log_expert_terms(std::int32_t i, double *out) const override {
    const std::int32_t p = d_.ncont;
    const std::size_t pp = static_cast<std::size_t>(p) * static_cast<std::size_t>(p);
    for (std::int32_t k = 0; k < nexp_; ++k) {
      for (std::int32_t m = 0; m < p; ++m)
        centred_[static_cast<std::size_t>(m)] =
            d_.xcont[static_cast<std::size_t>(i + m * d_.nind)] -
            p_.mean[static_cast<std::size_t>(m + k * p)];
      out[k] = std::log(p_.prop[static_cast<std::size_t>(k)]) +
               log_normal(p, centred_.data(), p_.covinv.data() + pp * k,
                          p_.logdet[static_cast<std::size_t>(k)]);
    }
  }

 private:
  std::vector<double> wsum_, xsum_;
  mutable std::vector<double> centred_;
};

}  // namespace

std::unique_ptr<Model> make_continuous_model(const FitData &data, std::int32_t nexp) {
  return std::make_unique<ContinuousModel>(data, nexp);
}

}  // namespace korvex::engine
