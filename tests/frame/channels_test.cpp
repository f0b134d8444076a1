// The file channel: created on its first line, emptied once per process,
// appended to afterwards, every line whole and on disk when a batch ends.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/channels.hpp"
#include "support/child_process.hpp"

namespace korvex {
namespace {

// Each test runs its writes in a child process, because the file is emptied once per process and
// the parent must not use up that first time. The child works in a fresh directory and writes
// numbered lines in batches; where a file is expected, the parent reads fort.30 back after the
// exit and checks the number and form of its lines.
std::vector<std::string> lines_of(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One call is one batch, which ends when batch goes out of scope on return.
void write_lines(int first, int count) {
  FileChannelBatch batch;
  for (int i = first; i < first + count; ++i) {
    DiagLine line;
    line.text("indiv").integer(i);
    batch.add(line);
  }
}

TEST(FileChannel, ReplacesOldContentOnceThenAppendsAndSurvivesAbruptExit) {
  const std::string dir = testing::fresh_directory();
  ASSERT_FALSE(dir.empty());
  { std::ofstream(dir + "/fort.30") << "stale content\n"; }
  // Far more lines than one block holds, in two batches, then _exit.
  testing::ChildOptions options;
  options.workdir = dir;
  const int status = testing::run_capturing_child(
                         [&] {
                           // The first batch has to clear the old line and the second must not
                           // clear again: 5004 lines would mean no emptying, 3 lines an emptying
                           // per batch.
                           write_lines(1, 5000);
                           write_lines(5001, 3);
                           return std::vector<double>{};
                         },
                         options)
                         .exit_status;
  ASSERT_EQ(status, 0);
  const auto lines = lines_of(dir + "/fort.30");
  ASSERT_EQ(lines.size(), 5003u);
  EXPECT_EQ(lines.front(), " indiv           1");
  EXPECT_EQ(lines.back(), " indiv        5003");
}

// The largest number is 702999, which fits the 12-character field, so each line has 6 + 12 = 18
// characters. Torn or joined lines would break that length or the total of 24000.
TEST(FileChannel, ConcurrentBatchesKeepEveryLineWhole) {
  const std::string dir = testing::fresh_directory();
  ASSERT_FALSE(dir.empty());
  testing::ChildOptions options;
  options.workdir = dir;
  const int status = testing::run_capturing_child(
                         [&] {
                           std::vector<std::thread> threads;
                           for (int t = 0; t < 8; ++t)
                             threads.emplace_back([t] { write_lines(t * 100000, 3000); });
                           for (auto &th : threads) th.join();
                           return std::vector<double>{};
                         },
                         options)
                         .exit_status;
  ASSERT_EQ(status, 0);
  const auto lines = lines_of(dir + "/fort.30");
  ASSERT_EQ(lines.size(), 8u * 3000u);
  for (const std::string &l : lines) {
    ASSERT_EQ(l.size(), 18u) << l;
    ASSERT_EQ(l.substr(0, 7), " indiv ") << l;
  }
}

TEST(FileChannel, UnwritableDirectoryDropsLinesQuietly) {
  const auto child = testing::run_capturing_child([] {
    // A working directory that no longer exists: the file cannot be created.
    const std::string dir = testing::fresh_directory();
    // The returned value marks a failed setup, so that it is not mistaken for a channel that
    // stayed quiet.
    if (chdir(dir.c_str()) != 0 || rmdir(dir.c_str()) != 0) return std::vector<double>{2};
    write_lines(1, 10);
    // A second batch, to show that the first failure does not make later use end the process.
    write_lines(11, 10);
    return std::vector<double>{};
  });
  EXPECT_EQ(child.exit_status, 0);
  EXPECT_TRUE(child.values.empty()) << "could not set up the vanished directory";
}

}  // namespace
}  // namespace korvex
