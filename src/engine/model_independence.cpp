// Independence mixture: normal experts with locally independent categorical
// variables.
#include <cmath>

#include "engine/log_density.hpp"
#include "engine/model.hpp"
#include "engine/sums.hpp"
#include "korvex.h"

namespace korvex::engine {
namespace {

class IndependenceModel final : public Model {
 public:
  IndependenceModel(const FitData &data, std::int32_t nexp)
      : Model(data, nexp),
        wsum_(static_cast<std::size_t>(nexp)),
        xsum_(static_cast<std::size_t>(nexp) * static_cast<std::size_t>(data.ncont)),
        catsum_(static_cast<std::size_t>(nexp) * static_cast<std::size_t>(data.ncat) *
                static_cast<std::size_t>(data.maxcat)),
        centred_(static_cast<std::size_t>(data.ncont)) {
    const std::size_t p = static_cast<std::size_t>(data.ncont);
    const std::size_t k = wsum_.size();
    p_.mean.resize(p * k);
    p_.cov.resize(p * p * k);
    // Entries past a variable's own categories are never read; 0 keeps them
    // defined.
    p_.catpr.assign(static_cast<std::size_t>(data.ncat) * static_cast<std::size_t>(data.maxcat) * k,
                    0.0);
  }

  void m_step(const std::vector<double> &post, int iteration) override {
    posterior_totals(d_.nind, nexp_, post.data(), wsum_.data());
    check_totals(wsum_, iteration);
    covariate_sums(d_.nind, d_.ncont, nexp_, d_.xcont.data(), post.data(), xsum_.data());
    category_sums(d_.nind, d_.ncat, d_.maxcat, nexp_, d_.xcat.data(), post.data(), catsum_.data());
    mindep_(&d_.nind, &d_.ncont, &nexp_, &d_.maxcat, &d_.ncat, d_.xcont.data(), d_.xcat.data(),
            wsum_.data(), xsum_.data(), catsum_.data(), post.data(), p_.gate.data(), p_.cov.data(),
            p_.mean.data(), p_.catpr.data(), d_.ncats.data(), &d_.nsplit, p_.prop.data());
    factor_covariances(iteration);
  }

  double e_step(std::vector<double> &post) override {
    double obj = 0.0;
    eindep_(&d_.nind, &d_.ncont, &nexp_, &d_.maxcat, &d_.ncat, d_.xcont.data(), d_.xcat.data(),
            post.data(), p_.gate.data(), p_.detcov.data(), p_.covinv.data(), &d_.nsplit,
            p_.mean.data(), p_.catpr.data(), p_.prop.data(), &obj);
    return obj;
  }

  void check(std::int32_t i, double dens[2]) override {
    const std::int32_t indiv = i + 1;
    checkindep_(&d_.nind, &d_.ncont, &nexp_, &d_.maxcat, &d_.ncat, &indiv, d_.xcat.data(),
                d_.xcont.data(), p_.gate.data(), p_.mean.data(), p_.catpr.data(), p_.covinv.data(),
                p_.detcov.data(), p_.prop.data(), dens);
  }

  [[nodiscard]] std::int64_t free_parameters() const override {
    return count_free_parameters(d_, nexp_);
  }

 public:
  void log_expert_terms(std::int32_t i, double *out) const override {
    const std::int32_t p = d_.ncont;
    const std::size_t pp = static_cast<std::size_t>(p) * static_cast<std::size_t>(p);
    const std::size_t block =
        static_cast<std::size_t>(d_.ncat) * static_cast<std::size_t>(d_.maxcat);
    for (std::int32_t k = 0; k < nexp_; ++k) {
      for (std::int32_t m = 0; m < p; ++m)
        centred_[static_cast<std::size_t>(m)] =
            d_.xcont[static_cast<std::size_t>(i + m * d_.nind)] -
            p_.mean[static_cast<std::size_t>(m + k * p)];
      double t = std::log(p_.prop[static_cast<std::size_t>(k)]);
      if (p > 0)
        t += log_normal(p, centred_.data(), p_.covinv.data() + pp * k,
                        p_.logdet[static_cast<std::size_t>(k)]);
      for (std::int32_t l = 0; l < d_.ncat; ++l) {
        const std::int32_t c = d_.xcat[static_cast<std::size_t>(i + l * d_.nind)] - 1;
        t += std::log(p_.catpr[static_cast<std::size_t>(l + c * d_.ncat) + block * k]);
      }
      out[k] = t;
    }
  }

 private:
  std::vector<double> wsum_, xsum_, catsum_;
  mutable std::vector<double> centred_;
};

}  // namespace

std::unique_ptr<Model> make_independence_model(const FitData &data, std::int32_t nexp) {
  return std::make_unique<IndependenceModel>(data, nexp);
}

}  // namespace korvex::engine
