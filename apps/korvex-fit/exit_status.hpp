// korvex-fit's exit statuses, shared by its commands.
#pragma once

namespace korvex::cli {

constexpr int kExitOk = 0;
constexpr int kExitInput = 1;     // bad data, columns or files
constexpr int kExitUsage = 2;     // bad command line
constexpr int kExitFit = 3;       // the fit cannot go on
constexpr int kExitOutput = 4;    // an output file cannot be written
constexpr int kExitInternal = 5;  // a fault of korvex-fit itself

}  // namespace korvex::cli
