// korvex-fit: fits a two-source mixture of experts by EM with libkorvex.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "csv_table.hpp"
#include "engine/error.hpp"
#include "korvex/fit.h"
#include "output_files.hpp"
#include "progress.hpp"
#include "report.hpp"

namespace {

using namespace korvex::engine;  // the front end's own pieces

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

// Which columns play which role.
struct ColumnRoles {
  std::string source;                    // the data source of each row
  std::string first;                     // the value of `source` that marks the first source
  std::vector<std::string> continuous;   // continuous covariates
  std::vector<std::string> categorical;  // categorical variables
  std::string location;                  // location variable (location family)
  std::string response;                  // binary response (logistic family)
  std::vector<std::string> covariates;   // the experts' covariates (logistic family)
};

// The engine's options as the command line sets them.
struct Settings {
  std::int32_t nexp = 2;
  int max_iterations = 500;
  double tolerance = 1e-8;
  int starts = 1;
  std::uint64_t seed = 1;
};

struct Options {
  std::string data;
  bool demo = false;
  std::string family = "continuous";
  ColumnRoles roles;
  Settings settings;
  std::string json, posteriors;
  bool quiet = false;
};

// The columns the roles name, each once: numbers for the continuous columns
// and the experts' covariates, labels for the rest.
std::vector<ColumnRequest> column_requests(const ColumnRoles &roles) {
  std::vector<ColumnRequest> out;
  auto add = [&](const std::string &name, ColumnKind kind) {
    if (name.empty()) return;
    for (const ColumnRequest &r : out)
      if (r.name == name) return;
    out.push_back({name, kind});
  };
  for (const std::string &s : roles.continuous) add(s, ColumnKind::numbers);
  for (const std::string &s : roles.covariates) add(s, ColumnKind::numbers);
  add(roles.source, ColumnKind::labels);
  for (const std::string &s : roles.categorical) add(s, ColumnKind::labels);
  add(roles.location, ColumnKind::labels);
  add(roles.response, ColumnKind::labels);
  return out;
}

void fail_line(const std::string &message) {
  std::fflush(stdout);
  std::fprintf(stderr, "korvex-fit: %s\n", message.c_str());
}

// The engine's objects of one run, released when it ends.
struct EngineObjects {
  korvex_problem *problem = nullptr;
  korvex_options *options = nullptr;
  korvex_fit *fit = nullptr;
  EngineObjects() = default;
  EngineObjects(const EngineObjects &) = delete;
  EngineObjects &operator=(const EngineObjects &) = delete;
  ~EngineObjects() {
    korvex_fit_destroy(fit);
    korvex_options_destroy(options);
    korvex_problem_destroy(problem);
  }
};

// An engine failure as the exception that main() turns into its exit status.
void check(korvex_status status) {
  const std::string message = korvex_last_error();
  switch (status) {
    case KORVEX_OK: return;
    case KORVEX_INPUT_ERROR: throw InputError(message);
    case KORVEX_USAGE_ERROR: throw UsageError(message);
    case KORVEX_IO_ERROR: throw OutputError(message);
    default: throw FitError(message);
  }
}

// The columns of the CSV file into the problem, with their roles and the
// file's lines as the names of the rows.
void add_csv_columns(korvex_problem *problem, const Options &opt) {
  const ColumnRoles &r = opt.roles;
  const CsvTable table = read_csv(opt.data, column_requests(r));
  const std::int64_t n = static_cast<std::int64_t>(table.rows());
  for (std::size_t c = 0; c < table.names.size(); ++c) {
    const char *name = table.names[c].c_str();
    if (table.kinds[c] == ColumnKind::numbers)
      check(korvex_problem_add_numeric(problem, name, n, table.numbers[c].data()));
    else
      check(korvex_problem_add_labels(problem, name, n, table.labels[c].c_strings().data()));
  }
  auto role = [&](const std::vector<std::string> &list, korvex_role which) {
    for (const std::string &s : list) check(korvex_problem_set_role(problem, s.c_str(), which));
  };
  role(r.continuous, KORVEX_ROLE_CONTINUOUS);
  role(r.categorical, KORVEX_ROLE_CATEGORICAL);
  if (!r.location.empty()) role({r.location}, KORVEX_ROLE_LOCATION);
  if (!r.response.empty()) role({r.response}, KORVEX_ROLE_RESPONSE);
  role(r.covariates, KORVEX_ROLE_EXPERT_COVARIATE);
  if (r.first.empty()) throw InputError("the first source's value is not given (--first)");
  check(korvex_problem_set_source(problem, r.source.c_str(), r.first.c_str()));
  check(korvex_problem_set_row_names(problem, quoted(table.file).c_str(), "line", n,
                                     table.line.data()));
}

int show_progress(const korvex_progress *p, void *user) {
  auto *progress = static_cast<StderrProgress *>(user);
  if (p->iteration >= 0)
    progress->iteration(p->start, p->starts, p->iteration, p->loglik, p->change);
  else
    progress->start_done(p->start, p->starts, p->error == nullptr ? "" : p->error);
  return 0;
}

int run(const Options &opt) {
  EngineObjects e;
  if (opt.demo) {
    check(korvex_problem_create_demo(opt.family.c_str(), &e.problem));
  } else {
    if (opt.roles.source.empty()) throw InputError("the source column is not named (--source)");
    check(korvex_problem_create(opt.family.c_str(), &e.problem));
    add_csv_columns(e.problem, opt);
  }
  const Settings &s = opt.settings;
  if (s.seed > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw UsageError("--seed must lie in 0.." +
                     std::to_string(std::numeric_limits<std::int64_t>::max()));
  check(korvex_options_create(&e.options));
  check(korvex_options_set_int(e.options, "experts", s.nexp));
  check(korvex_options_set_int(e.options, "starts", s.starts));
  check(korvex_options_set_int(e.options, "seed", static_cast<std::int64_t>(s.seed)));
  check(korvex_options_set_int(e.options, "max_iterations", s.max_iterations));
  check(korvex_options_set_real(e.options, "tolerance", s.tolerance));

  StderrProgress progress(::isatty(STDERR_FILENO) == 1);
  check(korvex_estimate(e.problem, e.options, opt.quiet ? nullptr : show_progress, &progress,
                        &e.fit));

  RunSettings rs;
  rs.experts = s.nexp;
  rs.starts = s.starts;
  rs.seed = s.seed;
  rs.tolerance = s.tolerance;
  rs.max_iterations = s.max_iterations;
  if (opt.demo) {
    const char *origin = nullptr;
    check(korvex_fit_text(e.fit, "origin", 0, &origin));
    rs.origin = origin;
  } else {
    rs.origin = opt.data;
  }
  std::vector<std::pair<std::string, std::string>> files;
  if (!opt.json.empty()) files.emplace_back(opt.json, json_report(e.fit, rs));
  if (!opt.posteriors.empty()) files.emplace_back(opt.posteriors, posteriors_csv(e.fit));
  write_files(files);

  std::fflush(stdout);
  std::cout << text_report(e.fit, rs) << std::flush;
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
  } catch (const UsageError &e) {
    fail_line(e.what());
    return kExitUsage;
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
