// korvex-fit run as a user runs it, on CSV files the tests write: recovery of
// the generating model in every family, a log-likelihood that never falls,
// exact messages for bad input, reproducibility and the demo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/korvex_fit_program.hpp"
#include "support/mixture_simulator.hpp"
#include "support/run_program.hpp"

namespace {

using korvex::testing::csv_rows;
using korvex::testing::korvex_fit;
using korvex::testing::ProgramRun;
using korvex::testing::read_file;
using korvex::testing::SimExpert;
using korvex::testing::SimFamily;
using korvex::testing::write_file;
using Json = nlohmann::json;

// The log-likelihood of EM never falls; rounding may wiggle the last digits.
void expect_monotone(const Json &trace) {
  // Starts at 1 because the first entry has no predecessor; a trace of zero or one entries passes
  // without any comparison.
  for (std::size_t t = 1; t < trace.size(); ++t) {
    const double prev = trace[t - 1].get<double>(), cur = trace[t].get<double>();
    // The slack is relative to the previous value: at a log-likelihood of -5000 a drop of up to
    // 5e-7 is tolerated, while at exactly 0 no drop is.
    EXPECT_GE(cur, prev - 1e-10 * std::fabs(prev)) << "iteration " << t;
  }
}

// Posteriors file: one row per input row in input order, posteriors summing
// to 1, the most probable expert, a probability of the own source.
void expect_posteriors(const std::string &file, int n, int nexp) {
  const auto rows = csv_rows(read_file(file));
  // A failed ASSERT returns from this helper only, so the calling test carries on with its own
  // checks. The extra row is the header, which makes rows[r] input row r counted from 1.
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(n) + 1);
  // With two experts a row has six fields: the row number, one field not checked here, the
  // posteriors at 2 and 3, the most probable expert at 4 and the probability of the own source at
  // 5.
  ASSERT_EQ(rows[0].size(), static_cast<std::size_t>(nexp) + 4);
  EXPECT_EQ(rows[0][0], "row");
  for (int r = 1; r <= n; ++r) {
    const auto &f = rows[static_cast<std::size_t>(r)];
    ASSERT_EQ(f[0], std::to_string(r));
    // Starting below every valid posterior lets the first expert always take the lead, so arg ends
    // at 1 or more for valid rows.
    double total = 0.0, top = -1.0;
    int arg = 0;
    for (int k = 0; k < nexp; ++k) {
      const double p = std::stod(f[2 + static_cast<std::size_t>(k)]);
      total += p;
      // The strict comparison keeps the lowest-numbered expert on a tie, and the file has to break
      // ties the same way. Experts are numbered from 1 in the file, hence k + 1.
      if (p > top) top = p, arg = k + 1;
    }
    ASSERT_NEAR(total, 1.0, 1e-12) << "row " << r;
    ASSERT_EQ(f[2 + static_cast<std::size_t>(nexp)], std::to_string(arg)) << "row " << r;
    const double own = std::stod(f[3 + static_cast<std::size_t>(nexp)]);
    // Both bounds are strict: a probability that rounds to exactly 0 or 1 fails.
    ASSERT_TRUE(own > 0.0 && own < 1.0) << "row " << r;
  }
}

// The expert order of a fit is arbitrary: the permutation of two experts
// that best matches the truth by weight and location.
std::vector<int> match(const Json &experts, const std::vector<SimExpert> &truth, bool logistic) {
  // Sum of absolute differences between a fitted and a true expert, over the weight and two
  // location parameters. Which parameters exist depends on the family: coefficients for logistic,
  // otherwise a mean, or the cell means where the JSON has no "mean".
  auto cost = [&](int fitted, int true_k) {
    const Json &e = experts[static_cast<std::size_t>(fitted)];
    const SimExpert &t = truth[static_cast<std::size_t>(true_k)];
    double c = std::fabs(e["weight"].get<double>() - t.weight);
    if (logistic) {
      for (int j = 0; j < 2; ++j)
        c += std::fabs(e["coefficients"][j].get<double>() - t.beta[static_cast<std::size_t>(j)]);
    } else if (e.contains("mean")) {
      for (int j = 0; j < 2; ++j)
        c += std::fabs(e["mean"][j].get<double>() - t.mean[static_cast<std::size_t>(j)]);
    } else {
      // The first cell is enough to tell the experts apart: its true means are (0, 0) and (5, -3).
      for (int j = 0; j < 2; ++j)
        c += std::fabs(e["cell_means"][0][j].get<double>() -
                       t.cellmean[0][static_cast<std::size_t>(j)]);
    }
    return c;
  };
  // Compares the total cost of the two possible pairings, keeping the fitted order on a tie. The
  // result maps a true expert to its fitted index; since both candidates are their own inverses,
  // it also works the other way round.
  return cost(0, 0) + cost(1, 1) <= cost(0, 1) + cost(1, 0) ? std::vector<int>{0, 1}
                                                            : std::vector<int>{1, 0};
}

// One family's simulation and fit: args holds the options that select the family and its columns,
// truth the parameters that the n simulated rows are drawn from and the estimates are compared
// with.
struct RecoveryCase {
  const char *name;
  SimFamily family;
  std::vector<std::string> args;
  int n;
  std::vector<SimExpert> truth;
};

std::vector<RecoveryCase> recovery_cases() {
  // Base experts for the three families with continuous columns: weight, means, standard
  // deviations and correlation. The empty members are filled in below where a family needs them;
  // what stays empty is skipped by the size-driven loops of the test.
  const SimExpert a{0.55, {0.0, 0.0}, {1.0, 1.5}, 0.4, {}, {}, {}, {}};
  const SimExpert b{0.45, {5.0, -3.0}, {0.8, 1.0}, -0.5, {}, {}, {}, {}};
  std::vector<RecoveryCase> cases;

  RecoveryCase cont{"continuous", SimFamily::continuous, {"--cont", "x1,x2"}, 1500, {a, b}};
  cont.truth[0].gate = {0.8, -0.6};
  cont.truth[1].gate = {-0.5, -0.7};
  cases.push_back(cont);

  // c1 has three categories and c2 two, each row of probabilities summing to 1. There are four
  // gate coefficients per expert, and their order matters because the test compares them by
  // position with the JSON array.
  RecoveryCase indep{"independence",
                     SimFamily::independence,
                     {"--family", "independence", "--cont", "x1,x2", "--cat", "c1,c2"},
                     2000,
                     {a, b}};
  indep.truth[0].catprob = {{0.6, 0.3, 0.1}, {0.75, 0.25}};
  indep.truth[1].catprob = {{0.2, 0.2, 0.6}, {0.3, 0.7}};
  indep.truth[0].gate = {0.4, -0.5, 0.8, -0.6};
  indep.truth[1].gate = {-0.3, 0.2, -0.5, -0.7};
  cases.push_back(indep);

  // Each expert has one mean vector per category of c1, so three cells of two means. The first
  // cells repeat the means of the base experts.
  RecoveryCase loc{"location",
                   SimFamily::location,
                   {"--family", "location", "--cont", "x1,x2", "--location", "c1"},
                   2000,
                   {a, b}};
  loc.truth[0].catprob = {{0.5, 0.3, 0.2}};
  loc.truth[1].catprob = {{0.2, 0.3, 0.5}};
  loc.truth[0].cellmean = {{0.0, 0.0}, {1.5, 0.5}, {-1.0, 1.5}};
  loc.truth[1].cellmean = {{5.0, -3.0}, {6.0, -4.0}, {4.5, -2.0}};
  loc.truth[0].gate = {0.3, 0.8, -0.6};
  loc.truth[1].gate = {-0.2, -0.5, -0.7};
  cases.push_back(loc);

  // Has no means, standard deviations or correlation, so its experts are built from scratch with
  // only a weight, two regression coefficients and a single gate coefficient.
  RecoveryCase logit{
      "logistic",
      SimFamily::logistic,
      {"--family", "logistic", "--cont", "g1", "--response", "y", "--covariates", "z"},
      6000,
      {}};
  logit.truth = {SimExpert{0.5, {}, {}, 0, {}, {}, {-1.0, 2.5}, {2.0}},
                 SimExpert{0.5, {}, {}, 0, {}, {}, {1.5, -2.0}, {-2.0}}};
  cases.push_back(logit);
  return cases;
}

TEST(KorvexFit, RecoversTheGeneratingModelOfEveryFamily) {
  for (const RecoveryCase &c : recovery_cases()) {
    SCOPED_TRACE(c.name);
    const std::string data = std::string("recover-") + c.name + ".csv";
    // The fixed seed makes the data, and so the outcome of the tolerance checks below, repeatable.
    const korvex::testing::SimData sim = korvex::testing::simulate(c.family, c.truth, c.n, 2024);
    write_file(data, sim.csv);
    // Options common to all families; the family's own are appended. No number of experts is
    // given, so the checks for two experts below also rely on the program's default.
    std::vector<std::string> args = {data,       "--source",     "src",      "--first",
                                     "S1",       "--starts",     "3",        "--json",
                                     "fit.json", "--posteriors", "post.csv", "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun run = korvex_fit(args);
    // Stops the whole test on a failed run: the output names are shared by all families, so
    // reading on could pick up the files of the family before.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("converged ("), std::string::npos) << run.out;
    const std::string text = read_file("fit.json");
    // This copy serves lookups and sorts its keys by name. The byte comparison below therefore
    // parses again with ordered_json, which keeps the order of the file, and adds the final line
    // break that dump does not write.
    const Json j = Json::parse(text);
    // The file as the JSON library writes it, its per-individual array too.
    EXPECT_EQ(nlohmann::ordered_json::parse(text).dump(2) + "\n", text);
    EXPECT_EQ(j["most_probable_expert"].size(), static_cast<std::size_t>(c.n));
    EXPECT_TRUE(j["fit"]["converged"].get<bool>());
    expect_monotone(j["fit"]["trace"]);
    expect_posteriors("post.csv", c.n, 2);

    const bool logistic = c.family == SimFamily::logistic;
    const std::vector<int> perm = match(j["experts"], c.truth, logistic);
    for (int t = 0; t < 2; ++t) {
      SCOPED_TRACE("expert " + std::to_string(t + 1));
      const SimExpert &truth = c.truth[static_cast<std::size_t>(t)];
      // perm turns the index of a true expert into the index of the fitted one; from here on e and
      // truth describe the same expert.
      const Json &e = j["experts"][static_cast<std::size_t>(perm[static_cast<std::size_t>(t)])];
      EXPECT_NEAR(e["weight"].get<double>(), truth.weight, 0.04);
      const double gate_tol = logistic ? 0.4 : 0.35;
      // Runs over the true coefficients, one for logistic, two to four for the others.
      for (std::size_t g = 0; g < truth.gate.size(); ++g)
        EXPECT_NEAR(e["gate"][g].get<double>(), truth.gate[g], gate_tol) << "gate " << g;
      // The logistic truth leaves means, standard deviations and correlation empty, so the loop
      // must move on before the checks that index them.
      if (logistic) {
        EXPECT_NEAR(e["coefficients"][0].get<double>(), truth.beta[0], 0.5);
        EXPECT_NEAR(e["coefficients"][1].get<double>(), truth.beta[1], 0.6);
        continue;
      }
      for (std::size_t m = 0; m < 2; ++m) {
        EXPECT_NEAR(e["sd"][m].get<double>(), truth.sd[m], 0.1);
        if (c.family == SimFamily::location)
          for (std::size_t cell = 0; cell < 3; ++cell)
            EXPECT_NEAR(e["cell_means"][cell][m].get<double>(), truth.cellmean[cell][m], 0.25);
        else
          EXPECT_NEAR(e["mean"][m].get<double>(), truth.mean[m], 0.15);
      }
      EXPECT_NEAR(e["correlation"][0][1].get<double>(), truth.corr, 0.08);
      // Does nothing for the continuous family, whose truth has no category probabilities. That
      // matters because looking up an absent key in a const JSON object is undefined.
      for (std::size_t l = 0; l < truth.catprob.size(); ++l)
        for (std::size_t cat = 0; cat < truth.catprob[l].size(); ++cat)
          EXPECT_NEAR(e["category_probabilities"][l][cat].get<double>(), truth.catprob[l][cat],
                      0.06);
    }
    if (!logistic) {
      // Well separated experts: nearly every individual goes to its own.
      const Json &assigned = j["most_probable_expert"];
      // Counts individuals assigned to the fitted counterpart of the expert they were drawn from.
      // The file numbers experts from 1 and the simulator from 0: with perm {1, 0}, an individual
      // of true expert 1 belongs to fitted expert 0 and must read 1 in the file.
      int agree = 0;
      for (int i = 0; i < c.n; ++i)
        agree += assigned[static_cast<std::size_t>(i)].get<int>() - 1 ==
                 perm[static_cast<std::size_t>(sim.expert[static_cast<std::size_t>(i)])];
      // For the 1500 continuous rows this asks for more than 1455 agreements.
      EXPECT_GT(agree, 0.97 * c.n);
    }
  }
}

TEST(KorvexFit, ChangingUnitsChangesNothingButTheUnits) {
  // x1 in metres and in millimetres: the same fit, means and standard
  // deviations times 1000, gate coefficients over 1000, and a log-likelihood
  // lower by n * ln(1000) (the density's Jacobian).
  const std::vector<SimExpert> truth = {
      SimExpert{0.6, {0.0, 0.0}, {1.0, 1.0}, 0.3, {}, {}, {}, {0.7, -0.4}},
      SimExpert{0.4, {3.0, 2.0}, {0.7, 0.9}, -0.2, {}, {}, {}, {-0.5, 0.5}}};
  const int n = 800;
  const std::string csv = korvex::testing::simulate(SimFamily::continuous, truth, n, 99).csv;
  std::string scaled = "src,x1,x2\n";
  // The header is cut off and written anew, so the loop sees data rows only and relies on the
  // simulator's column order src, x1, x2.
  for (const auto &f : csv_rows(csv.substr(csv.find('\n') + 1))) {
    std::ostringstream o;
    // Seventeen significant digits bring a double back exactly. The stream's default of six would
    // change the data along with the units, and the two fits would no longer be comparable.
    o.precision(17);
    // x2 is copied as text, so it is identical in both files.
    o << f[0] << "," << std::stod(f[1]) * 1000.0 << "," << f[2] << "\n";
    scaled += o.str();
  }
  write_file("metres.csv", csv);
  write_file("millimetres.csv", scaled);
  Json fits[2];
  const char *files[2] = {"metres.csv", "millimetres.csv"};
  for (int u = 0; u < 2; ++u) {
    // The estimates are compared to about 1e-6, so both runs must stop very close to the maximum;
    // hence the tight tolerance with a generous iteration limit. Both write units.json, which is
    // read before the next run replaces it.
    const ProgramRun run = korvex_fit({files[u], "--source", "src", "--first", "S1", "--cont",
                                       "x1,x2", "--tol", "1e-13", "--max-iter", "3000", "--starts",
                                       "10", "--json", "units.json", "--quiet"});
    ASSERT_EQ(run.status, 0) << run.err;
    fits[u] = Json::parse(read_file("units.json"));
  }
  // For 800 rows the shift is 800 * 6.9078, about 5526.2.
  EXPECT_NEAR(fits[1]["fit"]["log_likelihood"].get<double>(),
              fits[0]["fit"]["log_likelihood"].get<double>() - n * std::log(1000.0), 1e-6);
  // Compared without matching experts first, so the change of units must not reorder the experts
  // either. The loop below pairs them by index on the same ground.
  EXPECT_EQ(fits[0]["most_probable_expert"], fits[1]["most_probable_expert"]);
  for (std::size_t k = 0; k < 2; ++k) {
    const Json &a = fits[0]["experts"][k], &b = fits[1]["experts"][k];
    // Both runs stop at the same maximum up to the convergence tolerance.
    EXPECT_NEAR(b["weight"].get<double>(), a["weight"].get<double>(), 1e-6);
    // A tolerance of 1e-3 in millimetres is the same length as 1e-6 in metres, the tolerance used
    // for x2.
    EXPECT_NEAR(b["mean"][0].get<double>(), 1000.0 * a["mean"][0].get<double>(), 1e-3);
    EXPECT_NEAR(b["sd"][0].get<double>(), 1000.0 * a["sd"][0].get<double>(), 1e-3);
    EXPECT_NEAR(b["mean"][1].get<double>(), a["mean"][1].get<double>(), 1e-6);
    // A coefficient is per unit of x1, so its product with x1 must stay the same: 0.7 * 2 m equals
    // 0.0007 * 2000 mm. The tolerance shrinks by the same factor from the 1e-5 used for x2.
    EXPECT_NEAR(b["gate"][0].get<double>(), a["gate"][0].get<double>() / 1000.0, 1e-8);
    EXPECT_NEAR(b["gate"][1].get<double>(), a["gate"][1].get<double>(), 1e-5);
  }
}

TEST(KorvexFit, BadInputGetsOneClearLineAndNoOutput) {
  struct Case {
    const char *name;
    std::string csv;  // written to bad.csv when not empty
    std::vector<std::string> args;
    std::string message;
    int status;
  };
  const std::vector<std::string> roles = {"--source", "s", "--first", "A", "--cont", "x,y"};
  // Inserts the common column roles between the case's own leading arguments and an optional tail.
  // roles is captured by reference and copied into each argument list.
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail = {}) {
    head.insert(head.end(), roles.begin(), roles.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Valid data for the cases whose fault lies in the options: 40 rows with alternating sources and
  // two columns that are neither constant nor multiples of each other, so no check of the data can
  // fire first.
  std::string good = "s,x,y\n";
  for (int i = 0; i < 40; ++i)
    good += std::string(i % 2 ? "A," : "B,") + std::to_string(i % 7) + "," +
            std::to_string((i * 3) % 11) + "\n";
  // y is exactly 2 * x, which makes the covariance matrix singular although neither column is
  // constant.
  std::string collinear = "s,x,y\n";
  for (int i = 0; i < 40; ++i)
    collinear += std::string(i % 2 ? "A," : "B,") + std::to_string(i % 7) + "," +
                 std::to_string(2 * (i % 7)) + "\n";
  const std::vector<Case> cases = {
      {"missing file", "", with({"nofile.csv"}),
       "korvex-fit: cannot open \"nofile.csv\": No such file or directory", 1},
      {"missing column", "s,x\nA,1\nB,2\n", with({"bad.csv"}),
       "korvex-fit: column \"y\" not found in \"bad.csv\"", 1},
      {"non-numeric value", "s,x,y\nA,1,2\nB,abc,3\n", with({"bad.csv"}),
       "korvex-fit: \"bad.csv\" line 3, column \"x\": non-numeric value \"abc\"", 1},
      {"missing value", "s,x,y\nA,1,2\nB,4,NA\n", with({"bad.csv"}),
       "korvex-fit: \"bad.csv\" line 3, column \"y\": missing value", 1},
      {"single source", "s,x,y\nA,1,2\nA,4,3\n", with({"bad.csv"}),
       "korvex-fit: column \"s\" holds a single source (\"A\"); two sources are needed", 1},
      {"first source not in the column", "s,x,y\nP,1,2\nQ,4,3\n", with({"bad.csv"}),
       "korvex-fit: column \"s\" has no value \"A\" (its values are \"P\" and \"Q\")", 1},
      {"three sources", "s,x,y\nA,1,2\nB,4,3\nC,5,1\n", with({"bad.csv"}),
       "korvex-fit: column \"s\" holds 3 values; a source column holds exactly two", 1},
      {"constant column", "s,x,y\nA,1,2\nB,4,2\nA,5,2\n", with({"bad.csv"}),
       "korvex-fit: column \"y\" is constant", 1},
      {"fewer individuals than parameters", "s,x,y\nA,1,2\nB,4,3\nA,5,1\nB,2,2\nA,3,3\nB,7,1\n",
       with({"bad.csv"}),
       "korvex-fit: 6 individuals are too few for the 15 free parameters of 2 experts; use fewer "
       "experts or more data",
       1},
      {"collinear columns", collinear, with({"bad.csv"}),
       "korvex-fit: columns \"x\" and \"y\" are collinear (their covariance over all "
       "individuals is not positive definite)",
       1},
      {"family without its columns", good, with({"bad.csv", "--family", "location"}),
       "korvex-fit: the location family needs a location column", 1},
      {"output directory missing", good, with({"bad.csv", "--json", "no-such-dir/fit.json"}),
       "korvex-fit: cannot write \"no-such-dir/fit.json\": No such file or directory", 4},
      {"no data file", "", {"--quiet"}, "korvex-fit: no data file given (or use --demo)", 2},
      {"demo with a file", "", {"--demo", "x.csv"}, "korvex-fit: --demo takes no data file", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Cases with empty text leave the previous bad.csv in place, which is harmless as long as
    // their arguments do not name it.
    if (!c.csv.empty()) write_file("bad.csv", c.csv);
    std::vector<std::string> args = c.args;
    // One case already passes this flag, so the program must accept it twice. It keeps progress
    // lines off standard error, which is compared in full below.
    args.push_back("--quiet");
    const ProgramRun run = korvex_fit(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.message + "\n");
    EXPECT_EQ(run.out, "");  // no report, no partial output
  }
  // A refused output path must not be created; read_file is expected to give an empty string for a
  // file that is not there.
  EXPECT_TRUE(read_file("no-such-dir/fit.json").empty());

  // A command line CLI11 rejects: one line, status 2.
  const ProgramRun run = korvex_fit({"--demo", "--family", "cubist"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
  // rfind with position 0 tests for a prefix. Only the prefix and the single line are pinned, not
  // the parser library's own wording.
  EXPECT_EQ(run.err.rfind("korvex-fit: ", 0), 0u) << run.err;
}

TEST(KorvexFit, SameSeedSameFitBitForBitWithAnyNumberOfThreads) {
  // Twice with one thread, then with three and fifteen.  Split-and-merge
  // moves after two starts, each run capped: the engine's thread-count test
  // holds whole fits to the same bits; this one the program's outputs.
  const char *threads[] = {"1", "1", "3", "15"};
  // Indexed by run, then by standard output, JSON file and posteriors file.
  std::string outputs[4][3];
  for (int r = 0; r < 4; ++r) {
    const ProgramRun run =
        korvex_fit({"--demo", "--family", "independence", "--experts", "3", "--starts", "2",
                    "--max-iter", "15", "--seed", "77", "--json", "repro.json", "--posteriors",
                    "repro.csv", "--quiet", "--threads", threads[r]});
    ASSERT_EQ(run.status, 0) << run.err;
    // The runs share their output names, so a name appearing in a report cannot make two runs
    // differ. Each run's files must be read before the next overwrites them.
    outputs[r][0] = run.out;
    outputs[r][1] = read_file("repro.json");
    outputs[r][2] = read_file("repro.csv");
  }
  for (int r = 1; r < 4; ++r)
    for (int o = 0; o < 3; ++o) EXPECT_EQ(outputs[0][o], outputs[r][o]) << threads[r] << " threads";
  const Json j = Json::parse(outputs[0][1]);
  // Guards the test itself: with only the two requested starts recorded, the comparison would
  // never have covered the split-and-merge moves. Checking the first run is enough, as the others
  // are compared with it.
  EXPECT_GT(j["fit"]["starts"].size(), 2u);  // split-and-merge moves come after the starts
}

// How long the demo takes is the benchmarks' business, not a test's.
TEST(KorvexFit, DemoConvergesInEveryFamily) {
  for (const char *family : {"continuous", "independence", "location", "logistic"}) {
    SCOPED_TRACE(family);
    // Runs without --quiet, since the progress line on standard error is checked below.
    const ProgramRun run =
        korvex_fit({"--demo", "--family", family, "--starts", "1", "--init", "kmeans"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(std::string("korvex-fit: ") + family + " mixture of 2 experts"),
              std::string::npos);
    EXPECT_NE(run.out.find(", converged ("), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("nan"), std::string::npos);
    // Standard error is not a terminal here: one progress line for the one
    // phase, at its end.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
    EXPECT_EQ(run.err.rfind("experts 2  starts 1/1  log-likelihood ", 0), 0u) << run.err;
  }
  // The default family of the demo is the continuous one.
  const ProgramRun run = korvex_fit({"--demo", "--quiet"});
  EXPECT_EQ(run.out.rfind("korvex-fit: continuous mixture", 0), 0u);
}

TEST(KorvexFit, ModelSelectionPrintsTheTableAndKeepsTheSmallestCriterion) {
  for (const char *criterion : {"bic", "icl"}) {
    SCOPED_TRACE(criterion);
    const ProgramRun run = korvex_fit({"--demo", "--experts", "1:3", "--starts", "5", "--criterion",
                                       criterion, "--json", "select.json", "--quiet"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Pins the heading down to its spacing, so a change to the column layout of the table has to
    // be made here too.
    EXPECT_NE(run.out.find(std::string("model selection over 1:3 experts, kept by the smallest ") +
                           criterion + "\n      K  log-likelihood  parameters           BIC"),
              std::string::npos)
        << run.out;
    const Json j = Json::parse(read_file("select.json"));
    const Json &table = j["selection"];
    // Has to stop the test on failure, because the rows are indexed without further checks.
    ASSERT_EQ(table.size(), 3u);
    const double n = j["data"]["individuals"].get<double>();
    std::size_t smallest = 0;
    for (std::size_t r = 0; r < 3; ++r) {
      const Json &row = table[r];
      EXPECT_EQ(row["experts_count"].get<int>(), static_cast<int>(r) + 1);
      EXPECT_EQ(row["experts"].size(), r + 1);
      // Exact equality: the row's summary and its nested fit must carry the same number, not
      // merely close ones.
      EXPECT_EQ(row["fit"]["log_likelihood"], row["log_likelihood"]);
      // BIC = -2 L + p ln n. For example L = -1000, p = 15 and n = 500 give 2000 + 15 * 6.2146,
      // about 2093.2. ICL is not recomputed, only used for the choice.
      EXPECT_NEAR(row["bic"].get<double>(),
                  -2.0 * row["log_likelihood"].get<double>() +
                      row["free_parameters"].get<double>() * std::log(n),
                  1e-9 * std::fabs(row["bic"].get<double>()));
      // The option's value doubles as the JSON key. The strict comparison gives a tie to the
      // smaller number of experts.
      if (row[criterion].get<double>() < table[smallest][criterion].get<double>()) smallest = r;
    }
    // Exactly one row may be marked as selected, and it must be the minimum found independently
    // above.
    for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(table[r]["selected"].get<bool>(), r == smallest);
    // The demo is drawn from two experts; the report is the kept model's.
    EXPECT_EQ(smallest, 1u);
    EXPECT_EQ(j["experts_count"].get<int>(), 2);
    EXPECT_EQ(j["fit"]["log_likelihood"], table[1]["log_likelihood"]);
    // The asterisk marks the kept row of the printed table, here the one for two experts.
    EXPECT_NE(run.out.find("\n  *   2"), std::string::npos) << run.out;
  }
  const ProgramRun bad = korvex_fit({"--demo", "--experts", "2,2", "--quiet"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "korvex-fit: number of experts \"2,2\": 2 is given twice\n");
}

TEST(KorvexFit, TheIrisSeparationIsWarnedInTheReportAndTheJson) {
  // Virginica as the second source (bench/panel): the petal columns set an
  // expert of setosa apart, whose gate then diverges.
  const ProgramRun run =
      korvex_fit({std::string(KORVEX_PANEL_DIR) + "/data/iris.csv", "--cont",
                  "Sepal.Length,Sepal.Width,Petal.Length,Petal.Width", "--source", "group",
                  "--first", "other", "--json", "iris.json", "--quiet"});
  // Separation is a warning, not an error: the fit still has to finish with status 0.
  ASSERT_EQ(run.status, 0) << run.err;
  // Ends just before the number, since the size reached by a diverging predictor depends on where
  // the iterations stop.
  const std::string says = ": the gate separates the sources (|linear predictor| up to ";
  EXPECT_NE(run.out.find("\nwarnings         expert "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(says), std::string::npos) << run.out;
  const Json j = Json::parse(read_file("iris.json"));
  // Must hold before the first warning is indexed; further warnings are allowed.
  ASSERT_GE(j["warnings"].size(), 1u);
  EXPECT_NE(j["warnings"][0].get<std::string>().find(says), std::string::npos);
}

}  // namespace
