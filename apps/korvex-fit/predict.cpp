/*
 * Loads a saved model, evaluates it on the rows of a CSV file and writes one line of results per
 * row. run_predict parses the command line, plans the output and turns exceptions into exit
 * statuses. predict does the work in a fixed order: load the model, ask it which columns it needs,
 * read those, build the problem, evaluate, format. Engine statuses go through check, which throws,
 * so a failed step ends the run. The whole text is built in memory before any of it is written, so
 * a failed evaluation leaves no partial output.
 */
#include "predict.hpp"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "csv_table.hpp"
#include "engine/error.hpp"
#include "exit_status.hpp"
#include "korvex/fit.h"
#include "library_lines.hpp"
#include "output_files.hpp"
#include "problem_columns.hpp"
#include "report.hpp"
#include "working_directory.hpp"

namespace korvex::cli {
using engine::FitError;
using engine::InputError;
using engine::OutputError;
using engine::quoted;
namespace {

// The column order and the NA rules told here are set by the header and row code in predict, so
// the two have to change together.
constexpr const char *kFooter = R"(
Reads a model saved by korvex-fit --save (or from Python or R) and the CSV
file of new individuals, which must hold the model's columns by name; other
columns are ignored.  Categorical labels are coded as in the fit; a label the
fit never saw, a missing or non-finite value is refused with its line and
column.  The source column may be absent, and a row's source may be missing
(empty or NA): such rows are evaluated without their source.

Output (--output, standard output by default), one row per individual in
file order: row, line, source (NA when unknown), post_1..post_K (posterior
probabilities given the data and the source, or the data alone when the
source is unknown), expert (most probable, NA when every expert excludes the
individual), log_density (ln of the joint density of the data and the source,
or of the data alone), prob_first and prob_second (the probability of each
source given the data).  Numbers are written in their shortest form that
reads back as the same double.

A model of the logistic family is evaluated in a private temporary
directory, as a fit is, so its E-step's "fort.30" is neither made nor
emptied where you are.  The library's own diagnostic lines go to standard
error when the predictions go to standard output.

Exit status: 0 done, 1 bad input (model or data), 2 bad command line, 4 the
output could not be written, 5 an internal error.
)";

// Owns the three engine objects of one run. Copying is deleted because two copies would destroy
// the same handles twice.
class Handles {
 public:
  Handles() = default;
  Handles(const Handles &) = delete;
  Handles &operator=(const Handles &) = delete;
  // Releases in the reverse of the order in which predict creates them. This also runs when a
  // check throws halfway, and the handles of steps not reached are then still null.
  ~Handles() {
    korvex_evaluation_destroy(evaluation);
    korvex_problem_destroy(problem);
    korvex_fit_destroy(model);
  }
  korvex_fit *model = nullptr;
  korvex_problem *problem = nullptr;
  korvex_evaluation *evaluation = nullptr;
};

// Turns an engine status into the exception that run_predict maps to an exit status. An I/O
// failure in the engine counts as bad input, not as an output error, because the predictions are
// written by this program and not by the engine.
void check(korvex_status status) {
  if (status == KORVEX_OK) return;
  const std::string message = korvex_last_error();
  if (status == KORVEX_IO_ERROR) throw InputError(message);
  if (status == KORVEX_INPUT_ERROR || status == KORVEX_NOT_AVAILABLE) throw InputError(message);
  if (status == KORVEX_INTERNAL_ERROR) throw InternalError(message);
  throw FitError(message);
}

std::vector<std::string> texts(const korvex_fit *f, const char *name) {
  std::int64_t n = 0;
  check(korvex_fit_text_count(f, name, &n));
  std::vector<std::string> out;
  for (std::int64_t j = 0; j < n; ++j) {
    const char *t = nullptr;
    check(korvex_fit_text(f, name, j, &t));
    out.emplace_back(t);
  }
  return out;
}

std::string shortest_number(double v) {
  // Only NaN becomes NA; std::to_chars writes an infinite value as inf or -inf.
  if (std::isnan(v)) return "NA";
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // 32 are enough.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

int predict(const std::string &model_path, const std::string &data, Outputs &outputs) {
  Handles h;
  check(korvex_fit_load(model_path.c_str(), &h.model));
  const std::string family = texts(h.model, "family")[0];
  const std::vector<std::string> source = texts(h.model, "source");

  std::vector<ColumnRequest> wanted;
  // The first request for a name wins, so an expert covariate that is also a continuous column is
  // read once, as numbers.
  auto add = [&](const std::string &name, ColumnKind kind, bool optional = false) {
    for (const ColumnRequest &w : wanted)
      if (w.name == name) return;
    wanted.push_back({name, kind, optional});
  };
  for (const std::string &c : texts(h.model, "continuous")) add(c, ColumnKind::numbers);
  for (const std::string &c : texts(h.model, "expert_covariates")) add(c, ColumnKind::numbers);
  for (const std::string &c : texts(h.model, "categorical")) add(c, ColumnKind::labels);
  for (const std::string &c : texts(h.model, "response")) add(c, ColumnKind::labels);
  // The first text of "source" is the name of the source column, the one request marked optional.
  add(source[0], ColumnKind::labels, true);
  const CsvTable table = read_csv(data, wanted, CsvReading{0});

  check(korvex_problem_create(family.c_str(), &h.problem));
  const std::int64_t n = static_cast<std::int64_t>(table.rows());
  for (std::size_t c = 0; c < table.names.size(); ++c) check(add_to_problem(h.problem, table, c));
  // Gives the engine the line of each row in the file, since a row's index and its line differ as
  // soon as there is a header.
  check(korvex_problem_set_row_names(h.problem, engine::quoted(table.file).c_str(), "line", n,
                                     table.line.data()));
  {
    // The logistic family's E-step writes its lines to "fort.30" in the
    // working directory: a private one, as for a fit, so that no file where
    // the user is gets made or emptied.  The library's lines on standard
    // output go to standard error when the predictions go there.
    const bool to_standard_output = !outputs.has("--output") || outputs.to_standard_output();
    // Declared outside the if so that it lives to the end of the block, across the evaluation, and
    // not just to the end of the if.
    std::optional<PrivateWorkingDirectory> workdir;
    if (family == "logistic") workdir.emplace(std::string(), false);
    LibraryLines library_lines(to_standard_output);
    check(korvex_evaluate(h.model, h.problem, &h.evaluation));
    library_lines.finish({}, quoted(table.file));
  }

  auto array = [&](const char *name) {
    korvex_array a{};
    check(korvex_evaluation_array(h.evaluation, name, &a));
    return a;
  };
  const korvex_array post = array("posteriors"), expert = array("expert"),
                     logd = array("log_density"), probs = array("source_probs");
  // The posteriors are N by K, so their second dimension gives the number of experts.
  const std::size_t N = static_cast<std::size_t>(n), K = static_cast<std::size_t>(post.dim[1]);
  const LabelColumn &src = table.labels[table.index(source[0])];
  std::string out = "row,line,source";
  for (std::size_t k = 0; k < K; ++k) out += ",post_" + std::to_string(k + 1);
  out += ",expert,log_density,prob_first,prob_second\n";
  auto field = [&](double v) {
    out += ',';
    out += shortest_number(v);
  };
  for (std::size_t r = 0; r < N; ++r) {
    out += std::to_string(r + 1) + "," + std::to_string(table.line[r]) + ",";
    out += src.missing(r) ? std::string("NA") : csv_field(std::string(src[r]));
    // Stored column by column: with N = 3, the second row's value for the second expert is at 1 +
    // 3 * 1 = 4.
    for (std::size_t k = 0; k < K; ++k) field(post.data[r + N * k]);
    const double e = expert.data[r];
    out += ',';
    // Experts count from 1. Zero fails the test, and so does NaN, and both give NA.
    out += e > 0 ? std::to_string(static_cast<int>(e)) : std::string("NA");
    field(logd.data[r]);
    field(probs.data[r]);
    // The second source's probabilities are the second column, N entries after the first.
    field(probs.data[r + N]);
    out += '\n';
  }
  if (outputs.has("--output")) {
    // out is given away here and must not be used afterwards. If write throws, keep is not
    // reached.
    outputs.set_text("--output", std::move(out));
    outputs.write();
    outputs.keep();
  } else if (!write_all(1, out.data(), out.size())) {
    throw OutputError(std::string("cannot write to standard output: ") + std::strerror(errno));
  }
  return kExitOk;
}

}  // namespace

int run_predict(int argc, char **argv) {
  std::string model, data, output;
  CLI::App app{"Applies a saved model to new individuals.", "korvex-fit predict"};
  app.footer(kFooter);
  app.add_option("data", data, "CSV file of the new individuals (\"-\": standard input)")
      ->required();
  app.add_option("--model", model, "the saved model (korvex-fit --save)")->required();
  app.add_option("-o,--output", output, "write the predictions to this CSV file");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    // In CLI11 a request for help is a ParseError too, so its handler has to come first; exit
    // prints the help and returns 0.
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    std::fprintf(stderr, "korvex-fit predict: %s\n", e.what());
    return kExitUsage;
  }
  try {
    // Inside the try block, so that an exception destroys it before a handler prints and returns.
    Outputs outputs;
    std::vector<std::pair<std::string, std::string>> named;
    // Without -o nothing is named, which is how predict knows to write to standard output.
    if (!output.empty()) named.emplace_back("--output", output);
    outputs.plan(named, {data, model});
    return predict(model, data, outputs);
  } catch (const InputError &e) {
    std::fprintf(stderr, "korvex-fit predict: %s\n", e.what());
    return kExitInput;
  } catch (const OutputError &e) {
    std::fprintf(stderr, "korvex-fit predict: %s\n", e.what());
    return kExitOutput;
  } catch (const InternalError &e) {
    std::fprintf(stderr, "korvex-fit predict: %s\n", e.what());
    return kExitInternal;
  } catch (const std::exception &e) {
    // Handlers are tried in order, so the general one stays last. A FitError from check has no
    // handler of its own and ends here.
    std::fprintf(stderr, "korvex-fit predict: %s\n", e.what());
    return kExitFit;
  }
}

}  // namespace korvex::cli
