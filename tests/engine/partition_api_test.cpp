// Fits over partitions through korvex/fit.h: the same fit as korvex_estimate
// from the same starting posteriors (whose M-step is the library's, with its
// Powell hybrid gate solve), results that depend on the partition order only,
// partitions lost and made again, and the checks of whole columns worded as
// korvex_problem_check words them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "korvex/fit.h"
#include "support/fit_handles.hpp"
#include "support/random.hpp"

namespace {

using korvex::testing::EvaluationHandle;
using korvex::testing::fit_array;
using korvex::testing::fit_scalar;
using korvex::testing::fit_texts;
using korvex::testing::FitHandle;
using korvex::testing::OptionsHandle;
using korvex::testing::ProblemHandle;
using korvex::testing::Random;

template <class T, void (*Destroy)(T *)>
struct Deleter {
  void operator()(T *p) const { Destroy(p); }
};
using SummaryHandle =
    std::unique_ptr<korvex_summary, Deleter<korvex_summary, korvex_summary_destroy>>;
using CodingHandle = std::unique_ptr<korvex_coding, Deleter<korvex_coding, korvex_coding_destroy>>;
using PartitionHandle =
    std::unique_ptr<korvex_partition, Deleter<korvex_partition, korvex_partition_destroy>>;
using SumsHandle = std::unique_ptr<korvex_sums, Deleter<korvex_sums, korvex_sums_destroy>>;
using EmHandle = std::unique_ptr<korvex_em, Deleter<korvex_em, korvex_em_destroy>>;

// Columns of a data set: x1..xP, categorical variables c1.. (none in the
// continuous family) and the source (1 or 2) of each row.
struct Data {
  const char *family = "continuous";
  std::vector<std::vector<double>> x;
  std::vector<std::vector<std::string>> cats;
  std::vector<std::vector<double>> number_cats;  // categorical columns of numbers n1..
  std::vector<double> y, z;  // logistic family: response "y" on covariates "x1" and "z1"
  std::vector<double> source;
  std::vector<double> weight;  // case weights "w" (empty: none)
  [[nodiscard]] std::size_t rows() const { return source.size(); }
};

// Two normal experts in P = 3 dimensions, far from the origin in one
// coordinate (the sums' shift must keep the squares accurate), with gates
// that depend on the covariates; in the independence family also two
// categorical variables whose probabilities depend on the expert, one of
// them labelled by numbers (coded in numeric order) and entering the gates.
Data simulate(std::size_t n, std::uint64_t seed, const char *family = "continuous") {
  Random rng(seed);
  Data d;
  d.family = family;
  const bool location = std::string(family) == "location";
  const bool categorical = std::string(family) == "independence" || location;
  d.x.assign(3, std::vector<double>(n));
  if (categorical) d.cats.assign(2, std::vector<std::string>(n));
  d.source.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool second_expert = rng.uniform() < 0.4;
    const double m = second_expert ? 2.5 : 0.0;
    d.x[0][i] = m + rng.normal();
    d.x[1][i] = 1000.0 + 0.5 * m + (second_expert ? 2.0 : 1.0) * rng.normal();
    d.x[2][i] = -m + 0.3 * d.x[0][i] + rng.normal();
    double eta = (second_expert ? 0.8 : -0.5) * d.x[0][i] + 0.2 * d.x[2][i];
    if (categorical) {
      const int c1 =
          rng.categorical(second_expert ? std::vector{0.2, 0.3, 0.5} : std::vector{0.6, 0.3, 0.1});
      const int c2 = rng.categorical(second_expert ? std::vector{0.7, 0.3} : std::vector{0.4, 0.6});
      d.cats[0][i] = std::string(1, static_cast<char>('u' + c1));
      // In the location family c1 is the location variable: the cells'
      // means differ, by expert.
      if (location) {
        d.x[0][i] += (second_expert ? 1.5 : -1.0) * c1;
        d.x[2][i] += (second_expert ? -0.5 : 0.8) * c1;
      }
      d.cats[1][i] = c2 == 0 ? "10" : "9";
      eta += 0.3 * (c2 == 0 ? 2.0 : 1.0) - 0.4;
    }
    d.source[i] = rng.uniform() < 1.0 / (1.0 + std::exp(-eta)) ? 2.0 : 1.0;
    if (std::string(family) == "logistic") {
      // Each expert's own regression of y on x1 (also a gate column) and z1.
      d.z.push_back(rng.normal());
      const double logit = second_expert ? 1.0 + 1.2 * d.x[0][i] - 0.8 * d.z.back()
                                         : -0.5 - 0.6 * d.x[0][i] + 1.5 * d.z.back();
      d.y.push_back(rng.uniform() < 1.0 / (1.0 + std::exp(-logit)) ? 1.0 : 0.0);
    }
  }
  return d;
}

// Rows [begin, end) of D as a problem, rows named by line of file FILE.
ProblemHandle problem_of(const Data &d, std::size_t begin, std::size_t end,
                         const std::string &file) {
  korvex_problem *p = nullptr;
  EXPECT_EQ(korvex_problem_create(d.family, &p), KORVEX_OK);
  const auto n = static_cast<int64_t>(end - begin);
  for (std::size_t m = 0; m < d.x.size(); ++m) {
    const std::string name = "x" + std::to_string(m + 1);
    EXPECT_EQ(korvex_problem_add_numeric(p, name.c_str(), n, d.x[m].data() + begin), KORVEX_OK);
    EXPECT_EQ(korvex_problem_set_role(p, name.c_str(), KORVEX_ROLE_CONTINUOUS), KORVEX_OK);
  }
  for (std::size_t l = 0; l < d.cats.size(); ++l) {
    const std::string name = "c" + std::to_string(l + 1);
    std::vector<const char *> cells;
    for (std::size_t r = begin; r < end; ++r) cells.push_back(d.cats[l][r].c_str());
    EXPECT_EQ(korvex_problem_add_labels(p, name.c_str(), n, cells.data()), KORVEX_OK);
    const bool cell = l == 0 && std::string(d.family) == "location";
    EXPECT_EQ(korvex_problem_set_role(p, name.c_str(),
                                      cell ? KORVEX_ROLE_LOCATION : KORVEX_ROLE_CATEGORICAL),
              KORVEX_OK);
  }
  for (std::size_t l = 0; l < d.number_cats.size(); ++l) {
    const std::string name = "n" + std::to_string(l + 1);
    EXPECT_EQ(korvex_problem_add_numeric(p, name.c_str(), n, d.number_cats[l].data() + begin),
              KORVEX_OK);
    EXPECT_EQ(korvex_problem_set_role(p, name.c_str(), KORVEX_ROLE_CATEGORICAL), KORVEX_OK);
  }
  if (!d.y.empty()) {
    EXPECT_EQ(korvex_problem_add_numeric(p, "y", n, d.y.data() + begin), KORVEX_OK);
    EXPECT_EQ(korvex_problem_set_role(p, "y", KORVEX_ROLE_RESPONSE), KORVEX_OK);
    EXPECT_EQ(korvex_problem_add_numeric(p, "z1", n, d.z.data() + begin), KORVEX_OK);
    // A column both continuous (a gate column) and an expert covariate.
    EXPECT_EQ(korvex_problem_set_role(p, "x1", KORVEX_ROLE_EXPERT_COVARIATE), KORVEX_OK);
    EXPECT_EQ(korvex_problem_set_role(p, "z1", KORVEX_ROLE_EXPERT_COVARIATE), KORVEX_OK);
  }
  EXPECT_EQ(korvex_problem_add_numeric(p, "source", n, d.source.data() + begin), KORVEX_OK);
  EXPECT_EQ(korvex_problem_set_source(p, "source", "1"), KORVEX_OK);
  if (!d.weight.empty()) {
    EXPECT_EQ(korvex_problem_add_numeric(p, "w", n, d.weight.data() + begin), KORVEX_OK);
    EXPECT_EQ(korvex_problem_set_weights(p, "w"), KORVEX_OK);
  }
  if (!file.empty()) {
    std::vector<int64_t> lines(end - begin);
    for (std::size_t r = 0; r < lines.size(); ++r) lines[r] = static_cast<int64_t>(r) + 2;
    EXPECT_EQ(
        korvex_problem_set_row_names(p, ("\"" + file + "\"").c_str(), "line", n, lines.data()),
        KORVEX_OK);
  }
  return ProblemHandle(p);
}

// Uniform draws on the simplex, N x K column-major.
std::vector<double> random_posteriors(std::size_t n, std::size_t k, std::uint64_t seed) {
  Random rng(seed);
  std::vector<double> post(n * k);
  for (std::size_t i = 0; i < n; ++i) {
    double t = 0.0;
    for (std::size_t e = 0; e < k; ++e) t += post[i + e * n] = -std::log(rng.uniform());
    for (std::size_t e = 0; e < k; ++e) post[i + e * n] /= t;
  }
  return post;
}

// The rows [begin, end) of the N x K posteriors.
std::vector<double> rows_of(const std::vector<double> &post, std::size_t n, std::size_t k,
                            std::size_t begin, std::size_t end) {
  std::vector<double> out;
  for (std::size_t e = 0; e < k; ++e)
    out.insert(out.end(), post.begin() + static_cast<std::ptrdiff_t>(begin + e * n),
               post.begin() + static_cast<std::ptrdiff_t>(end + e * n));
  return out;
}

OptionsHandle options(int64_t max_iterations, double tolerance) {
  korvex_options *o = nullptr;
  EXPECT_EQ(korvex_options_create(&o), KORVEX_OK);
  EXPECT_EQ(korvex_options_set_int(o, "max_iterations", max_iterations), KORVEX_OK);
  EXPECT_EQ(korvex_options_set_real(o, "tolerance", tolerance), KORVEX_OK);
  EXPECT_EQ(korvex_options_set_int(o, "threads", 1), KORVEX_OK);
  return OptionsHandle(o);
}

std::vector<std::uint8_t> bytes_of(korvex_status (*to)(const korvex_sums *, void **, int64_t *),
                                   const korvex_sums *s) {
  void *b = nullptr;
  int64_t n = 0;
  EXPECT_EQ(to(s, &b, &n), KORVEX_OK);
  const auto *p = static_cast<const std::uint8_t *>(b);
  std::vector<std::uint8_t> out(p, p + n);
  korvex_free(b);
  return out;
}

struct Cut {
  std::size_t begin, end;
};

// A fit over the partitions CUTS of D, as a cluster runs it: each pass's
// sums computed in the order ARRIVAL (a permutation of the partitions),
// shipped as bytes, and added in partition order.  Partitions named in LOST
// are made anew (from their rows, checked against their summaries) before
// the second gate pass of every M-step.
struct Cluster {
  const Data &d;
  std::vector<Cut> cuts;
  std::vector<std::size_t> arrival;
  std::vector<std::size_t> lost;
  std::vector<ProblemHandle> problems;
  std::vector<SummaryHandle> summaries;
  CodingHandle coding;
  std::vector<PartitionHandle> parts;

  Cluster(const Data &data, std::vector<Cut> c, std::vector<std::size_t> order)
      : d(data), cuts(std::move(c)), arrival(std::move(order)) {
    for (std::size_t j = 0; j < cuts.size(); ++j) {
      problems.push_back(problem_of(d, cuts[j].begin, cuts[j].end, "part" + std::to_string(j)));
      korvex_summary *s = nullptr;
      EXPECT_EQ(korvex_summary_create(problems[j].get(), &s), KORVEX_OK) << korvex_last_error();
      // Summaries travel to the client as bytes.
      void *b = nullptr;
      int64_t n = 0;
      EXPECT_EQ(korvex_summary_to_bytes(s, &b, &n), KORVEX_OK);
      korvex_summary_destroy(s);
      EXPECT_EQ(korvex_summary_from_bytes(b, n, &s), KORVEX_OK) << korvex_last_error();
      korvex_free(b);
      summaries.emplace_back(s);
    }
    std::vector<const korvex_summary *> all;
    for (const SummaryHandle &s : summaries) all.push_back(s.get());
    korvex_coding *c0 = nullptr;
    EXPECT_EQ(korvex_coding_create(all.data(), static_cast<int64_t>(all.size()), &c0), KORVEX_OK)
        << korvex_last_error();
    coding.reset(c0);
    for (std::size_t j = 0; j < cuts.size(); ++j) parts.push_back(make_part(j));
  }

  PartitionHandle make_part(std::size_t j) {
    korvex_partition *p = nullptr;
    EXPECT_EQ(korvex_partition_create(problems[j].get(), coding.get(), summaries[j].get(), &p),
              KORVEX_OK)
        << korvex_last_error();
    return PartitionHandle(p);
  }

  // Runs the fit from the starting posteriors POST (all rows, K columns),
  // or at the parameters of START (POST empty).
  EmHandle run(const std::vector<double> &post, int64_t k, const korvex_options *o,
               const korvex_fit *start = nullptr) {
    korvex_em *e0 = nullptr;
    EXPECT_EQ(start != nullptr ? korvex_em_create_at(coding.get(), o, start, &e0)
                               : korvex_em_create(coding.get(), o, &e0),
              KORVEX_OK)
        << korvex_last_error();
    EmHandle em(e0);
    int gate_passes = 0;
    for (int guard = 0; guard < 100000; ++guard) {
      korvex_pass kind = KORVEX_PASS_NONE;
      void *req = nullptr;
      int64_t size = 0;
      EXPECT_EQ(korvex_em_request(em.get(), &kind, &req, &size), KORVEX_OK);
      if (kind == KORVEX_PASS_NONE) break;
      gate_passes = kind == KORVEX_PASS_GATE ? gate_passes + 1 : 0;
      if (gate_passes == 2)
        for (std::size_t j : lost) parts[j] = make_part(j);
      std::vector<std::vector<std::uint8_t>> shipped(cuts.size());
      for (std::size_t j : arrival) {
        const std::vector<double> mine =
            post.empty()
                ? std::vector<double>()
                : rows_of(post, d.rows(), static_cast<std::size_t>(k), cuts[j].begin, cuts[j].end);
        const bool needs_post = kind == KORVEX_PASS_START;
        korvex_sums *s = nullptr;
        const korvex_status st =
            korvex_partition_pass(parts[j].get(), req, size, needs_post ? mine.data() : nullptr,
                                  static_cast<int64_t>(cuts[j].end - cuts[j].begin), k, &s);
        if (st != KORVEX_OK) {
          // A partition made anew during a start's gate passes needs the
          // starting posteriors again.
          EXPECT_EQ(korvex_partition_pass(parts[j].get(), req, size, mine.data(),
                                          static_cast<int64_t>(cuts[j].end - cuts[j].begin), k, &s),
                    KORVEX_OK)
              << korvex_last_error();
        }
        shipped[j] = bytes_of(korvex_sums_to_bytes, s);
        korvex_sums_destroy(s);
      }
      korvex_free(req);
      SumsHandle total;
      for (std::size_t j = 0; j < cuts.size(); ++j) {
        korvex_sums *s = nullptr;
        EXPECT_EQ(
            korvex_sums_from_bytes(shipped[j].data(), static_cast<int64_t>(shipped[j].size()), &s),
            KORVEX_OK);
        if (!total)
          total.reset(s);
        else {
          EXPECT_EQ(korvex_sums_add(total.get(), s), KORVEX_OK);
          korvex_sums_destroy(s);
        }
      }
      const korvex_status st = korvex_em_advance(em.get(), total.get());
      EXPECT_EQ(st, KORVEX_OK) << korvex_last_error();
      if (st != KORVEX_OK) break;
    }
    return em;
  }
};

std::vector<double> em_array(const korvex_em *e, const char *name) {
  korvex_array a{};
  EXPECT_EQ(korvex_em_array(e, name, &a), KORVEX_OK) << name << ": " << korvex_last_error();
  return std::vector<double>(a.data, a.data + a.dim[0] * a.dim[1] * a.dim[2]);
}

double em_scalar(const korvex_em *e, const char *name) {
  double v = NAN;
  EXPECT_EQ(korvex_em_scalar(e, name, &v), KORVEX_OK) << name << ": " << korvex_last_error();
  return v;
}

void expect_relative(const std::vector<double> &a, const std::vector<double> &b, double tol,
                     const char *what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t j = 0; j < a.size(); ++j)
    EXPECT_LE(std::fabs(a[j] - b[j]), tol * std::max(1.0, std::fabs(b[j])))
        << what << "[" << j << "]: " << a[j] << " against " << b[j];
}

FitHandle estimate(const Data &d, const korvex_options *o) {
  const ProblemHandle whole = problem_of(d, 0, d.rows(), "");
  korvex_fit *f = nullptr;
  EXPECT_EQ(korvex_estimate(whole.get(), o, nullptr, nullptr, &f), KORVEX_OK)
      << korvex_last_error();
  return FitHandle(f);
}

FitHandle result_of(const korvex_em *em) {
  korvex_fit *f = nullptr;
  EXPECT_EQ(korvex_em_result(em, &f), KORVEX_OK) << korvex_last_error();
  return FitHandle(f);
}

TEST(PartitionFit, FollowsTheLibrarysFitFromTheSameStartToTheSameOptimum) {
  for (const char *family : {"continuous", "independence", "location", "logistic"}) {
    const Data d = simulate(3000, 11, family);
    const std::vector<double> post = random_posteriors(d.rows(), 2, 5);
    const std::vector<Cut> cuts{{0, 700}, {700, 2100}, {2100, 3000}};

    // Every E-step of a fixed number of iterations, then both to a tight
    // convergence.
    for (const auto &[iterations, tolerance] : {std::pair{25, 1e-300}, std::pair{2000, 1e-13}}) {
      SCOPED_TRACE(std::string(family) + ", " + std::to_string(iterations) + " iterations");
      const OptionsHandle o = options(iterations, tolerance);
      ASSERT_EQ(korvex_options_set_array(o.get(), "posteriors", static_cast<int64_t>(d.rows()), 2,
                                         post.data()),
                KORVEX_OK);
      const ProblemHandle whole = problem_of(d, 0, d.rows(), "");
      korvex_fit *f0 = nullptr;
      ASSERT_EQ(korvex_estimate(whole.get(), o.get(), nullptr, nullptr, &f0), KORVEX_OK)
          << korvex_last_error();
      const FitHandle f(f0);

      Cluster cluster(d, cuts, {0, 1, 2});
      const EmHandle em = cluster.run(post, 2, o.get());
      const std::vector<double> trace = em_array(em.get(), "trace");
      // The gate solvers (and the logistic experts' Newton steps) agree to
      // their accuracy; along the slow climb of a logistic fit EM carries
      // their differences further before both meet at the optimum.
      const bool slow = std::string(family) == "logistic" && iterations > 100;
      expect_relative(trace, fit_array(f.get(), "trace"), slow ? 1e-8 : 1e-9, "trace");
      EXPECT_EQ(em_scalar(em.get(), "iterations"), fit_scalar(f.get(), "iterations"));
      EXPECT_EQ(em_scalar(em.get(), "converged"), fit_scalar(f.get(), "converged"));
      EXPECT_EQ(em_scalar(em.get(), "free_parameters"), fit_scalar(f.get(), "free_parameters"));
      EXPECT_NEAR(em_scalar(em.get(), "bic"), fit_scalar(f.get(), "bic"),
                  1e-9 * std::fabs(fit_scalar(f.get(), "bic")));
      EXPECT_NEAR(em_scalar(em.get(), "icl"), fit_scalar(f.get(), "icl"),
                  1e-8 * std::fabs(fit_scalar(f.get(), "icl")));
      if (tolerance > 1e-100) {
        EXPECT_EQ(em_scalar(em.get(), "converged"), 1.0);
        expect_relative(em_array(em.get(), "weights"), fit_array(f.get(), "weights"), 1e-6,
                        "weights");
        // The optimum's log-likelihood to 1e-10, and the parameters there.
        const FitHandle result = result_of(em.get());
        EXPECT_NEAR(fit_scalar(result.get(), "loglik"), fit_scalar(f.get(), "loglik"),
                    1e-10 * std::fabs(fit_scalar(f.get(), "loglik")));
        const std::string fam = family;
        const char *means = fam == "location"   ? "cell_means"
                            : fam == "logistic" ? "expert_coefs"
                                                : "means";
        expect_relative(fit_array(result.get(), means), fit_array(f.get(), means), 1e-6, means);
        if (fam != "logistic") {
          expect_relative(em_array(em.get(), "covariances"), fit_array(f.get(), "covariances"),
                          1e-6, "covariances");
        } else {
          korvex_array none{};
          EXPECT_EQ(korvex_em_array(em.get(), "covariances", &none), KORVEX_NOT_AVAILABLE);
        }
        expect_relative(em_array(em.get(), "gates"), fit_array(f.get(), "gates"), 1e-5, "gates");
        if (!d.cats.empty())
          expect_relative(em_array(em.get(), "category_probs"),
                          fit_array(f.get(), "category_probs"), 1e-6, "category_probs");
      }
    }
  }
}

TEST(PartitionFit, DependsOnThePartitionOrderOnlyAndSurvivesLostPartitions) {
  const Data d = simulate(1500, 3, "independence");
  const std::vector<double> post = random_posteriors(d.rows(), 3, 9);
  const std::vector<Cut> cuts{{0, 400}, {400, 500}, {500, 1100}, {1100, 1500}};
  const OptionsHandle o = options(15, 1e-300);
  ASSERT_EQ(korvex_options_set_int(o.get(), "experts", 3), KORVEX_OK);

  Cluster in_order(d, cuts, {0, 1, 2, 3});
  const std::vector<double> reference = em_array(in_order.run(post, 3, o.get()).get(), "trace");
  ASSERT_EQ(reference.size(), 16u);

  Cluster shuffled(d, cuts, {2, 0, 3, 1});
  EXPECT_EQ(em_array(shuffled.run(post, 3, o.get()).get(), "trace"), reference);

  Cluster losing(d, cuts, {3, 2, 1, 0});
  losing.lost = {1, 2};
  EXPECT_EQ(em_array(losing.run(post, 3, o.get()).get(), "trace"), reference);
}

// The whole data's problem and the same rows as partitions: the same
// refusal, in the same words.
TEST(PartitionCoding, RefusesWhatTheEngineRefusesInItsWords) {
  struct Case {
    const char *what;
    void (*spoil)(Data &);
    const char *family = "independence";
  };
  const Case cases[] = {
      {"collinear",
       [](Data &d) {
         Random rng(1);
         for (std::size_t i = 0; i < d.rows(); ++i)
           d.x[2][i] = d.x[0][i] - 2.0 * d.x[1][i] + 1e-6 * rng.normal();
       }},
      {"identical", [](Data &d) { d.x[2] = d.x[0]; }},
      {"constant", [](Data &d) { std::fill(d.x[1].begin(), d.x[1].end(), 4.0); }},
      {"one source", [](Data &d) { std::fill(d.source.begin(), d.source.end(), 1.0); }},
      {"no first source",
       [](Data &d) {
         for (double &s : d.source) s = s == 1.0 ? 3.0 : 2.0;
       }},
      {"three sources", [](Data &d) { d.source[1200] = 7.0; }},
      {"overflow", [](Data &d) { d.x[0][900] = 1e300; }},
      // The same variable under other labels: its codes agree on every row.
      {"identical categories",
       [](Data &d) {
         for (std::size_t i = 0; i < d.rows(); ++i)
           d.cats[1][i] = d.cats[0][i] == "u" ? "1" : d.cats[0][i] == "v" ? "2" : "3";
       }},
      {"constant categories", [](Data &d) { std::fill(d.cats[0].begin(), d.cats[0].end(), "v"); }},
      // Labels of their own in every row, each partition's distinct too.
      {"identifier",
       [](Data &d) {
         for (std::size_t i = 0; i < d.rows(); ++i) d.cats[1][i] = "id" + std::to_string(i);
       }},
      // The logistic family's own.
      {"collinear covariates",
       [](Data &d) {
         for (std::size_t i = 0; i < d.rows(); ++i) d.z[i] = 3.0 * d.x[0][i] - 1.0;
       },
       "logistic"},
      {"constant covariate", [](Data &d) { std::fill(d.z.begin(), d.z.end(), 2.0); }, "logistic"},
      {"response of three values", [](Data &d) { d.y[700] = 2.0; }, "logistic"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Data d = simulate(2000, 4, c.family);
    c.spoil(d);
    const ProblemHandle whole = problem_of(d, 0, d.rows(), "");
    ASSERT_EQ(korvex_problem_check(whole.get()), KORVEX_INPUT_ERROR);
    const std::string expected = korvex_last_error();

    std::vector<SummaryHandle> summaries;
    std::vector<const korvex_summary *> all;
    for (const Cut cut : {Cut{0, 800}, Cut{800, 2000}}) {
      const ProblemHandle p = problem_of(d, cut.begin, cut.end, "");
      korvex_summary *s = nullptr;
      ASSERT_EQ(korvex_summary_create(p.get(), &s), KORVEX_OK) << korvex_last_error();
      summaries.emplace_back(s);
      all.push_back(s);
    }
    korvex_coding *coding = nullptr;
    ASSERT_EQ(korvex_coding_create(all.data(), 2, &coding), KORVEX_INPUT_ERROR);
    std::string got = korvex_last_error();
    if (std::string(c.what) == "overflow") {
      // The row is named within its partition: the same text but for the
      // row's number, 900 - 800 + 1.
      EXPECT_EQ(got, "row 101, column \"x1\"" + expected.substr(expected.find(':')));
    } else {
      EXPECT_EQ(got, expected);
    }
  }
}

TEST(PartitionCoding, NamesTheFileAndLineOfABadValueAndARowsChange) {
  Data d = simulate(500, 8);
  d.x[1][37] = NAN;
  const ProblemHandle p = problem_of(d, 0, 500, "data/part-3.csv");
  korvex_summary *s = nullptr;
  ASSERT_EQ(korvex_summary_create(p.get(), &s), KORVEX_INPUT_ERROR);
  EXPECT_EQ(std::string(korvex_last_error()),
            "\"data/part-3.csv\" line 39, column \"x2\": missing value");

  // A partition read again after a loss is checked against its summary.
  Data e = simulate(500, 8);
  Cluster cluster(e, {{0, 200}, {200, 500}}, {0, 1});
  int64_t rows = 0;
  uint64_t checksum = 0;
  ASSERT_EQ(korvex_summary_rows(cluster.summaries[1].get(), &rows, &checksum), KORVEX_OK);
  EXPECT_EQ(rows, 300);
  for (const auto &[what, rows_end, change] :
       {std::tuple{"value", 500, 1e-9}, std::tuple{"length", 499, 0.0}}) {
    SCOPED_TRACE(what);
    Data changed = e;
    changed.x[0][300] += change;
    const ProblemHandle again = problem_of(changed, 200, rows_end, "part1");
    korvex_partition *part = nullptr;
    ASSERT_EQ(korvex_partition_create(again.get(), cluster.coding.get(), cluster.summaries[1].get(),
                                      &part),
              KORVEX_INPUT_ERROR);
    EXPECT_EQ(
        std::string(korvex_last_error()).rfind("\"part1\" has changed since the fit began", 0), 0u)
        << korvex_last_error();
  }
}

TEST(PartitionBytes, RefuseWhatIsNotTheirs) {
  const Data d = simulate(300, 2);
  Cluster cluster(d, {{0, 300}}, {0});
  void *b = nullptr;
  int64_t n = 0;
  ASSERT_EQ(korvex_coding_to_bytes(cluster.coding.get(), &b, &n), KORVEX_OK);
  std::vector<std::uint8_t> coding(static_cast<std::uint8_t *>(b),
                                   static_cast<std::uint8_t *>(b) + n);
  korvex_free(b);
  korvex_coding *c = nullptr;
  ASSERT_EQ(korvex_coding_from_bytes(coding.data(), n, &c), KORVEX_OK);
  korvex_coding_destroy(c);
  struct Case {
    const char *what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> later = coding, cut(coding.begin(), coding.end() - 3), wrong = coding;
  later[6] = 9;  // format version
  wrong[3] = 1;  // a summary's kind
  for (const Case &k : {Case{"later", later}, Case{"cut", cut}, Case{"kind", wrong}}) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(korvex_coding_from_bytes(k.bytes.data(), static_cast<int64_t>(k.bytes.size()), &c),
              KORVEX_INPUT_ERROR);
  }
  korvex_summary *s = nullptr;
  EXPECT_EQ(korvex_summary_from_bytes(coding.data(), n, &s), KORVEX_INPUT_ERROR);
}

// The lines with every number but the expert's replaced by "#".
std::vector<std::string> without_numbers(std::vector<std::string> lines) {
  const std::regex number("\\(\\|linear predictor\\| up to [0-9.e+-]+");
  for (std::string &l : lines) l = std::regex_replace(l, number, "(|linear predictor| up to #");
  return lines;
}

// A mixed expert, an expert of the first source alone far from it (its
// gate separates the sources) and one individual 200 standard deviations
// out (outside every expert).
Data separated_with_outlier() {
  Random rng(21);
  Data d;
  const std::size_t n = 2001;
  d.x.assign(3, std::vector<double>(n));
  d.source.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool pure = i >= 1700;
    d.x[0][i] = (pure ? 8.0 : 0.0) + rng.normal();
    d.x[1][i] = 1000.0 + (pure ? 3.0 : 0.0) + rng.normal();
    d.x[2][i] = (pure ? -6.0 : 0.0) + rng.normal();
    const double eta = 0.8 * d.x[0][i] + 0.2 * d.x[2][i];
    d.source[i] = pure ? 1.0 : (rng.uniform() < 1.0 / (1.0 + std::exp(-eta)) ? 2.0 : 1.0);
  }
  d.x[0][n - 1] = 400.0;
  d.source[n - 1] = 2.0;
  return d;
}

TEST(PartitionResult, IsTheEnginesFitWithItsWarningsAndModelDocument) {
  const Data d = separated_with_outlier();
  std::vector<double> post(d.rows() * 2);
  for (std::size_t i = 0; i < d.rows(); ++i) {
    const double first = i + 1 == d.rows() ? 0.5 : i < 1700 ? 0.8 : 0.2;
    post[i] = first;
    post[i + d.rows()] = 1.0 - first;
  }
  const OptionsHandle o = options(300, 1e-8);
  ASSERT_EQ(korvex_options_set_array(o.get(), "posteriors", static_cast<int64_t>(d.rows()), 2,
                                     post.data()),
            KORVEX_OK);
  const FitHandle engine = estimate(d, o.get());
  Cluster cluster(d, {{0, 900}, {900, 1750}, {1750, d.rows()}}, {2, 0, 1});
  const EmHandle em = cluster.run(post, 2, o.get());
  const FitHandle fit = result_of(em.get());

  // The same warnings, in the same words; the numbers of a separating gate
  // say only where each solver stopped.
  const std::vector<std::string> warnings = fit_texts(fit.get(), "warnings");
  EXPECT_EQ(without_numbers(warnings), without_numbers(fit_texts(engine.get(), "warnings")))
      << ::testing::PrintToString(warnings);
  ASSERT_EQ(warnings.size(), 2u) << ::testing::PrintToString(warnings);
  EXPECT_EQ(warnings[0].rfind("expert 2: the gate separates the sources", 0), 0u);
  EXPECT_EQ(warnings[1],
            "1 individual lies outside every expert (the library's density thresholds excluded "
            "it): they take no part in the fit");
  for (const char *name : {"loglik", "bic", "aic", "icl"})
    EXPECT_NEAR(fit_scalar(fit.get(), name), fit_scalar(engine.get(), name),
                1e-6 * std::fabs(fit_scalar(engine.get(), name)))
        << name;
  for (const char *name :
       {"free_parameters", "individuals", "first_source_individuals", "experts", "excluded"})
    EXPECT_EQ(fit_scalar(fit.get(), name), fit_scalar(engine.get(), name)) << name;
  for (const char *name : {"continuous", "gate_columns", "source", "labels:source"})
    EXPECT_EQ(fit_texts(fit.get(), name), fit_texts(engine.get(), name)) << name;
  EXPECT_EQ(fit_array(fit.get(), "trace"), em_array(em.get(), "trace"));

  // Its model document evaluates the rows as the engine's fit does, and
  // reads back to the same document.
  char *json = nullptr;
  ASSERT_EQ(korvex_fit_to_json(fit.get(), &json), KORVEX_OK) << korvex_last_error();
  korvex_fit *loaded0 = nullptr;
  ASSERT_EQ(korvex_fit_from_json(json, &loaded0), KORVEX_OK) << korvex_last_error();
  const FitHandle loaded(loaded0);
  char *again = nullptr;
  ASSERT_EQ(korvex_fit_to_json(loaded.get(), &again), KORVEX_OK);
  EXPECT_STREQ(again, json);
  korvex_free(json);
  korvex_free(again);
  const ProblemHandle whole = problem_of(d, 0, d.rows(), "");
  korvex_evaluation *e0 = nullptr;
  ASSERT_EQ(korvex_evaluate(loaded.get(), whole.get(), &e0), KORVEX_OK) << korvex_last_error();
  const EvaluationHandle ev(e0);
  const std::vector<double> p = korvex::testing::evaluation_array(ev.get(), "posteriors");
  const std::vector<double> expected = fit_array(engine.get(), "posteriors");
  ASSERT_EQ(p.size(), expected.size());
  double worst = 0.0;
  for (std::size_t j = 0; j < p.size(); ++j) worst = std::max(worst, std::fabs(p[j] - expected[j]));
  EXPECT_LT(worst, 1e-6);
  // Rows a fit over partitions does not hold, and what it cannot give.
  korvex_array a{};
  EXPECT_EQ(korvex_fit_array(fit.get(), "posteriors", &a), KORVEX_NOT_AVAILABLE);
  ASSERT_EQ(korvex_options_set_int(o.get(), "standard_errors", 1), KORVEX_OK);
  korvex_em *none = nullptr;
  EXPECT_EQ(korvex_em_create(cluster.coding.get(), o.get(), &none), KORVEX_USAGE_ERROR);
  EXPECT_STREQ(korvex_last_error(), "standard errors are not available for a fit over partitions");
}

// An individual 30 standard deviations out, which every expert excludes
// from the second E-step on: the fit leaves it out, but the log-likelihood
// holds its log density at parameters that are not its optimum, so that
// the gates' remaining distance to the root of their score equations shows
// in it to first order.  The partitions follow korvex_estimate's library
// M-step (its Powell hybrid solves of the gates) to the same optimum.
TEST(PartitionFit, FollowsTheLibraryWithAnIndividualOutsideEveryExpert) {
  for (const char *family : {"continuous", "independence"}) {
    SCOPED_TRACE(family);
    Data d = simulate(700, 13, family);
    d.x[2][17] = 30.0;
    const std::vector<double> post = random_posteriors(d.rows(), 2, 5);
    const OptionsHandle o = options(2000, 1e-10);
    ASSERT_EQ(korvex_options_set_array(o.get(), "posteriors", static_cast<int64_t>(d.rows()), 2,
                                       post.data()),
              KORVEX_OK);
    ASSERT_EQ(korvex_options_set_text(o.get(), "mstep", "library"), KORVEX_OK);
    const FitHandle engine = estimate(d, o.get());
    ASSERT_EQ(fit_scalar(engine.get(), "excluded"), 1.0);
    Cluster cluster(d, {{0, 300}, {300, 700}}, {1, 0});
    const EmHandle em = cluster.run(post, 2, o.get());
    EXPECT_EQ(em_scalar(em.get(), "excluded"), 1.0);
    EXPECT_EQ(em_scalar(em.get(), "iterations"), fit_scalar(engine.get(), "iterations"));
    // Along the way the two gate solvers agree to their accuracy, as
    // without the outlier; at the end to 1e-10.
    const std::vector<double> trace = em_array(em.get(), "trace"),
                              expected = fit_array(engine.get(), "trace");
    expect_relative(trace, expected, 1e-9, "trace");
    EXPECT_NEAR(trace.back(), expected.back(), 1e-10 * std::fabs(expected.back()));
  }
}

TEST(PartitionResult, NotBeforeTheFitHasEnded) {
  const Data d = simulate(400, 2);
  Cluster cluster(d, {{0, 400}}, {0});
  korvex_em *e0 = nullptr;
  ASSERT_EQ(korvex_em_create(cluster.coding.get(), nullptr, &e0), KORVEX_OK);
  const EmHandle em(e0);
  korvex_fit *f = nullptr;
  EXPECT_EQ(korvex_em_result(em.get(), &f), KORVEX_USAGE_ERROR);
}

// A start at a fit's parameters: korvex_estimate's fit that stopped right
// after its first M-step sets the partitions' fit on korvex_estimate's own
// path from that M-step on; a sample's fit (another scale) starts at its
// parameters in the data's units, which the log densities of the sample's
// model on every row sum to.
TEST(PartitionStart, AtAFitsParametersGoesOnAsTheEngineFromThem) {
  for (const char *family : {"continuous", "independence", "location", "logistic"}) {
    SCOPED_TRACE(family);
    const Data d = simulate(2500, 17, family);
    const std::vector<double> post = random_posteriors(d.rows(), 2, 3);
    const OptionsHandle o = options(2000, 1e-13);
    ASSERT_EQ(korvex_options_set_array(o.get(), "posteriors", static_cast<int64_t>(d.rows()), 2,
                                       post.data()),
              KORVEX_OK);
    const FitHandle engine = estimate(d, o.get());
    const OptionsHandle first = options(0, 1e-300);
    ASSERT_EQ(korvex_options_set_array(first.get(), "posteriors", static_cast<int64_t>(d.rows()), 2,
                                       post.data()),
              KORVEX_OK);
    const FitHandle after_m_step = estimate(d, first.get());
    Cluster cluster(d, {{0, 1000}, {1000, 2500}}, {1, 0});
    const EmHandle em = cluster.run({}, 2, options(2000, 1e-13).get(), after_m_step.get());
    const FitHandle fit = result_of(em.get());
    // The first E-step at the same parameters; then the two gate solvers
    // agree to their accuracy along the way and meet at the optimum.
    const std::vector<double> trace = fit_array(fit.get(), "trace"),
                              expected = fit_array(engine.get(), "trace");
    EXPECT_NEAR(trace[0], expected[0], 1e-13 * std::fabs(expected[0]));
    EXPECT_NEAR(trace.back(), expected.back(), 1e-10 * std::fabs(expected.back()));
    EXPECT_EQ(fit_scalar(fit.get(), "converged"), 1.0);
    EXPECT_EQ(fit_scalar(engine.get(), "converged"), 1.0);

    Data sample = d;
    for (auto &x : sample.x) x.resize(600);
    for (auto &c : sample.cats) c.resize(600);
    if (!sample.y.empty()) {
      sample.y.resize(600);
      sample.z.resize(600);
    }
    sample.source.resize(600);
    const OptionsHandle few = options(200, 1e-8);
    ASSERT_EQ(korvex_options_set_int(few.get(), "starts", 3), KORVEX_OK);
    const FitHandle sample_fit = estimate(sample, few.get());
    const EmHandle from_sample = cluster.run({}, 2, options(3, 1e-300).get(), sample_fit.get());
    const ProblemHandle whole = problem_of(d, 0, d.rows(), "");
    korvex_evaluation *e0 = nullptr;
    ASSERT_EQ(korvex_evaluate(sample_fit.get(), whole.get(), &e0), KORVEX_OK);
    const EvaluationHandle ev(e0);
    double total = 0.0;
    for (double v : korvex::testing::evaluation_array(ev.get(), "log_density")) total += v;
    const std::vector<double> sampled = em_array(from_sample.get(), "trace");
    ASSERT_EQ(sampled.size(), 4u);
    EXPECT_NEAR(sampled[0], total, 1e-10 * std::fabs(total));
    EXPECT_GE(sampled[3], sampled[0]);
  }
}

TEST(PartitionStart, RefusesAFitOfOtherColumnsOrLabels) {
  const Data d = simulate(1200, 5, "independence");
  Cluster cluster(d, {{0, 1200}}, {0});
  struct Case {
    const char *what;
    void (*change)(Data &);
    const char *message;
  };
  const Case cases[] = {
      {"a label the sample lacks",
       [](Data &s) {
         for (std::string &c : s.cats[0])
           if (c == "w") c = "v";
       },
       "the starting fit does not belong to the coding: column \"c1\" has 2 labels in it and 3 "
       "in the data (a start needs every label of the data)"},
      {"another family",
       [](Data &s) {
         s.family = "continuous";
         s.cats.clear();
       },
       "the starting fit does not belong to the coding: it is of the continuous family, not the "
       "independence"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Data sample = d;
    c.change(sample);
    const OptionsHandle o = options(50, 1e-6);
    ASSERT_EQ(korvex_options_set_int(o.get(), "starts", 2), KORVEX_OK);
    const FitHandle start = estimate(sample, o.get());
    korvex_em *em = nullptr;
    EXPECT_EQ(korvex_em_create_at(cluster.coding.get(), o.get(), start.get(), &em),
              KORVEX_USAGE_ERROR);
    EXPECT_STREQ(korvex_last_error(), c.message);
  }
}

// Model selection over partitions: every K from the sample fit's model of
// that K, one after the other through the same requests, each as its own
// fit of one K; the table's criteria from each K's log-likelihood; the K
// kept is the engine's.
TEST(PartitionSelection, RunsEachKFromItsSampleModelAndKeepsTheEnginesChoice) {
  const Data d = simulate(3000, 23);
  Data sample = d;
  for (auto &x : sample.x) x.resize(800);
  sample.source.resize(800);
  const OptionsHandle o = options(500, 1e-8);
  ASSERT_EQ(korvex_options_set_int(o.get(), "starts", 4), KORVEX_OK);
  ASSERT_EQ(korvex_options_set_text(o.get(), "experts", "1:3"), KORVEX_OK);
  ASSERT_EQ(korvex_options_set_text(o.get(), "init", "kmeans"), KORVEX_OK);
  const FitHandle sample_fit = estimate(sample, o.get());
  Cluster cluster(d, {{0, 1300}, {1300, 3000}}, {0, 1});
  const EmHandle em = cluster.run({}, 0, o.get(), sample_fit.get());
  const FitHandle fit = result_of(em.get());
  int64_t count = 0;
  ASSERT_EQ(korvex_fit_candidate_count(fit.get(), &count), KORVEX_OK);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(fit_array(fit.get(), "selection_experts"), (std::vector<double>{1, 2, 3}));
  const std::vector<double> bic = fit_array(fit.get(), "selection_bic");
  std::size_t best = 0;
  for (int64_t j = 0; j < count; ++j) {
    SCOPED_TRACE(j);
    const korvex_fit *c = nullptr;
    ASSERT_EQ(korvex_fit_candidate(fit.get(), j, &c), KORVEX_OK);
    const double l = fit_scalar(c, "loglik"), df = fit_scalar(c, "free_parameters");
    EXPECT_NEAR(bic[static_cast<std::size_t>(j)], -2.0 * l + df * std::log(3000.0),
                1e-9 * std::fabs(l));
    if (bic[static_cast<std::size_t>(j)] < bic[best]) best = static_cast<std::size_t>(j);
    // The same fit as a run of that K alone.
    const OptionsHandle one = options(500, 1e-8);
    ASSERT_EQ(korvex_options_set_int(one.get(), "experts", j + 1), KORVEX_OK);
    const korvex_fit *from = nullptr;
    ASSERT_EQ(korvex_fit_candidate(sample_fit.get(), j, &from), KORVEX_OK);
    const EmHandle alone = cluster.run({}, 0, one.get(), from);
    EXPECT_EQ(fit_array(c, "trace"), em_array(alone.get(), "trace"));
  }
  EXPECT_EQ(fit_scalar(fit.get(), "selected"), static_cast<double>(best));
  EXPECT_EQ(fit_scalar(fit.get(), "experts"), static_cast<double>(best + 1));
  const FitHandle engine = estimate(d, o.get());
  EXPECT_EQ(fit_scalar(fit.get(), "experts"), fit_scalar(engine.get(), "experts"));
  EXPECT_NEAR(fit_scalar(fit.get(), "loglik"), fit_scalar(engine.get(), "loglik"),
              1e-6 * std::fabs(fit_scalar(engine.get(), "loglik")));
}

// A categorical column of numbers is labelled as the engine labels it
// ("100000", not "1e+05"; "1e+16"), coded in numeric order, so that a model
// fitted over partitions evaluates rows of any front end as the engine's.
TEST(PartitionResult, LabelsNumbersAsTheEngineDoes) {
  Data d = simulate(1500, 31, "independence");
  Random rng(4);
  const double values[] = {100000.0, 0.5, 1e16, -0.0001};
  d.number_cats.emplace_back(d.rows());
  for (double &v : d.number_cats[0]) v = values[rng.categorical({0.4, 0.3, 0.2, 0.1})];
  const std::vector<double> post = random_posteriors(d.rows(), 2, 8);
  const OptionsHandle o = options(30, 1e-300);
  ASSERT_EQ(korvex_options_set_array(o.get(), "posteriors", static_cast<int64_t>(d.rows()), 2,
                                     post.data()),
            KORVEX_OK);
  const FitHandle engine = estimate(d, o.get());
  Cluster cluster(d, {{0, 500}, {500, 1500}}, {0, 1});
  const FitHandle fit = result_of(cluster.run(post, 2, o.get()).get());
  EXPECT_EQ(fit_texts(fit.get(), "labels:n1"),
            (std::vector<std::string>{"-0.0001", "0.5", "100000", "1e+16"}));
  EXPECT_EQ(fit_texts(fit.get(), "labels:n1"), fit_texts(engine.get(), "labels:n1"));
  EXPECT_EQ(fit_texts(fit.get(), "gate_columns"), fit_texts(engine.get(), "gate_columns"));
  expect_relative(fit_array(fit.get(), "category_probs"), fit_array(engine.get(), "category_probs"),
                  1e-6, "category_probs");
}

// Case weights over partitions: the engine's weighted fit of the same rows
// from the same posteriors, and for whole weights the fit of the rows
// repeated (weight 0: left out), whose log-likelihood, scales and criteria
// are the weighted fit's by the mathematics of repetition.
TEST(PartitionFit, WeightedRowsAreTheEnginesWeightedFitAndRepeatedRows) {
  for (const char *family : {"continuous", "independence", "location", "logistic"}) {
    SCOPED_TRACE(family);
    Data d = simulate(1200, 19, family);
    Random rng(6);
    for (std::size_t i = 0; i < d.rows(); ++i)
      d.weight.push_back(static_cast<double>(rng.categorical({0.1, 0.4, 0.3, 0.2})));
    const std::vector<double> post = random_posteriors(d.rows(), 2, 7);
    const OptionsHandle o = options(20, 1e-300);
    ASSERT_EQ(korvex_options_set_array(o.get(), "posteriors", static_cast<int64_t>(d.rows()), 2,
                                       post.data()),
              KORVEX_OK);
    const FitHandle engine = estimate(d, o.get());
    Cluster cluster(d, {{0, 500}, {500, 1200}}, {1, 0});
    const FitHandle fit = result_of(cluster.run(post, 2, o.get()).get());
    const std::vector<double> trace = fit_array(fit.get(), "trace");
    expect_relative(trace, fit_array(engine.get(), "trace"), 1e-9, "trace");
    for (const char *name : {"loglik", "bic", "icl"})
      EXPECT_NEAR(fit_scalar(fit.get(), name), fit_scalar(engine.get(), name),
                  1e-10 * std::fabs(fit_scalar(engine.get(), name)))
          << name;

    // Each row repeated as often as its weight says.
    Data rep = d;
    rep.weight.clear();
    for (auto &x : rep.x) x.clear();
    for (auto &c : rep.cats) c.clear();
    rep.y.clear();
    rep.z.clear();
    rep.source.clear();
    std::vector<std::size_t> from;
    for (std::size_t i = 0; i < d.rows(); ++i)
      for (int t = 0; t < static_cast<int>(d.weight[i]); ++t) {
        from.push_back(i);
        for (std::size_t m = 0; m < d.x.size(); ++m) rep.x[m].push_back(d.x[m][i]);
        for (std::size_t l = 0; l < d.cats.size(); ++l) rep.cats[l].push_back(d.cats[l][i]);
        if (!d.y.empty()) {
          rep.y.push_back(d.y[i]);
          rep.z.push_back(d.z[i]);
        }
        rep.source.push_back(d.source[i]);
      }
    std::vector<double> rep_post(from.size() * 2);
    for (std::size_t r = 0; r < from.size(); ++r)
      for (std::size_t e = 0; e < 2; ++e)
        rep_post[r + e * from.size()] = post[from[r] + e * d.rows()];
    const OptionsHandle ro = options(20, 1e-300);
    ASSERT_EQ(korvex_options_set_array(ro.get(), "posteriors", static_cast<int64_t>(from.size()), 2,
                                       rep_post.data()),
              KORVEX_OK);
    const FitHandle repeated = estimate(rep, ro.get());
    expect_relative(trace, fit_array(repeated.get(), "trace"), 1e-9, "repeated trace");
    EXPECT_NEAR(fit_scalar(fit.get(), "bic"), fit_scalar(repeated.get(), "bic"),
                1e-10 * std::fabs(fit_scalar(repeated.get(), "bic")));
  }
}

TEST(PartitionCoding, TakesWeightedPartitionsOnlyTogether) {
  Data d = simulate(600, 6);
  d.weight.assign(d.rows(), 1.0);
  const ProblemHandle weighted = problem_of(d, 0, 300, "");
  d.weight.clear();
  const ProblemHandle plain = problem_of(d, 300, 600, "");
  korvex_summary *a = nullptr, *b = nullptr;
  ASSERT_EQ(korvex_summary_create(weighted.get(), &a), KORVEX_OK) << korvex_last_error();
  const SummaryHandle ha(a);
  ASSERT_EQ(korvex_summary_create(plain.get(), &b), KORVEX_OK) << korvex_last_error();
  const SummaryHandle hb(b);
  const korvex_summary *both[] = {a, b};
  korvex_coding *c = nullptr;
  EXPECT_EQ(korvex_coding_create(both, 2, &c), KORVEX_USAGE_ERROR);
  // A coding of weighted rows and a partition without weights.
  ASSERT_EQ(korvex_coding_create(both, 1, &c), KORVEX_OK) << korvex_last_error();
  const CodingHandle coding(c);
  korvex_partition *part = nullptr;
  EXPECT_EQ(korvex_partition_create(plain.get(), coding.get(), nullptr, &part), KORVEX_USAGE_ERROR);
  EXPECT_STREQ(korvex_last_error(), "the coding is of weighted rows; the partition has no weights");
}

}  // namespace
