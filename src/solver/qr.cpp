#include "solver/qr.hpp"

#include <algorithm>
#include <cmath>

#include "solver/enorm.hpp"
#include "solver/machine.hpp"

namespace korvex::solver {
namespace {

// A downdated column norm that has shrunk to this fraction (squared, times
// 0.05) of its last exact value has lost too many digits and is recomputed.
constexpr double kRecomputeFactor = 0.05;

}  // namespace

void qrfac(Count m, Count n, Matrix<double> a, bool pivot, std::int32_t *perm, double *diagr,
           double *colnrm, double *work) noexcept {
  if (a.ld < m) return;
  const double eps = kMachinePrecision;
  for (Count j = 0; j < n; ++j) {
    colnrm[j] = enorm(m, a.column(j));
    diagr[j] = colnrm[j];
    work[j] = diagr[j];
    if (pivot) perm[j] = static_cast<std::int32_t>(j + 1);
  }
  const Count k = std::min(m, n);
  for (Count j = 0; j < k; ++j) {
    if (pivot) {
      // Of equal norms the leftmost column wins.
      Count kmax = j;
      for (Count c = j; c < n; ++c)
        if (diagr[c] > diagr[kmax]) kmax = c;
      if (kmax != j) {
        double *cj = a.column(j), *ck = a.column(kmax);
        for (Count i = 0; i < m; ++i) std::swap(cj[i], ck[i]);
        diagr[kmax] = diagr[j];
        work[kmax] = work[j];
        std::swap(perm[j], perm[kmax]);
      }
    }
    double *cj = a.column(j);
    double s = enorm(m - j, cj + j);
    if (s != 0.0) {
      // The sign is chosen against the leading element so that 1 + its scaled
      // value cannot cancel.
      if (cj[j] < 0.0) s = -s;
      for (Count i = j; i < m; ++i) cj[i] /= s;
      cj[j] += 1.0;
      for (Count c = j + 1; c < n; ++c) {
        double *cc = a.column(c);
        double sum = 0.0;
        for (Count i = j; i < m; ++i) sum += cj[i] * cc[i];
        const double t = sum / cj[j];
        for (Count i = j; i < m; ++i) cc[i] -= t * cj[i];
        if (!pivot || diagr[c] == 0.0) continue;
        // The remaining norm of column c loses the component just removed.
        const double r = cc[j] / diagr[c];
        diagr[c] *= std::sqrt(std::max(0.0, 1.0 - r * r));
        const double rel = diagr[c] / work[c];
        if (kRecomputeFactor * (rel * rel) <= eps) {
          diagr[c] = enorm(m - j - 1, cc + j + 1);
          work[c] = diagr[c];
        }
      }
    }
    diagr[j] = -s;
  }
}

void qform(Count m, Count n, Matrix<double> q, double *work) noexcept {
  if (q.ld < m) return;
  const Count k = std::min(m, n);
  for (Count j = 1; j < k; ++j)
    for (Count i = 0; i < j; ++i) q(i, j) = 0.0;
  for (Count j = n; j < m; ++j) {
    for (Count i = 0; i < m; ++i) q(i, j) = 0.0;
    q(j, j) = 1.0;
  }
  // Backwards, so each reflection meets a matrix that is still the identity
  // outside its own rows and columns.
  for (Count c = k - 1; c >= 0; --c) {
    double *qc = q.column(c);
    for (Count i = c; i < m; ++i) {
      work[i] = qc[i];
      qc[i] = 0.0;
    }
    qc[c] = 1.0;
    if (work[c] == 0.0) continue;
    for (Count j = c; j < m; ++j) {
      double *qj = q.column(j);
      double sum = 0.0;
      for (Count i = c; i < m; ++i) sum += qj[i] * work[i];
      const double t = sum / work[c];
      for (Count i = c; i < m; ++i) qj[i] -= t * work[i];
    }
  }
}

}  // namespace korvex::solver
