// A residual binding for driving the solver templates in tests: it evaluates
// a function given by the test, records every call (flag, point, residuals)
// and can ask the solver to stop at a chosen call.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace korvex::testing {

struct ResidualCall {
  std::int32_t iflag;     // the flag as the solver handed it over
  std::vector<double> x;  // the point
  std::vector<double> f;  // the residuals returned
};

struct ResidualLog {
  // f(n, x, fvec) fills fvec[0..n) at x.
  std::function<void(std::int32_t, const double *, double *)> f;
  std::vector<ResidualCall> calls;
  // Call number (0-based) at which the flag is set to stop_value.
  std::size_t stop_at = static_cast<std::size_t>(-1);
  std::int32_t stop_value = -1;

  [[nodiscard]] std::size_t count(std::int32_t iflag) const {
    std::size_t c = 0;
    for (const ResidualCall &call : calls) c += call.iflag == iflag ? 1 : 0;
    return c;
  }
};

struct RecordingBinding {
  static constexpr std::string_view kInputCheckText = "INFO = 0 in TESTFAMILY";
  ResidualLog *log;

  void operator()(std::int32_t n, const double *x, double *fvec, std::int32_t *iflag) const {
    const std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 0;
    ResidualCall call{*iflag, std::vector<double>(x, x + len), {}};
    if (len > 0) log->f(n, x, fvec);
    call.f.assign(fvec, fvec + len);
    if (log->calls.size() == log->stop_at) *iflag = log->stop_value;
    log->calls.push_back(std::move(call));
  }
};

}  // namespace korvex::testing
