/*
 * Hands one column of a CSV table to the engine under its own name and returns the engine's
 * status.
 */
#include "problem_columns.hpp"

#include <cstdint>

namespace korvex::cli {

korvex_status add_to_problem(korvex_problem *problem, const CsvTable &table, std::size_t c) {
  const char *name = table.names[c].c_str();
  const auto n = static_cast<std::int64_t>(table.rows());
  if (table.kinds[c] == ColumnKind::numbers)
    return korvex_problem_add_numeric(problem, name, n, table.numbers[c].data());
  // Reached by label columns only; an empty result falls through to the labels.
  if (const auto cells = labels_as_numbers(table, c))
    return korvex_problem_add_numeric(problem, name, n, cells->data());
  return korvex_problem_add_labels(problem, name, n, table.labels[c].c_strings().data());
}

}  // namespace korvex::cli
