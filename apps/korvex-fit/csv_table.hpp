// The named columns of a CSV file with a header row, as text.
#pragma once

#include <string>
#include <vector>

#include "engine/text_columns.hpp"

namespace korvex::engine {



// Reads the requested columns of `file`.  Fields may be quoted as R's
// write.csv and spreadsheets write them ("a,b", "say ""hi"""); blanks around
// a field are dropped and empty lines are skipped.  A quoted field cannot
// span lines.  Throws InputError for a file that cannot be opened, a missing
// or repeated header column, a row with the wrong number of fields or an
// unclosed quote.
[[nodiscard]] CsvColumns read_csv_columns(const std::string &file,
                                          const std::vector<std::string> &wanted);

}  // namespace korvex::engine
