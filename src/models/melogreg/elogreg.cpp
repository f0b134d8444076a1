// E-step of the logistic-expert mixture: the caller evaluates the experts'
// own models; this step weighs their likelihoods with the mixing weights and
// the source gates, and accumulates the posterior sums the M-step takes.
#include <cmath>
#include <limits>

#include "frame/channels.hpp"
#include "frame/diag_line.hpp"
#include "frame/extent.hpp"
#include "frame/work_array.hpp"
#include "korvex.h"
#include "models/shared/gaussian.hpp"
#include "models/shared/posterior.hpp"

namespace korvex::melogreg {
namespace {

using models::kThreshold40;

struct ElogregArgs {
  Count nind, ncont, nexp, ncat;
  const double *xcont;
  const std::int32_t *xcat;
  double *wsum, *xsum, *post;
  const double *gate;
  std::int32_t nsplit;
  const double *prop;
  double *obj;
  const double *explik;
};

void e_step(const ElogregArgs &a) {
  // Per expert, for the current individual: the contribution EXPLIK*PROP*g
  // and the objective's log argument EXPLIK*g (both 0 for an excluded expert).
  WorkArray contribution(a.nexp), log_argument(a.nexp);
  if (!all_obtained(contribution, log_argument)) {
    // Nothing is computed, so no progress line is written either.
    report_work_array_failure("elogreg_");
    *a.obj = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  const Matrix<const double> x{a.xcont, a.nind};
  const Matrix<const double> gate{a.gate, a.nexp};
  const Matrix<const double> explik{a.explik, a.nind};
  const Matrix<double> post{a.post, a.nind};
  const Matrix<double> xsum{a.xsum, a.nexp};

  // One batch for the whole call: lines reach the file in large blocks, and
  // all of them are there when the call returns.  A file that cannot be
  // written loses its lines and nothing else.
  FileChannelBatch channel;
  double obj = 0.0;
  for (Count i = 0; i < a.nind; ++i) {
    DiagLine line;
    line.text("indiv").integer(static_cast<std::int32_t>(i + 1));
    channel.add(line);
    if (a.nexp == 0) continue;

    const bool first_source = i < a.nsplit;
    const double *xrow = x.row(i);
    const std::int32_t *codes = Matrix<const std::int32_t>{a.xcat, a.nind}.row(i);
    double s = 0.0;
    for (Count k = 0; k < a.nexp; ++k) {
      contribution[k] = 0.0;
      log_argument[k] = 0.0;
      const double prop = a.prop[k];
      // Only the weight excludes; the likelihoods are taken as they come.
      if (prop < kThreshold40) continue;
      const models::GateProbabilities gp = models::gate_probabilities(models::gate_predictor(
          a.ncat, codes, a.ncont, xrow, a.nind, gate.row(k), a.nexp));
      const double g = first_source ? gp.first : gp.second;
      contribution[k] = explik(i, k) * prop * g;
      log_argument[k] = explik(i, k) * g;
      s += contribution[k];
    }
    if (s == 0.0) {
      // A row of zeros; the objective and the running sums are left alone.
      for (Count k = 0; k < a.nexp; ++k) post(i, k) = 0.0;
      continue;
    }
    models::finish_posterior_row(a.nexp, contribution.data(), log_argument.data(), s,
                                 &post(i, 0), a.nind, obj);
    for (Count k = 0; k < a.nexp; ++k) {
      const double p = post(i, k);
      a.wsum[k] += p;
      for (Count m = 0; m < a.ncont; ++m) xsum(k, m) += x(i, m) * p;
    }
  }
  *a.obj = obj;
}

}  // namespace
}  // namespace korvex::melogreg

extern "C" void elogreg_(const int32_t *NIND, const int32_t *NCONT, const int32_t *NEXP,
                         const int32_t *NCAT, const double *XCONT, const int32_t *XCAT,
                         double *WSUM, double *XSUM, double *POST, const double *GATE,
                         const int32_t *NSPLIT, const double *PROP, double *OBJ,
                         const double *EXPLIK) {
  using korvex::clamp_count;
  korvex::melogreg::e_step({clamp_count(NIND), clamp_count(NCONT), clamp_count(NEXP),
                            clamp_count(NCAT), XCONT, XCAT, WSUM, XSUM, POST, GATE, *NSPLIT, PROP,
                            OBJ, EXPLIK});
}
