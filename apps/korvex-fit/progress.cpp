/*
 * Turns engine reports into text lines and decides when each is written. report compares the clock
 * with the last draw and either calls draw or, on a terminal, keeps the line in pending_. finish,
 * which the destructor also calls, draws what was kept and ends the open line.
 */
#include "progress.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "real_format.hpp"

namespace korvex::cli {
namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string phase_name(const korvex_progress &p) {
  switch (p.phase) {
    case KORVEX_PHASE_STARTS: return "starts";
    case KORVEX_PHASE_MOVES: return "moves (round " + std::to_string(p.round) + ")";
    case KORVEX_PHASE_REFINEMENT: return "refinement";
    case KORVEX_PHASE_STANDARD_ERRORS: return "standard errors";
    case KORVEX_PHASE_BOOTSTRAP: return "bootstrap";
    default: return "phase " + std::to_string(p.phase);
  }
}

}  // namespace

std::string progress_line(const korvex_progress &p) {
  std::string line = "experts " + std::to_string(p.experts) + "  " + phase_name(p) + " " +
                     std::to_string(p.done) + "/" + std::to_string(p.total);
  const bool fitting = p.phase != KORVEX_PHASE_STANDARD_ERRORS && p.phase != KORVEX_PHASE_BOOTSTRAP;
  if (fitting && std::isfinite(p.loglik)) line += "  log-likelihood " + fixed(p.loglik, 6);
  return line;
}

StderrProgress::StderrProgress(std::FILE *out, bool in_place, std::function<double()> now)
    : out_(out), in_place_(in_place), now_(now ? std::move(now) : steady_seconds) {}

StderrProgress::~StderrProgress() { finish(); }

void StderrProgress::draw(const std::string &line) {
  if (in_place_) {
    // Blanks over whatever a longer previous line left.
    std::string shown = line;
    // Pads to 79 columns; a longer line is not cut.
    shown.resize(std::max<std::size_t>(shown.size(), 79), ' ');
    std::fprintf(out_, "\r%s", shown.c_str());
    open_line_ = true;
  } else {
    std::fprintf(out_, "%s\n", line.c_str());
  }
  std::fflush(out_);
  pending_.clear();
}

void StderrProgress::report(const korvex_progress &p) {
  const double now = now_();
  if (!started_) {
    // On a terminal the first report is drawn; elsewhere the ten seconds
    // count from it.
    started_ = true;
    // Minus infinity makes the elapsed time infinite, so the first report is due at once.
    last_draw_ = in_place_ ? -std::numeric_limits<double>::infinity() : now;
  }
  // A report with iteration -2 rearms the end-of-phase line for the next phase.
  if (p.iteration == -2) phase_told_ = false;
  if (p.error != nullptr && p.starts > 1) {
    // With one start the caller reports the failure itself.
    if (open_line_) std::fputc('\n', out_);
    // The rewritten line has just been ended, so the message stands alone and the next draw starts
    // a fresh one.
    open_line_ = false;
    std::fprintf(out_, "start %d abandoned: %s\n", p.start + 1, p.error);
  }
  bool due = false;
  if (in_place_) {
    // At 10 redraws a second, a report 0.05 s after the last draw waits and one after 0.1 s is
    // drawn.
    due = now - last_draw_ >= 1.0 / kRedrawsPerSecond;
  } else {
    // Several reports may have done equal to total; phase_told_ lets only the first through.
    const bool phase_over = p.done >= p.total && !phase_told_;
    if (phase_over) phase_told_ = true;
    due = phase_over || now - last_draw_ >= kQuietSeconds;
  }
  if (due) {
    draw(progress_line(p));
    last_draw_ = now;
  } else if (in_place_) {
    pending_ = progress_line(p);
  }
}

void StderrProgress::finish() {
  if (in_place_ && !pending_.empty()) draw(pending_);
  pending_.clear();
  if (open_line_) {
    std::fputc('\n', out_);
    std::fflush(out_);
    open_line_ = false;
  }
}

}  // namespace korvex::cli
