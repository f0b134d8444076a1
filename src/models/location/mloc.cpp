// M-step of the location mixture: cell means of the location variable and a
// covariance matrix common to an expert's cells.
#include <limits>

#include "frame/channels.hpp"
#include "frame/extent.hpp"
#include "frame/work_array.hpp"
#include "korvex.h"
#include "models/shared/gate_fit.hpp"
#include "models/shared/moments.hpp"

namespace korvex::location {
namespace {

// Updates the location mixture's parameters from posterior weights and sums the caller has already
// formed. m_step leaves category probabilities and mixing weights to shared routines, computes the
// cell means itself and hands each expert's new means to the covariance routine. The gates come
// last and take none of the new values. Scratch storage is obtained before any output is written,
// so a failed request leaves the caller's arrays as they were.
struct MlocArgs {
  Count nind, ncont, nexp, ncell, ncat, maxcat;
  const double *xcont;
  const std::int32_t *xcat;
  const double *wsum, *catsum, *cxsum, *post;
  double *gate, *cov, *cmean, *catpr;
  std::int32_t locvar;
  const std::int32_t *ncats;
  std::int32_t nsplit;
  double *prop;
};

void m_step(const MlocArgs &a) {
  models::GateScratch scratch(a.nind, count_sum(a.ncat, a.ncont));
  WorkArray moments(models::covariance_scratch(a.ncont));
  if (!obtained_or_reported("mloc_", scratch, moments)) return;
  if (a.nexp == 0) return;

  models::category_probabilities(a.nexp, a.ncat, a.maxcat, a.wsum, a.catsum, a.ncats, a.catpr);
  models::mixing_weights(a.nexp, a.wsum, a.prop);

  // Without covariates CMEAN and COV are left untouched and LOCVAR is not looked at.
  if (a.ncont > 0) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    // Cells come from the location variable's codes.  A location variable
    // outside 1..NCAT, or a cell code outside 1..NCELL, names no cell: the
    // means concerned are NaN instead of reads outside the caller's arrays.
    const bool locvar_valid = a.locvar >= 1 && a.locvar <= a.ncat;
    // XCAT is stored by columns of NIND codes: with LOCVAR 2 and NIND 100 the cells start at
    // element 100. For an invalid LOCVAR the pointer stays null, so no address outside XCAT is
    // formed.
    const std::int32_t *cells = locvar_valid ? a.xcat + (a.locvar - 1) * a.nind : nullptr;
    const Array3<const double> catsum{a.catsum, a.nexp, a.ncat};
    const Array3<const double> cxsum{a.cxsum, a.nexp, a.ncont};
    const Matrix<const double> post{a.post, a.nind};
    const Count ncont2 = count_product(a.ncont, a.ncont);
    for (Count k = 0; k < a.nexp; ++k) {
      // Each expert owns a block of NCELL by NCONT means: with 3 cells and 2 covariates the second
      // expert's block starts at element 6.
      const Matrix<double> cmean{a.cmean + k * count_product(a.ncell, a.ncont), a.ncell};
      // A mean is the cell's weighted covariate sum over the cell's weight, the CATSUM entry of
      // code c + 1 on the location variable: 6.0 / 4.0 gives 1.5. A cell whose two sums are both 0
      // gets NaN.
      for (Count m = 0; m < a.ncont; ++m)
        for (Count c = 0; c < a.ncell; ++c)
          cmean(c, m) = locvar_valid ? cxsum(k, m, c) / catsum(k, a.locvar - 1, c) : kNaN;
      // Reads the means just written, so it must follow the loop above. The expert's cells share
      // one matrix of NCONT * NCONT elements.
      models::weighted_covariance({a.nind, a.ncont, a.xcont, post.column(k), a.wsum[k], nullptr,
                                   cmean.data, a.ncell, cells, a.cov + k * ncont2, moments.data()});
    }
  }
  // Stands outside the covariate branch: with NCONT 0 the gates are still refitted, on the codes
  // alone.
  models::refit_gates_plain(a.nind, a.ncont, a.ncat, a.nexp, a.xcont, a.xcat, a.post, a.nsplit,
                            a.gate, scratch);
}

}  // namespace
}  // namespace korvex::location

extern "C" void mloc_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                      const int32_t *NCELL, const int32_t *NCAT, const int32_t *MAXCAT,
                      const double *XCONT, const int32_t *XCAT, const double *WSUM,
                      const double *CATSUM, const double *CXSUM, const double *POST, double *GATE,
                      double *COV, double *CMEAN, double *CATPR, const int32_t *LOCVAR,
                      const int32_t *NCATS, const int32_t *NSPLIT, double *PROP) {
  using korvex::clamp_count;
  korvex::location::m_step({clamp_count(NIND),
                            clamp_count(NCONT),
                            clamp_count(NEXP),
                            clamp_count(NCELL),
                            clamp_count(NCAT),
                            clamp_count(MAXCAT),
                            XCONT,
                            XCAT,
                            WSUM,
                            CATSUM,
                            CXSUM,
                            POST,
                            GATE,
                            COV,
                            CMEAN,
                            CATPR,
                            *LOCVAR,
                            NCATS,
                            *NSPLIT,
                            PROP});
}
