#include "report.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/error.hpp"
#include "real_format.hpp"

namespace korvex::engine {
namespace {

std::string num(double v) { return significant(v, 6); }

std::string join_names(const std::vector<std::string> &names) {
  std::string s;
  for (std::size_t j = 0; j < names.size(); ++j) s += (j ? ", " : "") + names[j];
  return s;
}

std::string coding_text(const Coding &c, int first_code) {
  std::string s = c.column + ":";
  for (std::size_t j = 0; j < c.labels.size(); ++j)
    s += (j ? ", " : " ") + std::to_string(static_cast<int>(j) + first_code) + " = " +
         quoted(c.labels[j]);
  return s;
}

// "name value  name value ..." with values right-aligned in 10 characters.
std::string named_values(const std::vector<std::string> &names, const std::vector<double> &v) {
  std::string s;
  for (std::size_t j = 0; j < v.size(); ++j) {
    const std::string x = num(v[j]);
    s += "  " + names[j] + " " + std::string(x.size() < 10 ? 10 - x.size() : 0, ' ') + x;
  }
  return s;
}

std::string pad(const std::string &s, std::size_t w) {
  return s.size() >= w ? s + " " : s + std::string(w - s.size(), ' ');
}

}  // namespace

std::string csv_field(const std::string &s) {
  const bool plain = s.find_first_of(",\"\r\n") == std::string::npos &&
                     (s.empty() || (s.front() != ' ' && s.back() != ' ' && s.front() != '\t' &&
                                    s.back() != '\t'));
  if (plain) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

std::string text_report(const Dataset &d, const EmSettings &settings, const FitResult &r,
                        const FitSummary &s) {
  std::ostringstream o;
  const std::size_t label = 17;
  o << "korvex-fit: " << s.family << " mixture of " << s.nexp << " expert"
    << (s.nexp == 1 ? "" : "s") << "\n\n";
  o << pad("data", label) << d.origin << "\n";
  o << pad("individuals", label) << d.nind << ": " << d.nsplit << " from the first source "
    << quoted(d.source_labels[0]) << ", " << d.nind - d.nsplit << " from the second "
    << quoted(d.source_labels[1]) << " (column " << quoted(d.source_column) << ")\n";
  if (!d.cont_names.empty()) o << pad("continuous", label) << join_names(d.cont_names) << "\n";
  for (std::size_t l = 0; l < d.cat_coding.size(); ++l)
    o << pad(l == 0 ? "categorical" : "", label) << coding_text(d.cat_coding[l], 1)
      << (static_cast<int>(l) == d.locvar ? "  (location variable)" : "") << "\n";
  if (!d.response_name.empty()) {
    o << pad("response", label) << coding_text(d.response_coding, 0) << "\n";
    o << pad("expert covariates", label)
      << (d.covariate_names.empty() ? std::string("none") : join_names(d.covariate_names))
      << "\n";
  }
  o << pad("starts", label) << settings.starts << " from seed " << settings.seed;
  if (settings.starts > 1) {
    int failed = 0;
    for (const StartSummary &st : r.starts) failed += st.ok ? 0 : 1;
    o << "; best: start " << r.best_start + 1;
    if (failed > 0) o << "; " << failed << " abandoned";
  }
  o << "\n";
  o << pad("iterations", label) << r.iterations;
  if (r.converged)
    o << ", converged (relative change " << significant(std::fabs(r.last_change), 3)
      << " within " << shortest(settings.tolerance) << ")\n";
  else
    o << ", NOT converged within " << settings.max_iterations << " (relative change "
      << significant(std::fabs(r.last_change), 3) << ", tolerance "
      << shortest(settings.tolerance) << ")\n";
  o << pad("log-likelihood", label) << fixed(s.loglik, 4) << "\n";
  o << pad("free parameters", label) << s.free_parameters << "\n";
  o << pad("BIC", label) << fixed(s.bic, 4) << "\n";
  if (s.unassigned > 0)
    o << pad("unassigned", label) << s.unassigned
      << " individuals lie outside every expert (all posteriors 0)\n";

  std::vector<std::string> beta_names{"(intercept)"};
  for (const std::string &n : d.covariate_names) beta_names.push_back(n);
  for (std::size_t k = 0; k < s.experts.size(); ++k) {
    const ExpertSummary &e = s.experts[k];
    o << "\nexpert " << k + 1 << "   weight " << num(e.weight) << "\n";
    if (!e.mean.empty()) o << "  mean          " << named_values(d.cont_names, e.mean) << "\n";
    if (!e.sd.empty()) o << "  sd            " << named_values(d.cont_names, e.sd) << "\n";
    if (e.sd.size() > 1) {
      o << "  correlations\n";
      for (std::size_t a = 0; a < e.corr.size(); ++a) {
        o << "    " << pad(d.cont_names[a], 12);
        for (std::size_t b = 0; b < e.corr.size(); ++b) {
          const std::string x = fixed(e.corr[a][b], 4);
          o << std::string(x.size() < 9 ? 9 - x.size() : 0, ' ') << x;
        }
        o << "\n";
      }
    }
    if (!e.cellmean.empty()) {
      const Coding &loc = d.cat_coding[static_cast<std::size_t>(d.locvar)];
      o << "  cell means of " << loc.column << "\n";
      for (std::size_t c = 0; c < e.cellmean.size(); ++c)
        o << "    " << pad(loc.labels[c], 12) << named_values(d.cont_names, e.cellmean[c]) << "\n";
    }
    if (!e.catprob.empty()) {
      o << "  category probabilities\n";
      for (std::size_t l = 0; l < e.catprob.size(); ++l)
        o << "    " << pad(d.cat_coding[l].column, 12)
          << named_values(d.cat_coding[l].labels, e.catprob[l]) << "\n";
    }
    if (!e.beta.empty())
      o << "  logit P(" << d.response_name << " = " << quoted(d.response_coding.labels[1])
        << ")\n    " << named_values(beta_names, e.beta) << "\n";
    o << "  gate, logit P(source " << quoted(d.source_labels[1]) << ")\n    "
      << named_values(s.gate_names, e.gate) << "\n";
  }
  return o.str();
}

std::string json_report(const Dataset &d, const EmSettings &settings, const FitResult &r,
                        const FitSummary &s, const std::vector<IndividualResult> &individuals) {
  using Json = nlohmann::ordered_json;
  Json j;
  j["family"] = s.family;
  j["experts_count"] = s.nexp;
  Json data;
  data["origin"] = d.origin;
  data["individuals"] = d.nind;
  data["source_column"] = d.source_column;
  data["sources"] = {{{"label", d.source_labels[0]}, {"count", d.nsplit}},
                     {{"label", d.source_labels[1]}, {"count", d.nind - d.nsplit}}};
  data["continuous"] = d.cont_names;
  Json cats = Json::array();
  for (std::size_t l = 0; l < d.cat_coding.size(); ++l)
    cats.push_back({{"column", d.cat_coding[l].column},
                    {"labels", d.cat_coding[l].labels},
                    {"location", static_cast<int>(l) == d.locvar}});
  data["categorical"] = cats;
  if (!d.response_name.empty()) {
    data["response"] = {{"column", d.response_name}, {"labels", d.response_coding.labels}};
    data["covariates"] = d.covariate_names;
  }
  data["gate_columns"] = s.gate_names;
  j["data"] = data;
  j["settings"] = {{"experts", settings.nexp},
                   {"max_iterations", settings.max_iterations},
                   {"tolerance", settings.tolerance},
                   {"starts", settings.starts},
                   {"seed", settings.seed}};
  Json starts = Json::array();
  for (const StartSummary &st : r.starts) {
    Json x = {{"seed", st.seed}, {"ok", st.ok}};
    if (st.ok) {
      x["log_likelihood"] = st.loglik;
      x["iterations"] = st.iterations;
      x["converged"] = st.converged;
    } else {
      x["error"] = st.error;
    }
    starts.push_back(x);
  }
  j["fit"] = {{"converged", r.converged},
              {"iterations", r.iterations},
              {"log_likelihood", s.loglik},
              {"relative_change", r.last_change},
              {"free_parameters", s.free_parameters},
              {"bic", s.bic},
              {"objective", r.objective},
              {"unassigned", s.unassigned},
              {"best_start", r.best_start + 1},
              {"starts", starts},
              {"trace", r.trace}};
  Json experts = Json::array();
  for (const ExpertSummary &e : s.experts) {
    Json x;
    x["weight"] = e.weight;
    if (!e.mean.empty()) x["mean"] = e.mean;
    if (!e.cellmean.empty()) x["cell_means"] = e.cellmean;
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
  Json assigned = Json::array();
  for (const IndividualResult &ir : individuals) assigned.push_back(ir.expert);
  j["most_probable_expert"] = assigned;
  return j.dump(2) + "\n";
}

std::string posteriors_csv(const Dataset &d, const std::vector<IndividualResult> &individuals) {
  std::string out = "row,source";
  const std::size_t K = individuals.empty() ? 0 : individuals.front().post.size();
  for (std::size_t k = 0; k < K; ++k) out += ",post_" + std::to_string(k + 1);
  out += ",expert,own_source\n";
  for (const IndividualResult &r : individuals) {
    out += std::to_string(r.row);
    out += ',';
    out += csv_field(d.source_labels[r.source]);
    for (double p : r.post) {
      out += ',';
      out += shortest(p);
    }
    out += ',';
    out += r.expert > 0 ? std::to_string(r.expert) : std::string("NA");
    out += ',';
    out += std::isnan(r.own_source) ? std::string("NA") : shortest(r.own_source);
    out += '\n';
  }
  return out;
}

}  // namespace korvex::engine
