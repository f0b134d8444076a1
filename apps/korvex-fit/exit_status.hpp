// korvex-fit's exit statuses, shared by its commands.
#pragma once

#include <stdexcept>

namespace korvex::cli {

constexpr int kExitOk = 0;
constexpr int kExitInput = 1;     // bad data, columns or files
constexpr int kExitUsage = 2;     // bad command line
constexpr int kExitFit = 3;       // the fit cannot go on
constexpr int kExitOutput = 4;    // an output file cannot be written
constexpr int kExitInternal = 5;  // a fault of korvex-fit itself

// A fault of the engine or of korvex-fit (for instance threads that cannot
// be started): exit status 5.
struct InternalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace korvex::cli
