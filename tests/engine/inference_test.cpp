// Standard errors and saved models, through korvex/fit.h: the standard
// errors against closed forms and a coverage rate from simulation; saved
// models that evaluate again to the same bits, and files that are refused.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "korvex/fit.h"
#include "support/fit_handles.hpp"

namespace {

using namespace korvex::testing;

// The round-trip test runs once for each entry, so a family added here must have a demo problem
// and is then saved, loaded and evaluated too.
constexpr const char *kFamilies[] = {"continuous", "independence", "location", "logistic"};

// EXPECT, since a fatal assertion can stand only in a function that returns void. After a failure
// the caller goes on with whatever p holds, null unless the call set it.
ProblemHandle demo(const char *family) {
  korvex_problem *p = nullptr;
  EXPECT_EQ(korvex_problem_create_demo(family, &p), KORVEX_OK) << korvex_last_error();
  return ProblemHandle(p);
}

// Leaves "experts" at the library's default, while the coverage test reads the results as those of
// two experts. The options handle lives until the return, so the options outlast the call that
// uses them.
FitHandle estimate(korvex_problem *p, bool se, int starts = 3) {
  korvex_options *raw = nullptr;
  EXPECT_EQ(korvex_options_create(&raw), KORVEX_OK);
  OptionsHandle o(raw);
  korvex_options_set_int(o.get(), "starts", starts);
  if (se) EXPECT_EQ(korvex_options_set_int(o.get(), "standard_errors", 1), KORVEX_OK);
  korvex_fit *f = nullptr;
  EXPECT_EQ(korvex_estimate(p, o.get(), nullptr, nullptr, &f), KORVEX_OK) << korvex_last_error();
  return FitHandle(f);
}

// Two continuous columns and a source drawn from a logistic gate without
// intercept on them, from a mixture of the given experts.
struct Expert {
  // The weights of a mixture are shares that should add up to 1, and corr must lie in [-1, 1], or
  // the square root in simulate turns into NaN. gate holds the coefficients of x1 and x2 in the
  // log odds of source "B".
  double weight, mean[2], sd[2], corr, gate[2];
};

// Each row takes its draws in a fixed order: a uniform for the expert, two normals, a uniform for
// the source. The closed-form test replays that order from the same seed to get the data back, so
// a draw added, dropped or moved here must be matched there. experts needs at least one entry.
ProblemHandle simulate(const std::vector<Expert> &experts, int n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform;
  std::vector<double> x1(static_cast<std::size_t>(n)), x2(x1.size());
  std::vector<std::string> src(x1.size());
  for (std::size_t i = 0; i < x1.size(); ++i) {
    double u = uniform(rng);
    // Takes each share passed off u: with weights 0.6 and 0.4, u = 0.75 leaves 0.15 and picks
    // expert 1. The last expert gets whatever remains, so weights that round to just under 1
    // cannot run past the end.
    std::size_t k = 0;
    while (k + 1 < experts.size() && u >= experts[k].weight) u -= experts[k++].weight;
    const Expert &e = experts[k];
    const double z1 = normal(rng), z2 = normal(rng);
    x1[i] = e.mean[0] + e.sd[0] * z1;
    // Mixing z1 in gives the correlation without changing the variance: for corr = 0.4 the factors
    // are 0.4 and sqrt(0.84), whose squares add up to 1.
    x2[i] = e.mean[1] + e.sd[1] * (e.corr * z1 + std::sqrt(1 - e.corr * e.corr) * z2);
    const double eta = e.gate[0] * x1[i] + e.gate[1] * x2[i];
    // eta is the log odds of "B", and "A" is made the first source below; the coverage test relies
    // on this direction when it compares fitted gates with the true ones, signs included.
    src[i] = uniform(rng) < 1 / (1 + std::exp(-eta)) ? "B" : "A";
  }
  std::vector<const char *> labels;
  for (const std::string &s : src) labels.push_back(s.c_str());
  korvex_problem *p = nullptr;
  EXPECT_EQ(korvex_problem_create("continuous", &p), KORVEX_OK);
  korvex_problem_add_numeric(p, "x1", n, x1.data());
  korvex_problem_add_numeric(p, "x2", n, x2.data());
  korvex_problem_add_labels(p, "src", n, labels.data());
  korvex_problem_set_role(p, "x1", KORVEX_ROLE_CONTINUOUS);
  korvex_problem_set_role(p, "x2", KORVEX_ROLE_CONTINUOUS);
  EXPECT_EQ(korvex_problem_set_source(p, "src", "A"), KORVEX_OK);
  return ProblemHandle(p);
}

// One normal expert: the log-likelihood separates into a normal part and a
// logistic regression of the source, whose observed information at the
// estimate is known in closed form: Var(mean_m) = S_mm / n,
// Var(S_ab) = (S_aa S_bb + S_ab^2) / n for the maximum-likelihood
// covariance S, and (sum of p (1 - p) x x')^-1 for the gate.
TEST(StandardErrors, OneExpertMatchesTheClosedForms) {
  const int n = 500;
  // The means, deviations, correlation and seed are written out again in the replay loop below;
  // the two places must change together.
  const ProblemHandle p = simulate({{1.0, {1.0, -2.0}, {1.4, 1.0}, 0.4, {0.8, -0.5}}}, n, 11);
  korvex_options *raw = nullptr;
  korvex_options_create(&raw);
  OptionsHandle o(raw);
  korvex_options_set_int(o.get(), "experts", 1);
  korvex_options_set_int(o.get(), "standard_errors", 1);
  korvex_fit *fraw = nullptr;
  ASSERT_EQ(korvex_estimate(p.get(), o.get(), nullptr, nullptr, &fraw), KORVEX_OK)
      << korvex_last_error();
  const FitHandle f(fraw);
  const std::vector<double> s = fit_array(f.get(), "covariances");
  const std::vector<double> gate = fit_array(f.get(), "gates");
  const std::vector<double> se_mean = fit_array(f.get(), "se:means");
  const std::vector<double> se_cov = fit_array(f.get(), "se:covariances");
  const std::vector<double> se_gate = fit_array(f.get(), "se:gates");
  for (int m = 0; m < 2; ++m)
    EXPECT_NEAR(se_mean[m], std::sqrt(s[m + 2 * m] / n), 1e-6 * se_mean[m]) << m;
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b) {
      // On the diagonal this reduces to S_aa sqrt(2 / n): S_aa = 2 with n = 500 gives about 0.126.
      // S_ab sits at a + 2 b.
      const double want =
          std::sqrt((s[a + 2 * a] * s[b + 2 * b] + s[a + 2 * b] * s[a + 2 * b]) / n);
      EXPECT_NEAR(se_cov[a + 2 * b], want, 1e-6 * want) << a << b;
    }

  // The gate's information from the data and the fitted coefficients.
  korvex_evaluation *eraw = nullptr;
  ASSERT_EQ(korvex_evaluate(f.get(), p.get(), &eraw), KORVEX_OK);
  const EvaluationHandle e(eraw);
  (void)e;
  std::mt19937_64 rng(11);  // the same draws as simulate
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform;
  Eigen::Matrix2d info = Eigen::Matrix2d::Zero();
  // Repeats the four draws of a row in simulate. The two uniforms are drawn and dropped only to
  // keep the generator in step; without them the normals would be different numbers and x would
  // not be the fitted data.
  for (int i = 0; i < n; ++i) {
    (void)uniform(rng);
    const double z1 = normal(rng), z2 = normal(rng);
    const Eigen::Vector2d x(1.0 + 1.4 * z1, -2.0 + (0.4 * z1 + std::sqrt(1 - 0.16) * z2));
    (void)uniform(rng);
    // The probability at the fitted coefficients, not the true ones, because the observed
    // information is taken at the estimate. A row counts most where q is near 0.5, with a factor
    // of 0.25.
    const double q = 1 / (1 + std::exp(-(gate[0] * x(0) + gate[1] * x(1))));
    info += q * (1 - q) * x * x.transpose();
  }
  const Eigen::Matrix2d cov = info.inverse();
  for (int j = 0; j < 2; ++j) EXPECT_NEAR(se_gate[j], std::sqrt(cov(j, j)), 1e-6 * se_gate[j]) << j;
  // The gate block of the parameters' covariance matrix, off its diagonal
  // too.
  const std::vector<std::string> names = fit_texts(f.get(), "se_parameters");
  const std::vector<double> vc = fit_array(f.get(), "se_covariance");
  const std::size_t m = names.size();
  ASSERT_EQ(vc.size(), m * m);
  // m means "not found", one past the last index, so the assertions after the search catch a
  // parameter name that is missing or spelled differently before vc is read with it.
  std::size_t g[2] = {m, m};
  for (std::size_t j = 0; j < m; ++j)
    for (int c = 0; c < 2; ++c)
      if (names[j] == std::string("gate coefficient x") + char('1' + c) + ", expert 1") g[c] = j;
  ASSERT_LT(g[0], m);
  ASSERT_LT(g[1], m);
  EXPECT_NEAR(vc[g[0] + m * g[1]], cov(0, 1), 1e-6 * std::fabs(cov(0, 1)));
  EXPECT_EQ(vc[g[0] + m * g[1]], vc[g[1] + m * g[0]]);
  // Wald statistics from them.
  const std::vector<double> z = fit_array(f.get(), "z:gates");
  const std::vector<double> pv = fit_array(f.get(), "p:gates");
  for (int j = 0; j < 2; ++j) {
    EXPECT_DOUBLE_EQ(z[j], gate[j] / se_gate[j]);
    // Two-sided p-value of a standard normal: |z| = 1.96 gives about 0.05.
    EXPECT_NEAR(pv[j], std::erfc(std::fabs(z[j]) / std::sqrt(2.0)), 1e-15);
  }
}

// 95 % intervals of the means and the gate coefficients of a two-expert
// mixture cover the truth at close to their nominal rate.
TEST(StandardErrors, IntervalsCoverTheTruthAtTheirNominalRate) {
  const std::vector<Expert> truth = {{0.6, {0.0, 0.0}, {1.0, 1.0}, 0.3, {1.0, -0.5}},
                                     {0.4, {3.5, 3.0}, {0.8, 1.0}, -0.2, {-0.6, 0.5}}};
  const int reps = 100, n = 500;
  int covered = 0, intervals = 0;
  for (int r = 0; r < reps; ++r) {
    const ProblemHandle p = simulate(truth, n, 1000 + static_cast<std::uint64_t>(r));
    const FitHandle f = estimate(p.get(), true);
    // The helper's own check does not stop the test, so a null fit has to end it here before
    // arrays are read from it.
    ASSERT_NE(f, nullptr);
    const std::vector<double> mean = fit_array(f.get(), "means");
    const std::vector<double> gate = fit_array(f.get(), "gates");
    const std::vector<double> se_mean = fit_array(f.get(), "se:means");
    const std::vector<double> se_gate = fit_array(f.get(), "se:gates");
    // Experts in the order of their first mean, as the truth lists them.
    const int first = mean[0] < mean[2] ? 0 : 1;
    for (int k = 0; k < 2; ++k) {
      // Index in the fit of true expert k. If the fitted first means are 3.4 and 0.1, first is 1,
      // so truth 0 is compared with fitted expert 1 and truth 1 with fitted expert 0.
      const int fk = k == 0 ? first : 1 - first;
      for (int m = 0; m < 2; ++m) {
        // Means are stored column by expert (m + 2 k), gates expert by column (k + 2 m): the x1
        // entry of fitted expert 1 is mean[2] but gate[1]. A NaN standard error makes the
        // comparison false and so counts as a miss, as the interval is still added to the total.
        covered += std::fabs(mean[m + 2 * fk] - truth[k].mean[m]) <= 1.96 * se_mean[m + 2 * fk];
        covered += std::fabs(gate[fk + 2 * m] - truth[k].gate[m]) <= 1.96 * se_gate[fk + 2 * m];
        intervals += 2;
      }
    }
  }
  // 800 intervals: a binomial standard deviation of 0.8 %.
  const double rate = static_cast<double>(covered) / intervals;
  // Three points either side of 95 %, nearly four of those standard deviations. The upper bound
  // matters as well: standard errors that are too large would cover too often.
  EXPECT_GT(rate, 0.92);
  EXPECT_LT(rate, 0.98);
}

TEST(StandardErrors, ASeparatingGateGetsNoneAndANote) {
  // The source is the sign of x1 - x2 in the data: the gate's likelihood has
  // no maximum along that direction.
  const int n = 300;
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal;
  std::vector<double> x1(n), x2(n);
  std::vector<const char *> src(n);
  for (int i = 0; i < n; ++i) {
    x1[static_cast<std::size_t>(i)] = normal(rng);
    x2[static_cast<std::size_t>(i)] = normal(rng);
    src[static_cast<std::size_t>(i)] =
        x1[static_cast<std::size_t>(i)] - x2[static_cast<std::size_t>(i)] > 0 ? "B" : "A";
  }
  korvex_problem *raw = nullptr;
  korvex_problem_create("continuous", &raw);
  const ProblemHandle p(raw);
  korvex_problem_add_numeric(raw, "x1", n, x1.data());
  korvex_problem_add_numeric(raw, "x2", n, x2.data());
  korvex_problem_add_labels(raw, "src", n, src.data());
  korvex_problem_set_role(raw, "x1", KORVEX_ROLE_CONTINUOUS);
  korvex_problem_set_role(raw, "x2", KORVEX_ROLE_CONTINUOUS);
  korvex_problem_set_source(raw, "src", "A");
  korvex_options *oraw = nullptr;
  korvex_options_create(&oraw);
  const OptionsHandle o(oraw);
  // One expert puts all rows under a single gate, so the separation holds for that gate as a
  // whole.
  korvex_options_set_int(oraw, "experts", 1);
  korvex_options_set_int(oraw, "standard_errors", 1);
  korvex_fit *fraw = nullptr;
  ASSERT_EQ(korvex_estimate(raw, oraw, nullptr, nullptr, &fraw), KORVEX_OK) << korvex_last_error();
  const FitHandle f(fraw);
  const std::vector<double> se_gate = fit_array(f.get(), "se:gates");
  // Either coefficient may be the one without a standard error, so one NaN is enough. The fit
  // itself still has to succeed, as asserted above.
  EXPECT_TRUE(std::isnan(se_gate[0]) || std::isnan(se_gate[1]));
  const std::vector<std::string> notes = fit_texts(f.get(), "se_notes");
  ASSERT_FALSE(notes.empty());
  EXPECT_NE(notes[0].find("gate coefficient"), std::string::npos) << notes[0];
  // The means are untouched by the gate and keep theirs.
  for (double s : fit_array(f.get(), "se:means")) EXPECT_TRUE(std::isfinite(s));
}

// Copies the text before releasing it with the library's own korvex_free. A null text becomes an
// empty string, because building a std::string from a null pointer is undefined.
std::string json_of(const korvex_fit *f) {
  char *text = nullptr;
  EXPECT_EQ(korvex_fit_to_json(f, &text), KORVEX_OK) << korvex_last_error();
  std::string s = text == nullptr ? "" : text;
  korvex_free(text);
  return s;
}

TEST(SavedModel, RoundTripReproducesTheFittedPosteriorsBitForBit) {
  for (const char *family : kFamilies) {
    SCOPED_TRACE(family);
    const ProblemHandle p = demo(family);
    const FitHandle f = estimate(p.get(), false);
    const std::string path = std::string("model-") + family + ".json";
    ASSERT_EQ(korvex_fit_save(f.get(), path.c_str()), KORVEX_OK) << korvex_last_error();
    korvex_fit *raw = nullptr;
    ASSERT_EQ(korvex_fit_load(path.c_str(), &raw), KORVEX_OK) << korvex_last_error();
    const FitHandle loaded(raw);
    // A loaded model holds no results of the fitted data.
    korvex_array none{};
    EXPECT_EQ(korvex_fit_array(loaded.get(), "posteriors", &none), KORVEX_NOT_AVAILABLE);
    double ll = 0;
    EXPECT_EQ(korvex_fit_scalar(loaded.get(), "loglik", &ll), KORVEX_NOT_AVAILABLE);
    // Saving what was loaded gives the same document.
    EXPECT_EQ(json_of(loaded.get()), json_of(f.get()));
    for (const char *name : {"weights", "gates"})
      EXPECT_EQ(fit_array(loaded.get(), name), fit_array(f.get(), name)) << name;
    korvex_evaluation *eraw = nullptr;
    ASSERT_EQ(korvex_evaluate(loaded.get(), p.get(), &eraw), KORVEX_OK) << korvex_last_error();
    const EvaluationHandle e(eraw);
    const std::vector<double> post = evaluation_array(e.get(), "posteriors");
    const std::vector<double> fitted = fit_array(f.get(), "posteriors");
    // The sizes must agree first, as memcmp reads post.size() doubles from both arrays. Comparing
    // bytes is stricter than ==, which takes 0 and -0 as equal.
    ASSERT_EQ(post.size(), fitted.size());
    EXPECT_EQ(std::memcmp(post.data(), fitted.data(), post.size() * sizeof(double)), 0);
  }
}

TEST(SavedModel, SavingThroughASymbolicLinkReplacesItsTarget) {
  // As korvex-fit writes its outputs: the link stays, the file it names
  // (also one not there yet) gets the model, with the mode it had.
  const ProblemHandle p = demo("continuous");
  const FitHandle f = estimate(p.get(), false);
  ::mkdir("models", 0755);
  {
    // The inner block closes the stream, so the old content is written out before the mode is set
    // and the model is saved over it.
    std::ofstream old("models/kept.json");
    old << "old";
  }
  ::chmod("models/kept.json", 0600);
  for (const char *target : {"models/kept.json", "models/new.json"}) {
    SCOPED_TRACE(target);
    ::unlink("link.json");
    // The old link is removed first because symlink fails on a name that exists. The target is
    // relative to the link's directory, here the working directory.
    ASSERT_EQ(::symlink(target, "link.json"), 0);
    ASSERT_EQ(korvex_fit_save(f.get(), "link.json"), KORVEX_OK) << korvex_last_error();
    struct stat st {};
    // lstat describes the link itself; stat would follow it and could not tell whether the link
    // had been replaced by a plain file.
    ASSERT_EQ(::lstat("link.json", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    std::ifstream in(target);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(saved, json_of(f.get()));
  }
  struct stat st {};
  ASSERT_EQ(::stat("models/kept.json", &st), 0);
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(SavedModel, FilesThatCannotBeTrustedAreRefusedWithAReason) {
  const ProblemHandle p = demo("independence");
  const FitHandle f = estimate(p.get(), false);
  const std::string good = json_of(f.get());
  // Changes the first occurrence in a copy of the good document. If from is absent the check fails
  // and replace then throws std::out_of_range, so a case cannot pass on an unchanged document.
  auto replaced = [&](const std::string &from, const std::string &to) {
    std::string s = good;
    const std::size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  struct Case {
    const char *what;
    std::string text;
    const char *message;
  };
  const Case cases[] = {
      {"not JSON", "korvex", "not JSON"},
      {"cut in half", good.substr(0, good.size() / 2), "not JSON"},
      {"another format", replaced("\"korvex-model\"", "\"other\""), "not a korvex model"},
      {"a later version", replaced("\"format_version\": 1", "\"format_version\": 2"),
       "later than this korvex reads"},
      {"a missing member", replaced("\"experts\"", "\"expertz\""), "no \"experts\""},
      {"an array cut short", replaced("\"weights\": [", "\"weights\": [0.5,"), "\"weights\""},
      {"an unknown family", replaced("\"independence\"", "\"kind\""), "not a family"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    korvex_fit *out = nullptr;
    EXPECT_EQ(korvex_fit_from_json(c.text.c_str(), &out), KORVEX_INPUT_ERROR);
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(std::string(korvex_last_error()).find(c.message), std::string::npos)
        << korvex_last_error();
  }
  korvex_fit *out = nullptr;
  // A file that cannot be opened is an I/O error with the system's reason, apart from the input
  // errors for bad content.
  EXPECT_EQ(korvex_fit_load("no-such-model.json", &out), KORVEX_IO_ERROR);
  EXPECT_NE(std::string(korvex_last_error()).find("No such file"), std::string::npos);
}

}  // namespace
