// The progress lines of korvex-fit from a stream of engine reports on a
// clock of the test's own: how many lines a terminal and a log get, and
// that no line counts past its total.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "progress.hpp"

namespace {

using korvex::cli::StderrProgress;

struct Written {
  std::string text;
  std::vector<std::string> lines;  // split at line feeds and carriage returns
};

// Feeds REPORTS (each at its time in seconds) through a StderrProgress.
Written run(bool in_place, const std::vector<std::pair<double, korvex_progress>> &reports) {
  std::FILE *f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  double now = 0.0;
  {
    StderrProgress progress(f, in_place, [&] { return now; });
    for (const auto &[t, p] : reports) {
      now = t;
      progress.report(p);
    }
  }
  Written w;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) w.text.push_back(static_cast<char>(c));
  std::fclose(f);
  std::string line;
  for (char c : w.text) {
    if (c == '\n' || c == '\r') {
      if (!line.empty()) w.lines.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) w.lines.push_back(line);
  return w;
}

korvex_progress report(int phase, int iteration, std::int64_t done, std::int64_t total) {
  korvex_progress p{};
  p.experts = 3;
  p.starts = 100;
  p.iteration = iteration;
  p.loglik = -12.5;
  p.phase = phase;
  p.round = phase == KORVEX_PHASE_MOVES ? 1 : 0;
  p.done = done;
  p.total = total;
  return p;
}

// Two phases over 25 seconds, a report every millisecond: 100 starts of
// 200 E-steps each, then 20 moves.
std::vector<std::pair<double, korvex_progress>> busy_fit() {
  std::vector<std::pair<double, korvex_progress>> out;
  double t = 0.0;
  auto add = [&](korvex_progress p) {
    out.emplace_back(t, p);
    t += 0.001;
  };
  add(report(KORVEX_PHASE_STARTS, -2, 0, 100));
  for (int s = 0; s < 100; ++s) {
    for (int it = 0; it < 200; ++it) add(report(KORVEX_PHASE_STARTS, it, s, 100));
    add(report(KORVEX_PHASE_STARTS, -1, s + 1, 100));
  }
  add(report(KORVEX_PHASE_MOVES, -2, 0, 20));
  for (int m = 0; m < 20; ++m) {
    for (int it = 0; it < 200; ++it) add(report(KORVEX_PHASE_MOVES, it, m, 20));
    add(report(KORVEX_PHASE_MOVES, -1, m + 1, 20));
  }
  return out;
}

TEST(Progress, ALogGetsALinePerPhaseAndOneEveryTenSeconds) {
  const Written w = run(false, busy_fit());
  // 24.1 s in all: lines at 10 s and 20 s of the starts, and each phase's end.
  ASSERT_EQ(w.lines.size(), 4u) << w.text;
  EXPECT_EQ(w.text.find('\r'), std::string::npos);
  EXPECT_EQ(w.lines[2], "experts 3  starts 100/100  log-likelihood -12.500000");
  EXPECT_EQ(w.lines[3], "experts 3  moves (round 1) 20/20  log-likelihood -12.500000");
}

TEST(Progress, ATerminalIsRedrawnAtMostTenTimesASecondAndEndsAtTheLastState) {
  const auto reports = busy_fit();
  const Written w = run(true, reports);
  const double seconds = reports.back().first;
  EXPECT_LE(static_cast<double>(w.lines.size()), seconds * 10.0 + 2.0);
  EXPECT_GE(static_cast<double>(w.lines.size()), seconds * 10.0 - 2.0);
  // The last state is drawn even when it came too soon after the one before.
  EXPECT_EQ(w.lines.back().rfind("experts 3  moves (round 1) 20/20", 0), 0u) << w.lines.back();
  EXPECT_EQ(w.text.back(), '\n');
}

TEST(Progress, LinesNameThePhaseAndAnAbandonedStart) {
  korvex_progress failed = report(KORVEX_PHASE_STARTS, -1, 4, 100);
  failed.start = 3;
  failed.error = "the log-likelihood is not finite at iteration 2; try fewer experts";
  const Written w = run(false, {{0.0, report(KORVEX_PHASE_STARTS, -2, 0, 100)},
                                {0.5, failed},
                                {1.0, report(KORVEX_PHASE_STANDARD_ERRORS, -2, 0, 400)},
                                {2.0, report(KORVEX_PHASE_STANDARD_ERRORS, -1, 400, 400)},
                                {2.5, report(KORVEX_PHASE_BOOTSTRAP, -2, 0, 0)}});
  ASSERT_EQ(w.lines.size(), 3u) << w.text;
  EXPECT_EQ(
      w.lines[0],
      "start 4 abandoned: the log-likelihood is not finite at iteration 2; try fewer experts");
  EXPECT_EQ(w.lines[1], "experts 3  standard errors 400/400");
  EXPECT_EQ(w.lines[2], "experts 3  bootstrap 0/0");
}

}  // namespace
