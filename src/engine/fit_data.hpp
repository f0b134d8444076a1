// The arrays handed to the library, derived once from a data set.
//
// Continuous covariates are divided by their standard deviation (not
// centred).  A source gate has no intercept, so centring would change the
// model; a change of scale does not: normal experts and gates without
// intercept are equivariant under it, and the fitted model maps back to the
// original units exactly (means and covariances times the scale, gate
// coefficients divided by it, the log-likelihood shifted by the log of the
// Jacobian).  What it buys is independence from the units the user chose: the
// library excludes an expert whose density falls below fixed absolute
// thresholds, which covariates measured in large units would cross everywhere.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/blocked_data.hpp"
#include "engine/dataset.hpp"
#include "engine/family.hpp"

namespace korvex::engine {

struct FitData {
  Family family;
  std::int32_t nind, nsplit, ncont, ncat, maxcat, ncell, locvar1;  // locvar1 from 1 (0: none)
  std::vector<double> scale;        // ncont divisors of the continuous covariates
  std::vector<double> xcont;        // nind x ncont, scaled
  std::vector<std::int32_t> xcat;   // nind x ncat
  std::vector<std::int32_t> ncats;  // ncat
  std::vector<std::int32_t> cell;   // nind cells of the location variable
  std::int32_t nbeta;               // experts' coefficients: intercept and covariates
  std::vector<double> design;       // nind x nbeta, first column 1 (logistic family)
  std::vector<double> y;            // nind responses
  BlockedData blocked;              // the E-steps' copy of the data, block by block
  // Case weights w_i (nind; empty: every w_i = 1): individual i counts as
  // w_i individuals.  Every step takes them as the posteriors times the row
  // weight (Model::m_step) and as weighted terms of the log-likelihood.
  std::vector<double> weight;

  [[nodiscard]] bool weighted() const { return !weight.empty(); }
  [[nodiscard]] double row_weight(std::size_t i) const { return weight.empty() ? 1.0 : weight[i]; }
  // N, or the sum of the case weights: the number of individuals BIC takes.
  [[nodiscard]] double total_weight() const;

  // ln of the Jacobian of the scaling per individual: sum of ln(scale); the
  // log-likelihood in original units is the scaled one minus nind times this,
  // for the families that model the continuous covariates.
  [[nodiscard]] double log_scale_sum() const;
};

// POST (nind x nexp, column-major) with each row times its case weight,
// into OUT: the posteriors whose sums a weighted M-step takes.
void weight_posteriors(const FitData &data, const std::vector<double> &post,
                       std::vector<double> &out);

// Standard deviation (divisor n) of the n values x: the scale of a
// continuous column.  Infinite or NaN when the squares overflow.  With case
// weights W (n values), the weighted one: mean and squares weighted, the
// divisor the sum of W.
[[nodiscard]] double column_sd(const double *x, std::size_t n, const double *w = nullptr);

// The library's arrays of data set `d`, continuous covariates divided by
// their standard deviations, or by `scale` when given (new individuals
// evaluated under a fitted model keep the fit's scale).
[[nodiscard]] FitData make_fit_data(Family family, const Dataset &d,
                                    const std::vector<double> *scale = nullptr);
// The same, scaling D's continuous covariates in place: they move into the
// result and D keeps none (every other field as it was), so that a fit holds
// them once.
[[nodiscard]] FitData take_fit_data(Family family, Dataset &d);

// The rows ROWS (indices into F, the first NSPLIT of them of the first
// source) of F, with F's scale: parameters fitted to them apply to F as they
// stand.
[[nodiscard]] FitData take_fit_rows(const FitData &f, const std::vector<std::size_t> &rows,
                                    std::int32_t nsplit);

// Gate coefficients in the fit's columns: ncat codes then ncont covariates.
[[nodiscard]] inline std::int32_t gate_width(const FitData &f) {
  return f.family == Family::continuous ? f.ncont : f.ncat + f.ncont;
}

}  // namespace korvex::engine
