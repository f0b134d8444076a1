// Independence mixture: normal experts with locally independent categorical
// variables.
#include <cmath>

#include "engine/model.hpp"
#include "engine/sums.hpp"
#include "korvex.h"

namespace korvex::engine {
namespace {

class IndependenceModel final : public Model {
 public:
  IndependenceModel(const FitData &data, std::int32_t nexp)
      : Model(data, nexp),
        cells_(static_cast<std::size_t>(data.ncat) * static_cast<std::size_t>(data.maxcat)),
        expert_(static_cast<std::size_t>(nexp) * expert_width()) {
    const std::size_t p = static_cast<std::size_t>(data.ncont);
    const std::size_t k = static_cast<std::size_t>(nexp);
    p_.mean.resize(p * k);
    p_.cov.resize(p * p * k);
    // Entries past a variable's own categories are never read; 0 keeps them
    // defined.
    p_.catpr.assign(cells_ * k, 0.0);
  }

  void m_step_from(const std::vector<double> &post, int iteration) override {
    const std::size_t k = static_cast<std::size_t>(nexp_), p = static_cast<std::size_t>(d_.ncont);
    const std::size_t g = static_cast<std::size_t>(gate_width(d_));
    const double *wsum = begin_m_step(post, iteration), *xsum = wsum + k, *catsum = xsum + k * p;
    // One M-step per expert, on its own posterior column: the expert's rows
    // of XSUM, CATSUM and GATE gathered into its slots, its gate written back.
    for_each_expert([&](std::int32_t e) {
      const std::size_t ke = static_cast<std::size_t>(e);
      double *xs = expert_.data() + ke * expert_width(), *cs = xs + p, *gate = cs + cells_,
             *prop = gate + g;
      expert_row(xsum, p, e, xs);
      expert_row(catsum, cells_, e, cs);
      gather_gate(e, gate);
      const std::int32_t one = 1;
      mindep_(&d_.nind, &d_.ncont, &one, &d_.maxcat, &d_.ncat, d_.xcont.data(), d_.xcat.data(),
              wsum + ke, xs, cs, post.data() + static_cast<std::size_t>(d_.nind) * ke, gate,
              p_.cov.data() + p * p * ke, p_.mean.data() + p * ke, p_.catpr.data() + cells_ * ke,
              d_.ncats.data(), &d_.nsplit, prop);
      store_gate(e, gate);
    });
    factor_covariances(iteration);
  }

  void check(std::int32_t i, double dens[2]) override {
    const std::int32_t indiv = i + 1;
    checkindep_(&d_.nind, &d_.ncont, &nexp_, &d_.maxcat, &d_.ncat, &indiv, d_.xcat.data(),
                d_.xcont.data(), p_.gate.data(), p_.mean.data(), p_.catpr.data(), p_.covinv.data(),
                p_.detcov.data(), p_.prop.data(), dens);
  }

  // The objective leaves the categorical product out of its logarithm:
  // sum_ik p_ik ln CATFAC(i,k) from the E-step's category sums.
  [[nodiscard]] double objective_complement(const double *sums) const override {
    return category_log_sum(d_.ncat, d_.maxcat, nexp_, sums + Model::sums_width(), p_.catpr.data());
  }

  [[nodiscard]] std::int64_t free_parameters() const override {
    return count_free_parameters(d_, nexp_);
  }

 protected:
  double e_step_block(const DataBlock &b, double *post_b, double *sums) const override {
    double obj = 0.0;
    eindep_(&b.nind, &d_.ncont, &nexp_, &d_.maxcat, &d_.ncat, b.xcont, b.xcat, post_b,
            p_.gate.data(), p_.detcov.data(), p_.covinv.data(), &b.nsplit, p_.mean.data(),
            p_.catpr.data(), p_.prop.data(), &obj);
    block_sums(b, post_b, sums);
    return obj;
  }

  // The default sums, then the category sums CATSUM (nexp x ncat x maxcat).
  void block_sums(const DataBlock &b, const double *post_b, double *sums) const override {
    Model::block_sums(b, post_b, sums);
    category_sums(b.nind, d_.ncat, d_.maxcat, nexp_, b.xcat, post_b, sums + Model::sums_width());
  }

  [[nodiscard]] std::size_t sums_width() const override {
    return Model::sums_width() + static_cast<std::size_t>(nexp_) * cells_;
  }

 public:
  [[nodiscard]] double log_expert_term(std::int32_t i, std::int32_t k,
                                       double *centred) const override {
    const std::size_t p = static_cast<std::size_t>(d_.ncont);
    const std::size_t ke = static_cast<std::size_t>(k);
    double t = std::log(p_.prop[ke]) + log_expert_normal(i, k, p_.mean.data() + p * ke, 1, centred);
    for (std::int32_t l = 0; l < d_.ncat; ++l) {
      const std::size_t row = static_cast<std::size_t>(i) +
                              static_cast<std::size_t>(l) * static_cast<std::size_t>(d_.nind);
      const std::size_t c = static_cast<std::size_t>(d_.xcat[row] - 1);
      t += std::log(p_.catpr[static_cast<std::size_t>(l) + c * static_cast<std::size_t>(d_.ncat) +
                             cells_ * ke]);
    }
    return t;
  }

 private:
  // Per expert: covariate sums, category sums, gate and weight.
  [[nodiscard]] std::size_t expert_width() const {
    return 2 * static_cast<std::size_t>(d_.ncont) + cells_ + static_cast<std::size_t>(d_.ncat) + 1;
  }

  std::size_t cells_;  // ncat x maxcat: one expert's category probabilities
  std::vector<double> expert_;
};

}  // namespace

std::unique_ptr<Model> make_independence_model(const FitData &data, std::int32_t nexp) {
  return std::make_unique<IndependenceModel>(data, nexp);
}

}  // namespace korvex::engine
