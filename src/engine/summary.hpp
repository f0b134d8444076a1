// A fitted model in the data's own units, for the reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/dataset.hpp"
#include "engine/em.hpp"
#include "engine/fit_data.hpp"

namespace korvex::engine {

struct ExpertSummary {
  double weight = 0.0;
  std::vector<double> mean;                   // ncont (not in the location family)
  std::vector<double> sd;                     // ncont
  std::vector<std::vector<double>> corr;      // ncont x ncont
  std::vector<std::vector<double>> catprob;   // per categorical variable, per label
  std::vector<std::vector<double>> cellmean;  // location family: per cell, ncont
  std::vector<double> beta;                   // logistic family: intercept, covariates
  std::vector<double> gate;                   // gate_width: codes, then covariates
};

struct FitSummary {
  std::string family;
  std::int32_t nexp = 0;
  std::vector<std::string> gate_names;  // names of the gate columns
  std::vector<ExpertSummary> experts;
  double loglik = 0.0;
  std::int64_t free_parameters = 0;
  double bic = 0.0;
  std::int64_t unassigned = 0;  // individuals whose posteriors are all 0
};

[[nodiscard]] FitSummary summarise(const Dataset &data, const FitData &fit_data,
                                   const FitResult &result);

// Per individual, in the order of the input rows.
struct IndividualResult {
  std::int64_t row;
  int source;                  // 0 first, 1 second
  std::vector<double> post;    // nexp
  std::int32_t expert;         // most probable, from 1; 0 when every posterior is 0
  double own_source;           // fitted probability of its own source; NaN when undefined
};

// Calls the family's check routine once per individual.
[[nodiscard]] std::vector<IndividualResult> individual_results(const Dataset &data,
                                                               FitResult &result);

}  // namespace korvex::engine
