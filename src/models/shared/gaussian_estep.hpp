// The Gaussian E-steps (continuous, independence, location): their per-call
// scratch (the experts' density denominators, one lane's centred covariates,
// the arrays of one tile) and their one loop over tiles.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "frame/extent.hpp"
#include "frame/work_array.hpp"
#include "models/shared/lanes.hpp"
#include "models/shared/normal_density.hpp"
#include "models/shared/simd.hpp"
#include "models/shared/source_gate.hpp"
#include "models/shared/tile.hpp"

namespace korvex::models {

//   denominator   nexp                  pow(2*pi, p/2) sqrt(DETCOV(k)), formed here
//   centred       ncont x widest lane   the lane's covariates minus a mean
//   quadratic     nexp x tile           quadratic forms Q
//   density_exp   nexp x tile           exp(-Q/2)
//   gate_exp      nexp x tile           gate predictors, then their exponentials
//   tile                                contributions, log arguments, posteriors, logarithms, sums
class GaussianEStepScratch {
 public:
  GaussianEStepScratch(Count nexp, Count ncont, const double *detcov) noexcept
      : denominator(nexp),
        centred(count_product(ncont, simd::kMaxWidth)),
        quadratic(count_product(nexp, kEStepTile)),
        density_exp(count_product(nexp, kEStepTile)),
        gate_exp(count_product(nexp, kEStepTile)),
        tile(nexp) {
    if (obtained()) normal_denominators(nexp, ncont, detcov, denominator.data());
  }
  [[nodiscard]] bool obtained() const noexcept {
    return all_obtained(denominator, centred, quadratic, density_exp, gate_exp) && tile.obtained();
  }

  WorkArray denominator, centred, quadratic, density_exp, gate_exp;
  TileArrays tile;
};

// The kernels' view of it, and the steps of a tile the three share.
struct GaussianEStepView {
  double *denominator = nullptr, *centred = nullptr, *quadratic = nullptr, *density_exp = nullptr,
         *gate_exp = nullptr;
  TileView tile;
  GaussianEStepView() noexcept = default;
  explicit GaussianEStepView(const GaussianEStepScratch &s) noexcept
      : denominator(s.denominator.data()),
        centred(s.centred.data()),
        quadratic(s.quadratic.data()),
        density_exp(s.density_exp.data()),
        gate_exp(s.gate_exp.data()),
        tile(s.tile) {}

  // The quadratic forms of every expert at the lane of individuals i0 ..
  // i0+n-1, which starts at offset b of the tile: covariates x (column-major,
  // leading dimension ld) centred on each expert's mean, then Q stored at
  // k * tile + b.
  template <class V>
  [[gnu::always_inline]] void quadratic_forms(Count nexp, Count ncont, const double *x, Count ld,
                                              Count i0, int n, Count b, const double *mean,
                                              const double *covinv) const noexcept {
    const Count ncont2 = count_product(ncont, ncont);
    for (Count k = 0; k < nexp; ++k) {
      centre_lanes<V>(ncont, x, ld, i0, n, mean + k * ncont, 1, centred);
      simd::store(quadratic + k * kEStepTile + b,
                  quadratic_form<V>(ncont, centred, covinv + k * ncont2), simd::width_of<V>);
    }
  }

  // The set-up of a lane whose experts centre the covariates on one mean
  // each (the continuous and the independence mixture): the quadratic forms
  // (when there are covariates), the gate predictors on the ncat codes (none
  // in the continuous mixture) and the covariates, and prefetches of the
  // lanes ahead.
  template <class V, class Code>
  [[gnu::always_inline]] void mean_lane_setup(Count nexp, Count ncont, const double *x, Count ncat,
                                              const Code *codes, Count ld, Count i0, int n, Count b,
                                              const double *mean, const double *covinv,
                                              const double *gate) const noexcept {
    if (ncont > 0) quadratic_forms<V>(nexp, ncont, x, ld, i0, n, b, mean, covinv);
    gate_predictors_lanes<V>(nexp, ncat, codes, ncont, x, ld, i0, n, gate, gate_exp + b,
                             kEStepTile);
    prefetch_columns<V>(x, ncont, ld, i0);
    prefetch_columns<V>(codes, ncat, ld, i0);
  }

  // The exponentials of a tile's first tn individuals: exp(-Q/2) of every
  // quadratic form into density_exp (when there are covariates), and
  // exp(eta) of every gate predictor in place.
  template <class V>
  [[gnu::always_inline]] void exponentials(Count nexp, Count tn, Count ncont) const noexcept {
    if (ncont > 0) exp_tile<V>(nexp, tn, quadratic, density_exp, -0.5);  // exp(-Q/2)
    exp_tile<V>(nexp, tn, gate_exp, gate_exp, 1.0);
  }

  // Expert k's normal density at entry j of the tile (j = k * tile + lane
  // offset), cut above the quadratic-form limit; 1/denominator without
  // covariates.
  template <class V>
  [[nodiscard, gnu::always_inline]] LaneDensity<V> density(Count ncont, Count k,
                                                           Count j) const noexcept {
    const V zero = simd::splat<V>(0.0);
    if (ncont == 0) return density_from_exp<V>(0, zero, zero, denominator[k]);
    return density_from_exp<V>(ncont, simd::load<V>(quadratic + j), simd::load<V>(density_exp + j),
                               denominator[k]);
  }

  // The gate value of each lane's own source at entry j.
  template <class V, class Mask>
  [[nodiscard, gnu::always_inline]] V own_source_gate(Count j, Mask first_source) const noexcept {
    const V if_overflow = simd::select(first_source, simd::splat<V>(0.0), simd::splat<V>(1.0));
    return own_source_from_exp(simd::load<V>(gate_exp + j), first_source, if_overflow);
  }
};

// What a Gaussian E-step puts in the tile for expert k at one lane: its
// contribution u (summed into S and divided by S for the posterior) and the
// argument of its objective term's logarithm.
template <class V>
struct ExpertTerms {
  V contribution, log_argument;
};

// The sizes and outputs the tile loop needs of a call.
struct GaussianEStepCall {
  Count nind, nexp, ncont;
  std::int32_t nsplit;
  double *post, *obj;
};

// The tile loop of the Gaussian E-steps (tiles as tile.hpp describes them).
// For each tile:
//   1. for each lane, lane_setup(b, i0, n) stores the quadratic forms into
//      t.quadratic and the gate predictors into t.gate_exp (and prefetches the
//      next lanes' data); then the lane's POST rows are prefetched;
//   2. the tile's exponentials: exp(-Q/2) and exp(eta);
//   3. for each lane and each expert k in order, expert_terms(k, j, i0, n,
//      first_source) gives the expert's terms at tile entry j; S is their sum;
//   4. the posteriors u/S and the objective terms POST * ln(log argument).
// kOneProduct: the contribution is its own log argument (only it is stored).
template <class V, bool kOneProduct, class LaneSetup, class ExpertTermsOf>
[[gnu::always_inline]] inline void gaussian_e_step_tiles(const GaussianEStepView &t,
                                                         const GaussianEStepCall &c,
                                                         LaneSetup lane_setup,
                                                         ExpertTermsOf expert_terms) noexcept {
  constexpr int w = simd::width_of<V>;
  ObjectiveLanes<V> obj;
  for (Count t0 = 0; t0 < c.nind; t0 += kEStepTile) {
    const Count tn = std::min(kEStepTile, c.nind - t0);
    for_each_lane<V>(t0, tn, c.nind,
                     [&](Count b, Count i0, [[maybe_unused]] int n) KORVEX_INLINE_LAMBDA {
                       lane_setup(b, i0, n);
                       prefetch_columns<V, true>(c.post, c.nexp, c.nind, i0);
                     });
    t.exponentials<V>(c.nexp, tn, c.ncont);
    for_each_lane<V>(
        t0, tn, c.nind, [&](Count b, Count i0, [[maybe_unused]] int n) KORVEX_INLINE_LAMBDA {
          const auto first_source = individual_index<V>(i0) < static_cast<double>(c.nsplit);
          V s = simd::splat<V>(0.0);
          for (Count k = 0; k < c.nexp; ++k) {
            const Count j = k * kEStepTile + b;
            const ExpertTerms<V> e = expert_terms(k, j, i0, n, first_source);
            if constexpr (kOneProduct) {
              simd::store(t.tile.contribution + j, e.contribution, w);
              s = s + e.contribution;
            } else {
              t.tile.put(j, e.contribution, e.log_argument, s);
            }
          }
          simd::store(t.tile.sums + b, s, w);
        });
    finish_posterior_tile<V>(c.nexp, t0, tn, c.nind, t.tile.contribution,
                             kOneProduct ? t.tile.contribution : t.tile.log_argument, t.tile,
                             c.post, obj);
  }
  *c.obj = obj.total();
}

// Runs a Gaussian E-step: takes its scratch into args.s and calls run(args);
// a scratch that cannot be obtained is reported under the routine's name
// instead.
template <class Args>
inline void run_gaussian_e_step(std::string_view routine, Args args,
                                void (*run)(const Args &) noexcept) noexcept {
  const GaussianEStepScratch scratch(args.nexp, args.ncont, args.detcov);
  if (!scratch.obtained()) {
    report_e_step_failure(routine, args.obj);
    return;
  }
  args.s = GaussianEStepView(scratch);
  run(args);
}

}  // namespace korvex::models
