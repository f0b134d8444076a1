// Small file helpers of the tests: whole files read and written, and fresh
// directories under the system's temporary folder.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

namespace korvex::testing {

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A new, empty directory; "" when none can be made.
inline std::string fresh_directory() {
  char name[] = "/tmp/korvex-test-XXXXXX";
  const char *dir = ::mkdtemp(name);
  return dir ? std::string(dir) : std::string();
}

}  // namespace korvex::testing
