// The objects of korvex/fit.h that more than one file of the C API takes,
// and the wrapper that turns every failure into its status and message.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/em.hpp"
#include "engine/error.hpp"
#include "engine/model_selection.hpp"
#include "engine/problem.hpp"
#include "engine/results.hpp"
#include "engine/start_values.hpp"
#include "korvex/fit.h"

struct korvex_problem {
  explicit korvex_problem(korvex::engine::Family f) : problem(f) {}
  korvex::engine::Problem problem;
};

struct korvex_options {
  std::vector<std::int32_t> experts{2};
  std::int64_t starts = 0;  // 0: korvex::engine::default_starts
  korvex::engine::Search search = korvex::engine::Search::thorough;
  std::int64_t seed = 1;
  double tolerance = 1e-8;
  std::int64_t max_iterations = 500;
  korvex::engine::StartStrategy init = korvex::engine::kDefaultStartStrategy;
  korvex::engine::Criterion criterion = korvex::engine::Criterion::bic;
  std::int64_t threads = 0;
  korvex::engine::MStepChoice mstep = korvex::engine::MStepChoice::automatic;
  bool standard_errors = false;
  std::int64_t bootstrap = 0;
  std::vector<double> posteriors;
  std::int64_t posterior_rows = 0, posterior_cols = 0;
};

struct korvex_fit {
  korvex::engine::Results results;
  korvex::engine::FittedModel model;
  // With several K, one fit per K in the order given (the fit itself is a
  // copy of the selected one); empty for a single K.
  std::vector<std::unique_ptr<korvex_fit>> candidates;
};

namespace korvex::engine::api {

// The fit handed out from the candidates' fits FITS (one per K, in order)
// and their CANDIDATES' table: the selected one with the selection table,
// holding the others as its candidates when there are several.
[[nodiscard]] std::unique_ptr<korvex_fit> selected_fit(
    std::vector<std::unique_ptr<korvex_fit>> fits, const std::vector<Candidate> &candidates,
    std::size_t selected);

// The model selection table, one entry per candidate, on the kept fit.
void add_selection_table(Results &r, const std::vector<Candidate> &candidates,
                         std::size_t selected);
// What a candidate whose every start failed holds.
[[nodiscard]] Results failed_results(const Candidate &c);

inline thread_local std::string last_error;

template <class F>
korvex_status guarded(F &&body) noexcept {
  korvex_status status = KORVEX_INTERNAL_ERROR;
  try {
    body();
    return KORVEX_OK;
  } catch (const InputError &e) {
    status = KORVEX_INPUT_ERROR;
    last_error = e.what();
  } catch (const UsageError &e) {
    status = KORVEX_USAGE_ERROR;
    last_error = e.what();
  } catch (const NotAvailable &e) {
    status = KORVEX_NOT_AVAILABLE;
    last_error = e.what();
  } catch (const FitError &e) {
    status = KORVEX_FIT_FAILED;
    last_error = e.what();
  } catch (const Cancelled &e) {
    status = KORVEX_CANCELLED;
    last_error = e.what();
  } catch (const OutputError &e) {
    status = KORVEX_IO_ERROR;
    last_error = e.what();
  } catch (const std::bad_alloc &) {
    status = KORVEX_NO_MEMORY;
    last_error = "out of memory";
  } catch (const std::exception &e) {
    status = KORVEX_INTERNAL_ERROR;
    last_error = std::string("internal error: ") + e.what();
  } catch (...) {
    status = KORVEX_INTERNAL_ERROR;
    last_error = "internal error";
  }
  return status;
}

inline void need(const void *p, const char *what) {
  if (p == nullptr) throw UsageError(std::string(what) + " is NULL");
}

inline std::string text(const char *s, const char *what) {
  need(s, what);
  return s;
}

}  // namespace korvex::engine::api
