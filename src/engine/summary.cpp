/*
 * Turns a fitted model into figures for reporting: parameters per expert with fit criteria, and
 * expert membership per individual. The fit works on scaled continuous columns, so summarise()
 * multiplies means and deviations by the scale and divides gate slopes by it. Both functions read
 * posteriors as individual + n * expert, in the fit's order of individuals.
 */
#include "engine/summary.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace korvex::engine {

FitSummary summarise(const Dataset &data, const FitData &f, const FitResult &result) {
  const Model &model = *result.model;
  const Params &p = model.params();
  FitSummary s;
  s.family = std::string(family_name(f.family));
  s.nexp = model.nexp();
  const std::size_t K = static_cast<std::size_t>(s.nexp);
  const std::size_t P = static_cast<std::size_t>(f.ncont);
  const std::size_t C = static_cast<std::size_t>(f.ncat);
  const std::size_t G = static_cast<std::size_t>(gate_width(f));
  // Categorical names come before continuous ones, the same order as the gate coefficients below.
  for (std::size_t l = 0; l < C; ++l) s.gate_names.push_back(data.cat_coding[l].column);
  for (const std::string &n : data.cont_names) s.gate_names.push_back(n);

  const bool gaussian = f.family != Family::logistic;
  for (std::size_t k = 0; k < K; ++k) {
    ExpertSummary e;
    e.weight = p.prop[k];
    if (gaussian) {
      const double *cov = p.cov.data() + P * P * k;
      e.sd.resize(P);
      // A scaled variance of 4 with scale 3 gives 2 * 3 = 6. Correlations need no such step, as
      // the scales cancel.
      for (std::size_t m = 0; m < P; ++m) e.sd[m] = std::sqrt(cov[m + m * P]) * f.scale[m];
      e.corr.assign(P, std::vector<double>(P));
      for (std::size_t a = 0; a < P; ++a)
        for (std::size_t b = 0; b < P; ++b)
          e.corr[a][b] = a == b ? 1.0
                                : cov[a + b * P] / std::sqrt(cov[a + a * P] * cov[b + b * P]);
      if (f.family == Family::location) {
        const std::size_t ncell = static_cast<std::size_t>(f.ncell);
        e.cellmean.assign(ncell, std::vector<double>(P));
        for (std::size_t c = 0; c < ncell; ++c)
          for (std::size_t m = 0; m < P; ++m)
            e.cellmean[c][m] = p.cmean[c + m * ncell + k * ncell * P] * f.scale[m];
      } else {
        e.mean.resize(P);
        for (std::size_t m = 0; m < P; ++m) e.mean[m] = p.mean[m + k * P] * f.scale[m];
      }
      const std::size_t maxcat = static_cast<std::size_t>(f.maxcat);
      for (std::size_t l = 0; l < C; ++l) {
        // Storage reserves maxcat codes for each variable; only the first ncats[l] are copied, so
        // padding is not reported.
        std::vector<double> probs(static_cast<std::size_t>(f.ncats[l]));
        for (std::size_t c = 0; c < probs.size(); ++c) probs[c] = p.catpr[l + c * C + k * C * maxcat];
        e.catprob.push_back(std::move(probs));
      }
    } else {
      const std::size_t q = static_cast<std::size_t>(f.nbeta);
      e.beta.assign(p.beta.begin() + static_cast<std::ptrdiff_t>(q * k),
                    p.beta.begin() + static_cast<std::ptrdiff_t>(q * (k + 1)));
    }
    // Gate columns of a scaled covariate carry the inverse scale.
    e.gate.resize(G);
    // The last P gate columns are the continuous ones. With G = 5 and P = 2, entries 3 and 4 are
    // divided by scale[0] and scale[1]; a slope of 6 at scale 3 becomes 2 per original unit.
    const std::size_t nc = G - P;
    for (std::size_t j = 0; j < G; ++j) {
      const double g = p.gate[k + j * K];
      e.gate[j] = j < nc ? g : g / f.scale[j - nc];
    }
    s.experts.push_back(std::move(e));
  }
  s.loglik = result.loglik;
  s.free_parameters = model.free_parameters();
  s.bic = -2.0 * s.loglik + static_cast<double>(s.free_parameters) * std::log(static_cast<double>(f.nind));
  const std::size_t n = static_cast<std::size_t>(f.nind);
  for (std::size_t i = 0; i < n; ++i) {
    // Counts an individual only if its posteriors are exactly zero for all experts.
    bool any = false;
    for (std::size_t k = 0; k < K; ++k) any = any || result.post[i + n * k] != 0.0;
    if (!any) ++s.unassigned;
  }
  return s;
}

std::vector<IndividualResult> individual_results(const Dataset &data, FitResult &result) {
  Model &model = *result.model;
  const std::size_t n = static_cast<std::size_t>(data.nind);
  const std::size_t K = static_cast<std::size_t>(model.nexp());
  std::vector<IndividualResult> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    IndividualResult &r = out[i];
    r.row = data.row[i];
    r.source = static_cast<std::int32_t>(i) < data.nsplit ? 0 : 1;
    r.post.resize(K);
    // Experts are numbered from 1, and 0 remains when no posterior is positive. The strict
    // comparison gives ties to the lower number.
    r.expert = 0;
    double top = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
      r.post[k] = result.post[i + n * k];
      if (r.post[k] > top) {
        top = r.post[k];
        r.expert = static_cast<std::int32_t>(k) + 1;
      }
    }
    // One density per source. Values 0.3 and 0.1 give an individual of source 0 the share 0.75; a
    // total of zero gives NaN, not a probability.
    double dens[2] = {0.0, 0.0};
    model.check(static_cast<std::int32_t>(i), dens);
    const double total = dens[0] + dens[1];
    r.own_source = total > 0.0 ? dens[r.source] / total : std::numeric_limits<double>::quiet_NaN();
  }
  // Sorting has to come last: until here position i ties out to the posteriors, the source
  // boundary and model.check().
  std::sort(out.begin(), out.end(),
            [](const IndividualResult &a, const IndividualResult &b) { return a.row < b.row; });
  return out;
}

}  // namespace korvex::engine
