// The three renderings of a fit, read through the engine's C API: the
// readable report, the JSON document and the posteriors table.
#pragma once

#include <cstdint>
#include <string>

#include "korvex/fit.h"

namespace korvex::cli {

// What the run asked for, as the reports state it.
struct RunSettings {
  std::string origin;         // the data file, or the demo data's description
  std::string experts = "2";  // as given: "3", "1:6", "2,4,5"
  std::string criterion = "bic";
  std::uint64_t seed = 1;
  double tolerance = 1e-8;
  std::int64_t max_iterations = 500;
};

[[nodiscard]] std::string text_report(const korvex_fit *fit, const RunSettings &settings);

[[nodiscard]] std::string json_report(const korvex_fit *fit, const RunSettings &settings);

// CSV with a header: row, source, post_1..post_K, expert, own_source.  An
// individual outside every expert has expert and own_source "NA".
[[nodiscard]] std::string posteriors_csv(const korvex_fit *fit);

// A CSV field, quoted when it holds a comma, a quote, a line break or blanks
// at either end.
[[nodiscard]] std::string csv_field(const std::string &s);

}  // namespace korvex::cli
