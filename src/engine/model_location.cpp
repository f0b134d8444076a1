// Location mixture: normal experts whose means depend on the cell of one
// categorical variable, with a covariance common to the cells.
#include <cmath>
#include <string>

#include "engine/error.hpp"
#include "engine/log_density.hpp"
#include "engine/model.hpp"
#include "engine/sums.hpp"
#include "korvex.h"

namespace korvex::engine {
namespace {

class LocationModel final : public Model {
 public:
  LocationModel(const FitData &data, std::int32_t nexp)
      : Model(data, nexp),
        wsum_(static_cast<std::size_t>(nexp)),
        catsum_(static_cast<std::size_t>(nexp) * static_cast<std::size_t>(data.ncat) *
                static_cast<std::size_t>(data.maxcat)),
        cxsum_(static_cast<std::size_t>(nexp) * static_cast<std::size_t>(data.ncont) *
               static_cast<std::size_t>(data.ncell)),
        catfac_(static_cast<std::size_t>(data.nind) * static_cast<std::size_t>(nexp)),
        centred_(static_cast<std::size_t>(data.ncont)) {
    const std::size_t p = static_cast<std::size_t>(data.ncont);
    const std::size_t k = wsum_.size();
    p_.cmean.resize(static_cast<std::size_t>(data.ncell) * p * k);
    p_.cov.resize(p * p * k);
    p_.catpr.assign(static_cast<std::size_t>(data.ncat) * static_cast<std::size_t>(data.maxcat) * k,
                    0.0);
  }

  void m_step(const std::vector<double> &post, int iteration) override {
    posterior_totals(d_.nind, nexp_, post.data(), wsum_.data());
    check_totals(wsum_, iteration);
    category_sums(d_.nind, d_.ncat, d_.maxcat, nexp_, d_.xcat.data(), post.data(), catsum_.data());
    check_cells(iteration);
    cell_sums(d_.nind, d_.ncont, d_.ncell, nexp_, d_.cell.data(), d_.xcont.data(), post.data(),
              cxsum_.data());
    mloc_(&d_.nind, &d_.ncont, &nexp_, &d_.ncell, &d_.ncat, &d_.maxcat, d_.xcont.data(),
          d_.xcat.data(), wsum_.data(), catsum_.data(), cxsum_.data(), post.data(), p_.gate.data(),
          p_.cov.data(), p_.cmean.data(), p_.catpr.data(), &d_.locvar1, d_.ncats.data(), &d_.nsplit,
          p_.prop.data());
    factor_covariances(iteration);
    derive();
  }

  void derive() override {
    categorical_factors(d_.nind, d_.ncat, d_.maxcat, nexp_, d_.xcat.data(), p_.catpr.data(),
                        catfac_.data());
  }

  double e_step(std::vector<double> &post) override {
    double obj = 0.0;
    eloc_(&d_.nind, &d_.ncont, &nexp_, &d_.ncell, &d_.ncat, nullptr, d_.xcont.data(),
          d_.xcatr.data(), post.data(), p_.gate.data(), p_.detcov.data(), p_.covinv.data(),
          &d_.nsplit, p_.cmean.data(), nullptr, d_.cell.data(), p_.prop.data(), &obj,
          catfac_.data());
    return obj;
  }

  void check(std::int32_t i, double dens[2]) override {
    const std::int32_t indiv = i + 1;
    checkloc_(&d_.nind, &d_.ncont, &nexp_, &d_.ncell, &d_.ncat, &indiv, d_.xcat.data(),
              d_.xcont.data(), p_.gate.data(), p_.cmean.data(), p_.catpr.data(), p_.covinv.data(),
              p_.detcov.data(), &d_.locvar1, p_.prop.data(), dens, &d_.maxcat);
  }

  [[nodiscard]] std::int64_t free_parameters() const override {
    return count_free_parameters(d_, nexp_);
  }

 public:
  void log_expert_terms(std::int32_t i, double *out) const override {
    const std::int32_t p = d_.ncont;
    const std::size_t pp = static_cast<std::size_t>(p) * static_cast<std::size_t>(p);
    const std::int32_t c = d_.cell[static_cast<std::size_t>(i)] - 1;
    for (std::int32_t k = 0; k < nexp_; ++k) {
      for (std::int32_t m = 0; m < p; ++m)
        centred_[static_cast<std::size_t>(m)] =
            d_.xcont[static_cast<std::size_t>(i + m * d_.nind)] -
            p_.cmean[static_cast<std::size_t>(c + m * d_.ncell + k * d_.ncell * p)];
      out[k] = std::log(p_.prop[static_cast<std::size_t>(k)]) +
               std::log(catfac_[static_cast<std::size_t>(i + k * d_.nind)]) +
               log_normal(p, centred_.data(), p_.covinv.data() + pp * k,
                          p_.logdet[static_cast<std::size_t>(k)]);
    }
  }

 private:
  // A cell without weight under an expert has no mean.
  void check_cells(int iteration) const {
    const std::size_t ke = static_cast<std::size_t>(nexp_);
    const std::size_t kl = ke * static_cast<std::size_t>(d_.ncat);
    for (std::int32_t k = 0; k < nexp_; ++k)
      for (std::int32_t c = 0; c < d_.ncell; ++c)
        if (!(catsum_[static_cast<std::size_t>(k) + ke * static_cast<std::size_t>(d_.locvar1 - 1) +
                      kl * static_cast<std::size_t>(c)] > 0.0))
          throw FitError("expert " + std::to_string(k + 1) + " has no individuals left in cell " +
                         std::to_string(c + 1) + " of the location variable at iteration " +
                         std::to_string(iteration) + "; try fewer experts");
  }

  std::vector<double> wsum_, catsum_, cxsum_, catfac_;
  mutable std::vector<double> centred_;
};

}  // namespace

std::unique_ptr<Model> make_location_model(const FitData &data, std::int32_t nexp) {
  return std::make_unique<LocationModel>(data, nexp);
}

}  // namespace korvex::engine
