// Owning handles and small accessors for tests that call the engine through
// korvex/fit.h.
#pragma once

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "korvex/fit.h"

namespace korvex::testing {

// Ties each engine object to a unique_ptr whose deleter calls the matching destroy function, and
// copies results out of those objects into standard containers. The accessors borrow a raw
// pointer, so the handle keeps ownership, and the copies stay valid after it is gone. They check
// status with EXPECT_EQ, which records a failure but lets the test run on, so each result starts
// from a harmless default.
struct ProblemDeleter {
  void operator()(korvex_problem *p) const { korvex_problem_destroy(p); }
};
struct FitDeleter {
  void operator()(korvex_fit *f) const { korvex_fit_destroy(f); }
};
struct OptionsDeleter {
  void operator()(korvex_options *o) const { korvex_options_destroy(o); }
};
struct EvaluationDeleter {
  void operator()(korvex_evaluation *e) const { korvex_evaluation_destroy(e); }
};
using ProblemHandle = std::unique_ptr<korvex_problem, ProblemDeleter>;
using FitHandle = std::unique_ptr<korvex_fit, FitDeleter>;
using OptionsHandle = std::unique_ptr<korvex_options, OptionsDeleter>;
using EvaluationHandle = std::unique_ptr<korvex_evaluation, EvaluationDeleter>;

inline std::vector<double> fit_array(const korvex_fit *f, const char *name) {
  korvex_array a{};
  EXPECT_EQ(korvex_fit_array(f, name, &a), KORVEX_OK) << name << ": " << korvex_last_error();
  if (a.data == nullptr) return {};
  // The length is the product of all three extents, so unused ones must be 1: 2 x 3 x 1 copies 6
  // values, while a zero extent gives an empty vector.
  return std::vector<double>(a.data, a.data + a.dim[0] * a.dim[1] * a.dim[2]);
}

inline double fit_scalar(const korvex_fit *f, const char *name) {
  // Stays NaN if the call writes nothing, so later equality comparisons fail too.
  double v = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(korvex_fit_scalar(f, name, &v), KORVEX_OK) << name << ": " << korvex_last_error();
  return v;
}

inline std::vector<std::string> fit_texts(const korvex_fit *f, const char *name) {
  int64_t n = 0;
  EXPECT_EQ(korvex_fit_text_count(f, name, &n), KORVEX_OK) << name;
  std::vector<std::string> out;
  for (int64_t j = 0; j < n; ++j) {
    const char *s = nullptr;
    EXPECT_EQ(korvex_fit_text(f, name, j, &s), KORVEX_OK);
    // Constructing a std::string from a null pointer is undefined, hence the empty text.
    out.emplace_back(s == nullptr ? "" : s);
  }
  return out;
}

inline std::vector<double> evaluation_array(const korvex_evaluation *e, const char *name) {
  korvex_array a{};
  EXPECT_EQ(korvex_evaluation_array(e, name, &a), KORVEX_OK) << name;
  if (a.data == nullptr) return {};
  return std::vector<double>(a.data, a.data + a.dim[0] * a.dim[1] * a.dim[2]);
}

}  // namespace korvex::testing
