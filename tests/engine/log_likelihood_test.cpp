// The fit's log-likelihood against the observed-data log-likelihood worked
// out here in log space from the fitted parameters in the data's units, on
// data that make the library's E-steps exclude experts: two experts far
// apart, individuals between them that one expert's density cut leaves out
// while the other keeps them, one individual far from both, and a covariate
// value that makes one logistic expert's likelihood round to 0.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "korvex/fit.h"
#include "support/cholesky.hpp"
#include "support/random.hpp"

namespace {

double softplus(double t) { return t > 0 ? t + std::log1p(std::exp(-t)) : std::log1p(std::exp(t)); }

double log_sum_exp(const std::vector<double> &v) {
  double top = -INFINITY;
  for (double x : v) top = std::max(top, x);
  double s = 0.0;
  for (double x : v) s += std::exp(x - top);
  return top + std::log(s);
}

struct Data {
  std::map<std::string, std::vector<double>> numbers;
  std::map<std::string, std::vector<std::string>> labels;
  std::vector<double> start;  // n x 2 starting posteriors near the drawing experts
  std::size_t n = 0;
};

Data separated_data() {
  korvex::testing::Random rng(2024);
  Data d;
  auto &x1 = d.numbers["x1"], &x2 = d.numbers["x2"], &z = d.numbers["z"], &y = d.numbers["y"];
  auto &c = d.labels["c"], &cell = d.labels["cell"], &src = d.labels["src"];
  std::vector<double> first;
  auto add = [&](double a, double b, int expert, bool cells = true) {
    const bool south = cells && rng.uniform() < 0.5;
    x1.push_back(a + (south ? 1.0 : 0.0));
    x2.push_back(b);
    cell.push_back(south ? "south" : "north");
    c.push_back(
        std::string(1, "pqr"[rng.categorical(expert == 0 ? std::vector<double>{0.6, 0.3, 0.1}
                                                         : std::vector<double>{0.1, 0.3, 0.6})]));
    const double zi = rng.normal();
    z.push_back(zi);
    const double eta = expert == 0 ? -1.0 + 2.5 * zi : 1.0 - 2.5 * zi;
    y.push_back(rng.uniform() < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0);
    src.push_back(rng.uniform() < (expert == 0 ? 0.7 : 0.3) ? "B" : "A");
    first.push_back(expert == 0 ? 0.9 : 0.1);
  };
  for (int i = 0; i < 20000; ++i) {
    const int k = i % 2;
    add(10.0 * k + rng.normal(), rng.normal(), k);
  }
  // Between the experts, some 11 standard deviations from each and a little
  // nearer the first: at some of them the E-step's exclusion (a normal
  // density below its threshold) takes the second expert out and keeps the
  // first, whose own contribution is not much larger.  The grid is fine
  // enough for that band to hold some of them whatever the fitted variances.
  for (int j = 0; j <= 60; ++j) add(4.75, 9.5 + 0.05 * j, 0, false);
  add(5.0, 60.0, 0, false);  // far from both: every expert excluded
  z.back() = 400.0;          // and one logistic expert's likelihood rounds to 0
  y.back() = 0.0;
  d.n = x1.size();
  d.start = first;
  for (double p : first) d.start.push_back(1.0 - p);
  return d;
}

struct FamilyCase {
  const char *family;
  std::vector<std::pair<const char *, korvex_role>> roles;
};

// One expert's worth of individuals split between two nearly equal experts
// by fixed starting posteriors, and a grid of individuals about 12 standard
// deviations out: one M-step and one E-step (no iteration) give parameters
// under which some of them lie just past one expert's exclusion threshold
// and just inside the other's, the excluded expert holding a real share of
// their density.
Data near_threshold_data() {
  korvex::testing::Random rng(7);
  Data d;
  auto &x1 = d.numbers["x1"];
  auto &c = d.labels["c"], &src = d.labels["src"];
  auto add = [&](double x) {
    x1.push_back(x);
    c.push_back(std::string(1, "pqr"[rng.categorical({0.5, 0.3, 0.2})]));
    src.push_back(rng.uniform() < 0.5 ? "B" : "A");
    d.start.push_back(0.5 + 0.1 * std::tanh(x));
  };
  for (int i = 0; i < 100000; ++i) add(rng.normal());
  // The exclusion thresholds of the two families lie near 12 and 14.5
  // standard deviations.
  for (int j = 0; j <= 100; ++j) add(11.0 + 0.05 * j);
  d.n = x1.size();
  for (std::size_t i = 0; i < d.n; ++i) d.start.push_back(1.0 - d.start[i]);
  return d;
}

struct Outcome {
  double loglik = 0.0;       // the fit's
  double recomputed = 0.0;   // worked out here
  double excluded = 0.0;     // individuals every expert excluded
  double dropped_share = 0;  // largest share of an expert the E-step dropped beside others
};

Outcome fit_and_recompute(const Data &data, const FamilyCase &fc, int max_iterations) {
  Outcome out;
  {
    korvex_problem *p = nullptr;
    EXPECT_EQ(korvex_problem_create(fc.family, &p), KORVEX_OK);
    std::unique_ptr<korvex_problem, void (*)(korvex_problem *)> problem(p, korvex_problem_destroy);
    const std::int64_t n = static_cast<std::int64_t>(data.n);
    for (const auto &[name, v] : data.numbers)
      korvex_problem_add_numeric(p, name.c_str(), n, v.data());
    std::vector<std::vector<const char *>> keep;
    for (const auto &[name, v] : data.labels) {
      keep.emplace_back();
      for (const std::string &s : v) keep.back().push_back(s.c_str());
      korvex_problem_add_labels(p, name.c_str(), n, keep.back().data());
    }
    for (const auto &[name, role] : fc.roles)
      EXPECT_EQ(korvex_problem_set_role(p, name, role), KORVEX_OK);
    EXPECT_EQ(korvex_problem_set_source(p, "src", "A"), KORVEX_OK);
    // Started near the drawing experts: k-means would give the outlying
    // individuals an expert of their own.
    korvex_options *o = nullptr;
    EXPECT_EQ(korvex_options_create(&o), KORVEX_OK);
    std::unique_ptr<korvex_options, void (*)(korvex_options *)> options(o, korvex_options_destroy);
    EXPECT_EQ(korvex_options_set_array(o, "posteriors", n, 2, data.start.data()), KORVEX_OK);
    EXPECT_EQ(korvex_options_set_int(o, "max_iterations", max_iterations), KORVEX_OK);
    korvex_fit *f = nullptr;
    EXPECT_EQ(korvex_estimate(p, o, nullptr, nullptr, &f), KORVEX_OK) << korvex_last_error();
    if (f == nullptr) return out;
    std::unique_ptr<korvex_fit, void (*)(korvex_fit *)> fit(f, korvex_fit_destroy);

    auto arr = [&](const char *name) {
      korvex_array a{};
      EXPECT_EQ(korvex_fit_array(f, name, &a), KORVEX_OK) << name;
      return a;
    };
    auto texts = [&](const std::string &name) {
      std::int64_t count = 0;
      EXPECT_EQ(korvex_fit_text_count(f, name.c_str(), &count), KORVEX_OK) << name;
      std::vector<std::string> out;
      for (std::int64_t j = 0; j < count; ++j) {
        const char *t = nullptr;
        korvex_fit_text(f, name.c_str(), j, &t);
        out.emplace_back(t);
      }
      return out;
    };
    // Column values as the model uses them: numbers, or a label's code
    // (its position in the fit's coding, from 1).
    auto column = [&](const std::string &name) {
      if (data.numbers.count(name)) return data.numbers.at(name);
      const std::vector<std::string> coding = texts("labels:" + name);
      std::vector<double> codes;
      for (const std::string &s : data.labels.at(name))
        codes.push_back(
            static_cast<double>(std::find(coding.begin(), coding.end(), s) - coding.begin() + 1));
      return codes;
    };
    const std::string family = fc.family;
    const korvex_array w = arr("weights"), gates = arr("gates"), post = arr("posteriors");
    const std::size_t K = static_cast<std::size_t>(w.dim[0]);
    std::vector<std::vector<double>> gate_cols;
    for (const std::string &g : texts("gate_columns")) gate_cols.push_back(column(g));
    const std::vector<std::string> cont = texts("continuous"), cats = texts("categorical");
    std::vector<std::vector<double>> xs, codes;
    for (const std::string &name : cont) xs.push_back(column(name));
    for (const std::string &name : cats) codes.push_back(column(name));
    const std::size_t P = xs.size(), C = codes.size();
    std::vector<korvex::testing::Inverse> inv;
    korvex_array cov{}, catp{}, means{}, cells{}, beta{};
    if (family != "logistic") {
      cov = arr("covariances");
      for (std::size_t k = 0; k < K; ++k)
        inv.push_back(korvex::testing::cholesky_inverse(cov.data + P * P * k, static_cast<int>(P)));
    }
    if (family == "continuous" || family == "independence") means = arr("means");
    if (family == "independence" || family == "location") catp = arr("category_probs");
    if (family == "location") cells = arr("cell_means");
    if (family == "logistic") beta = arr("expert_coefs");
    const std::vector<double> cellcode =
        family == "location" ? column(texts("location")[0]) : std::vector<double>{};

    double total = 0.0, largest_dropped_share = 0.0;
    std::vector<double> lt(K), d(P);
    for (std::size_t i = 0; i < data.n; ++i) {
      const bool second = data.labels.at("src")[i] == "B";
      for (std::size_t k = 0; k < K; ++k) {
        double eta = 0.0;
        for (std::size_t j = 0; j < gate_cols.size(); ++j)
          eta += gates.data[k + j * K] * gate_cols[j][i];
        double t = std::log(w.data[k]) + (second ? eta - softplus(eta) : -softplus(eta));
        if (family == "logistic") {
          const double e = beta.data[2 * k] + beta.data[2 * k + 1] * data.numbers.at("z")[i];
          t += data.numbers.at("y")[i] == 1.0 ? e - softplus(e) : -softplus(e);
        } else {
          for (std::size_t m = 0; m < P; ++m) {
            const double mu = family == "location"
                                  ? cells.data[static_cast<std::size_t>(cellcode[i] - 1) +
                                               m * cells.dim[0] + k * cells.dim[0] * P]
                                  : means.data[m + k * P];
            d[m] = xs[m][i] - mu;
          }
          double q = 0.0;
          for (std::size_t a = 0; a < P; ++a)
            for (std::size_t b = 0; b < P; ++b) q += d[a] * inv[k].inverse[a + b * P] * d[b];
          t += -0.5 * (q + std::log(inv[k].determinant) + P * std::log(2.0 * std::numbers::pi));
          for (std::size_t l = 0; l < C; ++l)
            t += std::log(
                catp.data[l + static_cast<std::size_t>(codes[l][i] - 1) * C + k * C * catp.dim[1]]);
        }
        lt[k] = t;
      }
      const double li = log_sum_exp(lt);
      total += li;
      // Experts the E-step dropped beside others it kept.
      bool kept = false;
      for (std::size_t k = 0; k < K; ++k) kept = kept || post.data[i + data.n * k] > 0.0;
      for (std::size_t k = 0; k < K; ++k)
        if (kept && post.data[i + data.n * k] == 0.0)
          largest_dropped_share = std::max(largest_dropped_share, std::exp(lt[k] - li));
    }
    korvex_fit_scalar(f, "loglik", &out.loglik);
    korvex_fit_scalar(f, "excluded", &out.excluded);
    out.recomputed = total;
    out.dropped_share = largest_dropped_share;
  }
  return out;
}

TEST(LogLikelihood, EqualsTheLogSpaceSumOverEveryIndividualWithinOneTrillionth) {
  const Data data = separated_data();
  const std::vector<FamilyCase> cases = {
      {"continuous", {{"x1", KORVEX_ROLE_CONTINUOUS}, {"x2", KORVEX_ROLE_CONTINUOUS}}},
      {"independence",
       {{"x1", KORVEX_ROLE_CONTINUOUS},
        {"x2", KORVEX_ROLE_CONTINUOUS},
        {"c", KORVEX_ROLE_CATEGORICAL}}},
      {"location",
       {{"x1", KORVEX_ROLE_CONTINUOUS},
        {"x2", KORVEX_ROLE_CONTINUOUS},
        {"cell", KORVEX_ROLE_LOCATION},
        {"c", KORVEX_ROLE_CATEGORICAL}}},
      {"logistic",
       {{"x1", KORVEX_ROLE_CONTINUOUS},
        {"y", KORVEX_ROLE_RESPONSE},
        {"z", KORVEX_ROLE_EXPERT_COVARIATE}}},
  };
  for (const FamilyCase &fc : cases) {
    SCOPED_TRACE(fc.family);
    // Any parameters will do; the logistic family's would take some 400
    // iterations to converge here.
    const Outcome o = fit_and_recompute(data, fc, 40);
    EXPECT_NEAR(o.loglik, o.recomputed, 1e-12 * std::fabs(o.recomputed));
    // The data reach the individuals that every expert excludes.
    if (std::string(fc.family) != "logistic") EXPECT_GE(o.excluded, 1.0);
  }
}

TEST(LogLikelihood, KeepsTheShareOfExpertsTheEStepExcludesBesideOthers) {
  const Data data = near_threshold_data();
  for (const FamilyCase &fc : std::vector<FamilyCase>{
           {"continuous", {{"x1", KORVEX_ROLE_CONTINUOUS}}},
           {"independence", {{"x1", KORVEX_ROLE_CONTINUOUS}, {"c", KORVEX_ROLE_CATEGORICAL}}}}) {
    SCOPED_TRACE(fc.family);
    const Outcome o = fit_and_recompute(data, fc, 0);
    EXPECT_NEAR(o.loglik, o.recomputed, 1e-12 * std::fabs(o.recomputed));
    EXPECT_GT(o.dropped_share, 1e-4);
  }
}

}  // namespace
