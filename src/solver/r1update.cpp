#include "solver/r1update.hpp"

#include <cmath>

#include "solver/machine.hpp"

namespace korvex::solver {
namespace {

struct Built {
  double c, s, tau;
};

// The rotation taking (b, a) to (r, 0) against the pivot b.  1 + t^2 is never
// formed: 0.5 / sqrt(0.25 + 0.25 t^2) stays in range for any tangent.  A
// cosine so small that its reciprocal would not be finite is stored as the
// descriptor 1, which rebuilds as c = 0, s = 1.
Built build_rotation(double pivot, double a) noexcept {
  const double giant = kLargestMagnitude;
  if (std::fabs(pivot) < std::fabs(a)) {
    const double ct = pivot / a;
    const double s = 0.5 / std::sqrt(0.25 + 0.25 * (ct * ct));
    const double c = s * ct;
    const double tau = std::fabs(c) * giant > 1.0 ? 1.0 / c : 1.0;
    return {c, s, tau};
  }
  const double t = a / pivot;
  const double c = 0.5 / std::sqrt(0.25 + 0.25 * (t * t));
  const double s = c * t;
  return {c, s, s};
}

}  // namespace

Rotation rotation_from_descriptor(double tau) noexcept {
  if (std::fabs(tau) > 1.0) {
    const double c = 1.0 / tau;
    return {c, std::sqrt(1.0 - c * c)};
  }
  return {std::sqrt(1.0 - tau * tau), tau};
}

bool r1updt(Count m, Count n, double *spack, const double *uvec, double *vrot,
            double *wrot) noexcept {
  if (n <= 0) return false;
  if (n > m) return true;
  const Count last = n - 1;
  // 0-based position of S(n, n): the packed columns hold m, m-1, ... numbers.
  Count p = (n * (2 * m - n + 1)) / 2 - (m - n) - 1;
  for (Count i = last; i < m; ++i) wrot[i] = spack[p + i - last];

  // First sequence: rotate v into a multiple of the last unit vector; the
  // rotations grow a spike in wrot.
  for (Count j = last - 1; j >= 0; --j) {
    p -= m - j;
    wrot[j] = 0.0;
    if (vrot[j] == 0.0) continue;
    const Built r = build_rotation(vrot[last], vrot[j]);
    vrot[last] = r.s * vrot[j] + r.c * vrot[last];
    vrot[j] = r.tau;
    for (Count i = j, q = p; i < m; ++i, ++q) {
      const double sij = spack[q];
      spack[q] = r.c * sij - r.s * wrot[i];
      wrot[i] = r.s * sij + r.c * wrot[i];
    }
  }

  // The rank-one term only adds to the spike.
  for (Count i = 0; i < m; ++i) wrot[i] += vrot[last] * uvec[i];

  // Second sequence: eliminate the spike against the diagonal.
  bool singular = false;
  p = 0;
  for (Count j = 0; j < last; ++j) {
    if (wrot[j] != 0.0) {
      const Built r = build_rotation(spack[p], wrot[j]);
      for (Count i = j, q = p; i < m; ++i, ++q) {
        const double sij = spack[q];
        spack[q] = r.c * sij + r.s * wrot[i];
        wrot[i] = -r.s * sij + r.c * wrot[i];
      }
      wrot[j] = r.tau;
    }
    if (spack[p] == 0.0) singular = true;
    p += m - j;
  }
  for (Count i = last; i < m; ++i) spack[p + i - last] = wrot[i];
  if (spack[p] == 0.0) singular = true;
  return singular;
}

void r1mpyq(Count m, Count n, Matrix<double> a, const double *vrot, const double *wrot) noexcept {
  if (n <= 1 || a.ld < m) return;
  const Count last = n - 1;
  double *an = a.column(last);
  for (Count j = last - 1; j >= 0; --j) {
    const Rotation r = rotation_from_descriptor(vrot[j]);
    double *aj = a.column(j);
    for (Count i = 0; i < m; ++i) {
      const double x = aj[i];
      aj[i] = r.c * x - r.s * an[i];
      an[i] = r.s * x + r.c * an[i];
    }
  }
  for (Count j = 0; j < last; ++j) {
    const Rotation r = rotation_from_descriptor(wrot[j]);
    double *aj = a.column(j);
    for (Count i = 0; i < m; ++i) {
      const double x = aj[i];
      aj[i] = r.c * x + r.s * an[i];
      an[i] = -r.s * x + r.c * an[i];
    }
  }
}

}  // namespace korvex::solver
