// korvex-fit run from the outside, as a user runs it, and the comma-separated
// tables it writes read back, for the tests of the program.  KORVEX_FIT_PATH
// names the program's build output.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.hpp"

#ifndef KORVEX_FIT_PATH
#error "KORVEX_FIT_PATH must name the korvex-fit program"
#endif

namespace korvex::testing {

inline ProgramRun korvex_fit(const std::vector<std::string> &args) {
  return run_program(KORVEX_FIT_PATH, args);
}

// The fields of each line of TEXT, split at every comma (the tables these
// tests read quote nothing).
inline std::vector<std::vector<std::string>> csv_rows(const std::string &text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::string cell;
    std::istringstream ls(line);
    while (std::getline(ls, cell, ',')) fields.push_back(cell);
    rows.push_back(fields);
  }
  return rows;
}

}  // namespace korvex::testing
