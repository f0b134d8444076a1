// Progress of a fit on standard error, from the engine's reports: the phase
// and its units done out of its total.  On a terminal one line rewritten in
// place at most kRedrawsPerSecond times a second; elsewhere one line when a
// phase ends and one every kQuietSeconds while it lasts.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "korvex/fit.h"

namespace korvex::cli {

class StderrProgress {
 public:
  static constexpr double kRedrawsPerSecond = 10.0;
  static constexpr double kQuietSeconds = 10.0;

  // NOW gives seconds from any fixed origin (a steady clock by default).
  StderrProgress(std::FILE *out, bool in_place, std::function<double()> now = {});
  StderrProgress(const StderrProgress &) = delete;
  StderrProgress &operator=(const StderrProgress &) = delete;
  ~StderrProgress();

  void report(const korvex_progress &p);
  // Draws what is pending and ends the line being rewritten.
  void finish();

 private:
  void draw(const std::string &line);

  std::FILE *out_;
  bool in_place_;
  std::function<double()> now_;
  bool open_line_ = false;
  bool started_ = false;
  double last_draw_ = 0.0;
  std::string pending_;      // on a terminal: the state not yet drawn
  bool phase_told_ = false;  // elsewhere: this phase's end written
};

// The line of a report: "experts 3  moves (round 2) 14/61  log-likelihood ...".
[[nodiscard]] std::string progress_line(const korvex_progress &p);

}  // namespace korvex::cli
