// Every process of a test program in a fresh working directory of its own,
// removed at its end.  CTest runs a program's tests as parallel processes in
// one working directory, and files such as the logistic-expert E-step's
// "fort.30" live in the working directory: shared, the processes would empty
// and interleave each other's.  A program takes it with one line in one of
// its sources:
//   KORVEX_SCRATCH_DIRECTORY_PER_PROCESS();
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/files.hpp"

namespace korvex::testing {

class ScratchDirectory : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = fresh_directory();
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    // Files may still be open in this process; removing them is fine.
    std::error_code ignored;
    std::filesystem::current_path("/tmp", ignored);
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::string dir_;
};

}  // namespace korvex::testing

#define KORVEX_SCRATCH_DIRECTORY_PER_PROCESS()                                     \
  [[maybe_unused]] static ::testing::Environment *const korvex_scratch_directory = \
      ::testing::AddGlobalTestEnvironment(new ::korvex::testing::ScratchDirectory)
