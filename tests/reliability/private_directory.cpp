// Every process of this program works in a directory of its own.  CTest runs
// the program's tests as parallel processes in one working directory, and
// the logistic-expert E-step's file ("fort.30") lives in the working
// directory: shared, the processes would empty and interleave each other's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

class PrivateDirectory : public ::testing::Environment {
 public:
  void SetUp() override {
    char templ[] = "/tmp/korvex-reliability-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    // The file may still be open in this process; unlinking it is fine.
    std::remove((dir_ + "/fort.30").c_str());
    if (chdir("/") == 0) rmdir(dir_.c_str());
  }

 private:
  std::string dir_;
};

[[maybe_unused]] ::testing::Environment *const kPrivateDirectory =
    ::testing::AddGlobalTestEnvironment(new PrivateDirectory);

}  // namespace
