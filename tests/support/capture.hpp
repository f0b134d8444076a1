// Capturing what a routine writes to standard output, split into lines.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace korvex::testing {

// Runs f with standard output captured and returns the lines it wrote (each
// without its line feed).
template <class F>
std::vector<std::string> stdout_lines_of(F &&f) {
  ::testing::internal::CaptureStdout();
  f();
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace korvex::testing
