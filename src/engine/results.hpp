// A fitted model in the data's own units, as the C API hands it out: named
// arrays, scalars and texts; and what evaluating it on new data needs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/dataset.hpp"
#include "engine/em.hpp"
#include "engine/fit_data.hpp"
#include "engine/model.hpp"
#include "engine/problem.hpp"

namespace korvex::engine {

// Column-major with extents dim[0..rank-1]; unused extents are 1.
struct NamedArray {
  std::vector<double> data;
  std::int64_t dim[3] = {1, 1, 1};
  std::int32_t rank = 1;
};

struct Results {
  std::map<std::string, NamedArray> arrays;
  std::map<std::string, double> scalars;
  std::map<std::string, std::vector<std::string>> texts;
};

// The parameters of a fit in its scaled units with the codings and scale of
// its data: enough to evaluate the model on other individuals.
struct FittedModel {
  Family family = Family::continuous;
  std::int32_t nexp = 0;
  Dataset meta;  // names and codings of the fitted data, without rows
  std::vector<double> scale;
  Params params;
  // The options the model was fitted with, as (key, text) pairs in a fixed
  // order ("experts" "2" or "1,2,3", "starts", "seed", "tolerance",
  // "max_iterations", "init", "criterion", "standard_errors"); empty for a
  // model saved without them.
  std::vector<std::pair<std::string, std::string>> options;
};

// The fit's text "fit_options": "key=value" per option of MODEL.
[[nodiscard]] std::vector<std::string> option_texts(const FittedModel &model);

// Everything the fit's accessors give, in the data's own units and the
// caller's row order.  Calls the family's check routine once per individual,
// by blocks of rows on THREADS threads (1: the calling thread alone) where
// the family's check may run side by side; the results are the same bits
// for any THREADS.  Unless KEEP_POSTERIORS, RESULT's posteriors become the
// results' own (in the caller's row order) and RESULT keeps none.
[[nodiscard]] Results summarise(const Dataset &data, const FitData &fit_data, FitResult &result,
                                bool keep_posteriors, int threads);

// The parameters of MODEL in the data's own units (arrays "weights" ..
// "gates") and the texts that name its columns and codings, into OUT.
void describe_model(const FittedModel &model, Results &out);

[[nodiscard]] FittedModel fitted_model(const Dataset &data, const FitData &fit_data,
                                       const FitResult &result);

// The fitted model on the rows of `newdata` (see korvex_evaluate): arrays
// "posteriors", "expert", "log_density" and "source_probs".  Throws
// InputError for rows the model cannot code.
[[nodiscard]] Results evaluate(const FittedModel &model, const Problem &newdata);

}  // namespace korvex::engine
