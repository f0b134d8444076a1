// Per-iteration cost of a fit over partitions against korvex_estimate on the
// same rows, both on one thread: the data's passes of the partition path
// (one E-step pass and the gates' Newton passes per iteration) on P
// partitions, beside the engine's library M-step.  Initialisation is left
// out of both: each is timed at two iteration counts and the difference
// divided by the extra iterations.
//   korvex_partition_bench ROWS [PARTITIONS] [ITERATIONS]
#include <sys/sysinfo.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "korvex/fit.h"

namespace {

// These two sizes also fix the shape of the posterior matrix, rows by kExperts, so simulate,
// options and the slicing in partition_seconds must all use them.
constexpr int kCont = 6, kExperts = 4;

// A failure ends the process at once with status 1, so callers need no cleanup path for the
// handles they hold.
void check(korvex_status s, const char *what) {
  if (s != KORVEX_OK) {
    std::fprintf(stderr, "%s: %s\n", what, korvex_last_error());
    std::exit(1);
  }
}

// Columns are separate vectors, while post is one column-major matrix: row i of expert e sits at i
// + e * n.
struct Data {
  std::vector<std::vector<double>> x;
  std::vector<double> source;
  std::vector<double> post;
};

Data simulate(std::size_t n) {
  // The fixed seed gives the same rows for the same ROWS on every run of a given build.
  std::mt19937_64 rng(7);
  std::normal_distribution<double> z;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Data d;
  d.x.assign(kCont, std::vector<double>(n));
  d.source.resize(n);
  d.post.resize(n * kExperts);
  for (std::size_t i = 0; i < n; ++i) {
    const int k = static_cast<int>(u(rng) * kExperts);
    // Only odd columns depend on the cluster: for k = 2 column 1 has mean 3.0, while column 0
    // stays at mean 0.
    for (int m = 0; m < kCont; ++m)
      d.x[static_cast<std::size_t>(m)][i] = 1.5 * k * (m % 2) + z(rng);
    // For x[0] = 1 and k = 2 the exponent is -0.5 + 0.4 = -0.1, so source is 2 with probability of
    // about 0.525 and otherwise 1.
    d.source[i] = u(rng) < 1.0 / (1.0 + std::exp(-0.5 * d.x[0][i] + 0.2 * k)) ? 2.0 : 1.0;
    double t = 0.0;
    // The raw draws are stored and summed first, then divided by t, so that each row's posteriors
    // add up to 1.
    for (int e = 0; e < kExperts; ++e) t += d.post[i + static_cast<std::size_t>(e) * n] = u(rng);
    for (int e = 0; e < kExperts; ++e) d.post[i + static_cast<std::size_t>(e) * n] /= t;
  }
  return d;
}

// Builds a problem on the half-open row range [b, e) by offsetting each column pointer by b. The
// caller owns the result and must destroy it.
korvex_problem *problem(const Data &d, std::size_t b, std::size_t e) {
  korvex_problem *p = nullptr;
  check(korvex_problem_create("continuous", &p), "problem");
  for (int m = 0; m < kCont; ++m) {
    const std::string name = "x" + std::to_string(m + 1);
    check(korvex_problem_add_numeric(p, name.c_str(), static_cast<int64_t>(e - b),
                                     d.x[static_cast<std::size_t>(m)].data() + b),
          "column");
    check(korvex_problem_set_role(p, name.c_str(), KORVEX_ROLE_CONTINUOUS), "role");
  }
  check(korvex_problem_add_numeric(p, "s", static_cast<int64_t>(e - b), d.source.data() + b),
        "source");
  check(korvex_problem_set_source(p, "s", "1"), "source");
  return p;
}

korvex_options *options(int iterations, const Data &d) {
  korvex_options *o = nullptr;
  check(korvex_options_create(&o), "options");
  check(korvex_options_set_int(o, "experts", kExperts), "experts");
  check(korvex_options_set_int(o, "threads", 1), "threads");
  check(korvex_options_set_int(o, "max_iterations", iterations), "max_iterations");
  // With a tolerance this small the iteration cap should decide the length of a run. The
  // per-iteration figures in main rely on that, since they divide by the extra iterations asked
  // for.
  check(korvex_options_set_real(o, "tolerance", 1e-300), "tolerance");
  check(korvex_options_set_array(o, "posteriors", static_cast<int64_t>(d.source.size()), kExperts,
                                 d.post.data()),
        "posteriors");
  return o;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double engine_seconds(const Data &d, int iterations, double &loglik) {
  korvex_problem *p = problem(d, 0, d.source.size());
  korvex_options *o = options(iterations, d);
  korvex_fit *f = nullptr;
  // The problem and options are built before the clock starts, so only the estimate call is timed.
  const auto t0 = std::chrono::steady_clock::now();
  check(korvex_estimate(p, o, nullptr, nullptr, &f), "estimate");
  const double t = seconds_since(t0);
  check(korvex_fit_scalar(f, "loglik", &loglik), "loglik");
  korvex_fit_destroy(f);
  korvex_options_destroy(o);
  korvex_problem_destroy(p);
  return t;
}

// Seconds of the fit's passes, the passes run and the last log-likelihood.
double partition_seconds(const Data &d, std::size_t parts, int iterations, int &passes,
                         double &loglik) {
  const std::size_t n = d.source.size();
  std::vector<korvex_problem *> problems;
  std::vector<korvex_summary *> summaries;
  for (std::size_t j = 0; j < parts; ++j) {
    // Integer bounds leave no gap or overlap: 10 rows in 3 parts give [0, 3), [3, 6) and [6, 10).
    // The posterior slices below must use the same formula.
    problems.push_back(problem(d, n * j / parts, n * (j + 1) / parts));
    korvex_summary *s = nullptr;
    check(korvex_summary_create(problems.back(), &s), "summary");
    summaries.push_back(s);
  }
  korvex_coding *coding = nullptr;
  // The coding is made from the summaries of all partitions, so every summary must exist before
  // the first partition is created.
  check(korvex_coding_create(summaries.data(), static_cast<int64_t>(parts), &coding), "coding");
  std::vector<korvex_partition *> partitions(parts);
  std::vector<std::vector<double>> post(parts);
  for (std::size_t j = 0; j < parts; ++j) {
    check(korvex_partition_create(problems[j], coding, nullptr, &partitions[j]), "partition");
    const std::size_t b = n * j / parts, e = n * (j + 1) / parts;
    // Copies rows b to e of each expert's column in turn, which leaves a smaller column-major
    // matrix. With n = 10 and rows [3, 6), expert 1 supplies elements 13 to 15.
    for (int k = 0; k < kExperts; ++k)
      post[j].insert(post[j].end(), d.post.begin() + static_cast<std::ptrdiff_t>(b + k * n),
                     d.post.begin() + static_cast<std::ptrdiff_t>(e + k * n));
  }
  korvex_options *o = options(iterations, d);
  korvex_em *em = nullptr;
  check(korvex_em_create(coding, o, &em), "em");
  passes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  // Each turn asks the EM object for a pass, runs it on every partition, merges the sums and hands
  // them back through advance, which must happen before the next request. KORVEX_PASS_NONE ends
  // the loop.
  for (;;) {
    korvex_pass kind = KORVEX_PASS_NONE;
    void *req = nullptr;
    int64_t size = 0;
    check(korvex_em_request(em, &kind, &req, &size), "request");
    if (kind == KORVEX_PASS_NONE) break;
    korvex_sums *total = nullptr;
    for (std::size_t j = 0; j < parts; ++j) {
      // Only the start pass is given posteriors; the other passes get a null pointer.
      const bool start = kind == KORVEX_PASS_START;
      korvex_sums *s = nullptr;
      check(korvex_partition_pass(partitions[j], req, size, start ? post[j].data() : nullptr,
                                  static_cast<int64_t>(post[j].size() / kExperts), kExperts, &s),
            "pass");
      // The first partition's sums become the accumulator; later ones are added to it and
      // destroyed at once.
      if (total == nullptr) {
        total = s;
      } else {
        check(korvex_sums_add(total, s), "add");
        korvex_sums_destroy(s);
      }
    }
    // All partitions read the same request, so it can be freed only after the inner loop.
    korvex_free(req);
    check(korvex_em_advance(em, total), "advance");
    korvex_sums_destroy(total);
    ++passes;
  }
  const double t = seconds_since(t0);
  check(korvex_em_scalar(em, "loglik", &loglik), "loglik");
  korvex_em_destroy(em);
  korvex_options_destroy(o);
  korvex_coding_destroy(coding);
  for (std::size_t j = 0; j < parts; ++j) {
    korvex_partition_destroy(partitions[j]);
    korvex_summary_destroy(summaries[j]);
    korvex_problem_destroy(problems[j]);
  }
  return t;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: korvex_partition_bench ROWS [PARTITIONS] [ITERATIONS]\n");
    return 2;
  }
  // Parsing as a floating-point number lets ROWS be written as 1e6.
  const auto rows = static_cast<std::size_t>(std::atof(argv[1]));
  const std::size_t parts = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 1;
  const int extra = argc > 3 ? std::atoi(argv[3]) : 10;
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("rows %zu, d = %d, K = %d, partitions %zu, one thread; cores %ld, load %.2f\n", rows,
              kCont, kExperts, parts, sysconf(_SC_NPROCESSORS_ONLN), load[0]);
  const Data d = simulate(rows);
  double l1 = 0.0, l2 = 0.0;
  const double e1 = engine_seconds(d, 2, l1), e2 = engine_seconds(d, 2 + extra, l2);
  int p1 = 0, p2 = 0;
  double m1 = 0.0, m2 = 0.0;
  const double s1 = partition_seconds(d, parts, 2, p1, m1),
               s2 = partition_seconds(d, parts, 2 + extra, p2, m2);
  // Costs common to both runs cancel: 3 s for 2 iterations and 8 s for 12 give 0.5 s per
  // iteration.
  const double engine = (e2 - e1) / extra, sums = (s2 - s1) / extra;
  std::printf("engine (library M-step): %.4f s per iteration\n", engine);
  std::printf("partitions (sums):       %.4f s per iteration, %.2f passes per iteration\n", sums,
              static_cast<double>(p2 - p1) / extra);
  std::printf("ratio %.2f\n", sums / engine);
  // Both paths start from the same posteriors, so this shows how closely their longer runs agree.
  std::printf("log-likelihood after %d iterations: relative difference %.2g\n", 2 + extra,
              std::fabs(m2 - l2) / std::fabs(l2));
  return 0;
}
