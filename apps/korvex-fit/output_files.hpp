// Output files that appear whole or not at all.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace korvex::engine {

// Writes every (path, content) pair to a temporary file in the path's own
// directory, and only when all are written renames each onto its path, so a
// failure leaves no partial file behind.  Throws OutputError naming the file.
void write_files(const std::vector<std::pair<std::string, std::string>> &files);

}  // namespace korvex::engine
