// Dogleg step of a trust-region iteration.
#pragma once

#include "frame/extent.hpp"

namespace korvex::solver {

// For A = Q R with R (n by n, upper triangular, packed by rows in rpack), the
// scaling diag (no zero entries), qtb = Q^T b and the bound delta, writes into
// step the point of the dogleg path that minimises ||A x - b|| subject to
// ||diag * x|| <= delta.  work1 and work2 are scratch of n; when the
// Gauss-Newton point is rejected work1 ends as the scaled gradient direction.
void dogleg(Count n, const double *rpack, const double *diag, const double *qtb, double delta,
            double *step, double *work1, double *work2) noexcept;

}  // namespace korvex::solver
