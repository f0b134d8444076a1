// Named columns of text with the file line of every row, as a front end
// reads them.
#pragma once

#include <string>
#include <vector>

namespace korvex::engine {

struct CsvColumns {
  std::string file;
  std::vector<std::string> names;               // as requested
  std::vector<std::vector<std::string>> cells;  // cells[c][r]: column c, data row r
  std::vector<unsigned> line;                   // file line of data row r
};

}  // namespace korvex::engine
