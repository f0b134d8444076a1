// The three renderings of a fit: the readable report, the JSON document and
// the posteriors table.
#pragma once

#include <string>
#include <vector>

#include "engine/dataset.hpp"
#include "engine/em.hpp"
#include "engine/summary.hpp"

namespace korvex::engine {

[[nodiscard]] std::string text_report(const Dataset &data, const EmSettings &settings,
                                      const FitResult &result, const FitSummary &summary);

[[nodiscard]] std::string json_report(const Dataset &data, const EmSettings &settings,
                                      const FitResult &result, const FitSummary &summary,
                                      const std::vector<IndividualResult> &individuals);

// CSV with a header: row, source, post_1..post_K, expert, own_source.  An
// individual outside every expert has expert and own_source "NA".
[[nodiscard]] std::string posteriors_csv(const Dataset &data,
                                         const std::vector<IndividualResult> &individuals);

// A CSV field, quoted when it holds a comma, a quote, a line break or blanks
// at either end.
[[nodiscard]] std::string csv_field(const std::string &s);

}  // namespace korvex::engine
