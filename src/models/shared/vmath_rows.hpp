// The exponential and the logarithm of a row of Reals on AVX-512, for the
// E-steps' tiles.  The same reduction and polynomials as simd::exp and
// simd::log (vmath.hpp), fused as the AVX-512 kernels compile them, with the
// instruction set's own forms of the steps that take the generic code several
// bit operations: the scaling by 2^k (vscalefpd rounds once, in the subnormal
// range too, as the split scaling does), the exponent and mantissa of the
// logarithm's argument (vgetexppd and vgetmantpd, subnormals included) and the
// clamps (vminpd and vmaxpd), with about half the generic code's instructions
// per register (bench/RESULTS.md counts them).  The results are within an ulp of
// the generic lanes (GCC fuses the logarithm's last sums in either order,
// depending on where the generic code is instantiated) and gave the E-steps'
// outputs unchanged to the bit on the benchmark workloads.
//
// Called only by the AVX-512 kernels: these functions are compiled for that
// instruction set and must not run on a processor without it.
#pragma once

#include "frame/extent.hpp"

namespace korvex::simd {

// out[i] = e^(scale * in[i]) for i < n, n a multiple of 8; scale is 1 or -1/2
// (so that scale * in[i] is exact).  in may be out.
void exp_row_avx512(const double *in /* n */, double *out /* n */, Count n, double scale) noexcept;

// out[i] = ln in[i], with ln 0 taken as 0 (as the logarithm of 1), for
// i < n, n a multiple of 8.
void log_row_avx512(const double *in /* n */, double *out /* n */, Count n) noexcept;

}  // namespace korvex::simd
