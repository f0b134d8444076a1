// korvex-fit: fits a two-source mixture of experts by EM with libkorvex.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "csv_table.hpp"
#include "engine/dataset.hpp"
#include "engine/demo.hpp"
#include "engine/em.hpp"
#include "engine/error.hpp"
#include "engine/fit_data.hpp"
#include "engine/summary.hpp"
#include "output_files.hpp"
#include "progress.hpp"
#include "real_format.hpp"
#include "report.hpp"

namespace {

using namespace korvex::engine;

// Exit statuses.
constexpr int kExitInput = 1;   // bad data, columns or files
constexpr int kExitUsage = 2;   // bad command line
constexpr int kExitFit = 3;     // the fit cannot go on
constexpr int kExitOutput = 4;  // an output file cannot be written

constexpr const char *kFooter = R"(
Data: a CSV file with a header row; fields may be quoted as R's write.csv and
spreadsheets write them.  --source names the column that tells the two data
sources apart and --first the value that marks the first source.
Categorical columns may hold any labels; they are coded 1..n (numeric order
when every label is a number, otherwise alphabetical) and the coding is
reported.  The source gates use the codes as numbers.

Families:
  continuous    normal experts on --cont
  independence  normal experts on --cont with independent --cat variables
  location      normal experts on --cont whose means depend on the cell of
                --location (a categorical variable), with --cat
  logistic      experts that are logistic regressions of the binary
                --response on --covariates; the gates use --cont and --cat

--demo fits a built-in data set drawn with a fixed seed from a two-expert
model of the chosen family (continuous by default); no file is needed.

Output: the report on standard output, progress on standard error.  The
library itself may write diagnostic lines to standard output (a solver that
rejects its input, or "zero mixture density for entity" from the continuous
check); they appear before the report.  The logistic family's E-step writes
one "indiv" line per individual and iteration to the file "fort.30" in the
working directory, replacing any file of that name.

Exit status: 0 fitted, 1 bad input, 2 bad command line, 3 the fit failed
(for instance a covariance stopped being positive definite), 4 an output
file could not be written.
)";

struct Options {
  std::string data;
  bool demo = false;
  std::string family = "continuous";
  ColumnRoles roles;
  EmSettings settings;
  std::string json, posteriors;
  bool quiet = false;
};

// Numbers for the continuous columns and the experts' covariates, labels for
// the rest.
std::vector<ColumnRequest> column_requests(Family family, const ColumnRoles &roles) {
  std::vector<ColumnRequest> out;
  for (const std::string &name : needed_columns(family, roles)) {
    const auto among = [&](const std::vector<std::string> &v) {
      return std::find(v.begin(), v.end(), name) != v.end();
    };
    const bool numbers =
        among(roles.continuous) || (family == Family::logistic && among(roles.covariates));
    out.push_back({name, numbers ? ColumnKind::numbers : ColumnKind::labels});
  }
  return out;
}

// The table as the data set builder takes it: every cell as text, numbers in
// their shortest round-trip form, so that the values are those read.
CsvColumns text_columns(const CsvTable &table) {
  CsvColumns c;
  c.file = table.file;
  c.names = table.names;
  c.cells.resize(table.names.size());
  for (std::size_t j = 0; j < table.names.size(); ++j) {
    std::vector<std::string> &cells = c.cells[j];
    cells.reserve(table.rows());
    for (std::size_t r = 0; r < table.rows(); ++r) {
      if (table.kinds[j] == ColumnKind::labels) {
        cells.emplace_back(table.labels[j][r]);
      } else {
        const double v = table.numbers[j][r];
        cells.push_back(std::isnan(v) ? std::string("NA") : shortest(v));
      }
    }
  }
  c.line.assign(table.line.begin(), table.line.end());
  return c;
}

void fail_line(const std::string &message) {
  std::fflush(stdout);
  std::fprintf(stderr, "korvex-fit: %s\n", message.c_str());
}

int run(const Options &opt) {
  const Family family = *parse_family(opt.family);
  Dataset data;
  if (opt.demo) {
    data = demo_dataset(family);
  } else {
    check_roles(family, opt.roles);
    data = build_dataset(family, opt.roles,
                         text_columns(read_csv(opt.data, column_requests(family, opt.roles))));
  }
  const FitData fit_data = make_fit_data(family, data);
  const std::int64_t npar = count_free_parameters(fit_data, opt.settings.nexp);
  if (data.nind <= npar)
    throw InputError(std::to_string(data.nind) + " individuals are too few for the " +
                     std::to_string(npar) + " free parameters of " +
                     std::to_string(opt.settings.nexp) +
                     " experts; use fewer experts or more data");

  StderrProgress progress(::isatty(STDERR_FILENO) == 1);
  FitResult result = fit(fit_data, opt.settings, opt.quiet ? nullptr : &progress);
  const FitSummary summary = summarise(data, fit_data, result);
  const std::vector<IndividualResult> individuals = individual_results(data, result);

  std::vector<std::pair<std::string, std::string>> files;
  if (!opt.json.empty())
    files.emplace_back(opt.json, json_report(data, opt.settings, result, summary, individuals));
  if (!opt.posteriors.empty())
    files.emplace_back(opt.posteriors, posteriors_csv(data, individuals));
  write_files(files);

  std::fflush(stdout);
  std::cout << text_report(data, opt.settings, result, summary) << std::flush;
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  CLI::App app{
      "Fits a mixture of experts with source gates to individuals from two data "
      "sources, by EM with libkorvex.",
      "korvex-fit"};
  app.footer(kFooter);
  app.add_option("data", opt.data, "CSV file with a header row");
  app.add_flag("--demo", opt.demo, "fit the built-in demo data instead of a file");
  app.add_option("--family", opt.family, "model family")
      ->check(CLI::IsMember({"continuous", "independence", "location", "logistic"}))
      ->capture_default_str();
  app.add_option("-k,--experts", opt.settings.nexp, "number of experts")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  app.add_option("--source", opt.roles.source, "column holding each row's data source");
  app.add_option("--first", opt.roles.first, "value of --source that marks the first source");
  app.add_option("--cont", opt.roles.continuous, "continuous columns (comma-separated)")
      ->delimiter(',');
  app.add_option("--cat", opt.roles.categorical, "categorical columns (comma-separated)")
      ->delimiter(',');
  app.add_option("--location", opt.roles.location, "location variable (location family)");
  app.add_option("--response", opt.roles.response, "binary response column (logistic family)");
  app.add_option("--covariates", opt.roles.covariates,
                 "the experts' covariates (logistic family, comma-separated)")
      ->delimiter(',');
  app.add_option("--starts", opt.settings.starts, "independent starts; the best is kept")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  app.add_option("--seed", opt.settings.seed, "seed of the starting values")->capture_default_str();
  app.add_option("--max-iter", opt.settings.max_iterations, "iterations per start at most")
      ->check(CLI::Range(0, 100000000))
      ->capture_default_str();
  app.add_option("--tol", opt.settings.tolerance,
                 "convergence: relative change of the log-likelihood")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--json", opt.json, "write everything about the fit to this JSON file");
  app.add_option("--posteriors", opt.posteriors,
                 "write each individual's posteriors, most probable expert and fitted "
                 "probability of its own source to this CSV file");
  app.add_flag("-q,--quiet", opt.quiet, "no progress on standard error");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    fail_line(e.what());
    return kExitUsage;
  }
  if (opt.demo && !opt.data.empty()) {
    fail_line("--demo takes no data file");
    return kExitUsage;
  }
  if (!opt.demo && opt.data.empty()) {
    fail_line("no data file given (or use --demo)");
    return kExitUsage;
  }
  if (opt.demo &&
      (!opt.roles.source.empty() || !opt.roles.first.empty() || !opt.roles.continuous.empty() ||
       !opt.roles.categorical.empty() || !opt.roles.location.empty() ||
       !opt.roles.response.empty() || !opt.roles.covariates.empty())) {
    fail_line("--demo brings its own columns; column options do not apply");
    return kExitUsage;
  }

  try {
    return run(opt);
  } catch (const InputError &e) {
    fail_line(e.what());
    return kExitInput;
  } catch (const FitError &e) {
    fail_line(e.what());
    return kExitFit;
  } catch (const OutputError &e) {
    fail_line(e.what());
    return kExitOutput;
  } catch (const std::bad_alloc &) {
    fail_line("out of memory");
    return kExitFit;
  }
}
