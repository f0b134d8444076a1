// Score equations of a continuous source gate: the gradient of the weighted
// log-likelihood of the source indicator under a logistic model without
// intercept, the residual the cont solver family drives to zero.
#include "frame/extent.hpp"
#include "korvex.h"
#include "models/gate_residuals.hpp"
#include "models/shared/gate_score.hpp"

namespace korvex::mecont {

models::GateData gate_data(const std::int32_t *n, const std::int32_t *nind, const double *xcont,
                           const double *w, const std::int32_t *nsplit) noexcept {
  return {clamp_count(nind), 0, clamp_count(n), nullptr, xcont, w, *nsplit};
}

}  // namespace korvex::mecont

extern "C" void evalfwcont_(const int32_t *N, const double *X, double *FVEC, int32_t * /*IFLAG*/,
                            const int32_t *NIND, const double *XCONT, const double *W,
                            const int32_t *NSPLIT, const int32_t *NCONT) {
  // The copy of the coefficients holds max(N, NCONT) Reals: an N above NCONT
  // cannot write past it.
  (void)korvex::models::gate_scores(korvex::mecont::gate_data(N, NIND, XCONT, W, NSPLIT), X, FVEC,
                                    korvex::clamp_count(NCONT), "evalfwcont_");
}
