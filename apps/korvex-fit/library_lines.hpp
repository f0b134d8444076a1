// The library's diagnostic lines on standard output during a fit, passed on
// with the file line of every individual the continuous check names: its
// "zero mixture density for entity N" counts individuals in the library's
// order (first source, then second), which is not the order of the file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvex::cli {

class LibraryLines {
 public:
  // Sends standard output to a temporary file until finish(); the lines are
  // then passed on to standard output, or to standard error with
  // `to_standard_error` (when an output file is standard output).
  explicit LibraryLines(bool to_standard_error = false);
  // Passes the lines on if finish() was not called (a failed fit).
  ~LibraryLines();
  LibraryLines(const LibraryLines &) = delete;
  LibraryLines &operator=(const LibraryLines &) = delete;

  // Restores standard output and passes the lines held on; for each
  // zero-density line writes to standard error
  //   korvex-fit: entity N is <where> line L
  // with L = entity_line[N - 1], the lines from ENTITY_LINES(), called only
  // when such a line was written (an empty function: no lines are known).
  // `where` names the file ("\"d.csv\"").
  void finish(const std::function<std::vector<std::int64_t>()> &entity_lines,
              const std::string &where);

 private:
  int saved_ = -1;  // the real standard output
  int held_ = -1;   // the temporary file
  bool to_standard_error_ = false;
};

}  // namespace korvex::cli
