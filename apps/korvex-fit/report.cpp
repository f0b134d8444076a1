/*
 * Renders a finished fit as a text report, a JSON document or a CSV table of posteriors. All three
 * read the fit by name through FitView, which turns a failed read into an exception, and has tells
 * which optional results exist. experts_of gathers the engine's flat arrays into one Expert per
 * component, and both the text and the JSON print a part only when its vector is not empty.
 * fit_json serves the kept fit and, in a model selection, each candidate that succeeded. Arrays
 * are stored with the first index running fastest, which the index arithmetic throughout depends
 * on.
 */
#include "report.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "exit_status.hpp"
#include "real_format.hpp"

namespace korvex::cli {
using engine::FitError;
using engine::quoted;
namespace {

// Read access to a fit through the C API.  A result the fit does not hold is
// a fault of this program, not of the data.
class FitView {
 public:
  explicit FitView(const korvex_fit *fit) : fit_(fit) {}

  // Probes without throwing, for results that only some fits hold. Any status other than OK counts
  // as absent.
  [[nodiscard]] bool has(const char *array) const {
    korvex_array a;
    return korvex_fit_array(fit_, array, &a) == KORVEX_OK;
  }
  [[nodiscard]] korvex_array array(const std::string &name) const {
    korvex_array a;
    check(korvex_fit_array(fit_, name.c_str(), &a));
    return a;
  }
  // Copies the array flat, in the engine's order. The length is the product of three dimensions,
  // so an array of lower rank has to carry 1 in those it does not use.
  [[nodiscard]] std::vector<double> values(const std::string &name) const {
    const korvex_array a = array(name);
    return std::vector<double>(a.data, a.data + a.dim[0] * a.dim[1] * a.dim[2]);
  }
  [[nodiscard]] double scalar(const std::string &name) const {
    double v = 0.0;
    check(korvex_fit_scalar(fit_, name.c_str(), &v));
    return v;
  }
  // The fit gives its counts as doubles; the cast drops any fraction.
  [[nodiscard]] std::int64_t count(const std::string &name) const {
    return static_cast<std::int64_t>(scalar(name));
  }
  [[nodiscard]] std::vector<std::string> texts(const std::string &name) const {
    std::int64_t n = 0;
    check(korvex_fit_text_count(fit_, name.c_str(), &n));
    std::vector<std::string> out;
    for (std::int64_t j = 0; j < n; ++j) {
      const char *t = nullptr;
      check(korvex_fit_text(fit_, name.c_str(), j, &t));
      out.emplace_back(t);
    }
    return out;
  }
  // Takes the first text of a list and gives "" for an empty list, which is how the reports tell
  // that a fit has no response.
  [[nodiscard]] std::string text(const std::string &name) const {
    const std::vector<std::string> t = texts(name);
    return t.empty() ? std::string() : t[0];
  }

 private:
  static void check(korvex_status s) {
    if (s != KORVEX_OK) throw FitError(std::string("reading the fit: ") + korvex_last_error());
  }
  // Borrowed: the view never destroys the fit, which has to outlive it.
  const korvex_fit *fit_;
};

// The parameters of one expert in the data's units, as the reports show them.
struct Expert {
  double weight = 0.0;
  // Empty when the fit has no such result, and the reports then leave the section out.
  std::vector<double> mean, sd;
  std::vector<std::vector<double>> corr;
  std::vector<std::vector<double>> catprob;   // per categorical variable, per label
  std::vector<std::vector<double>> cellmean;  // per cell, per continuous column
  // The intercept comes first, then the covariates, in the order in which text_report names them.
  std::vector<double> beta;
  // One coefficient for each name in "gate_columns", in that order.
  std::vector<double> gate;
};

// Cuts expert k's share out of each array. Weights and gates must exist, while the other arrays
// are looked for first and leave their vectors empty when absent.
std::vector<Expert> experts_of(const FitView &f) {
  const std::size_t K = static_cast<std::size_t>(f.count("experts"));
  const std::vector<double> weights = f.values("weights");
  const korvex_array gates = f.array("gates");
  const std::size_t G = static_cast<std::size_t>(gates.dim[1]);
  std::vector<Expert> out(K);
  for (std::size_t k = 0; k < K; ++k) {
    Expert &e = out[k];
    e.weight = weights[k];
    // The gates are K by G, with the expert running fastest: for K = 3, the third coefficient of
    // the second expert is at 1 + 2 * 3 = 7.
    for (std::size_t j = 0; j < G; ++j) e.gate.push_back(gates.data[k + j * K]);
    if (f.has("covariances")) {
      const korvex_array c = f.array("covariances");
      const std::size_t P = static_cast<std::size_t>(c.dim[0]);
      // The matrices lie one after another, P * P numbers each: for P = 2 the second expert's
      // begins at 4.
      const double *cov = c.data + P * P * k;
      e.corr.assign(P, std::vector<double>(P));
      // The variances are on the diagonal, at m + m * P. This loop has to finish before the next
      // one, which divides by the deviations of both variables.
      for (std::size_t m = 0; m < P; ++m) e.sd.push_back(std::sqrt(cov[m + m * P]));
      for (std::size_t a = 0; a < P; ++a)
        for (std::size_t b = 0; b < P; ++b)
          e.corr[a][b] = a == b ? 1.0 : cov[a + b * P] / (e.sd[a] * e.sd[b]);
    }
    if (f.has("means")) {
      const korvex_array m = f.array("means");
      const std::size_t P = static_cast<std::size_t>(m.dim[0]);
      e.mean.assign(m.data + P * k, m.data + P * (k + 1));
    }
    if (f.has("cell_means")) {
      const korvex_array m = f.array("cell_means");
      const std::size_t L = static_cast<std::size_t>(m.dim[0]),
                        P = static_cast<std::size_t>(m.dim[1]);
      e.cellmean.assign(L, std::vector<double>(P));
      // The order is cell, variable, expert. With L = 3 and P = 2, the third cell's mean of the
      // second variable in the second expert is at 2 + 1 * 3 + 1 * 6 = 11.
      for (std::size_t c = 0; c < L; ++c)
        for (std::size_t j = 0; j < P; ++j) e.cellmean[c][j] = m.data[c + j * L + k * L * P];
    }
    if (f.has("category_probs")) {
      const korvex_array p = f.array("category_probs");
      const std::size_t C = static_cast<std::size_t>(p.dim[0]),
                        M = static_cast<std::size_t>(p.dim[1]);
      const std::vector<std::string> cats = f.texts("categorical");
      for (std::size_t l = 0; l < C; ++l) {
        // Variables may have different numbers of labels, while the array gives each of them M
        // places. Only the first ncat places are read, so that no unused place shows up as a
        // category.
        const std::size_t ncat = f.texts("labels:" + cats[l]).size();
        std::vector<double> probs(ncat);
        // The order is variable, category, expert. With C = 2 and M = 4, the second variable's
        // fourth category in the second expert is at 1 + 3 * 2 + 1 * 8 = 15.
        for (std::size_t c = 0; c < ncat; ++c) probs[c] = p.data[l + c * C + k * C * M];
        e.catprob.push_back(std::move(probs));
      }
    }
    if (f.has("expert_coefs")) {
      const korvex_array b = f.array("expert_coefs");
      const std::size_t Q = static_cast<std::size_t>(b.dim[0]);
      e.beta.assign(b.data + Q * k, b.data + Q * (k + 1));
    }
  }
  return out;
}

std::string num(double v, int digits = 6) { return significant(v, digits); }

// Significant digits for values of one quantity (a variable's mean across
// experts and cells): 6, or more when the values lie close together far from
// 0 (an offset of 1e6), so that the smallest difference between two of them
// shows with 3 digits of its own.
int digits_apart(const std::vector<double> &v) {
  // For 1000000 and 1000000.25 the largest value has exponent 6 and the difference 0.25 has
  // exponent -1, so 3 + 6 + 1 = 10 digits are wanted and the second prints as 1000000.25. Six
  // digits would show both as 1e+06.
  double largest = 0.0, closest = HUGE_VAL;
  for (std::size_t a = 0; a < v.size(); ++a) {
    // Infinite and NaN values are passed over here and in the inner loop, as they would spoil both
    // the maximum and the differences.
    if (!std::isfinite(v[a])) continue;
    largest = std::max(largest, std::abs(v[a]));
    for (std::size_t b = a + 1; b < v.size(); ++b)
      if (std::isfinite(v[b]) && v[a] != v[b]) closest = std::min(closest, std::abs(v[a] - v[b]));
  }
  // closest stays at HUGE_VAL when no two finite values differ, as for a single expert or an empty
  // list; there is then nothing to tell apart.
  if (!(closest < HUGE_VAL) || largest == 0.0) return 6;
  const double wanted = 3.0 + std::floor(std::log10(largest)) - std::floor(std::log10(closest));
  // 17 significant digits already identify any double, so more would add nothing.
  return static_cast<int>(std::clamp(wanted, 6.0, 17.0));
}

// digits_apart of each continuous variable's means over every expert (and
// cell of the location variable); 6 for each when the fit has no means.
std::vector<int> mean_digits(const FitView &f, std::size_t P) {
  std::vector<std::vector<double>> by_variable(P);
  for (const char *name : {"means", "cell_means"}) {
    if (!f.has(name)) continue;
    const korvex_array m = f.array(name);
    // Variable j is the second-fastest index of the cell means, the fastest
    // of the means.
    const bool cells = std::string(name) == "cell_means";
    // With L = 1 for the plain means, the same index formula below serves both arrays.
    const std::size_t L = cells ? static_cast<std::size_t>(m.dim[0]) : 1;
    std::size_t total = 1;
    for (int d = 0; d < m.rank; ++d) total *= static_cast<std::size_t>(m.dim[d]);
    for (std::size_t at = 0; at < total; ++at) {
      // Dividing by L drops the cell and the remainder by P drops the expert. For cell means with
      // L = 3 and P = 2, entry 11 gives 11 / 3 = 3 and 3 % 2 = 1, the second variable.
      const std::size_t j = (at / L) % P;
      by_variable[j].push_back(m.data[at]);
    }
  }
  std::vector<int> digits(P, 6);
  for (std::size_t j = 0; j < P; ++j) digits[j] = digits_apart(by_variable[j]);
  return digits;
}

std::string join_names(const std::vector<std::string> &names) {
  std::string s;
  for (std::size_t j = 0; j < names.size(); ++j) s += (j ? ", " : "") + names[j];
  return s;
}

// Lists each label with its code. Callers number categorical variables from 1 and the response
// from 0.
std::string coding_text(const std::string &column, const std::vector<std::string> &labels,
                        int first_code) {
  std::string s = column + ":";
  for (std::size_t j = 0; j < labels.size(); ++j)
    s += (j ? ", " : " ") + std::to_string(static_cast<int>(j) + first_code) + " = " +
         quoted(labels[j]);
  return s;
}

// "name value  name value ..." with values right-aligned in 10 characters,
// value j to digits[j] significant digits (6 when not given).
std::string named_values(const std::vector<std::string> &names, const std::vector<double> &v,
                         const std::vector<int> &digits = {}) {
  std::string s;
  for (std::size_t j = 0; j < v.size(); ++j) {
    // digits may be shorter than v, or empty; values beyond its end get 6 digits. names must be at
    // least as long as v.
    const std::string x = num(v[j], j < digits.size() ? digits[j] : 6);
    s += "  " + names[j] + " " + std::string(x.size() < 10 ? 10 - x.size() : 0, ' ') + x;
  }
  return s;
}

// Text that already fills the width still gets one space, so it cannot run into what follows.
std::string pad(const std::string &s, std::size_t w) {
  return s.size() >= w ? s + " " : s + std::string(w - s.size(), ' ');
}

std::size_t abandoned_starts(const FitView &f) {
  std::size_t n = 0;
  // The list has one text per run, left empty when the run succeeded.
  for (const std::string &e : f.texts("start_error")) n += e.empty() ? 0 : 1;
  return n;
}

// The fit's "fit", "experts" and "warnings" parts of the JSON document.
nlohmann::ordered_json fit_json(const FitView &f);

// The candidates of a model selection, one row per K, the kept one marked;
// "" for a fit of one K.
std::string selection_table(const korvex_fit *fit, const RunSettings &settings) {
  const FitView f(fit);
  const std::vector<double> k = f.values("selection_experts");
  // An empty result lets text_report insert the table without asking whether there was a
  // selection.
  if (k.size() < 2) return "";
  const std::vector<double> ll = f.values("selection_loglik"),
                            df = f.values("selection_free_parameters"),
                            bic = f.values("selection_bic"), icl = f.values("selection_icl"),
                            conv = f.values("selection_converged"),
                            at_best = f.values("selection_starts_at_best");
  // Counts from 0, so it is compared with the row index j and not with the number of experts.
  const std::size_t selected = static_cast<std::size_t>(f.count("selected"));
  auto right = [](const std::string &x, std::size_t w) {
    return std::string(x.size() < w ? w - x.size() : 0, ' ') + x;
  };
  std::ostringstream o;
  o << "model selection over " << settings.experts << " experts, kept by the smallest "
    << settings.criterion << "\n";
  o << "      K  log-likelihood  parameters           BIC           ICL  starts at best  "
       "converged\n";
  for (std::size_t j = 0; j < k.size(); ++j) {
    // A NaN log-likelihood marks a candidate that could not be fitted. Its row keeps K and the
    // parameter count and leaves the other columns blank.
    const bool failed = std::isnan(ll[j]);
    o << (j == selected ? "  *" : "   ") << right(std::to_string(static_cast<int>(k[j])), 4)
      << right(failed ? "failed" : fixed(ll[j], 4), 16)
      << right(std::to_string(static_cast<std::int64_t>(df[j])), 12)
      << right(failed ? "" : fixed(bic[j], 4), 14) << right(failed ? "" : fixed(icl[j], 4), 14)
      << right(failed ? "" : std::to_string(static_cast<std::int64_t>(at_best[j])), 16)
      << right(failed ? "" : (conv[j] != 0.0 ? "yes" : "no"), 11) << "\n";
  }
  o << "\n";
  return o.str();
}

}  // namespace

std::string csv_field(const std::string &s) {
  // Quotes are needed for a comma, a quote or a line break, and also for a blank or tab at either
  // end, which a reader might trim. An empty text stays unquoted.
  const bool plain =
      s.find_first_of(",\"\r\n") == std::string::npos &&
      (s.empty() || (s.front() != ' ' && s.back() != ' ' && s.front() != '\t' && s.back() != '\t'));
  if (plain) return s;
  std::string q = "\"";
  // A quote inside the field is doubled: the text 5" pipe becomes "5"" pipe".
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// The gates' (and the logistic experts') coefficients with their standard
// errors, Wald z and p, and the standard errors of the weights and means.
std::string coefficient_tables(const FitView &f, const std::vector<std::string> &gate_names,
                               const std::vector<std::string> &beta_names,
                               const std::string &response) {
  std::ostringstream o;
  // Decided once, from the gates. Every table then reads its own bootstrap array, so a fit that
  // has one for the gates needs one for the expert coefficients too when they are shown.
  const bool boot = f.has("bootstrap_se:gates");
  const std::size_t K = static_cast<std::size_t>(f.count("experts"));
  auto cell = [](const std::string &x, std::size_t w) {
    return std::string(x.size() < w ? w - x.size() : 0, ' ') + x;
  };
  // An error that could not be computed is not finite and shows as two dashes, not as a number.
  auto shown_num = [](double v) { return std::isfinite(v) ? num(v) : std::string("--"); };
  auto p_value = [](double p) {
    if (!std::isfinite(p)) return std::string("--");
    // Below this bound only the bound is printed; other values get two significant digits, so
    // 0.01234 shows as 0.012.
    return p < 1e-16 ? std::string("<1e-16") : significant(p, 2);
  };
  // Prints one block per expert for the coefficients called base. The estimates and their se, z
  // and p arrays are read with one index, so they must share a layout, and an absent one throws.
  auto table = [&](const std::string &title, const std::string &base,
                   const std::vector<std::string> &names, bool rows_are_experts) {
    const korvex_array est = f.array(base);
    const korvex_array se = f.array("se:" + base);
    const korvex_array z = f.array("z:" + base);
    const korvex_array p = f.array("p:" + base);
    const double *bse = boot ? f.array("bootstrap_se:" + base).data : nullptr;
    const std::size_t J = names.size();
    for (std::size_t k = 0; k < K; ++k) {
      o << "expert " << k + 1 << " " << title << "\n"
        << "  " << pad("", 16) << cell("estimate", 12) << cell("std. error", 12)
        << (boot ? cell("bootstrap", 12) : std::string()) << cell("z", 9) << cell("p", 9) << "\n";
      for (std::size_t j = 0; j < J; ++j) {
        // Gates are stored with the expert running fastest, expert coefficients with the
        // coefficient running fastest. With K = 3 and J = 2, the second coefficient of the second
        // expert is at 1 + 1 * 3 = 4 in the former and at 1 + 1 * 2 = 3 in the latter.
        const std::size_t at = rows_are_experts ? k + j * K : j + k * J;
        o << "  " << pad(names[j], 16) << cell(num(est.data[at]), 12)
          << cell(shown_num(se.data[at]), 12)
          << (boot ? cell(shown_num(bse[at]), 12) : std::string())
          << cell(std::isfinite(z.data[at]) ? fixed(z.data[at], 2) : std::string("--"), 9)
          << cell(p_value(p.data[at]), 9) << "\n";
      }
    }
  };
  o << "standard errors from the observed information (Wald z, two-sided p";
  o << (boot ? "; bootstrap: " + std::to_string(f.count("bootstrap_replicates")) + " refits)\n"
             : std::string(")\n"));
  table("gate, logit P(second source)", "gates", gate_names, true);
  // Fits without expert coefficients have no such errors, and table would throw on them.
  if (f.has("se:expert_coefs"))
    table("logit P(" + response + ")", "expert_coefs", beta_names, false);
  const std::vector<double> w = f.values("weights"), sw = f.values("se:weights");
  o << "weights         ";
  for (std::size_t k = 0; k < K; ++k) o << "  " << num(w[k]) << " (" << shown_num(sw[k]) << ")";
  o << "\n";
  if (f.has("se:means")) {
    const korvex_array m = f.array("means"), sm = f.array("se:means");
    const std::vector<std::string> cont = f.texts("continuous");
    const std::size_t P = static_cast<std::size_t>(m.dim[0]);
    // The same digits as in the expert sections of text_report, so that a mean reads alike in both
    // places.
    const std::vector<int> digits = mean_digits(f, P);
    for (std::size_t k = 0; k < K; ++k) {
      o << "means, expert " << k + 1;
      for (std::size_t j = 0; j < P; ++j)
        o << "  " << cont[j] << " " << num(m.data[j + P * k], digits[j]) << " ("
          << shown_num(sm.data[j + P * k]) << ")";
      o << "\n";
    }
  }
  for (const std::string &note : f.texts("se_notes")) o << "note: " << note << "\n";
  return o.str();
}

// Builds the report from top to bottom: selection, data, run, criteria, then a section per expert
// and at the end the coefficient tables. It returns the text and writes nothing itself.
std::string text_report(const korvex_fit *fit, const RunSettings &settings) {
  const FitView f(fit);
  std::ostringstream o;
  const std::size_t label = 17;
  const std::int64_t K = f.count("experts"), N = f.count("individuals");
  const std::int64_t nsplit = f.count("first_source_individuals");
  // Three texts: the column's name, then the labels of the first and the second source.
  const std::vector<std::string> source = f.texts("source");
  const std::vector<std::string> cont = f.texts("continuous");
  const std::vector<std::string> cats = f.texts("categorical");
  const std::string location = f.text("location");
  const std::string response = f.text("response");
  o << "korvex-fit: " << f.text("family") << " mixture of " << K << " expert" << (K == 1 ? "" : "s")
    << "\n\n";
  // Adds nothing for a fit of one K.
  o << selection_table(fit, settings);
  o << pad("data", label) << settings.origin << "\n";
  o << pad("individuals", label) << N << ": " << nsplit << " from the first source "
    << quoted(source[1]) << ", " << N - nsplit << " from the second " << quoted(source[2])
    << " (column " << quoted(source[0]) << ")\n";
  if (!cont.empty()) o << pad("continuous", label) << join_names(cont) << "\n";
  for (std::size_t l = 0; l < cats.size(); ++l)
    o << pad(l == 0 ? "categorical" : "", label)
      << coding_text(cats[l], f.texts("labels:" + cats[l]), 1)
      << (cats[l] == location ? "  (location variable)" : "") << "\n";
  const std::vector<std::string> covariates = f.texts("expert_covariates");
  if (!response.empty()) {
    o << pad("response", label) << coding_text(response, f.texts("labels:" + response), 0) << "\n";
    o << pad("expert covariates", label)
      << (covariates.empty() ? std::string("none") : join_names(covariates)) << "\n";
  }
  const std::int64_t starts = f.count("starts");
  // The list of start errors covers every run, so any beyond the requested starts are
  // split-and-merge moves: 20 starts and 25 entries print as 20 starts and 5 moves.
  const std::size_t runs = f.texts("start_error").size();
  o << pad("starts", label) << starts << " (" << f.text("init") << ") from seed " << settings.seed;
  if (runs > static_cast<std::size_t>(starts))
    o << ", and " << runs - static_cast<std::size_t>(starts) << " split-and-merge moves";
  if (runs > 1) {
    const std::size_t failed = abandoned_starts(f);
    // The fit counts runs from 0 and the report from 1.
    o << "; best: run " << f.count("best_start") + 1;
    if (failed > 0) o << "; " << failed << " abandoned";
  }
  o << "\n";
  // The sign is dropped because the figure is shown next to a tolerance; the JSON keeps it.
  const double change = std::fabs(f.scalar("relative_change"));
  o << pad("iterations", label) << f.count("iterations");
  if (f.scalar("converged") != 0.0)
    o << ", converged (relative change " << significant(change, 3) << " within "
      << shortest(settings.tolerance) << ")\n";
  else
    o << ", NOT converged within " << settings.max_iterations << " (relative change "
      << significant(change, 3) << ", tolerance " << shortest(settings.tolerance) << ")\n";
  o << pad("log-likelihood", label) << fixed(f.scalar("loglik"), 4) << "\n";
  o << pad("free parameters", label) << f.count("free_parameters") << "\n";
  o << pad("BIC", label) << fixed(f.scalar("bic"), 4) << "\n";
  const std::vector<std::string> warnings = f.texts("warnings");
  for (std::size_t w = 0; w < warnings.size(); ++w)
    o << pad(w == 0 ? "warnings" : "", label) << warnings[w] << "\n";

  // The intercept has no name among the covariates, so it is put in front. The names have to line
  // up with each expert's beta, which named_values walks by index.
  std::vector<std::string> beta_names{"(intercept)"};
  beta_names.insert(beta_names.end(), covariates.begin(), covariates.end());
  const std::vector<std::string> gate_names = f.texts("gate_columns");
  const std::vector<Expert> experts = experts_of(f);
  // Worked out once over all experts, so that a variable's means have the same number of
  // significant digits in each section and can be compared.
  const std::vector<int> digits = mean_digits(f, cont.size());
  for (std::size_t k = 0; k < experts.size(); ++k) {
    const Expert &e = experts[k];
    o << "\nexpert " << k + 1 << "   weight " << num(e.weight) << "\n";
    if (!e.mean.empty()) o << "  mean          " << named_values(cont, e.mean, digits) << "\n";
    if (!e.sd.empty()) o << "  sd            " << named_values(cont, e.sd) << "\n";
    // One variable would give only the trivial 1.
    if (e.sd.size() > 1) {
      o << "  correlations\n";
      for (std::size_t a = 0; a < e.corr.size(); ++a) {
        o << "    " << pad(cont[a], 12);
        for (std::size_t b = 0; b < e.corr.size(); ++b) {
          const std::string x = fixed(e.corr[a][b], 4);
          // Nine characters hold -1.0000 with two blanks before it.
          o << std::string(x.size() < 9 ? 9 - x.size() : 0, ' ') << x;
        }
        o << "\n";
      }
    }
    if (!e.cellmean.empty()) {
      const std::vector<std::string> cells = f.texts("labels:" + location);
      o << "  cell means of " << location << "\n";
      for (std::size_t c = 0; c < e.cellmean.size(); ++c)
        o << "    " << pad(cells[c], 12) << named_values(cont, e.cellmean[c], digits) << "\n";
    }
    if (!e.catprob.empty()) {
      o << "  category probabilities\n";
      for (std::size_t l = 0; l < e.catprob.size(); ++l)
        o << "    " << pad(cats[l], 12) << named_values(f.texts("labels:" + cats[l]), e.catprob[l])
          << "\n";
    }
    // The response is coded from 0, so label 1 is the one whose probability the coefficients
    // describe.
    if (!e.beta.empty())
      o << "  logit P(" << response << " = " << quoted(f.texts("labels:" + response)[1])
        << ")\n    " << named_values(beta_names, e.beta) << "\n";
    o << "  gate, logit P(source " << quoted(source[2]) << ")\n    "
      << named_values(gate_names, e.gate) << "\n";
  }
  // Standard errors are optional, and the gates' array stands for the whole set.
  if (f.has("se:gates")) o << "\n" << coefficient_tables(f, gate_names, beta_names, response);
  return o.str();
}

// Puts the data and settings first, then the parts from fit_json, then the candidates of a
// selection, and last the array with an entry per individual. Keys keep the order of insertion,
// which the splice at the end relies on.
std::string json_report(const korvex_fit *fit, const RunSettings &settings) {
  using Json = nlohmann::ordered_json;
  const FitView f(fit);
  const std::int64_t N = f.count("individuals"), nsplit = f.count("first_source_individuals");
  const std::vector<std::string> source = f.texts("source");
  const std::vector<std::string> cats = f.texts("categorical");
  const std::string location = f.text("location");
  const std::string response = f.text("response");
  Json j;
  j["family"] = f.text("family");
  j["experts_count"] = f.count("experts");
  Json data;
  data["origin"] = settings.origin;
  data["individuals"] = N;
  data["source_column"] = source[0];
  data["sources"] = {{{"label", source[1]}, {"count", nsplit}},
                     {{"label", source[2]}, {"count", N - nsplit}}};
  data["continuous"] = f.texts("continuous");
  Json jcats = Json::array();
  for (const std::string &c : cats)
    jcats.push_back(
        {{"column", c}, {"labels", f.texts("labels:" + c)}, {"location", c == location}});
  data["categorical"] = jcats;
  // These keys are left out, not set to null, when the fit has no response.
  if (!response.empty()) {
    data["response"] = {{"column", response}, {"labels", f.texts("labels:" + response)}};
    data["covariates"] = f.texts("expert_covariates");
  }
  data["gate_columns"] = f.texts("gate_columns");
  j["data"] = data;
  j["settings"] = {{"experts", settings.experts},
                   {"max_iterations", settings.max_iterations},
                   {"tolerance", settings.tolerance},
                   {"starts", f.count("starts")},
                   {"init", f.text("init")},
                   {"search", f.text("search")},
                   {"mstep", f.text("mstep")},
                   {"criterion", settings.criterion},
                   {"seed", settings.seed}};
  // The kept fit's parts become top-level keys, while those of the candidates are nested in their
  // rows below.
  const Json kept = fit_json(f);
  for (const auto &[key, value] : kept.items()) j[key] = value;
  std::int64_t count = 0;
  // With a single candidate there was no choice to report, and the key is left out.
  if (korvex_fit_candidate_count(fit, &count) == KORVEX_OK && count > 1) {
    const std::vector<double> k = f.values("selection_experts"), ll = f.values("selection_loglik"),
                              df = f.values("selection_free_parameters"),
                              bic = f.values("selection_bic"), icl = f.values("selection_icl"),
                              conv = f.values("selection_converged"),
                              at_best = f.values("selection_starts_at_best");
    Json table = Json::array();
    for (std::int64_t c = 0; c < count; ++c) {
      const std::size_t u = static_cast<std::size_t>(c);
      Json row = {{"experts_count", static_cast<std::int64_t>(k[u])},
                  {"selected", static_cast<std::int64_t>(f.count("selected")) == c}};
      const korvex_fit *cand = nullptr;
      if (korvex_fit_candidate(fit, c, &cand) != KORVEX_OK)
        throw FitError(std::string("reading the fit: ") + korvex_last_error());
      // A failed candidate has no parameters to show, so its row carries the first start's error
      // in place of the fit.
      if (std::isnan(ll[u])) {
        row["error"] = FitView(cand).text("start_error");
      } else {
        row["log_likelihood"] = ll[u];
        row["free_parameters"] = static_cast<std::int64_t>(df[u]);
        row["bic"] = bic[u];
        row["icl"] = icl[u];
        row["starts_at_best"] = static_cast<std::int64_t>(at_best[u]);
        row["converged"] = conv[u] != 0.0;
        // Built once and then split over three keys of the row, as fit_json reads every array
        // anew.
        const Json part = fit_json(FitView(cand));
        row["fit"] = part["fit"];
        row["experts"] = part["experts"];
        row["warnings"] = part["warnings"];
      }
      table.push_back(row);
    }
    j["selection"] = table;
  }
  // The one array with an entry per individual goes in last, written here
  // as dump() would write it (a number per line, indented by 4) in place of
  // the empty array dumped: a million-element array of the library's own
  // values is most of the time dump() takes.
  j["most_probable_expert"] = Json::array();
  // Text that is not UTF-8 (labels, names) gets U+FFFD for each stray byte.
  std::string out = j.dump(2, ' ', false, Json::error_handler_t::replace);
  const std::vector<double> assigned = f.values("expert");
  if (!assigned.empty()) {
    // This is how an empty array as the last key of an object ends when dumped with an indent of
    // 2. A key added after most_probable_expert would change the ending, and the test below then
    // throws before the text is cut in the wrong place.
    constexpr std::string_view kEmptyLast = "[]\n}";
    if (out.size() < kEmptyLast.size() ||
        out.compare(out.size() - kEmptyLast.size(), kEmptyLast.size(), kEmptyLast) != 0)
      throw InternalError("the JSON report does not end with its per-individual array");
    // Cuts the brackets and the closing brace; both are written again after the numbers.
    out.resize(out.size() - kEmptyLast.size());
    // An entry takes a comma, a line break, four blanks and its digits, so 8 bytes cover numbers
    // of up to two digits. Longer ones only make the string grow again.
    out.reserve(out.size() + assigned.size() * 8 + 8);
    out += "[\n";
    // A 64-bit integer has at most 20 characters with its sign.
    char digits[24];
    for (std::size_t i = 0; i < assigned.size(); ++i) {
      // The comma goes before every entry but the first, so none is left after the last.
      out += i == 0 ? "    " : ",\n    ";
      const auto r =
          std::to_chars(digits, digits + sizeof digits, static_cast<std::int64_t>(assigned[i]));
      out.append(digits, r.ptr);
    }
    out += "\n  ]\n}";
  }
  return out + "\n";
}

namespace {

// Works on the fit inside the view it is given, be it the kept one or a candidate, and looks at no
// run settings.
nlohmann::ordered_json fit_json(const FitView &f) {
  using Json = nlohmann::ordered_json;
  Json j;
  Json starts = Json::array();
  const std::vector<std::string> errors = f.texts("start_error"), seeds = f.texts("start_seed");
  const std::vector<double> sll = f.values("start_loglik"), sit = f.values("start_iterations"),
                            sconv = f.values("start_converged"),
                            sdeg = f.values("start_degenerate");
  // The lists of the starts run in parallel, one entry per run, with split-and-merge moves
  // included.
  for (std::size_t s = 0; s < errors.size(); ++s) {
    // Seeds are stored as text and parsed as 64-bit integers, since a double is exact only up to
    // 2^53.
    Json x = {{"seed", std::stoull(seeds[s])}, {"ok", errors[s].empty()}};
    // A run that failed gives its error and none of the figures.
    if (errors[s].empty()) {
      x["log_likelihood"] = sll[s];
      x["iterations"] = static_cast<std::int64_t>(sit[s]);
      x["converged"] = sconv[s] != 0.0;
      x["degenerate"] = sdeg[s] != 0.0;
    } else {
      x["error"] = errors[s];
    }
    starts.push_back(x);
  }
  // best_start is made to count from 1, as in the text report, so run 1 is the first element of
  // starts.
  j["fit"] = {{"converged", f.scalar("converged") != 0.0},
              {"iterations", f.count("iterations")},
              {"log_likelihood", f.scalar("loglik")},
              {"relative_change", f.scalar("relative_change")},
              {"free_parameters", f.count("free_parameters")},
              {"bic", f.scalar("bic")},
              {"icl", f.scalar("icl")},
              {"objective", f.scalar("objective")},
              {"unassigned", f.count("excluded")},
              {"best_start", f.count("best_start") + 1},
              {"starts", starts},
              {"trace", f.values("trace")}};
  Json experts = Json::array();
  for (const Expert &e : experts_of(f)) {
    Json x;
    x["weight"] = e.weight;
    if (!e.mean.empty()) x["mean"] = e.mean;
    if (!e.cellmean.empty()) x["cell_means"] = e.cellmean;
    // experts_of fills the deviations and the correlations together, so one test covers both.
    if (!e.sd.empty()) {
      x["sd"] = e.sd;
      x["correlation"] = e.corr;
    }
    if (!e.catprob.empty()) x["category_probabilities"] = e.catprob;
    if (!e.beta.empty()) x["coefficients"] = e.beta;
    x["gate"] = e.gate;
    experts.push_back(x);
  }
  j["experts"] = experts;
  if (f.has("se:gates")) {
    Json se;
    // Tries each estimate with each prefix and keeps the arrays that exist, so a new combination
    // in the fit appears only if its base name is listed here.
    for (const char *base : {"weights", "means", "covariances", "category_probs", "cell_means",
                             "expert_coefs", "gates"}) {
      for (const std::string prefix : {"se:", "z:", "p:", "bootstrap_se:"}) {
        const std::string name = prefix + base;
        if (!f.has(name.c_str())) continue;
        Json values = Json::array();
        // JSON has no NaN or infinity, so such a value becomes null and the others keep their
        // positions. The numbers are flat, in the engine's order, without the dimensions.
        for (double v : f.values(name)) values.push_back(std::isfinite(v) ? Json(v) : Json());
        se[name] = values;
      }
    }
    se["notes"] = f.texts("se_notes");
    j["standard_errors"] = se;
  }
  j["warnings"] = f.texts("warnings");
  return j;
}

}  // namespace

// Writes one row per individual, with numbers in their shortest exact form so that they read back
// unchanged.
std::string posteriors_csv(const korvex_fit *fit) {
  const FitView f(fit);
  const korvex_array post = f.array("posteriors");
  const std::size_t N = static_cast<std::size_t>(post.dim[0]),
                    K = static_cast<std::size_t>(post.dim[1]);
  const std::vector<double> source = f.values("source"), expert = f.values("expert"),
                            own = f.values("own_source_prob");
  const std::vector<std::string> labels = f.texts("source");
  std::string out = "row,source";
  for (std::size_t k = 0; k < K; ++k) out += ",post_" + std::to_string(k + 1);
  out += ",expert,own_source\n";
  for (std::size_t r = 0; r < N; ++r) {
    out += std::to_string(r + 1);
    out += ',';
    // The code of a source is its position in labels: entry 0 is the column's name, so codes 1 and
    // 2 pick the two labels.
    out += csv_field(labels[static_cast<std::size_t>(source[r])]);
    for (std::size_t k = 0; k < K; ++k) {
      out += ',';
      // Column by column: with N = 100, the first row's value for the third expert is at 0 + 100 *
      // 2 = 200.
      out += shortest(post.data[r + N * k]);
    }
    out += ',';
    // Experts count from 1, and a value of 0 or less means that none was assigned.
    out += expert[r] > 0 ? std::to_string(static_cast<std::int64_t>(expert[r])) : std::string("NA");
    out += ',';
    out += std::isnan(own[r]) ? std::string("NA") : shortest(own[r]);
    out += '\n';
  }
  return out;
}

}  // namespace korvex::cli
