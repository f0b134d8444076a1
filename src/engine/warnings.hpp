// Warnings about a finished fit: what in the fitted model the user should
// not take at face value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/em.hpp"
#include "engine/fit_data.hpp"
#include "engine/thread_pool.hpp"

namespace korvex::engine {

// A gate's linear predictor beyond this size on an expert's own individuals
// puts its source probability within exp(-30) (about 1e-13) of 0 or 1: the
// likelihood no longer changes in the direction the coefficients move.
inline constexpr double kSeparationPredictor = 30.0;

// An expert whose posterior weight (the sum of its posteriors) is below
// this many individuals, or below its own number of parameters, rests on a
// handful of points rather than a group.
inline constexpr double kFewIndividuals = 5.0;

// A variance (in the fit's units, where every continuous column has standard
// deviation 1) below this, or a correlation matrix whose determinant is below
// it, makes an expert's normal density unbounded on its individuals.
inline constexpr double kSingularCovariance = 1e-12;

// Why expert k (from 0) of a fitted model is degenerate, "" when it is not:
// its posterior weight is below kFewIndividuals or below its own parameters,
// or its covariance is singular to kSingularCovariance.  Such maxima of the
// likelihood are spurious: they fit a handful of points, or points that
// share a value, rather than a group.
[[nodiscard]] std::string degenerate_expert(const FitData &data, const Model &model,
                                            const std::vector<double> &post, std::int32_t k);
// The same from expert k's posterior weight WEIGHT and the parameters P;
// DATA gives the numbers of columns and categories only.
[[nodiscard]] std::string degenerate_expert(const FitData &data, const Params &p, double weight,
                                            std::int32_t k);
[[nodiscard]] bool is_degenerate(const FitData &data, const Model &model,
                                 const std::vector<double> &post);

// What the warnings read of the fitted individuals, per expert k: its
// posterior weight sum_i p_ik, the largest |eta_k(x_i)| over the
// individuals whose most probable expert is k, and the gate log-likelihoods
// sum_i p_ik ln g_k(s_i | x_i) at the coefficients and at twice them; and the
// individuals whose posteriors are all 0.  Rows held apart (partitions) give
// theirs apart, and `add` joins them: sums, and maxima for `largest`.
struct WarningTerms {
  std::vector<double> weight, largest, at_one, at_two;
  double excluded = 0.0;
  void add(const WarningTerms &next);
};

// The terms of the individuals of DATA with posteriors POST (nind x nexp)
// under gates GATE (nexp x gate_width, the fit's scaled units).  Each row's
// terms are computed on POOL (null: the calling thread alone) and the sums
// taken in row order, so the terms are the same bits on any pool.
[[nodiscard]] WarningTerms warning_terms(const FitData &data, const std::vector<double> &gate,
                                         std::int32_t nexp, const std::vector<double> &post,
                                         ThreadPool *pool = nullptr);

// Per expert, the largest |eta_k(x_i)| over its own individuals when its
// gate separates the sources by the test fit_warnings describes, 0 when it
// does not.
[[nodiscard]] std::vector<double> separating_gates(const FitData &data, const FitResult &result);
[[nodiscard]] std::vector<double> separating_gates(const WarningTerms &terms);

// The warnings of a fit, one line each, every expert-specific one naming its
// expert (from 1):
//   - separation: the largest |eta_k(x_i)| over the individuals whose most
//     probable expert is k exceeds kSeparationPredictor, and doubling the
//     coefficients does not lower the expert's gate log-likelihood
//     sum_i tau_ik ln g_k(s_i | x_i) (at a finite maximum it would).  The
//     gate columns separate the sources within that expert: the
//     coefficients have no finite estimate and their size only says where
//     the gate's solver stopped.
//   - degenerate expert: degenerate_expert() says why.
//   - exclusions: individuals whose posteriors are all 0 (the library's
//     density thresholds excluded them from every expert) take no part in
//     the fit.
//   - no convergence: the kept start stopped at the iteration limit.
// Its terms are computed on POOL (null: the calling thread alone).
[[nodiscard]] std::vector<std::string> fit_warnings(const FitData &data, const FitResult &result,
                                                    ThreadPool *pool = nullptr);
// The same warnings from the terms of every individual, the parameters P of
// the kept fit, whether it converged and its iterations; DATA gives the
// numbers of columns and categories only.
[[nodiscard]] std::vector<std::string> fit_warnings(const FitData &data, const Params &p,
                                                    const WarningTerms &terms, bool converged,
                                                    int iterations);

}  // namespace korvex::engine
