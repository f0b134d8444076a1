// Score equations of a source gate on categorical codes and continuous
// covariates: the gradient of the weighted log-likelihood of the source
// indicator under a logistic model without intercept, the residual the plain
// solver family drives to zero.
#include "frame/channels.hpp"
#include "frame/extent.hpp"
#include "frame/work_array.hpp"
#include "korvex.h"
#include "models/shared/gaussian.hpp"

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
  WorkArray coef(neq);
  if (!coef.ok()) {
    report_work_array_failure("evalfw_");
    return;
  }
  for (Count l = 0; l < neq; ++l) coef[l] = a.x[l];
  for (Count l = 0; l < neq; ++l) a.fvec[l] = 0.0;
  if (neq == 0) return;

  const Matrix<const std::int32_t> codes{a.xcat, a.nind};
  const Matrix<const double> x{a.xcont, a.nind};
  double *const fcat = a.fvec;
  double *const fcont = a.fvec + a.ncat;
  for (Count j = 0; j < a.nind; ++j) {
    const std::int32_t *code_row = a.ncat > 0 ? &codes(j, 0) : nullptr;
    const double *row = a.ncont > 0 ? &x(j, 0) : nullptr;
    const double p = models::second_source_probability(
        models::gate_predictor(a.ncat, code_row, a.ncont, row, a.nind, coef.data(), 1));
    const double t = j >= a.nsplit ? 1.0 : 0.0;
    const double r = a.w[j] * (t - p);
    for (Count l = 0; l < a.ncat; ++l) fcat[l] += r * static_cast<double>(code_row[l * a.nind]);
    for (Count m = 0; m < a.ncont; ++m) fcont[m] += r * row[m * a.nind];
  }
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
