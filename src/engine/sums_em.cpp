#include "engine/sums_em.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "engine/em.hpp"
#include "engine/error.hpp"
#include "engine/model_selection.hpp"

namespace korvex::engine {
namespace {

// A logistic expert's ascent ends without a trial once the Newton step
// promises less than this relative gain: about a hundred roundings of a sum
// over every individual, where a trial's log-likelihood no longer tells an
// ascent from noise and would only be halved pass after pass.
constexpr double kPredictedGain = 1e-15;

// A gate's ascent ends without a trial once the step promises at most
// kPolishGain relative and moves no coefficient by more than kGateStep of
// the largest (or of 1), and the gate then takes that full Newton step from
// the derivatives in hand (close_gate): on the concave log-likelihood so
// near its maximum the quadratic model's error is of the order of the step
// squared.  Without that step the gate would stay a step's length off the
// root, which the log density of an individual the fit excludes (not at
// its optimum) shows to first order.
constexpr double kGateTrialGain = kPolishGain;
constexpr double kGateStep = 1e-5;

// An E-step's gate sums are taken where each gate is expected to end: its
// last M-step's change again, times the ratio of its last two changes
// (within [0, 1]), once EM moves it by at most kLeadStep of its largest
// coefficient (or of 1) an iteration.  Where EM converges at a steady rate
// that lead lies closer to the next root than the gate itself, so that its
// first Newton step is often short enough to need no trial and the M-step
// no gate pass.
constexpr double kLeadStep = 1e-3;

}  // namespace

SumsEm::SumsEm(PartitionCoding coding, std::int32_t nexp, double tolerance, int max_iterations)
    : coding_(std::move(coding)),
      nexp_(nexp),
      p_(static_cast<std::int32_t>(coding_.scale.size())),
      g_(gate_width(coding_shape(coding_))),
      tolerance_(tolerance),
      max_iterations_(max_iterations) {
  if (nexp < 1) throw UsageError("a fit needs at least one expert");
  check_enough_individuals(coding_, nexp);
  const FitData shape = coding_shape(coding_);
  ncat_ = shape.ncat;
  maxcat_ = shape.maxcat;
  if (coding_.family == Family::location) {
    cells_ = shape.ncell;
    locvar1_ = shape.locvar1;
  }
  const std::size_t k = static_cast<std::size_t>(nexp), p = static_cast<std::size_t>(p_),
                    l = static_cast<std::size_t>(cells_);
  // The start's sums are taken about the overall means (in every cell); its
  // gates' ascents start from 0 as the library's do.
  if (coding_.family == Family::logistic) {
    // Its experts' regressions start from 0 as the engine's do.
    q_ = shape.nbeta;
    current_.beta.assign(static_cast<std::size_t>(q_) * k, 0.0);
  } else {
    std::vector<double> &shift = locvar1_ > 0 ? current_.cmean : current_.mean;
    shift.resize(p * l * k);
    for (std::size_t e = 0; e < k; ++e)
      for (std::size_t m = 0; m < p; ++m)
        for (std::size_t c = 0; c < l; ++c) shift[c + (m + e * p) * l] = coding_.mean[m];
  }
  current_.gate.assign(k * static_cast<std::size_t>(g_), 0.0);
  request_.kind = PassKind::start;
  request_.iteration = 0;
  request_.nexp = nexp;
  request_.params = current_;
}

SumsEm::SumsEm(PartitionCoding coding, std::int32_t nexp, double tolerance, int max_iterations,
               const Params &start)
    : SumsEm(std::move(coding), nexp, tolerance, max_iterations) {
  const std::size_t k = static_cast<std::size_t>(nexp), p = static_cast<std::size_t>(p_),
                    g = static_cast<std::size_t>(g_);
  const bool gaussian = q_ == 0;
  const std::size_t shift = locvar1_ > 0 ? start.cmean.size() : start.mean.size();
  if (start.prop.size() != k ||
      (gaussian &&
       (shift != p * static_cast<std::size_t>(cells_) * k || start.cov.size() != p * p * k)) ||
      start.beta.size() != static_cast<std::size_t>(q_) * k || start.gate.size() != k * g ||
      start.catpr.size() != static_cast<std::size_t>(ncat_) * static_cast<std::size_t>(maxcat_) * k)
    throw UsageError("the starting parameters are not those of " + std::to_string(nexp) +
                     " experts over the coding's columns");
  // The factors of the covariances are formed anew, whatever START holds.
  current_ = start;
  if (gaussian) factor_covariances(p_, nexp_, current_.cov, current_, 0);
  m_step_label_ = -1;
  request_e_step();
}

void SumsEm::start_at(const Params &at, int iteration) {
  std::vector<double> &shift = locvar1_ > 0 ? current_.cmean : current_.mean;
  const std::vector<double> &from = locvar1_ > 0 ? at.cmean : at.mean;
  if (request_.kind != PassKind::start || !trace_.empty() || from.size() != shift.size() ||
      at.gate.size() != current_.gate.size())
    throw UsageError("a fit over sums starts at parameters of its own shape, before any pass");
  shift = from;
  current_.gate = at.gate;
  request_.iteration = iteration;
  request_.params = current_;
}

std::int64_t SumsEm::free_parameters() const {
  return count_free_parameters(coding_shape(coding_), nexp_);
}

void SumsEm::advance(const PassSums &total) {
  if (done_) throw UsageError("the fit has ended; it takes no more sums");
  if (total.kind != request_.kind || total.iteration != request_.iteration || total.nexp != nexp_ ||
      total.ncont != p_ || total.gwidth != g_ || total.ncat != ncat_ || total.maxcat != maxcat_ ||
      total.ncell != cells_ || total.nbeta != q_ ||
      total.values.size() !=
          pass_sums_width(total.kind, nexp_, p_, cells_, g_, ncat_, maxcat_, q_) ||
      total.maxima.size() != pass_maxima_width(total.kind, nexp_))
    throw UsageError("the sums do not answer the fit's request");
  if (total.values[0] != static_cast<double>(coding_.nind))
    throw UsageError("the sums cover " +
                     std::to_string(static_cast<std::int64_t>(total.values[0])) +
                     " individuals, not the " + std::to_string(coding_.nind) + " of the coding");
  switch (total.kind) {
    case PassKind::start: m_step(total, request_.iteration); return;
    case PassKind::gate: gate_round(total); return;
    case PassKind::finish: {
      const std::size_t k = static_cast<std::size_t>(nexp_);
      const double *v = total.values.data();
      terms_.excluded = v[1];
      terms_.weight.assign(v + 2, v + 2 + k);
      terms_.at_one.assign(v + 2 + k, v + 2 + 2 * k);
      terms_.at_two.assign(v + 2 + 2 * k, v + 2 + 3 * k);
      terms_.largest = total.maxima;
      done_ = true;
      return;
    }
    case PassKind::e_step: break;
  }
  const int it = static_cast<int>(trace_.size());
  const double scaled = total.values[2];
  if (!std::isfinite(scaled))
    throw FitError("the log-likelihood is not finite at iteration " + std::to_string(it) +
                   "; try fewer experts");
  // The Jacobian of the scaling, in the families that model the columns.
  double log_scale = 0.0;
  if (q_ == 0)
    for (double s : coding_.scale) log_scale += std::log(s);
  const double jacobian = -coding_.total_weight * log_scale;
  change_ = it == 0 ? 0.0 : std::fabs(scaled - scaled_) / std::fabs(scaled_);
  const bool stop = it > 0 && engine::converged(scaled_, scaled, tolerance_);
  scaled_ = scaled;
  excluded_ = total.values[1];
  plogp_ = total.values[3];
  trace_.push_back(scaled + jacobian);
  if (stop || it >= max_iterations_) {
    converged_ = stop;
    request_finish();
    return;
  }
  m_step(total, it + 1);
}

void SumsEm::m_step(const PassSums &total, int label) {
  const std::size_t k = static_cast<std::size_t>(nexp_), p = static_cast<std::size_t>(p_),
                    g = static_cast<std::size_t>(g_);
  const std::size_t l = static_cast<std::size_t>(cells_);
  const double *w = total.values.data() + total.moments_at(), *d = w + k, *dd = d + p * l * k;
  const std::size_t nc = static_cast<std::size_t>(ncat_), mc = static_cast<std::size_t>(maxcat_);
  const double *cs = total.values.data() + total.categories_at();
  check_totals(nexp_, w, label);
  if (locvar1_ > 0) check_cells(nexp_, ncat_, locvar1_, cells_, cs, label);
  m_step_label_ = label;
  next_ = Params{};
  double t = 0.0;
  for (std::size_t e = 0; e < k; ++e) t += w[e];
  next_.prop.resize(k);
  for (std::size_t e = 0; e < k; ++e) next_.prop[e] = w[e] / t;
  // Sums about the shift c: mean = c + D / W, cov = DD / W - (D / W)(D / W)'.
  // By cell (W_c = CS(k, location, c)): cell mean = c_c + D_c / W_c, and
  // the covariance common to the cells (DD - sum_c W_c d_c d_c') / W with
  // d_c = D_c / W_c.
  const std::vector<double> &old = locvar1_ > 0 ? request_.params.cmean : request_.params.mean;
  std::vector<double> &mean = locvar1_ > 0 ? next_.cmean : next_.mean;
  const bool gaussian = q_ == 0;  // the logistic family's columns enter its gates only
  if (gaussian) {
    mean.resize(p * l * k);
    next_.cov.resize(p * p * k);
  }
  std::vector<double> shift(p * l);
  for (std::size_t e = 0; e < k && gaussian; ++e) {
    for (std::size_t c = 0; c < l; ++c) {
      const double wc =
          locvar1_ > 0 ? cs[e + static_cast<std::size_t>(locvar1_ - 1) * k + c * k * nc] : w[e];
      for (std::size_t m = 0; m < p; ++m) {
        shift[m + c * p] = d[m + c * p + e * p * l] / wc;
        mean[c + (m + e * p) * l] = old[c + (m + e * p) * l] + shift[m + c * p];
      }
    }
    for (std::size_t a = 0; a < p; ++a)
      for (std::size_t b = 0; b < p; ++b) {
        const double s = dd[a + b * p + e * p * p];
        if (locvar1_ == 0) {
          next_.cov[a + b * p + e * p * p] = s / w[e] - shift[a] * shift[b];
          continue;
        }
        double v = s;
        for (std::size_t c = 0; c < l; ++c)
          v -= cs[e + static_cast<std::size_t>(locvar1_ - 1) * k + c * k * nc] * shift[a + c * p] *
               shift[b + c * p];
        next_.cov[a + b * p + e * p * p] = v / w[e];
      }
  }
  if (gaussian) factor_covariances(p_, nexp_, next_.cov, next_, label);
  // CATPR(l,c,k) = CS(k,l,c) / W_k for the categories of variable l; 0 past
  // them.
  if (gaussian) next_.catpr.assign(nc * mc * k, 0.0);
  for (std::size_t e = 0; e < k && gaussian; ++e)
    for (std::size_t v = 0; v < nc; ++v)
      for (std::size_t c = 0; c < static_cast<std::size_t>(coding_.ncats[v]); ++c)
        next_.catpr[v + c * nc + e * nc * mc] = cs[e + v * k + c * k * nc] / w[e];

  const double *gl = total.values.data() + total.gates_at(), *gg = gl + k, *gi = gg + g * k;
  ascents_.clear();
  closed_.assign(k, {});
  std::vector<double> start(g);
  // The gate sums of this pass were taken at its trial gates when it has
  // them (an E-step's lead), else at its parameters' gates.
  const std::vector<double> &gate_at =
      request_.trial.empty() ? request_.params.gate : request_.trial;
  for (std::size_t e = 0; e < k; ++e) {
    for (std::size_t j = 0; j < g; ++j) start[j] = gate_at[e + j * k];
    ascents_.emplace_back(g_, start.data(), gl[e], 50, kGateTrialGain, kGateStep);
    if (!ascents_.back().step_from(gg + e * g, gi + e * g * g))
      close_gate(e, gg + e * g, gi + e * g * g);
  }
  // The logistic experts' regressions, weighted by the same posteriors,
  // from their current coefficients, side by side with the gates.
  const std::size_t q = static_cast<std::size_t>(q_);
  beta_ascents_.clear();
  polish_.assign(q > 0 ? k : 0, Polish{});
  if (q > 0) {
    const double *bl = total.values.data() + total.betas_at(), *bg = bl + k, *bi = bg + q * k;
    for (std::size_t e = 0; e < k; ++e) {
      beta_ascents_.emplace_back(q_, request_.params.beta.data() + e * q, bl[e], 50,
                                 kPredictedGain);
      // An ascent that ends at once ends where these derivatives were taken.
      if (!beta_ascents_.back().step_from(bg + e * q, bi + e * q * q))
        start_polish(e, bg + e * q, bi + e * q * q);
    }
  }
  request_gates();
}

void SumsEm::gate_round(const PassSums &total) {
  const std::size_t k = static_cast<std::size_t>(nexp_), g = static_cast<std::size_t>(g_);
  const double *gl = total.values.data() + total.gates_at(), *gg = gl + k, *gi = gg + g * k;
  for (std::size_t e = 0; e < k; ++e) {
    NewtonAscent &a = ascents_[e];
    if (a.done()) continue;
    // An accepted trial is the best point, where this pass's derivatives
    // were taken.
    if (a.judge(gl[e]) && (a.done() || !a.step_from(gg + e * g, gi + e * g * g)))
      close_gate(e, gg + e * g, gi + e * g * g);
  }
  const std::size_t q = static_cast<std::size_t>(q_);
  if (q > 0) {
    const double *bl = total.values.data() + total.betas_at(), *bg = bl + k, *bi = bg + q * k;
    for (std::size_t e = 0; e < k; ++e) {
      NewtonAscent &a = beta_ascents_[e];
      const double *grad = bg + e * q, *info = bi + e * q * q;
      if (a.done()) {
        if (!polish_[e].finished) polish_with(e, grad, info);  // the pass was at polish_[e].at
        continue;
      }
      const bool accepted = a.judge(bl[e]);
      if (accepted && !a.done()) a.step_from(grad, info);
      // The derivatives in hand are the best point's when the trial was
      // accepted; else the next pass takes them there.
      if (a.done()) start_polish(e, accepted ? grad : nullptr, accepted ? info : nullptr);
    }
  }
  request_gates();
}

void SumsEm::request_gates() {
  const std::size_t k = static_cast<std::size_t>(nexp_), g = static_cast<std::size_t>(g_);
  const std::size_t q = static_cast<std::size_t>(q_);
  bool all_done = true;
  for (const NewtonAscent &a : ascents_) all_done = all_done && a.done();
  for (const Polish &p : polish_) all_done = all_done && p.finished;
  if (all_done) {
    next_.gate.resize(k * g);
    for (std::size_t e = 0; e < k; ++e)
      for (std::size_t j = 0; j < g; ++j)
        next_.gate[e + j * k] = closed_[e].empty() ? ascents_[e].best()[j] : closed_[e][j];
    next_.beta.resize(q * k);
    for (std::size_t e = 0; e < polish_.size(); ++e)
      for (std::size_t j = 0; j < q; ++j) next_.beta[j + e * q] = polish_[e].at[j];
    lead_gates();
    current_ = next_;
    request_e_step();
    return;
  }
  // The posteriors stay those of the request that began the M-step.
  request_.kind = PassKind::gate;
  request_.trial.resize(k * g);
  for (std::size_t e = 0; e < k; ++e) {
    const double *x = ascents_[e].done() ? ascents_[e].best() : ascents_[e].trial();
    for (std::size_t j = 0; j < g; ++j) request_.trial[e + j * k] = x[j];
  }
  request_.trial_beta.resize(q * k);
  for (std::size_t e = 0; e < beta_ascents_.size(); ++e) {
    const NewtonAscent &a = beta_ascents_[e];
    const double *x = a.done() ? polish_[e].at.data() : a.trial();
    for (std::size_t j = 0; j < q; ++j) request_.trial_beta[j + e * q] = x[j];
  }
}

void SumsEm::close_gate(std::size_t e, const double *grad, const double *info) {
  const NewtonAscent &a = ascents_[e];
  std::vector<double> &gate = closed_[e];
  gate.assign(a.best(), a.best() + g_);
  // The step is refused (the gate stays at the best point) unless it is
  // finite, promises at most kPolishGain relative and is short: not so on
  // a gate that separates the sources.
  if (!polish_step(g_, grad, info, std::max(1.0, std::fabs(a.best_loglik())), gate.data())) return;
  std::vector<double> step(gate);
  for (std::size_t j = 0; j < step.size(); ++j) step[j] -= a.best()[j];
  if (!step_within(g_, step.data(), a.best(), kGateStep)) gate.assign(a.best(), a.best() + g_);
}

void SumsEm::start_polish(std::size_t e, const double *grad, const double *info) {
  const NewtonAscent &a = beta_ascents_[e];
  Polish &p = polish_[e];
  p.at.assign(a.best(), a.best() + q_);
  p.left = kPolishSteps;
  p.scale = std::max(1.0, std::fabs(a.best_loglik()));
  p.started = true;
  if (grad != nullptr) polish_with(e, grad, info);
}

void SumsEm::polish_with(std::size_t e, const double *grad, const double *info) {
  Polish &p = polish_[e];
  if (!polish_step(q_, grad, info, p.scale, p.at.data()) || --p.left == 0) p.finished = true;
}

void SumsEm::lead_gates() {
  const std::size_t k = static_cast<std::size_t>(nexp_), g = static_cast<std::size_t>(g_);
  std::vector<double> change(k * g);
  for (std::size_t j = 0; j < change.size(); ++j) change[j] = next_.gate[j] - current_.gate[j];
  lead_.clear();
  if (gate_change_.size() == change.size()) {
    lead_ = next_.gate;
    std::vector<double> step(g), at(g);
    for (std::size_t e = 0; e < k; ++e) {
      double along = 0.0, before = 0.0;
      for (std::size_t j = 0; j < g; ++j) {
        const double now = change[e + j * k], then = gate_change_[e + j * k];
        along += now * then;
        before += then * then;
        step[j] = now;
        at[j] = next_.gate[e + j * k];
      }
      const double ratio = before > 0.0 ? std::clamp(along / before, 0.0, 1.0) : 0.0;
      if (!step_within(g_, step.data(), at.data(), kLeadStep)) continue;
      for (std::size_t j = 0; j < g; ++j) lead_[e + j * k] += ratio * step[j];
    }
  }
  gate_change_ = std::move(change);
}

void SumsEm::request_e_step() {
  request_.kind = PassKind::e_step;
  request_.iteration = m_step_label_ + 1;
  request_.params = current_;
  request_.trial = lead_;
  request_.trial_beta.clear();
}

void SumsEm::request_finish() {
  // The posteriors are those of the E-step just taken, at current_.
  request_.kind = PassKind::finish;
  request_.params = current_;
  request_.trial.clear();
  request_.trial_beta.clear();
}

FittedModel SumsEm::fitted_model() const {
  FittedModel m;
  m.family = coding_.family;
  m.nexp = nexp_;
  m.meta = coding_.model;
  m.scale = coding_.scale;
  m.params = current_;
  return m;
}

Results SumsEm::results() const {
  if (!done_) throw UsageError("the fit over partitions has not ended");
  Results out;
  const FittedModel model = fitted_model();
  describe_model(model, out);
  const FitData shape = coding_shape(coding_);
  const double nind = static_cast<double>(coding_.nind);
  const std::int64_t df = free_parameters();
  const double l = loglik(), b = bic(l, df, coding_.total_weight);
  auto one = [](double v) {
    NamedArray a;
    a.data = {v};
    return a;
  };
  NamedArray trace;
  trace.data = trace_;
  trace.dim[0] = static_cast<std::int64_t>(trace_.size());
  out.arrays["trace"] = std::move(trace);
  bool degenerate = false;
  for (std::int32_t k = 0; k < nexp_; ++k)
    degenerate =
        degenerate ||
        !degenerate_expert(shape, current_, terms_.weight[static_cast<std::size_t>(k)], k).empty();
  out.arrays["start_loglik"] = one(l);
  out.arrays["start_iterations"] = one(iterations());
  out.arrays["start_converged"] = one(converged_ ? 1.0 : 0.0);
  out.arrays["start_degenerate"] = one(degenerate ? 1.0 : 0.0);
  auto &S = out.scalars;
  S["loglik"] = l;
  S["free_parameters"] = static_cast<double>(df);
  S["bic"] = b;
  S["aic"] = -2.0 * l + 2.0 * static_cast<double>(df);
  S["icl"] = b - 2.0 * plogp_;
  S["individuals"] = nind;
  S["first_source_individuals"] = static_cast<double>(coding_.nsplit);
  S["experts"] = nexp_;
  S["iterations"] = iterations();
  S["converged"] = converged_ ? 1.0 : 0.0;
  S["best_start"] = 0.0;
  S["starts"] = 1.0;
  S["excluded"] = excluded_;
  S["relative_change"] = change_;
  out.texts["start_error"] = {""};
  out.texts["warnings"] = fit_warnings(shape, current_, terms_, converged_, iterations());
  return out;
}

Params start_parameters(const FittedModel &fit, const PartitionCoding &coding) {
  const Dataset &a = fit.meta, &b = coding.model;
  auto refuse = [](const std::string &why) {
    throw UsageError("the starting fit does not belong to the coding: " + why);
  };
  if (fit.family != coding.family)
    refuse("it is of the " + std::string(family_name(fit.family)) + " family, not the " +
           std::string(family_name(coding.family)));
  if (a.cont_names != b.cont_names) refuse("its continuous columns are others");
  if (a.response_name != b.response_name || a.response_coding.labels != b.response_coding.labels ||
      a.covariate_names != b.covariate_names)
    refuse("its response, response labels or expert covariates are others");
  if (a.source_column != b.source_column || a.source_labels[0] != b.source_labels[0] ||
      a.source_labels[1] != b.source_labels[1])
    refuse("its source column or labels are others");
  if (a.cat_coding.size() != b.cat_coding.size()) refuse("its categorical columns are others");
  for (std::size_t l = 0; l < a.cat_coding.size(); ++l) {
    if (a.cat_coding[l].column != b.cat_coding[l].column)
      refuse("its categorical columns are others");
    if (a.cat_coding[l].labels != b.cat_coding[l].labels)
      refuse("column " + quoted(b.cat_coding[l].column) + " has " +
             std::to_string(a.cat_coding[l].labels.size()) + " labels in it and " +
             std::to_string(b.cat_coding[l].labels.size()) + " in the data (a start needs " +
             "every label of the data)");
  }
  // From the fit's scaled units to the coding's: x / s_coding = (x / s_fit)
  // (s_fit / s_coding).
  const std::size_t k = static_cast<std::size_t>(fit.nexp), p = coding.scale.size();
  std::vector<double> ratio(p);
  for (std::size_t m = 0; m < p; ++m) ratio[m] = fit.scale[m] / coding.scale[m];
  Params out;
  out.prop = fit.params.prop;
  out.mean = fit.params.mean;
  out.cov = fit.params.cov;
  out.gate = fit.params.gate;
  out.catpr = fit.params.catpr;
  out.cmean = fit.params.cmean;
  out.beta = fit.params.beta;  // the expert covariates are not scaled
  if (a.locvar != b.locvar) refuse("its location variable is another");
  const std::size_t nc = out.gate.size() / k - p,
                    cells = p * k == 0 ? 0 : out.cmean.size() / (p * k);
  for (std::size_t e = 0; e < k; ++e)
    for (std::size_t x = 0; x < p; ++x) {
      if (!out.mean.empty()) out.mean[x + e * p] *= ratio[x];
      for (std::size_t c = 0; c < cells; ++c) out.cmean[c + (x + e * p) * cells] *= ratio[x];
      out.gate[e + (nc + x) * k] /= ratio[x];
      if (out.cov.empty()) continue;
      for (std::size_t y = 0; y < p; ++y) out.cov[x + y * p + e * p * p] *= ratio[x] * ratio[y];
    }
  return out;
}

void SumsEm::results_in_data_units(std::vector<double> &weights, std::vector<double> &means,
                                   std::vector<double> &covariances,
                                   std::vector<double> &gates) const {
  const std::size_t k = static_cast<std::size_t>(nexp_), p = static_cast<std::size_t>(p_),
                    nc = static_cast<std::size_t>(g_) - p;
  const std::vector<double> &s = coding_.scale;
  weights = current_.prop;
  means = current_.mean;
  covariances = current_.cov;
  gates = current_.gate;
  for (std::size_t e = 0; e < k; ++e)
    for (std::size_t a = 0; a < p; ++a) {
      if (!means.empty()) means[a + e * p] *= s[a];  // none in the location family
      gates[e + (nc + a) * k] /= s[a];
      if (covariances.empty()) continue;  // none in the logistic family
      for (std::size_t b = 0; b < p; ++b) covariances[a + b * p + e * p * p] *= s[a] * s[b];
    }
}

}  // namespace korvex::engine
