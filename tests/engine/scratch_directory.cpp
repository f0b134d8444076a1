// Every test process of this folder works in a fresh directory of its own:
// ctest runs the end-to-end tests in parallel, and they write files such as
// "bad.csv" and "fort.30" into the working directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class ScratchDirectory : public ::testing::Environment {
 public:
  void SetUp() override {
    char name[] = "/tmp/korvex-em-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::current_path("/tmp", ignored);
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::string dir_;
};

[[maybe_unused]] ::testing::Environment *const kScratch =
    ::testing::AddGlobalTestEnvironment(new ScratchDirectory);

}  // namespace
