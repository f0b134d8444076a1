#include "progress.hpp"

#include <algorithm>
#include <string>

#include "real_format.hpp"

namespace korvex::cli {

void StderrProgress::iteration(int start, int starts, int iteration, double loglik, double change) {
  std::string line = "start " + std::to_string(start + 1) + "/" + std::to_string(starts) +
                     "  iteration " + std::to_string(iteration) + "  log-likelihood " +
                     fixed(loglik, 6) + "  change " + significant(change, 3);
  if (in_place_) {
    // Blanks over whatever a longer previous line left.
    line.resize(std::max<std::size_t>(line.size(), 79), ' ');
    std::fprintf(stderr, "\r%s", line.c_str());
    open_line_ = true;
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  std::fflush(stderr);
}

void StderrProgress::start_done(int start, int starts, const std::string &error) {
  if (open_line_) {
    std::fputc('\n', stderr);
    open_line_ = false;
  }
  // With one start the caller reports the failure itself.
  if (!error.empty() && starts > 1)
    std::fprintf(stderr, "start %d/%d abandoned: %s\n", start + 1, starts, error.c_str());
  std::fflush(stderr);
}

}  // namespace korvex::cli
