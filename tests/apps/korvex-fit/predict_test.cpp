// Saved models and standard errors through korvex-fit: a model saved with
// --save predicts its own data with the fitted posteriors to the bit, new
// individuals of unknown source get the check routines' ratio of densities,
// and the report carries the coefficient table.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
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

// Two experts over two continuous columns and one categorical column with three probabilities. The
// tests depend on this shape: they read fixed column positions, and the damage cases below
// overwrite exactly three category probabilities.
const std::vector<SimExpert> kIndependence = {
    SimExpert{0.6, {0.0, 0.0}, {1.0, 1.0}, 0.3, {{0.7, 0.2, 0.1}}, {}, {}, {0.2, 0.7, -0.4}},
    SimExpert{0.4, {3.0, 2.0}, {0.7, 0.9}, -0.2, {{0.1, 0.3, 0.6}}, {}, {}, {-0.2, -0.5, 0.5}}};

// Before each test the fixture simulates the data and fits it anew, so a test may add files of its
// own but can count on fresh train.csv, model.json and post.csv.
class SavedModelCli : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file("train.csv",
               korvex::testing::simulate(SimFamily::independence, kIndependence, 400, 7).csv);
    const ProgramRun fit = korvex_fit({"train.csv", "--family", "independence", "--source", "src",
                                       "--first", "S1", "--cont", "x1,x2", "--cat", "c1", "-q",
                                       "--save", "model.json", "--posteriors", "post.csv"});
    // A fatal failure here keeps the test body from running, so no test goes on to read a model
    // that was never saved.
    ASSERT_EQ(fit.status, 0) << fit.err;
  }
};

TEST_F(SavedModelCli, PredictingTheTrainingDataGivesTheFittedPosteriorsToTheBit) {
  const ProgramRun p = korvex_fit({"predict", "--model", "model.json", "train.csv"});
  ASSERT_EQ(p.status, 0) << p.err;
  // The compared columns sit one place further right in the predictions than in post.csv: columns
  // 3 to 5 here match columns 2 to 4 there.
  const auto pred = csv_rows(p.out), fitted = csv_rows(read_file("post.csv"));
  // This must be fatal, because the loop indexes both tables with the same row number.
  ASSERT_EQ(pred.size(), fitted.size());
  ASSERT_EQ(pred[0][3], "post_1");
  for (std::size_t r = 1; r < pred.size(); ++r) {
    // Shortest round-trip texts: equal texts are equal doubles.
    EXPECT_EQ(pred[r][3], fitted[r][2]) << "row " << r;
    EXPECT_EQ(pred[r][4], fitted[r][3]) << "row " << r;
    EXPECT_EQ(pred[r][5], fitted[r][4]) << "row " << r;
    // The probability of the row's own source given the data is the check
    // routine's ratio of densities that the fit reports.
    const double own = std::stod(fitted[r][5]);
    // Column 2 holds the row's source label. Column 7 is the probability of S1, the source named
    // by --first, and column 8 that of the other source.
    const double p_own = std::stod(pred[r][pred[r][2] == "S1" ? 7 : 8]);
    EXPECT_NEAR(p_own, own, 1e-14) << "row " << r;
  }
}

TEST_F(SavedModelCli, RowsOfUnknownSourceAreEvaluatedOnTheirDataAlone) {
  // The same individuals without the source column, and with it emptied.
  std::string no_source, blank_source;
  // The header row passes through this loop as well, so both files keep their column names.
  for (const auto &f : csv_rows(read_file("train.csv"))) {
    no_source += f[1] + "," + f[2] + "," + f[3] + "\n";
    // Only the header keeps its first field. A data row such as S1,0.5,0.2,L1 becomes ,0.5,0.2,L1,
    // with the comma still there, so the source cell is empty and not missing.
    blank_source += (f[0] == "src" ? "src" : "") + ("," + f[1] + "," + f[2] + "," + f[3] + "\n");
  }
  write_file("no_source.csv", no_source);
  write_file("blank_source.csv", blank_source);
  const ProgramRun known = korvex_fit({"predict", "--model", "model.json", "train.csv"});
  const ProgramRun a = korvex_fit({"predict", "--model", "model.json", "no_source.csv"});
  const ProgramRun b = korvex_fit({"predict", "--model", "model.json", "blank_source.csv"});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  // A missing source column and an empty source cell must mean the same thing, down to the last
  // byte of output.
  EXPECT_EQ(a.out, b.out);
  const auto rk = csv_rows(known.out), ru = csv_rows(a.out);
  for (std::size_t r = 1; r < ru.size(); ++r) {
    EXPECT_EQ(ru[r][2], "NA");
    // Marginally over the source the density is the sum over both sources:
    // ln f(x) = ln f(x, s) - ln P(s | x).
    const std::size_t own = rk[r][2] == "S1" ? 7 : 8;
    // Column 6 is a log density. With ln f(x, s) = -5 and P(s | x) = 0.25 the expected value is -5
    // + 1.386 = -3.614.
    const double want = std::stod(rk[r][6]) - std::log(std::stod(rk[r][own]));
    // The tolerance is relative. A log density can be negative, and without fabs the bound would
    // then be negative and no value could meet it.
    EXPECT_NEAR(std::stod(ru[r][6]), want, 1e-10 * std::fabs(want)) << "row " << r;
    // The probability of S1 given the data does not depend on whether the row states its source,
    // so the texts agree exactly.
    EXPECT_EQ(ru[r][7], rk[r][7]);
  }
}

TEST_F(SavedModelCli, BadModelsAndDataAreRefusedWithTheirReason) {
  const std::string good = read_file("model.json");
  std::string later = good;
  // 19 is the length of the searched text, including its quotes, the space and the digit. If the
  // saved file spelled it differently, find would return npos and replace would throw.
  later.replace(later.find("\"format_version\": 1"), 19, "\"format_version\": 9");
  write_file("later.json", later);
  write_file("cut.json", good.substr(0, good.size() / 3));
  write_file("unseen.csv", "src,x1,x2,c1\nS1,0.5,0.2,L9\n");
  write_file("lacking.csv", "src,x1,c1\nS1,0.5,L1\n");
  write_file("notfinite.csv", "src,x1,x2,c1\nS1,0.5,inf,L1\n");
  // Status 1 goes with a model or data file that cannot be used, status 2 with a command line that
  // lacks --model.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *message;
  };
  const Case cases[] = {
      {{"--model", "later.json", "train.csv"}, 1, "later than this korvex reads"},
      {{"--model", "cut.json", "train.csv"}, 1, "not JSON"},
      {{"--model", "absent.json", "train.csv"}, 1, "No such file"},
      {{"--model", "model.json", "unseen.csv"}, 1, "line 2, column \"c1\""},
      {{"--model", "model.json", "lacking.csv"}, 1, "column \"x2\" not found"},
      {{"--model", "model.json", "notfinite.csv"}, 1, "line 2"},
      {{"train.csv"}, 2, "--model"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args{"predict"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun p = korvex_fit(args);
    EXPECT_EQ(p.status, c.status) << c.message << ": " << p.err;
    EXPECT_NE(p.err.find(c.message), std::string::npos) << p.err;
    // The first line feed must be the last character. Empty text would also pass, since both sides
    // become npos, but the message check above fails on it.
    EXPECT_EQ(p.err.find('\n'), p.err.size() - 1) << "one line: " << p.err;
    EXPECT_TRUE(p.out.empty()) << c.message;
  }
}

TEST_F(SavedModelCli, ParametersOutsideTheirSpaceAreRefusedWithTheMembersPath) {
  using Json = nlohmann::json;
  const Json good = Json::parse(read_file("model.json"));
  struct Case {
    const char *name;
    std::function<void(Json &)> damage;
    std::string message;
  };
  // Each case changes one thing in a valid model. The first writes 0.5, 0.25 and 0.125, which sum
  // to 0.875; these are exact in binary, so the message shows no rounding.
  const std::vector<Case> cases = {
      {"category probabilities not summing to 1",
       [](Json &m) {
         for (int c = 0; c < 3; ++c) m["parameters"]["category_probs"][c] = 0.5 / (1 << c);
       },
       "parameters.category_probs: expert 1's probabilities of \"c1\" sum to 0.875, not 1"},
      {"asymmetric covariance",
       [](Json &m) {
         // Entries 1 and 2 are the two off-diagonal elements of the first expert's 2 by 2 matrix.
         // The message quotes entry 2 before entry 1.
         m["parameters"]["covariances"][1] = 0.25;
         m["parameters"]["covariances"][2] = 0.5;
       },
       "parameters.covariances: expert 1's matrix is not symmetric (\"x1\" with \"x2\": 0.5 and "
       "0.25)"},
      {"a continuous column twice",
       [](Json &m) {
         // The list keeps its length of two, so the repeated name is the only thing wrong with it.
         m["continuous"] = {"x1", "x1"};
       },
       "continuous: column \"x1\" appears twice (entries 0 and 1)"},
      {"a category label twice",
       [](Json &m) {
         m["categorical"][0]["labels"] = {"L1", "L1", "L3"};
       },
       "categorical[0].labels: label \"L1\" appears twice (entries 0 and 1)"},
      {"equal source labels",
       [](Json &m) {
         m["source"]["labels"] = {"S1", "S1"};
       },
       "source.labels: both sources are \"S1\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps the damage of one from reaching the next.
    Json damaged = good;
    c.damage(damaged);
    write_file("damaged.json", damaged.dump(1));
    const ProgramRun p = korvex_fit({"predict", "--model", "damaged.json", "train.csv"});
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "korvex-fit predict: the model file is damaged: " + c.message + "\n");
    EXPECT_EQ(p.out, "");
  }
  // A number beyond the doubles is refused as damage, not as a fault.
  std::string huge = good.dump(1);
  // 12 is the length of the searched text, so the number lands just after the bracket; a count of
  // 0 inserts without removing. The text is edited because a double in a Json value cannot hold
  // 1e999.
  huge.replace(huge.find("\"weights\": [") + 12, 0, "1e999,");
  write_file("huge.json", huge);
  const ProgramRun p = korvex_fit({"predict", "--model", "huge.json", "train.csv"});
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.err,
            "korvex-fit predict: the model file is damaged: it holds a number out of the range of "
            "a double\n");
}

TEST(StandardErrorsCli, TheReportCarriesTheGatesCoefficientTable) {
  const ProgramRun r = korvex_fit({"--demo", "--se", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::size_t at = r.out.find("standard errors from the observed information");
  ASSERT_NE(at, std::string::npos) << r.out;
  // Searching only from the heading onwards keeps names printed earlier in the report from
  // satisfying the checks.
  const std::string table = r.out.substr(at);
  for (const char *expected : {"expert 1 gate", "expert 2 gate", "std. error", "x1", "x2"})
    EXPECT_NE(table.find(expected), std::string::npos) << expected;
  // Without --se there is none.
  const ProgramRun plain = korvex_fit({"--demo", "-q"});
  EXPECT_EQ(plain.out.find("standard errors"), std::string::npos);
}

// Text labels in the order --levels gives fit as their numbers 1, 2, 3 do,
// and without --first the smaller number is the first source.
TEST(LevelsCli, AnOrderOfLabelsCodesTextAsItsNumbers) {
  // The columns dose and dosen carry the same level as text and as a number. For i = 0 the row is
  // 0.300000,low,1,100000.0.
  std::string csv = "x,dose,dosen,src\n";
  const char *names[] = {"low", "mid", "high"};
  for (int i = 0; i < 90; ++i) {
    const int level = i % 3;
    const double x = 1.7 * level + std::sin(1.3 * i) + 0.3 * std::cos(7.1 * i);
    const bool second = std::sin(2.9 * i) + 0.4 * level > 0.3;
    // The sources are spelled unlike the 1e5 given to --levels and the 100000 expected in the
    // report, so labels have to match by numeric value.
    csv += std::to_string(x) + "," + names[level] + "," + std::to_string(level + 1) + "," +
           (second ? "2e5" : "100000.0") + "\n";
  }
  write_file("levels.csv", csv);
  const std::vector<std::string> common = {
      "levels.csv", "--family", "independence", "--source",          "src", "--cont",    "x",
      "--starts",   "4",        "--init",       "random-posteriors", "-q",  "--threads", "1"};
  // The runs share every option but the ones passed here, so differing results come from the
  // coding of the labels.
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = common;
    args.insert(args.end(), extra.begin(), extra.end());
    return korvex_fit(args);
  };
  const ProgramRun numbers = run({"--cat", "dosen"});
  const ProgramRun text = run({"--cat", "dose", "--levels", "dose=low,mid,high;src=1e5,2e5"});
  // Without --levels the labels' byte order would be high, low, mid, which is not the order of the
  // doses.
  const ProgramRun bytes = run({"--cat", "dose"});
  ASSERT_EQ(numbers.status, 0) << numbers.err;
  ASSERT_EQ(text.status, 0) << text.err;
  auto line = [](const std::string &out, const std::string &key) {
    // Returns the text from the key to the end of its line, or an empty string when the key is
    // absent.
    const std::size_t at = out.find(key);
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  };
  // This comes first because two reports lacking the line would compare equal below.
  EXPECT_NE(line(numbers.out, "log-likelihood"), "");
  EXPECT_EQ(line(text.out, "log-likelihood"), line(numbers.out, "log-likelihood"));
  EXPECT_NE(line(bytes.out, "log-likelihood"), line(numbers.out, "log-likelihood"));
  EXPECT_NE(line(text.out, "dose: 1 = \"low\", 2 = \"mid\", 3 = \"high\""), "") << text.out;
  for (const ProgramRun *r : {&numbers, &text})
    EXPECT_NE(line(r->out, "from the first source \"100000\""), "") << r->out;

  const ProgramRun bad = run({"--cat", "dose", "--levels", "dose"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--levels needs COLUMN=label,label,..."), std::string::npos) << bad.err;
  // The order leaves out high, which the data contains. The option is well formed, so the status
  // is 1, not the 2 of the malformed one above.
  const ProgramRun outside = run({"--cat", "dose", "--levels", "dose=low,mid"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_NE(outside.err.find("column \"dose\": label \"high\" is not among the levels"),
            std::string::npos)
      << outside.err;
}

}  // namespace
