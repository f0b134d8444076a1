#pragma once
// A CSV table's columns into the engine's problem.  Kept apart from the
// reader, so that the reader (and its fuzz target) needs no engine.

#include <cstddef>

#include "csv_table.hpp"
#include "korvex/fit.h"

namespace korvex::cli {

// Column c of the table into the problem: a numeric column as numbers, a label column whose every
// label reads as a number as numbers too (as R's read.csv or pandas would read it, so that the
// engine labels them as it does for every front end: "0.50" and "0.5" are one label), any other as
// labels.
[[nodiscard]] korvex_status add_to_problem(korvex_problem *problem, const CsvTable &table,
                                           std::size_t c);

}  // namespace korvex::cli
