// E-step of the logistic-expert mixture: the caller evaluates the experts'
// own models; this step weighs their likelihoods with the mixing weights and
// the source gates, and accumulates the posterior sums the M-step takes.
#include <algorithm>
#include <cmath>

#include "frame/channels.hpp"
#include "frame/diag_line.hpp"
#include "frame/extent.hpp"
#include "frame/work_array.hpp"
#include "korvex.h"
#include "models/shared/gaussian.hpp"
#include "models/shared/lanes.hpp"
#include "models/shared/tile.hpp"
#include "models/shared/simd.hpp"

namespace korvex::melogreg {
namespace {

using models::kThreshold40;

struct ElogregArgs {
  Count nind, ncont, nexp, ncat;
  const double *xcont;
  const std::int32_t *xcat;
  double *wsum, *xsum, *post;
  const double *gate;
  std::int32_t nsplit;
  const double *prop;
  double *obj;
  const double *explik;
  // Work arrays: for one tile (tile.hpp) each expert's gate predictor and
  // its exponential, the contributions EXPLIK*PROP*g and the objective's log
  // arguments EXPLIK*g (both 0 for an excluded expert); per expert the
  // lane-wise running sums of the posteriors and of the posterior-weighted
  // covariates.
  double *gate_exp, *wsum_lanes;
  models::TileView tile;
  FileChannelBatch *channel;
  NumberedLine *line;  // "indiv" and the individual's number
};

// The individuals in the E-steps' tiles (tile.hpp): the posteriors, then the
// tile's share of each running sum, formed lane by lane from the posteriors
// still in cache; each lane adds its own individuals in order.  The call's
// lines, every individual's, go to the file after the arithmetic: copying
// their blocks into the file's pages between tiles evicted the data of the
// tile in hand (interleaved, the whole call was 9-10 % slower on the medium
// workload; before the arithmetic, 3 %).

// Adds to sums[g*w ..] (g < G) the tile's posteriors times covariate g of x
// (rows ld apart), lane by lane in the order of the individuals.  Covariates
// taken G at a time share the loads of the posteriors and keep G sums in
// flight.  kFull: the tile holds kEStepTile individuals, so the trip count is
// fixed and no load is partial.
template <class V, int G, bool kFull>
[[gnu::always_inline]] inline void add_weighted_covariates(double *sums, const double *post,
                                                           const double *x, Count ld,
                                                           Count pn) noexcept {
  constexpr int w = simd::width_of<V>;
  V acc[G];
  for (int g = 0; g < G; ++g) acc[g] = simd::load<V>(sums + g * w);
  const Count lanes = kFull ? models::kEStepTile : pn;
  for (Count b = 0; b < lanes; b += w) {
    const int n = kFull ? w : static_cast<int>(std::min<Count>(w, pn - b));
    const V p = simd::load<V>(post + b);
    for (int g = 0; g < G; ++g) acc[g] = acc[g] + simd::load<V>(x + g * ld + b, n) * p;
  }
  for (int g = 0; g < G; ++g) simd::store(sums + g * w, acc[g], w);
}

// The tile's share of every expert's running sums, formed from the
// posteriors of the tile still in cache.
template <class V, bool kFull>
[[gnu::always_inline]] inline void add_tile_sums(const ElogregArgs &a, Count p0, Count pn,
                                                 double *xsum_lanes) noexcept {
  constexpr int w = simd::width_of<V>;
  for (Count k = 0; k < a.nexp; ++k) {
    const double *post = a.tile.share + k * models::kEStepTile;
    V acc = simd::load<V>(a.wsum_lanes + k * w);
    for (Count b = 0; b < (kFull ? models::kEStepTile : pn); b += w) acc = acc + simd::load<V>(post + b);
    simd::store(a.wsum_lanes + k * w, acc, w);
    double *sums = xsum_lanes + k * a.ncont * w;
    const double *x = a.xcont + p0;
    Count m = 0;
    for (; m + 4 <= a.ncont; m += 4)
      add_weighted_covariates<V, 4, kFull>(sums + m * w, post, x + m * a.nind, a.nind, pn);
    if (m + 2 <= a.ncont) {
      add_weighted_covariates<V, 2, kFull>(sums + m * w, post, x + m * a.nind, a.nind, pn);
      m += 2;
    }
    if (m < a.ncont)
      add_weighted_covariates<V, 1, kFull>(sums + m * w, post, x + m * a.nind, a.nind, pn);
  }
}

template <class V>
[[gnu::always_inline]] inline void e_step_kernel(const ElogregArgs &a) noexcept {
  constexpr int w = simd::width_of<V>;
  const V zero = simd::splat<V>(0.0);
  const Count nsums = count_product(a.nexp, count_sum(a.ncont, 1));
  for (Count j = 0; j < count_product(nsums, w); ++j) a.wsum_lanes[j] = 0.0;
  double *const xsum_lanes = a.wsum_lanes + a.nexp * w;
  models::ObjectiveLanes<V> obj;
  for (Count p0 = 0; a.nexp > 0 && p0 < a.nind; p0 += models::kEStepTile) {
    const Count pn = std::min(models::kEStepTile, a.nind - p0);
    // Every expert's predictor, then their exponentials; an excluded
    // expert's are not used.
    models::for_each_lane<V>(p0, pn, a.nind, [&](Count b, Count i0, [[maybe_unused]] int n)
                                 __attribute__((always_inline)) {
      models::gate_predictors_lanes<V>(a.nexp, a.ncat, a.xcat, a.ncont, a.xcont, a.nind, i0, n,
                                       a.gate, a.gate_exp + b, models::kEStepTile);
      models::prefetch_columns<V>(a.xcont, a.ncont, a.nind, i0);
      models::prefetch_columns<V>(a.xcat, a.ncat, a.nind, i0);
      models::prefetch_columns<V>(a.explik, a.nexp, a.nind, i0);
      models::prefetch_columns<V, true>(a.post, a.nexp, a.nind, i0);
    });
    models::exp_tile<V>(a.nexp, pn, a.gate_exp, a.gate_exp, 1.0);
    models::for_each_lane<V>(p0, pn, a.nind, [&](Count b, Count i0, [[maybe_unused]] int n)
                                 __attribute__((always_inline)) {
      const auto first_source = models::individual_index<V>(i0) < static_cast<double>(a.nsplit);
      const V if_overflow = simd::select(first_source, zero, simd::splat<V>(1.0));
      V s = zero;
      for (Count k = 0; k < a.nexp; ++k) {
        const Count j = k * models::kEStepTile + b;
        V u = zero, la = zero;
        const double prop = a.prop[k];
        // Only the weight excludes; the likelihoods are taken as they come.
        if (!(prop < kThreshold40)) {
          const V g =
              models::own_source_from_exp(simd::load<V>(a.gate_exp + j), first_source, if_overflow);
          const V lik = simd::load<V>(a.explik + k * a.nind + i0, n);
          u = lik * prop * g;
          la = lik * g;
        }
        a.tile.put(j, u, la, s);
      }
      simd::store(a.tile.sums + b, s, w);
    });
    models::finish_posterior_tile<V, true>(a.nexp, p0, pn, a.nind, a.tile.contribution,
                                     a.tile.log_argument, a.tile, a.post, obj);
    // Lanes with S = 0 got posteriors of 0, as did those past the data:
    // neither changes the running sums.
    // A pass of its own on AVX-512, with its registers allocated for itself.
    simd::run_pass<V>([&]() __attribute__((always_inline)) {
      if (pn == models::kEStepTile)
        add_tile_sums<V, true>(a, p0, pn, xsum_lanes);
      else
        add_tile_sums<V, false>(a, p0, pn, xsum_lanes);
    });
  }
  a.channel->add_run(*a.line, 1, static_cast<std::int32_t>(a.nind));
  // This call's totals, summed lane by lane, are added to the caller's sums.
  for (Count k = 0; k < a.nexp; ++k) {
    a.wsum[k] += simd::sum_lanes(simd::load<V>(a.wsum_lanes + k * w));
    for (Count m = 0; m < a.ncont; ++m)
      a.xsum[k + m * a.nexp] += simd::sum_lanes(simd::load<V>(xsum_lanes + (k * a.ncont + m) * w));
  }
  *a.obj = obj.total();
}

KORVEX_DISPATCHED_KERNEL(run_e_step, e_step_kernel, ElogregArgs)

void e_step(ElogregArgs a) {
  const Count lanes = simd::kMaxWidth;
  WorkArray gate_exp(count_product(a.nexp, models::kEStepTile)),
      sums(count_product(a.nexp, count_sum(a.ncont, 1), lanes));
  const models::TileArrays tile(a.nexp);
  if (!all_obtained(gate_exp, sums) || !tile.obtained()) {
    // Nothing is computed, so no progress line is written either.
    models::report_e_step_failure("elogreg_", a.obj);
    return;
  }
  // One batch for the whole call: lines reach the file in large blocks, and
  // all of them are there when the call returns.  A file that cannot be
  // written loses its lines and nothing else.
  DiagLine indiv;
  indiv.text("indiv");
  NumberedLine line(indiv);
  FileChannelBatch channel(static_cast<std::size_t>(
      count_sum(count_product(a.nind, static_cast<Count>(line.size())),
                static_cast<Count>(line.padded_size()))));
  a.line = &line;
  a.gate_exp = gate_exp.data();
  a.tile = models::TileView(tile);
  a.wsum_lanes = sums.data();
  a.channel = &channel;
  run_e_step(a);
}

}  // namespace
}  // namespace korvex::melogreg

extern "C" void elogreg_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                         const int32_t *NCAT, const double *XCONT, const int32_t *XCAT,
                         double *WSUM, double *XSUM, double *POST, const double *GATE,
                         const int32_t *NSPLIT, const double *PROP, double *OBJ,
                         const double *EXPLIK) {
  using korvex::clamp_count;
  korvex::melogreg::e_step({clamp_count(NIND), clamp_count(NCONT), clamp_count(NEXP),
                            clamp_count(NCAT), XCONT, XCAT, WSUM, XSUM, POST, GATE, *NSPLIT, PROP,
                            OBJ, EXPLIK, nullptr, nullptr, {}, nullptr, nullptr});
}
