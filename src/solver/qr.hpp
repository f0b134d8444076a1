// Householder QR factorisation with optional column pivoting, and the
// formation of the explicit orthogonal factor.
#pragma once

#include <cstdint>

#include "frame/extent.hpp"

namespace korvex::solver {

// A*P = Q*R for the m by n matrix a.  On return a holds R above the diagonal
// (and the trailing columns when m < n) and the Householder vectors on and
// below it; diagr the diagonal of R, colnrm the norms of the input columns,
// perm the permutation (written only when pivoting).  work is scratch of n.
// A leading dimension below m is refused: nothing is read or written.
void qrfac(Count m, Count n, Matrix<double> a, bool pivot, std::int32_t *perm, double *diagr,
           double *colnrm, double *work) noexcept;

// Turns the factored form left by qrfac in the first min(m, n) columns of q
// into the explicit m by m orthogonal matrix, in place.  work is scratch of m.
// A leading dimension below m is refused: nothing is read or written.
void qform(Count m, Count n, Matrix<double> q, double *work) noexcept;

}  // namespace korvex::solver
