// The EM alternation over a model family, with independent starts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/fit_data.hpp"
#include "engine/model.hpp"

namespace korvex::engine {

struct EmSettings {
  std::int32_t nexp = 2;
  int max_iterations = 500;
  // Convergence: |L_t - L_{t-1}| <= tolerance * |L_{t-1}|.
  double tolerance = 1e-8;
  int starts = 1;
  std::uint64_t seed = 1;
};

// Receives the progress of the iteration.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // After every E-step; `change` is the relative change (0 at iteration 0).
  virtual void iteration(int start, int starts, int iteration, double loglik, double change) = 0;
  // A start has ended: normally, or with `error` non-empty.
  virtual void start_done(int start, int starts, const std::string &error) = 0;
};

struct StartSummary {
  std::uint64_t seed = 0;
  bool ok = false;
  std::string error;
  double loglik = 0.0;
  int iterations = 0;
  bool converged = false;
};

struct FitResult {
  std::unique_ptr<Model> model;  // parameters of the last E-step of the best start
  std::vector<double> post;      // its posteriors (nind x nexp)
  double objective = 0.0;        // the library's objective of that E-step
  double loglik = 0.0;
  double last_change = 0.0;
  int iterations = 0;            // M-steps after the starting one
  bool converged = false;
  std::vector<double> trace;     // log-likelihood after every E-step
  int best_start = 0;            // from 0
  std::vector<StartSummary> starts;
};

// Runs `settings.starts` starts, start s from the seed start_seed(seed, s),
// and keeps the one with the highest log-likelihood (the earliest on ties).
// A start that fails is recorded and skipped; when every start fails, throws
// the first start's FitError.
[[nodiscard]] FitResult fit(const FitData &data, const EmSettings &settings, ProgressSink *progress);

// Whether the relative change from `previous` to `current` is within `tol`.
[[nodiscard]] bool converged(double previous, double current, double tol) noexcept;

}  // namespace korvex::engine
