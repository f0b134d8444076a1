// Score equations of a continuous source gate: the gradient of the weighted
// log-likelihood of the source indicator under a logistic model without
// intercept, the residual the cont solver family drives to zero.
#include <algorithm>

#include "frame/channels.hpp"
#include "frame/extent.hpp"
#include "frame/work_array.hpp"
#include "korvex.h"
#include "models/shared/gate_score.hpp"
#include "models/shared/simd.hpp"

namespace korvex::mecont {
namespace {

struct GateScoreArgs {
  Count n, nind, ncont;
  std::int32_t nsplit;
  const double *x, *xcont, *w;
  double *fvec;
};

void gate_score(const GateScoreArgs &a) {
  // The coefficients are copied first, so X and FVEC may be the same array.
  // The copy holds max(N, NCONT): an N above NCONT cannot write past it.
  WorkArray coef(std::max(a.n, a.ncont)), acc(count_product(a.n, simd::kMaxWidth)),
      r(models::kGateTile + simd::kMaxWidth);
  if (!obtained_or_reported("evalfwcont_", coef, acc, r)) return;
  for (Count m = 0; m < a.n; ++m) coef[m] = a.x[m];
  for (Count m = 0; m < a.n; ++m) a.fvec[m] = 0.0;
  if (a.n == 0) return;
  // The design row is covariates 1..N, no codes.
  models::gate_score(
      {a.nind, 0, a.n, nullptr, a.xcont, a.w, a.nsplit, coef.data(), a.fvec, acc.data(), r.data()});
}

}  // namespace
}  // namespace korvex::mecont

extern "C" void evalfwcont_(const int32_t *N, const double *X, double *FVEC, int32_t * /*IFLAG*/,
                            const int32_t *NIND, const double *XCONT, const double *W,
                            const int32_t *NSPLIT, const int32_t *NCONT) {
  using korvex::clamp_count;
  korvex::mecont::gate_score(
      {clamp_count(N), clamp_count(NIND), clamp_count(NCONT), *NSPLIT, X, XCONT, W, FVEC});
}
