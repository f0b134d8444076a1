// Progress of the iteration on standard error: one line rewritten in place
// when standard error is a terminal, plain lines otherwise.
#pragma once

#include <cstdio>

#include "engine/em.hpp"

namespace korvex::engine {

class StderrProgress final : public ProgressSink {
 public:
  explicit StderrProgress(bool in_place) : in_place_(in_place) {}
  void iteration(int start, int starts, int iteration, double loglik, double change) override;
  void start_done(int start, int starts, const std::string &error) override;

 private:
  bool in_place_;
  bool open_line_ = false;
};

}  // namespace korvex::engine
