// The logistic family lives in models/melogreg: elogreg_ (this file), mlogreg_
// and checklogreg_; its gates use the plain residual evalfw_
// (models/independence).
//
// E-step of the logistic-expert mixture: the caller evaluates the experts'
// own models; this step weighs their likelihoods with the mixing weights and
// the source gates, and accumulates the posterior sums the M-step takes.
#include <algorithm>
#include <cmath>

#include "frame/channels.hpp"
#include "frame/diag_line.hpp"
#include "frame/diag_text.hpp"
#include "frame/extent.hpp"
#include "frame/work_array.hpp"
#include "korvex.h"
#include "models/shared/exclusion.hpp"
#include "models/shared/lanes.hpp"
#include "models/shared/simd.hpp"
#include "models/shared/source_gate.hpp"
#include "models/shared/tile.hpp"

namespace korvex::melogreg {
namespace {

using models::kSubnormalExclusionThreshold;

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
// tile in hand (bench/RESULTS.md).

// Adds the tile's first pn posteriors of every expert to its lane-wise
// posterior total, lane by lane in the order of the individuals.
template <class V>
[[gnu::always_inline]] inline void add_posterior_totals(const ElogregArgs &a, Count pn) noexcept {
  constexpr int w = simd::width_of<V>;
  for (Count k = 0; k < a.nexp; ++k) {
    V acc = simd::load<V>(a.wsum_lanes + k * w);
    const double *post = a.tile.share + k * models::kEStepTile;
    for (Count b = 0; b < pn; b += w) acc = acc + simd::load<V>(post + b);
    simd::store(a.wsum_lanes + k * w, acc, w);
  }
}

// The last tile's sums, pn < kEStepTile individuals: one expert and one
// covariate at a time, the last load partial.
template <class V>
[[gnu::always_inline]] inline void add_short_tile_sums(const ElogregArgs &a, Count p0, Count pn,
                                                       double *xsum_lanes) noexcept {
  constexpr int w = simd::width_of<V>;
  add_posterior_totals<V>(a, pn);
  for (Count k = 0; k < a.nexp; ++k) {
    const double *post = a.tile.share + k * models::kEStepTile;
    for (Count m = 0; m < a.ncont; ++m) {
      double *sum = xsum_lanes + (k * a.ncont + m) * w;
      const double *x = a.xcont + p0 + m * a.nind;
      V acc = simd::load<V>(sum);
      for (Count b = 0; b < pn; b += w) {
        const int n = static_cast<int>(std::min<Count>(w, pn - b));
        acc = acc + simd::load<V>(x + b, n) * simd::load<V>(post + b);
      }
      simd::store(sum, acc, w);
    }
  }
}

// A whole tile's sums as a small matrix product: KB experts by MB covariates
// at a time, each posterior and covariate register loaded once for all the
// products it enters, in registers of V's halves (a pair's lanes are two
// registers: half h of lane block b accumulates into half h of the sums, so
// every lane still adds its own individuals in order).
template <class V, int KB, int MB>
[[gnu::always_inline]] inline void add_sums_block(const double *share, const double *x, Count ld,
                                                  double *xsum_lanes, Count ncont, Count k0,
                                                  Count m0) noexcept {
  using H = typename simd::RegisterOf<V>::type;
  constexpr int w = simd::width_of<V>, h = simd::width_of<H>;
  for (int part = 0; part < w; part += h) {
    H acc[KB][MB];
    for (int e = 0; e < KB; ++e)
      for (int c = 0; c < MB; ++c)
        acc[e][c] = simd::load<H>(xsum_lanes + ((k0 + e) * ncont + m0 + c) * w + part);
    for (Count b = part; b < models::kEStepTile; b += w) {
      H xv[MB];
      for (int c = 0; c < MB; ++c) xv[c] = simd::load<H>(x + (m0 + c) * ld + b);
      for (int e = 0; e < KB; ++e) {
        const H p = simd::load<H>(share + (k0 + e) * models::kEStepTile + b);
        for (int c = 0; c < MB; ++c) acc[e][c] = acc[e][c] + xv[c] * p;
      }
    }
    for (int e = 0; e < KB; ++e)
      for (int c = 0; c < MB; ++c)
        simd::store(xsum_lanes + ((k0 + e) * ncont + m0 + c) * w + part, acc[e][c], h);
  }
}

// Blocks of KB experts from k0 over all covariates, MB at a time and the
// rest as one block of 2 and one of 1.
template <class V, int KB, int MB>
[[gnu::always_inline]] inline void add_expert_group_sums(const double *share, const double *x,
                                                         Count ld, double *xsum_lanes, Count ncont,
                                                         Count k0) noexcept {
  Count m = 0;
  for (; m + MB <= ncont; m += MB)
    add_sums_block<V, KB, MB>(share, x, ld, xsum_lanes, ncont, k0, m);
  if constexpr (MB > 2) {
    if (m + 2 <= ncont) {
      add_sums_block<V, KB, 2>(share, x, ld, xsum_lanes, ncont, k0, m);
      m += 2;
    }
  }
  if constexpr (MB > 1) {
    if (m < ncont) add_sums_block<V, KB, 1>(share, x, ld, xsum_lanes, ncont, k0, m);
  }
}

// Register blocks that fit the register file beside their operands: 4 x 4
// half registers with 32 registers (16 sums, 4 covariates, 4 posteriors),
// 2 x 4 with 16.
template <class V>
inline constexpr int kSumExperts = simd::kVectorRegisters<V> >= 32 ? 4 : 2;
inline constexpr int kSumCovariates = 4;

template <class V>
[[gnu::always_inline]] inline void add_full_tile_sums(const ElogregArgs &a, Count p0,
                                                      double *xsum_lanes) noexcept {
  constexpr int kb = kSumExperts<V>, mb = kSumCovariates;
  const double *share = a.tile.share, *x = a.xcont + p0;
  add_posterior_totals<V>(a, models::kEStepTile);
  Count k = 0;
  for (; k + kb <= a.nexp; k += kb)
    add_expert_group_sums<V, kb, mb>(share, x, a.nind, xsum_lanes, a.ncont, k);
  if constexpr (kb > 2) {
    if (k + 2 <= a.nexp) {
      add_expert_group_sums<V, 2, mb>(share, x, a.nind, xsum_lanes, a.ncont, k);
      k += 2;
    }
  }
  if (k < a.nexp) add_expert_group_sums<V, 1, mb>(share, x, a.nind, xsum_lanes, a.ncont, k);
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
    models::for_each_lane<V>(
        p0, pn, a.nind, [&](Count b, Count i0, [[maybe_unused]] int n) KORVEX_INLINE_LAMBDA {
          models::gate_predictors_lanes<V>(a.nexp, a.ncat, a.xcat, a.ncont, a.xcont, a.nind, i0, n,
                                           a.gate, a.gate_exp + b, models::kEStepTile);
          models::prefetch_columns<V>(a.xcont, a.ncont, a.nind, i0);
          models::prefetch_columns<V>(a.xcat, a.ncat, a.nind, i0);
          models::prefetch_columns<V>(a.explik, a.nexp, a.nind, i0);
          models::prefetch_columns<V, true>(a.post, a.nexp, a.nind, i0);
        });
    models::exp_tile<V>(a.nexp, pn, a.gate_exp, a.gate_exp, 1.0);
    models::for_each_lane<V>(
        p0, pn, a.nind, [&](Count b, Count i0, [[maybe_unused]] int n) KORVEX_INLINE_LAMBDA {
          const auto first_source = models::individual_index<V>(i0) < static_cast<double>(a.nsplit);
          const V if_overflow = simd::select(first_source, zero, simd::splat<V>(1.0));
          V s = zero;
          for (Count k = 0; k < a.nexp; ++k) {
            const Count j = k * models::kEStepTile + b;
            V u = zero, la = zero;
            const double prop = a.prop[k];
            // Only the weight excludes; the likelihoods are taken as they come.
            if (!(prop < kSubnormalExclusionThreshold)) {
              const V g = models::own_source_from_exp(simd::load<V>(a.gate_exp + j), first_source,
                                                      if_overflow);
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
    simd::run_pass<V>([&]() KORVEX_INLINE_LAMBDA {
      if (pn == models::kEStepTile)
        add_full_tile_sums<V>(a, p0, xsum_lanes);
      else
        add_short_tile_sums<V>(a, p0, pn, xsum_lanes);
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
  indiv.text(diag_text::kIndividual);
  NumberedLine line(indiv);
  FileChannelBatch channel(
      static_cast<std::size_t>(count_sum(count_product(a.nind, static_cast<Count>(line.size())),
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
  korvex::melogreg::e_step({clamp_count(NIND),
                            clamp_count(NCONT),
                            clamp_count(NEXP),
                            clamp_count(NCAT),
                            XCONT,
                            XCAT,
                            WSUM,
                            XSUM,
                            POST,
                            GATE,
                            *NSPLIT,
                            PROP,
                            OBJ,
                            EXPLIK,
                            nullptr,
                            nullptr,
                            {},
                            nullptr,
                            nullptr});
}
