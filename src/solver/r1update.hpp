// Rank-one update of a packed lower trapezoidal factor by Givens rotations,
// and the application of the same rotations to another matrix.
#pragma once

#include "frame/extent.hpp"

namespace korvex::solver {

// Rebuilds (cos, sin) from a rotation descriptor: |tau| > 1 stores 1/cos,
// otherwise tau is the sine.
struct Rotation {
  double c;
  double s;
};
[[nodiscard]] Rotation rotation_from_descriptor(double tau) noexcept;

// Finds rotations Q with (S + u v^T) Q lower trapezoidal again, for the m by n
// (n <= m) lower trapezoidal S packed by columns in spack, and overwrites spack
// with the new factor.  On return vrot[0..n-1) and wrot[0..n-1) describe the
// two rotation sequences, vrot[n-1] holds the value v was rotated to and
// wrot[n-1..m) the new last column.  Returns true when a diagonal element of
// the new factor is exactly zero.
//
// An empty factor (n = 0) is left alone and is not singular; a factor wider
// than tall (n > m) is not lower trapezoidal and has no packed layout, so it is
// refused untouched and reported singular.
[[nodiscard]] bool r1updt(Count m, Count n, double *spack, const double *uvec, double *vrot,
                          double *wrot) noexcept;

// a := a * Q for the m by n matrix a, with Q the rotations that r1updt left
// described in vrot and wrot.  A leading dimension below m is refused.
void r1mpyq(Count m, Count n, Matrix<double> a, const double *vrot, const double *wrot) noexcept;

}  // namespace korvex::solver
