// korvex-fit predict: a saved model applied to the individuals of a CSV file.
#pragma once

namespace korvex::cli {

// Runs "korvex-fit predict ARGS" (ARGV[0] is "predict"); returns the exit
// status, failures reported in one line on standard error.
int run_predict(int argc, char **argv);

}  // namespace korvex::cli
