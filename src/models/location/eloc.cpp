// The location family lives in models/location: eloc_ (this file), mloc_ and
// checkloc_; its gates use the plain residual evalfw_ (models/independence).
//
// E-step of the location mixture: within the cell given by the location
// variable the covariates are normal with that cell's mean and a covariance
// common to the expert's cells.  Nothing is excluded here: every expert
// contributes however small its weight, density or gate value.
#include <algorithm>
#include <cmath>
#include <limits>

#include "frame/channels.hpp"
#include "frame/extent.hpp"
#include "frame/work_array.hpp"
#include "korvex.h"
#include "models/shared/categorical.hpp"
#include "models/shared/gaussian_estep.hpp"
#include "models/shared/lanes.hpp"
#include "models/shared/lookup.hpp"
#include "models/shared/normal_density.hpp"
#include "models/shared/simd.hpp"
#include "models/shared/source_gate.hpp"
#include "models/shared/tile.hpp"

namespace korvex::location {
namespace {

struct ElocArgs {
  Count nind, ncont, nexp, ncell, ncat;
  const double *xcont, *xcatr, *gate, *detcov, *covinv;
  std::int32_t nsplit;
  const double *cmean;
  const std::int32_t *cell;
  const double *prop, *catfac;
  double *post, *obj;
  // Work arrays: the contributions PROP*CATFAC*f*g and the objective's log
  // arguments PROP*f*g; with at most 8 cells, each expert's cell means of
  // covariate l as one lookup table (cell_table, zero beyond NCELL).
  models::GaussianEStepView s{};
  double *cell_table = nullptr;
};

// A cell outside 1..NCELL has no mean in CMEAN: that individual's centred
// covariates, and so its densities, are NaN rather than read from outside
// the array.
template <class V>
using CellMasks = typename simd::Lane<V>::Int[models::kFewCategories];

// With few cells (and lanes wider than one), in_cell[c] is the mask of the
// lanes in cell c+1; the masks serve every expert of the block.  Returns
// whether they were formed.
template <class V>
[[gnu::always_inline]] inline bool cell_masks(const ElocArgs &a, Count i0, int n,
                                              CellMasks<V> &in_cell) noexcept {
  // Without covariates no mean is needed and CELL is never read.
  if (!(simd::width_of < V >> 1 && a.ncont > 0 && a.ncell <= models::kFewCategories)) return false;
  // Lanes past the data take cell 1, so that they compute nothing undefined.
  const V cell = simd::select(models::individual_index<V>(i0) < static_cast<double>(a.nind),
                              models::load_codes<V>(a.cell + i0, n), simd::splat<V>(1.0));
  for (Count c = 0; c < a.ncell; ++c)
    in_cell[c] = simd::select_int<V>(cell == static_cast<double>(c + 1), simd::splat_int<V>(-1),
                                     simd::splat_int<V>(0));
  return true;
}

// How the lanes of a block find their cell means: from the expert's table by
// one permute (lanes with the table permute, at most 8 cells), by the cells' masks (few
// cells), or else one lane at a time.
template <class V>
struct CellLookup {
  const models::CodeIndex<V> *index = nullptr;
  const CellMasks<V> *masks = nullptr;
};

// d[l*width + j] = x(i0+j, l) - CMEAN(cell of i0+j, l, k) for expert k.
template <class V>
[[gnu::always_inline]] inline void centre_on_cells(const ElocArgs &a, Count i0, int n, Count k,
                                                   const CellLookup<V> &lookup,
                                                   double *d) noexcept {
  constexpr int w = simd::width_of<V>;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if constexpr (simd::kTablePermute<V>) {
    if (lookup.index != nullptr) {
      for (Count l = 0; l < a.ncont; ++l)
        simd::store(
            d + l * w,
            simd::load<V>(a.xcont + l * a.nind + i0, n) -
                models::lookup_permuted<V>(
                    a.cell_table + (k * a.ncont + l) * models::kLookupEntries, *lookup.index),
            w);
      return;
    }
  }
  const double *cm = a.cmean + k * count_product(a.ncell, a.ncont);
  if (lookup.masks != nullptr) {
    // Few cells: each lane picks its cell's mean by comparing its cell with
    // every cell in turn (an unknown cell keeps NaN).
    const CellMasks<V> &in_cell = *lookup.masks;
    for (Count l = 0; l < a.ncont; ++l) {
      const double *col = cm + l * a.ncell;
      V mu = simd::splat<V>(kNaN);
      for (Count c = 0; c < a.ncell; ++c) mu = simd::select(in_cell[c], simd::splat<V>(col[c]), mu);
      simd::store(d + l * w, simd::load<V>(a.xcont + l * a.nind + i0, n) - mu, w);
    }
    return;
  }
  Count offset[w];
  bool known[w];
  for (int j = 0; j < w; ++j) {
    const std::int32_t c = j < n ? a.cell[i0 + j] : 1;
    known[j] = c >= 1 && c <= a.ncell;
    offset[j] = known[j] ? c - 1 : 0;
  }
  for (Count l = 0; l < a.ncont; ++l) {
    const double *col = cm + l * a.ncell;
    double mu[w];
    for (int j = 0; j < w; ++j) mu[j] = known[j] ? col[offset[j]] : kNaN;
    simd::store(d + l * w, simd::load<V>(a.xcont + l * a.nind + i0, n) - simd::load<V>(mu), w);
  }
}

template <class V>
[[gnu::always_inline]] inline void e_step_kernel(const ElocArgs &a) noexcept {
  constexpr int w = simd::width_of<V>;
  constexpr Count kTile = models::kEStepTile;
  const Count ncont2 = count_product(a.ncont, a.ncont);
  const models::GaussianEStepView &t = a.s;
  models::gaussian_e_step_tiles<V, false>(
      t, {a.nind, a.nexp, a.ncont, a.nsplit, a.post, a.obj},
      [&](Count b, Count i0, [[maybe_unused]] int n) KORVEX_INLINE_LAMBDA {
        if (a.ncont > 0) {
          CellLookup<V> lookup;
          [[maybe_unused]] models::CodeIndex<V> cells;
          CellMasks<V> in_cell;
          if constexpr (simd::kTablePermute<V>) {
            if (a.cell_table != nullptr) {
              cells = models::code_index<V>(a.cell, i0, n, a.nind, a.ncell);
              lookup.index = &cells;
            }
          }
          if (lookup.index == nullptr && cell_masks<V>(a, i0, n, in_cell)) lookup.masks = &in_cell;
          for (Count k = 0; k < a.nexp; ++k) {
            centre_on_cells<V>(a, i0, n, k, lookup, t.centred);
            simd::store(t.quadratic + k * kTile + b,
                        models::quadratic_form<V>(a.ncont, t.centred, a.covinv + k * ncont2), w);
          }
        }
        models::gate_predictors_lanes<V>(a.nexp, a.ncat, a.xcatr, a.ncont, a.xcont, a.nind, i0, n,
                                         a.gate, t.gate_exp + b, kTile);
        models::prefetch_columns<V>(a.xcont, a.ncont, a.nind, i0);
        models::prefetch_columns<V>(a.xcatr, a.ncat, a.nind, i0);
        models::prefetch_columns<V>(a.catfac, a.nexp, a.nind, i0);
        if (a.ncont > 0) models::prefetch_columns<V>(a.cell, 1, a.nind, i0);
      },
      [&](Count k, Count j, Count i0, int n, auto first_source) KORVEX_INLINE_LAMBDA {
        // No cut here: every expert's density enters as it comes.
        const V e = a.ncont > 0 ? simd::load<V>(t.density_exp + j) : simd::splat<V>(1.0);
        const V f = e / t.denominator[k];
        const V g = t.own_source_gate<V>(j, first_source);
        const double prop = a.prop[k];
        return models::ExpertTerms<V>{prop * simd::load<V>(a.catfac + k * a.nind + i0, n) * f * g,
                                      prop * f * g};
      });
}

KORVEX_DISPATCHED_KERNEL(run_e_step, e_step_kernel, ElocArgs)

void run_with_cell_table(const ElocArgs &args) noexcept {
  ElocArgs a = args;
  // A table per expert and covariate: the cell means, zero past NCELL.  An
  // array that cannot be obtained only costs the permutes.
  constexpr Count kEntries = models::kLookupEntries;
  const bool tabled = a.ncell <= kEntries && a.ncont > 0;
  WorkArray cell_table(tabled ? count_product(count_product(a.nexp, a.ncont), kEntries) : 0);
  a.cell_table = nullptr;
  if (tabled && cell_table.ok()) {
    for (Count k = 0; k < a.nexp; ++k)
      for (Count l = 0; l < a.ncont; ++l)
        for (Count c = 0; c < kEntries; ++c)
          cell_table[(k * a.ncont + l) * kEntries + c] =
              c < a.ncell ? a.cmean[c + l * a.ncell + k * a.ncell * a.ncont] : 0.0;
    a.cell_table = cell_table.data();
  }
  run_e_step(a);
}

}  // namespace
}  // namespace korvex::location

// Positions 6 and 15 are accepted for the caller's sake and never read.
extern "C" void eloc_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                      const int32_t *NCELL, const int32_t *NCAT, const void * /*UNUSED6*/,
                      const double *XCONT, const double *XCATR, double *POST, const double *GATE,
                      const double *DETCOV, const double *COVINV, const int32_t *NSPLIT,
                      const double *CMEAN, const void * /*UNUSED15*/, const int32_t *CELL,
                      const double *PROP, double *OBJ, const double *CATFAC) {
  using korvex::clamp_count;
  korvex::models::run_gaussian_e_step<korvex::location::ElocArgs>(
      "eloc_",
      {clamp_count(NIND), clamp_count(NCONT), clamp_count(NEXP), clamp_count(NCELL),
       clamp_count(NCAT), XCONT, XCATR, GATE, DETCOV, COVINV, *NSPLIT, CMEAN, CELL, PROP, CATFAC,
       POST, OBJ},
      korvex::location::run_with_cell_table);
}
