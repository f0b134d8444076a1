// The kinds of failure the estimation driver reports to its user: bad
// input (files, columns, values, settings), a fit that cannot go on, and
// output that cannot be written.
#pragma once

#include <stdexcept>
#include <string>

namespace korvex::engine {

struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct FitError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct OutputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Quotes a name or value for a message: "x".
[[nodiscard]] inline std::string quoted(const std::string &s) { return "\"" + s + "\""; }

}  // namespace korvex::engine
