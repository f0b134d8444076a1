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

std::string fresh_directory() {
  char templ[] = "/tmp/korvex-channel-XXXXXX";
  const char *dir = mkdtemp(templ);
  return dir ? dir : "";
}

std::vector<std::string> lines_of(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void write_lines(int first, int count) {
  FileChannelBatch batch;
  for (int i = first; i < first + count; ++i) {
    DiagLine line;
    line.text("indiv").integer(i);
    batch.add(line);
  }
}

TEST(FileChannel, ReplacesOldContentOnceThenAppendsAndSurvivesAbruptExit) {
  const std::string dir = fresh_directory();
  ASSERT_FALSE(dir.empty());
  { std::ofstream(dir + "/fort.30") << "stale content\n"; }
  // Far more lines than one block holds, in two batches, then _exit.
  const int status = testing::run_in_child([&] {
    if (chdir(dir.c_str()) != 0) return 2;
    write_lines(1, 5000);
    write_lines(5001, 3);
    return 0;
  });
  ASSERT_EQ(status, 0);
  const auto lines = lines_of(dir + "/fort.30");
  ASSERT_EQ(lines.size(), 5003u);
  EXPECT_EQ(lines.front(), " indiv           1");
  EXPECT_EQ(lines.back(), " indiv        5003");
}

TEST(FileChannel, ConcurrentBatchesKeepEveryLineWhole) {
  const std::string dir = fresh_directory();
  ASSERT_FALSE(dir.empty());
  const int status = testing::run_in_child([&] {
    if (chdir(dir.c_str()) != 0) return 2;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back([t] { write_lines(t * 100000, 3000); });
    for (auto &th : threads) th.join();
    return 0;
  });
  ASSERT_EQ(status, 0);
  const auto lines = lines_of(dir + "/fort.30");
  ASSERT_EQ(lines.size(), 8u * 3000u);
  for (const std::string &l : lines) {
    ASSERT_EQ(l.size(), 18u) << l;
    ASSERT_EQ(l.substr(0, 7), " indiv ") << l;
  }
}

TEST(FileChannel, UnwritableDirectoryDropsLinesQuietly) {
  const int status = testing::run_in_child([] {
    // A working directory that no longer exists: the file cannot be created.
    const std::string dir = fresh_directory();
    if (chdir(dir.c_str()) != 0 || rmdir(dir.c_str()) != 0) return 2;
    write_lines(1, 10);
    write_lines(11, 10);
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace korvex
