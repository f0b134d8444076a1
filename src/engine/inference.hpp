// Standard errors of a fitted model from the observed information.
//
// The observed information is the negated Hessian of the observed-data
// log-likelihood L(theta) at the estimate, in the model's free parameters:
//
//   theta = (pi_1 .. pi_{K-1};  per expert k: means (or cell means),
//            covariance entries c_ab for a >= b, category probabilities
//            p_l1 .. p_l(n_l - 1) of every variable, expert coefficients,
//            gate coefficients),
//
// the last weight and every variable's last category probability being one
// minus the others.  The Hessian is taken numerically, by central second
// differences at two step sizes combined by Richardson extrapolation, of the
// engine's own log-likelihood computed in log space (hessian.hpp).  That
// choice needs no second derivative written out per family, so that every
// family and every later parametrisation is covered by one routine, and it
// differentiates exactly the function the fit maximised; its cost, 4 m^2
// evaluations of L for m parameters, is why standard errors are asked for.
//
// Cov(theta) = I^-1.  Where I is singular (a gate that separates the
// sources, an expert without information on a parameter), the parameters of
// the near-null directions are named, left without a standard error, and the
// others get theirs from the information with those parameters held fixed.
// Parameters on the boundary of their space (a category probability of 0 or
// 1) are held fixed the same way.  Standard errors are reported in the
// data's own units: the scaling is linear, so they scale as the estimates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/dataset.hpp"
#include "engine/em.hpp"
#include "engine/fit_data.hpp"
#include "engine/model.hpp"
#include "engine/results.hpp"

namespace korvex::engine {

// Standard errors laid out as the parameters they belong to (NaN where there
// is none), in the data's own units.
struct StandardErrors {
  std::vector<double> prop;     // nexp
  std::vector<double> mean;     // ncont x nexp
  std::vector<double> cov;      // ncont x ncont x nexp (both triangles)
  std::vector<double> catpr;    // ncat x maxcat x nexp
  std::vector<double> cmean;    // ncell x ncont x nexp
  std::vector<double> beta;     // nbeta x nexp
  std::vector<double> gate;     // nexp x gate_width
  std::int64_t parameters = 0;  // free parameters differentiated
  // Their covariance matrix (parameters x parameters, data units; NaN in
  // the rows and columns of a parameter left without one) and their names.
  std::vector<double> covariance;
  std::vector<std::string> names;
  // Where each free parameter sits: its array and its offset in it
  // (column-major, as the arrays above).
  std::vector<std::string> arrays;  // "weights", "means", ..., "gates"
  std::vector<std::int64_t> offsets;
  std::vector<std::string> notes;  // why some have none
};

// Parameter names of the free parameters, for notes: "weight 2",
// "gate 1 x2", ...  `gate_names` are the gate columns' names, `cont_names`
// the continuous columns', `beta_names` the expert coefficients'.
struct ParameterNames {
  std::vector<std::string> gate, cont, beta, cat;
};

// The standard errors of the model with parameters `params` (scaled units)
// fitted to `data`, `threads` threads evaluating the log-likelihood.
// PROGRESS (may be null) sees phase standard_errors, one unit per evaluation
// of the log-likelihood about the estimate, and may stop it by throwing.
// The gate coefficients of an expert marked in `separating` (as
// separating_gates() finds them) have no finite estimate: they are held
// fixed, get no standard error, and a note says why.
[[nodiscard]] StandardErrors standard_errors(const FitData &data, std::int32_t nexp,
                                             const Params &params, const ParameterNames &names,
                                             int threads, ProgressSink *progress = nullptr,
                                             const std::vector<double> &separating = {});

// The fit's standard errors as arrays "se:<parameter array>", with Wald
// "z:gates", "p:gates" (and for the logistic family's expert coefficients),
// the covariance matrix of the free parameters "se_covariance" with their
// names in text "se_parameters", their places in texts "se_parameter_arrays"
// and array "se_parameter_offsets", and text "se_notes", added to OUT.
void add_standard_errors(Results &out, const FittedModel &model, const FitData &data, int threads,
                         ProgressSink *progress = nullptr,
                         const std::vector<double> &separating = {});

// B nonparametric bootstrap refits of the fit RESULT of DATA: individuals
// drawn with replacement (replicate b from seed start_seed(seed, b)), each
// refit started from the fit's posteriors of the individuals drawn, so that
// the experts keep their labels; arrays "bootstrap_se:<parameter array>",
// the standard deviations of the refits' estimates in the data's own units,
// and scalar "bootstrap_replicates", the refits that did not fail.
// PROGRESS (may be null) sees phase bootstrap, one unit per refit, and may
// stop it by throwing.
void add_bootstrap(Results &out, const Dataset &data, const FitResult &result,
                   const EmSettings &settings, int replicates, int threads,
                   ProgressSink *progress = nullptr);

}  // namespace korvex::engine
