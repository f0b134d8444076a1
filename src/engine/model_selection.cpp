/*
 * Parses the text naming the numbers of experts, fits one model per number, scores each fit and
 * picks the index of the smallest criterion. fit_each drives the middle part: it records a
 * Candidate per K, catches that K's FitError in it and calls score at once, so that select can
 * work on finished candidates. A NaN log-likelihood, set by score when there is no fit, is what
 * tells select to pass a candidate over.
 */
#include "engine/model_selection.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "engine/error.hpp"
#include "engine/model.hpp"

namespace korvex::engine {
namespace {

// Reads one number that must fill the whole of text: "3x" fails because from_chars stops at the x,
// before e. whole is the user's complete input, used just for the error messages.
std::int32_t parse_count(std::string_view text, std::string_view whole, std::int32_t max_experts) {
  std::int32_t k = 0;
  const char *b = text.data(), *e = text.data() + text.size();
  const auto r = std::from_chars(b, e, k);
  if (text.empty() || r.ec != std::errc() || r.ptr != e)
    throw UsageError("number of experts " + quoted(std::string(whole)) +
                     ": expected a number, a range such as 1:6 or a list such as 2,4,5");
  if (k < 1 || k > max_experts)
    throw UsageError("number of experts " + quoted(std::string(whole)) + ": " + std::to_string(k) +
                     " is outside 1.." + std::to_string(max_experts));
  return k;
}

}  // namespace

std::vector<std::int32_t> parse_expert_counts(std::string_view text, std::int32_t max_experts) {
  std::vector<std::int32_t> out;
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    const std::int32_t lo = parse_count(text.substr(0, colon), text, max_experts);
    const std::int32_t hi = parse_count(text.substr(colon + 1), text, max_experts);
    if (hi < lo)
      throw UsageError("number of experts " + quoted(std::string(text)) +
                       ": the range ends below its start");
    for (std::int32_t k = lo; k <= hi; ++k) out.push_back(k);
    return out;
  }
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = text.find(',', at);
    // On the last item comma is npos, and substr clamps the huge length to the end of the text: in
    // "2,4,5" the third turn starts at 4 and reads "5". A trailing comma leaves an empty item,
    // which parse_count refuses.
    const std::int32_t k = parse_count(text.substr(at, comma - at), text, max_experts);
    if (std::find(out.begin(), out.end(), k) != out.end())
      throw UsageError("number of experts " + quoted(std::string(text)) + ": " + std::to_string(k) +
                       " is given twice");
    out.push_back(k);
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return out;
}

std::optional<Criterion> parse_criterion(std::string_view name) noexcept {
  if (name == "bic") return Criterion::bic;
  if (name == "icl") return Criterion::icl;
  return std::nullopt;
}

double bic(double loglik, std::int64_t free_parameters, double individuals) {
  return -2.0 * loglik + static_cast<double>(free_parameters) * std::log(individuals);
}

double posterior_entropy(const FitData &data, std::int32_t nexp, const std::vector<double> &post) {
  double en = 0.0;
  const std::size_t n = static_cast<std::size_t>(data.nind);
  // post is column-major, n rows by nexp experts, so j % n recovers the row for its weight. Zeros
  // are skipped because 0 times log(0) would give NaN.
  for (std::size_t j = 0; j < n * static_cast<std::size_t>(nexp); ++j)
    if (post[j] > 0.0) en -= data.row_weight(j % n) * post[j] * std::log(post[j]);
  return en;
}

int starts_at_best(const FitResult &r) {
  int count = 0;
  // The tolerance scales with the best value: at a best of -2000 it is 0.002, so a start at
  // -2000.001 counts and one at -2000.01 does not.
  for (const StartSummary &s : r.starts)
    if (s.ok && r.loglik - s.loglik <= kSameOptimumRelative * std::fabs(r.loglik)) ++count;
  return count;
}

void score(Candidate &c, const FitData &data) {
  if (!c.fit) {
    c.loglik = c.bic = c.icl = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  const FitResult &r = *c.fit;
  c.loglik = r.loglik;
  c.free_parameters = r.model->free_parameters();
  c.bic = bic(c.loglik, c.free_parameters, data.total_weight());
  c.icl = c.bic + 2.0 * posterior_entropy(data, c.nexp, r.post);
  c.starts_at_best = starts_at_best(r);
  c.converged = r.converged;
}

std::vector<Candidate> fit_each(const FitData &data, EmSettings settings,
                                const std::vector<std::int32_t> &counts,
                                const std::function<ProgressSink *(std::int32_t)> &progress) {
  std::vector<Candidate> out;
  std::string first_error;
  bool any = false;
  for (std::int32_t k : counts) {
    Candidate c;
    c.nexp = k;
    settings.nexp = k;
    try {
      const std::int64_t npar = count_free_parameters(data, k);
      // Thrown inside the try, so that a K too large for the data becomes its candidate's error
      // and the remaining numbers are still fitted.
      if (data.nind <= npar)
        throw FitError(std::to_string(data.nind) + " individuals are too few for the " +
                       std::to_string(npar) + " free parameters of " + std::to_string(k) +
                       " experts");
      c.fit = fit(data, settings, progress ? progress(k) : nullptr);
      any = true;
    } catch (const FitError &e) {
      c.error = e.what();
      if (first_error.empty())
        first_error = counts.size() > 1 ? "with " + std::to_string(k) + " experts: " + e.what()
                                        : std::string(e.what());
    }
    score(c, data);
    out.push_back(std::move(c));
  }
  if (!any) throw FitError(first_error);
  return out;
}

std::size_t select(const std::vector<Candidate> &candidates, Criterion criterion) {
  // candidates.size() stands for "none yet"; the infinite criterion paired with it lets the first
  // finite one win.
  std::size_t best = candidates.size();
  for (std::size_t j = 0; j < candidates.size(); ++j) {
    const Candidate &c = candidates[j];
    if (std::isnan(c.loglik)) continue;  // every start failed
    const double v = criterion == Criterion::bic ? c.bic : c.icl;
    const double b =
        best == candidates.size()
            ? std::numeric_limits<double>::infinity()
            : (criterion == Criterion::bic ? candidates[best].bic : candidates[best].icl);
    if (v < b) best = j;
  }
  if (best == candidates.size()) throw FitError("no number of experts could be fitted");
  return best;
}

}  // namespace korvex::engine
