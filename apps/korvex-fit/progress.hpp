// Progress of the iteration on standard error: one line rewritten in place
// when standard error is a terminal, plain lines otherwise.
#pragma once

#include <cstdio>
#include <string>

namespace korvex::cli {

class StderrProgress {
 public:
  explicit StderrProgress(bool in_place) : in_place_(in_place) {}
  // After every E-step.
  void iteration(int start, int starts, int iteration, double loglik, double change);
  // A start has ended: normally, or with `error` non-empty.
  void start_done(int start, int starts, const std::string &error);

 private:
  bool in_place_;
  bool open_line_ = false;
};

}  // namespace korvex::cli
