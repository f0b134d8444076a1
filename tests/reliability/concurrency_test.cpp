// Re-entrancy: every routine run from 16 threads at once on disjoint arrays
// leaves exactly what the same call leaves when made alone, and the lines of
// concurrent calls reach both channels whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.hpp"
#include "support/diag_grammar.hpp"
#include "support/file_channel_watch.hpp"
#include "support/routine_table.hpp"

namespace korvex::testing {
namespace {

constexpr int kThreads = 16;

// A call is fixed by its row and seed: the same seed builds the same arrays.
Invocation build(const Bound &b, std::uint64_t seed) {
  SeededSource shape_src(seed), value_src(seed ^ 0x5DEECE66DULL);
  return b.make(Shape::drawn(shape_src), value_src);
}

struct Solo {
  Snapshot snapshot;
  std::vector<std::string> stdout_lines, file_lines;
};

Solo run_alone(const Bound &b, std::uint64_t seed) {
  Invocation v = build(b, seed);
  FileChannelWatch watch;
  Solo s;
  s.stdout_lines = stdout_lines_of([&] { b(v); });
  s.file_lines = watch.lines();
  s.snapshot = v.snapshot();
  return s;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Starts every job at once (as far as a spinning start line allows) and joins.
template <class Job>
void run_together(int count, const Job &job) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t)
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      job(t);
    });
  while (ready.load() < count) std::this_thread::yield();
  go.store(true);
  for (auto &th : threads) th.join();
}

void expect_library_lines(const std::vector<std::string> &lines, const char *channel) {
  for (const std::string &l : lines)
    EXPECT_TRUE(is_library_line(l)) << channel << ": [" << l << "]";
}

class EachRoutine : public ::testing::TestWithParam<const Row *> {};

TEST_P(EachRoutine, SixteenThreadsAtOnceLeaveWhatEachCallLeavesAlone) {
  const Row &row = *GetParam();
  void *fn = resolve(row.name);
  ASSERT_NE(fn, nullptr) << row.name << " is not exported";
  const Bound b{&row, fn};
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::uint64_t> seeds;
    for (int t = 0; t < kThreads; ++t) seeds.push_back(1000 * round + 17 * t + 1);
    std::vector<Solo> solo;
    std::vector<std::string> want_stdout, want_file;
    for (std::uint64_t s : seeds) {
      solo.push_back(run_alone(b, s));
      want_stdout.insert(want_stdout.end(), solo.back().stdout_lines.begin(),
                         solo.back().stdout_lines.end());
      want_file.insert(want_file.end(), solo.back().file_lines.begin(),
                       solo.back().file_lines.end());
    }
    std::vector<Invocation> calls;
    for (std::uint64_t s : seeds) calls.push_back(build(b, s));
    FileChannelWatch watch;
    const auto got_stdout =
        stdout_lines_of([&] { run_together(kThreads, [&](int t) { b(calls[t]); }); });
    const auto got_file = watch.lines();
    for (int t = 0; t < kThreads; ++t)
      EXPECT_TRUE(calls[t].snapshot() == solo[t].snapshot)
          << row.name << " round " << round << " thread " << t << " differs from its solo call";
    expect_library_lines(got_stdout, "stdout");
    expect_library_lines(got_file, "fort.30");
    // Same lines, each whole: a line mixing two calls would match none.
    EXPECT_EQ(sorted(got_stdout), sorted(want_stdout)) << row.name << " round " << round;
    EXPECT_EQ(sorted(got_file), sorted(want_file)) << row.name << " round " << round;
  }
}

std::string row_name(const ::testing::TestParamInfo<const Row *> &info) {
  std::string n = info.param->name;
  n.pop_back();  // the trailing underscore is not allowed in a test name's end
  return n;
}

std::vector<const Row *> row_pointers() {
  std::vector<const Row *> out;
  for (const Row &r : all_rows()) out.push_back(&r);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Concurrency, EachRoutine, ::testing::ValuesIn(row_pointers()), row_name);

// Different routines at the same time: each thread walks the whole table from
// its own starting row, so at any moment the threads are in different routines.
TEST(Concurrency, AllRoutinesInterleavedAcrossSixteenThreads) {
  const std::vector<Bound> rows = exported_rows();
  ASSERT_FALSE(rows.empty());
  const std::size_t nrows = rows.size();
  auto seed_of = [](int t, std::size_t r) {
    return 7'000'000ULL + 131ULL * static_cast<std::uint64_t>(t) + r;
  };
  std::vector<std::vector<Solo>> solo(kThreads);
  std::vector<std::string> want_stdout, want_file;
  for (int t = 0; t < kThreads; ++t)
    for (std::size_t r = 0; r < nrows; ++r) {
      solo[t].push_back(run_alone(rows[r], seed_of(t, r)));
      const Solo &s = solo[t].back();
      want_stdout.insert(want_stdout.end(), s.stdout_lines.begin(), s.stdout_lines.end());
      want_file.insert(want_file.end(), s.file_lines.begin(), s.file_lines.end());
    }
  std::vector<std::vector<Invocation>> calls(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (std::size_t r = 0; r < nrows; ++r) calls[t].push_back(build(rows[r], seed_of(t, r)));
  FileChannelWatch watch;
  const auto got_stdout = stdout_lines_of([&] {
    run_together(kThreads, [&](int t) {
      for (std::size_t k = 0; k < nrows; ++k) {
        const std::size_t r = (k + static_cast<std::size_t>(t) * 5) % nrows;
        rows[r](calls[t][r]);
      }
    });
  });
  const auto got_file = watch.lines();
  // The table's line-writing variants make sure both sides have lines to compare.
  if (resolve("checkcont_") != nullptr) EXPECT_FALSE(want_stdout.empty());
  if (resolve("elogreg_") != nullptr) EXPECT_FALSE(want_file.empty());
  for (int t = 0; t < kThreads; ++t)
    for (std::size_t r = 0; r < nrows; ++r)
      EXPECT_TRUE(calls[t][r].snapshot() == solo[t][r].snapshot)
          << rows[r].row->name << " on thread " << t << " differs from its solo call";
  expect_library_lines(got_stdout, "stdout");
  expect_library_lines(got_file, "fort.30");
  EXPECT_EQ(sorted(got_stdout), sorted(want_stdout));
  EXPECT_EQ(sorted(got_file), sorted(want_file));
  RecordProperty("concurrent_calls", static_cast<int>(kThreads * nrows));
}

}  // namespace
}  // namespace korvex::testing
