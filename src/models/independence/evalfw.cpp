// Score equations of a source gate on categorical codes and continuous
// covariates: the gradient of the weighted log-likelihood of the source
// indicator under a logistic model without intercept, the residual the plain
// solver family drives to zero.
#include "frame/channels.hpp"
#include "frame/extent.hpp"
#include "frame/work_array.hpp"
#include "korvex.h"
#include "models/shared/gate_score.hpp"
#include "models/shared/simd.hpp"

namespace korvex::independence {
namespace {

struct GateScoreArgs {
  Count n, nind, ncont, ncat;
  std::int32_t nsplit;
  const double *x, *xcont;
  const std::int32_t *xcat;
  const double *w;
  double *fvec;
};

void gate_score(const GateScoreArgs &a) {
  // There are NCAT + NCONT equations, the codes' coefficients first.  A
  // caller's N below that would have them read and written past its vectors:
  // FVEC is then left untouched.  Every library caller passes N equal to it.
  const Count neq = count_sum(a.ncat, a.ncont);
  if (a.n < neq) return;
  // The coefficients are copied first, so X and FVEC may be the same array.
  WorkArray coef(neq), acc(count_product(neq, simd::kMaxWidth)),
      r(models::kGateTile + simd::kMaxWidth);
  if (!obtained_or_reported("evalfw_", coef, acc, r)) return;
  for (Count l = 0; l < neq; ++l) coef[l] = a.x[l];
  for (Count l = 0; l < neq; ++l) a.fvec[l] = 0.0;
  if (neq == 0) return;
  models::gate_score({a.nind, a.ncat, a.ncont, a.xcat, a.xcont, a.w, a.nsplit, coef.data(), a.fvec,
                      acc.data(), r.data()});
}

}  // namespace
}  // namespace korvex::independence

extern "C" void evalfw_(const int32_t *N, const double *X, double *FVEC, int32_t * /*IFLAG*/,
                        const int32_t *NIND, const double *XCONT, const int32_t *XCAT,
                        const double *W, const int32_t *NSPLIT, const int32_t *NCONT,
                        const int32_t *NCAT) {
  using korvex::clamp_count;
  korvex::independence::gate_score({clamp_count(N), clamp_count(NIND), clamp_count(NCONT),
                                    clamp_count(NCAT), *NSPLIT, X, XCONT, XCAT, W, FVEC});
}
