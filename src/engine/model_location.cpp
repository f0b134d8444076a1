// Location mixture: normal experts whose means depend on the cell of one
// categorical variable, with a covariance common to the cells.
#include <cmath>
#include <string>

#include "engine/error.hpp"
#include "engine/model.hpp"
#include "engine/sums.hpp"
#include "korvex.h"

namespace korvex::engine {
namespace {

class LocationModel final : public Model {
 public:
  LocationModel(const FitData &data, std::int32_t nexp)
      : Model(data, nexp),
        cells_(static_cast<std::size_t>(data.ncat) * static_cast<std::size_t>(data.maxcat)),
        cell_means_(static_cast<std::size_t>(data.ncont) * static_cast<std::size_t>(data.ncell)),
        catfac_(static_cast<std::size_t>(data.nind) * static_cast<std::size_t>(nexp)),
        expert_(static_cast<std::size_t>(nexp) * expert_width()) {
    const std::size_t p = static_cast<std::size_t>(data.ncont);
    const std::size_t k = static_cast<std::size_t>(nexp);
    p_.cmean.resize(cell_means_ * k);
    p_.cov.resize(p * p * k);
    p_.catpr.assign(cells_ * k, 0.0);
  }

  void m_step_from(const std::vector<double> &post, int iteration) override {
    const std::size_t k = static_cast<std::size_t>(nexp_), p = static_cast<std::size_t>(d_.ncont);
    const std::size_t g = static_cast<std::size_t>(gate_width(d_));
    const double *wsum = begin_m_step(post, iteration), *catsum = wsum + k,
                 *cxsum = catsum + k * cells_;
    check_cells(nexp_, d_.ncat, d_.locvar1, d_.ncell, catsum, iteration);
    // One M-step per expert, on its own posterior column: the expert's rows
    // of CATSUM, CXSUM and GATE gathered into its slots, its gate written back.
    for_each_expert([&](std::int32_t e) {
      const std::size_t ke = static_cast<std::size_t>(e);
      double *cs = expert_.data() + ke * expert_width(), *cx = cs + cells_,
             *gate = cx + cell_means_, *prop = gate + g;
      expert_row(catsum, cells_, e, cs);
      expert_row(cxsum, cell_means_, e, cx);
      gather_gate(e, gate);
      const std::int32_t one = 1;
      mloc_(&d_.nind, &d_.ncont, &one, &d_.ncell, &d_.ncat, &d_.maxcat, d_.xcont.data(),
            d_.xcat.data(), wsum + ke, cs, cx, post.data() + static_cast<std::size_t>(d_.nind) * ke,
            gate, p_.cov.data() + p * p * ke, p_.cmean.data() + cell_means_ * ke,
            p_.catpr.data() + cells_ * ke, &d_.locvar1, d_.ncats.data(), &d_.nsplit, prop);
      store_gate(e, gate);
    });
    factor_covariances(iteration);
    derive();
  }

  // The E-step's categorical factors, block by block as it takes them.
  void derive() override {
    const std::size_t k = static_cast<std::size_t>(nexp_);
    for_each_block([&](const DataBlock &b) {
      categorical_factors(b.nind, d_.ncat, d_.maxcat, nexp_, b.xcat, p_.catpr.data(),
                          catfac_.data() + static_cast<std::size_t>(b.rows.begin) * k);
    });
  }

  void check(std::int32_t i, double dens[2]) override {
    const std::int32_t indiv = i + 1;
    checkloc_(&d_.nind, &d_.ncont, &nexp_, &d_.ncell, &d_.ncat, &indiv, d_.xcat.data(),
              d_.xcont.data(), p_.gate.data(), p_.cmean.data(), p_.catpr.data(), p_.covinv.data(),
              p_.detcov.data(), &d_.locvar1, p_.prop.data(), dens, &d_.maxcat);
  }

  // The objective leaves the categorical factors out of its logarithm:
  // sum_ik p_ik ln CATFAC(i,k) from the E-step's category sums (the location
  // variable's among them).
  [[nodiscard]] double objective_complement(const double *sums) const override {
    return category_log_sum(d_.ncat, d_.maxcat, nexp_, sums + static_cast<std::size_t>(nexp_),
                            p_.catpr.data());
  }

  [[nodiscard]] std::int64_t free_parameters() const override {
    return count_free_parameters(d_, nexp_);
  }

 protected:
  double e_step_block(const DataBlock &b, double *post_b, double *sums) const override {
    double obj = 0.0;
    eloc_(
        &b.nind, &d_.ncont, &nexp_, &d_.ncell, &d_.ncat, nullptr, b.xcont, b.xcatr, post_b,
        p_.gate.data(), p_.detcov.data(), p_.covinv.data(), &b.nsplit, p_.cmean.data(), nullptr,
        b.cell, p_.prop.data(), &obj,
        catfac_.data() + static_cast<std::size_t>(b.rows.begin) * static_cast<std::size_t>(nexp_));
    block_sums(b, post_b, sums);
    return obj;
  }

  void block_sums(const DataBlock &b, const double *post_b, double *sums) const override {
    const std::size_t k = static_cast<std::size_t>(nexp_);
    posterior_totals(b.nind, nexp_, post_b, sums);
    category_sums(b.nind, d_.ncat, d_.maxcat, nexp_, b.xcat, post_b, sums + k);
    cell_sums(b.nind, d_.ncont, d_.ncell, nexp_, b.cell, b.xcont, post_b, sums + k + k * cells_);
  }

  [[nodiscard]] std::size_t sums_width() const override {
    return static_cast<std::size_t>(nexp_) * (1 + cells_ + cell_means_);
  }

 public:
  [[nodiscard]] double log_expert_term(std::int32_t i, std::int32_t k,
                                       double *centred) const override {
    const std::size_t p = static_cast<std::size_t>(d_.ncont),
                      ncell = static_cast<std::size_t>(d_.ncell);
    const std::size_t c = static_cast<std::size_t>(d_.cell[static_cast<std::size_t>(i)] - 1);
    const RowRange r = d_.blocked.blocks().range_of(i);
    const std::size_t k_count = static_cast<std::size_t>(nexp_), ke = static_cast<std::size_t>(k);
    // Expert k's mean in cell c: CMEAN(c, m, k) over m, ncell apart.
    const double *mean = p_.cmean.data() + c + ncell * p * ke;
    return std::log(p_.prop[ke]) + std::log(catfac_[blocked_index(r, k_count, i, ke)]) +
           log_expert_normal(i, k, mean, ncell, centred);
  }

 private:
  // Per expert: category sums, cell sums, gate and weight.
  [[nodiscard]] std::size_t expert_width() const {
    return cells_ + cell_means_ + static_cast<std::size_t>(gate_width(d_)) + 1;
  }

  std::size_t cells_;           // ncat x maxcat: one expert's category probabilities
  std::size_t cell_means_;      // ncont x ncell: one expert's cell sums and means
  std::vector<double> catfac_;  // nind x nexp, block by block
  std::vector<double> expert_;
};

}  // namespace

std::unique_ptr<Model> make_location_model(const FitData &data, std::int32_t nexp) {
  return std::make_unique<LocationModel>(data, nexp);
}

}  // namespace korvex::engine
