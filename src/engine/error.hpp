// The kinds of failure the engine reports to its caller: bad input (columns,
// values), a bad argument, a fit that cannot go on, a cancelled fit, and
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

// A bad argument from the calling program rather than bad data.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A result an object does not hold (an array, scalar or text by a name it
// does not have).
struct NotAvailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The caller asked, through the progress callback, to stop the fit.
struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("the fit was cancelled") {}
};

// Quotes a name or value for a message: "x".
[[nodiscard]] inline std::string quoted(const std::string &s) { return "\"" + s + "\""; }

}  // namespace korvex::engine
