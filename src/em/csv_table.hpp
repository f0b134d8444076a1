// The named columns of a CSV file with a header row, as text.
#pragma once

#include <string>
#include <vector>

namespace korvex::em {

struct CsvColumns {
  std::string file;
  std::vector<std::string> names;              // as requested
  std::vector<std::vector<std::string>> cells;  // cells[c][r]: column c, data row r
  std::vector<unsigned> line;                   // file line of data row r
};

// Reads the requested columns of `file`.  Fields may be quoted as R's
// write.csv and spreadsheets write them ("a,b", "say ""hi"""); blanks around
// a field are dropped and empty lines are skipped.  A quoted field cannot
// span lines.  Throws InputError for a file that cannot be opened, a missing
// or repeated header column, a row with the wrong number of fields or an
// unclosed quote.
[[nodiscard]] CsvColumns read_csv_columns(const std::string &file,
                                          const std::vector<std::string> &wanted);

}  // namespace korvex::em
