// Durability: the lines of a call are out of the process when the call
// returns, so a process that ends abruptly right after (by _exit, with no
// stdio clean-up, or killed outright) has lost none of them.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "korvex.h"
#include "support/child_process.hpp"
#include "support/diag_grammar.hpp"
#include "support/file_channel_watch.hpp"

namespace korvex::testing {
namespace {

// How the child ends once its call has returned.
enum class End { exit_abruptly, killed };

int finish(End end) {
  if (end == End::killed) raise(SIGKILL);
  _exit(0);
}

bool ended_as(const ChildResult &r, End end) {
  return end == End::killed ? r.killed_by(SIGKILL) : r.exited(0);
}

std::vector<std::string> file_lines(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class AbruptEnd : public ::testing::TestWithParam<End> {};

TEST_P(AbruptEnd, LogisticEStepLeavesEveryLineOfTheCallInItsFile) {
  const std::string dir = fresh_directory();
  ASSERT_FALSE(dir.empty());
  constexpr std::int32_t kNind = 37;
  // A child inherits an open channel: if this process has written to it, the
  // child's lines follow in that same file, wherever the child runs.
  const FileChannelWatch watch;
  const ChildResult r = run_child_capturing_stdout([&] {
    if (chdir(dir.c_str()) != 0) return 2;
    const std::int32_t nind = kNind, ncont = 1, nexp = 2, ncat = 0, nsplit = 20;
    std::vector<double> xcont(kNind), post(2 * kNind), explik(2 * kNind, 0.5), wsum(2), xsum(2);
    for (int i = 0; i < kNind; ++i) xcont[i] = 0.1 * i;
    const double gate[2] = {0.3, -0.2}, prop[2] = {0.4, 0.6};
    std::int32_t xcat[1] = {0};
    double obj = 0;
    elogreg_(&nind, &ncont, &nexp, &ncat, xcont.data(), xcat, wsum.data(), xsum.data(), post.data(),
             gate, &nsplit, prop, &obj, explik.data());
    return finish(GetParam());
  });
  ASSERT_TRUE(ended_as(r, GetParam()));
  const auto lines = watch.was_open() ? watch.lines() : file_lines(dir + "/fort.30");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kNind));
  for (int i = 0; i < kNind; ++i) {
    EXPECT_EQ(lines[i].substr(0, 7), " indiv ");
    EXPECT_TRUE(is_integer_field(lines[i].substr(7)));
    EXPECT_EQ(std::stoi(lines[i].substr(7)), i + 1);
  }
}

TEST_P(AbruptEnd, SimpleDriverLeavesItsFiveInputLinesOnStandardOutput) {
  const ChildResult r = run_child_capturing_stdout([&] {
    // LWA one short of N*(3N+13)/2 = 19.
    const std::int32_t n = 2, lwa = 18, nind = 1, ncont = 2, ncat = 0, nsplit = 0;
    const double tol = 9.999999717180685e-10;
    double x[2] = {0, 0}, fvec[2] = {0, 0}, wa[18] = {}, xcont[2] = {1, 1}, w[1] = {1};
    std::int32_t info = -9, xcat[1] = {0};
    hybrd1_(&n, x, fvec, &tol, &info, wa, &lwa, &nind, xcont, xcat, w, &nsplit, &ncont, &ncat);
    return finish(GetParam());
  });
  ASSERT_TRUE(ended_as(r, GetParam()));
  ASSERT_EQ(r.lines.size(), 5u);
  EXPECT_EQ(r.lines[0], " N           2");
  EXPECT_EQ(r.lines[1], " (N*(3*N + 13))/2          19");
  double tol_back = 0;
  ASSERT_EQ(r.lines[2].substr(0, 5), " TOL ");
  ASSERT_TRUE(parse_real_field(r.lines[2].substr(5), tol_back)) << r.lines[2];
  EXPECT_EQ(tol_back, 9.999999717180685e-10);
  EXPECT_EQ(r.lines[3], " LWA          18");
  EXPECT_EQ(r.lines[4], " info = 0 in HBRYD1");
}

TEST_P(AbruptEnd, ContinuousCheckLeavesBothZeroDensityLinesOnStandardOutput) {
  const ChildResult r = run_child_capturing_stdout([&] {
    const std::int32_t nind = 9, ncont = 1, nexp = 0, indiv = 7;
    double xcont[9] = {}, dens[2] = {-1, -1};
    const double none[1] = {0};
    checkcont_(&nind, &ncont, &nexp, &indiv, xcont, none, none, none, none, none, dens);
    return finish(GetParam());
  });
  ASSERT_TRUE(ended_as(r, GetParam()));
  const std::string want = " zero mixture density for entity            7";
  EXPECT_EQ(r.lines, (std::vector<std::string>{want, want}));
}

INSTANTIATE_TEST_SUITE_P(Durability, AbruptEnd, ::testing::Values(End::exit_abruptly, End::killed),
                         [](const auto &info) {
                           return std::string(info.param == End::killed ? "Killed" : "Exit");
                         });

}  // namespace
}  // namespace korvex::testing
