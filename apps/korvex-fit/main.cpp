// korvex-fit: fits a two-source mixture of experts by EM with libkorvex.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "csv_table.hpp"
#include "engine/error.hpp"
#include "exit_status.hpp"
#include "korvex/fit.h"
#include "library_lines.hpp"
#include "output_files.hpp"
#include "predict.hpp"
#include "problem_columns.hpp"
#include "progress.hpp"
#include "report.hpp"
#include "signal_cleanup.hpp"
#include "working_directory.hpp"

namespace {

using namespace korvex::cli;  // the front end's own pieces
using korvex::engine::FitError;
using korvex::engine::InputError;
using korvex::engine::OutputError;
using korvex::engine::quoted;
using korvex::engine::UsageError;

constexpr const char *kFooter = R"(
Data: a CSV file with a header row; fields may be quoted as R's write.csv and
spreadsheets write them.  --source names the column that tells the two data
sources apart and --first the value that marks the first source (without
--first, the first value in the column's order).  Categorical columns may
hold any labels; they are coded 1..n in the order --levels gives (for
instance --levels "dose=low,mid,high;site=b,a"), else in numeric order when
every label is a number (written as 100000, 0.5, 1e+16), else in byte order,
and the coding is reported.  The source gates use the codes as numbers.

Families:
  continuous    normal experts on --cont
  independence  normal experts on --cont with independent --cat variables
  location      normal experts on --cont whose means depend on the cell of
                --location (a categorical variable), with --cat
  logistic      experts that are logistic regressions of the binary
                --response on --covariates; the gates use --cont and --cat

--demo fits a built-in data set drawn with a fixed seed from a two-expert
model of the chosen family (continuous by default); no file is needed.

Output: the report on standard output, progress on standard error: each
phase (starts, moves of each round, refinement, standard errors, bootstrap)
with its units done out of its total, on a terminal one line redrawn at most
ten times a second, elsewhere a line as each phase ends and one every ten
seconds.  Ctrl-C ends the program at any point, --se and --bootstrap
included.  The
library itself may write diagnostic lines to standard output (a solver that
rejects its input, or "zero mixture density for entity N" from the
continuous check); they appear before the report, and for each such entity
standard error names the line of the file it came from.

Output files (--json, --posteriors, --lines): "-" is standard output (the
report then goes to standard error).  A symbolic link is followed.  A regular
file or a new name is replaced whole, and only once every output is written:
each goes to a temporary file beside it first, which a signal (INT, TERM,
HUP, PIPE) removes; a replaced file keeps its permissions (for root also its
owner and setuid/setgid bits).  Either every file is replaced or none is: a
failure at any rename, at the directory sync or in writing the report puts
the old files back (the message says which output, if any, is new all the
same).  A device or a FIFO is written directly.  A directory, an output that
is the input (also when the input is standard input from a file), two
options naming the same file, or a name too long for its temporary are
refused before the fit.  When an output is standard output, the library's
diagnostic lines go to standard error with the report.

Lines: the logistic family's E-step writes one "indiv" line per individual
and iteration to "fort.30" in its working directory; korvex-fit runs it in a
private temporary directory, removed at the end, so the lines are discarded
and no "fort.30" is made or replaced where you are.  --lines PATH keeps them:
moved to PATH whole, by the output rules above.

Text: bytes are read as they are; labels and names need not be UTF-8.  The
report and the posteriors file show them unchanged.  In the JSON file (which
is UTF-8) every byte that is not part of valid UTF-8 becomes U+FFFD, and
standard error says once where the first such text is.

korvex-fit predict --model FILE DATA applies a model saved by --save to new
individuals (see korvex-fit predict --help).

Exit status: 0 fitted, 1 bad input (including a file that cannot be read),
2 bad command line, 3 the fit failed (for instance a covariance stopped
being positive definite), 4 an output (a file or the report) could not be
written or was refused, 5 an internal error (for instance threads that the
system cannot start).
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
  std::string weights;                   // case weights (none when empty)
};

// The engine's options as the command line sets them.
struct Settings {
  // Kept as text because it may be a range such as 1:6 or a list such as 2,4,5; run() hands it to
  // the engine unparsed.
  std::string experts = "2";
  int max_iterations = 500;
  double tolerance = 1e-8;
  // Not to be passed on as 0: run() sets the option for positive values alone.
  int starts = 0;  // 0: the engine's default
  // Unsigned here, while the engine's option is a signed 64-bit integer; run() checks the bound
  // before it casts.
  std::uint64_t seed = 1;
  int threads = 0;                             // 0: every core available
  std::string init, search, criterion, mstep;  // empty: the engine's default
};

// What the command line asks for. CLI11 fills the fields through references held by the parser in
// run_command_line, which adds the levels itself; run() then reads them as constants. An empty
// string or list means that the option was not given.
struct Options {
  std::string data;
  bool demo = false;
  std::string family = "continuous";
  ColumnRoles roles;
  Settings settings;
  // Paths of the output files. An option given with an empty path is refused after parsing,
  // because it would otherwise look like one not given.
  std::string json, posteriors, lines, save;
  // --levels: each column's order of labels.
  std::vector<std::pair<std::string, std::vector<std::string>>> levels;
  bool quiet = false;
  bool standard_errors = false;
  // The number of refits; 0 leaves the engine's option unset.
  int bootstrap = 0;
};

// The columns the roles name, each once: numbers for the continuous columns
// and the experts' covariates, labels for the rest.  A column named for both
// is read as labels, so that the engine, not the number parser, says why no
// column may hold both roles.
std::vector<ColumnRequest> column_requests(const ColumnRoles &roles) {
  std::vector<ColumnRequest> out;
  // Merges a repeated name into its first request, since the reader refuses a repeated column.
  // With --cont age --cat age, "age" is first requested as numbers, then the same request is
  // turned into labels, and one request remains.
  auto add = [&](const std::string &name, ColumnKind kind) {
    // Roles left empty ask for no column.
    if (name.empty()) return;
    for (ColumnRequest &r : out)
      if (r.name == name) {
        // The change goes one way: labels replace numbers, but a later request for numbers leaves
        // labels as they are. The order of the calls below therefore does not affect the kind a
        // column ends with.
        if (kind == ColumnKind::labels) r.kind = kind;
        return;
      }
    out.push_back({name, kind});
  };
  for (const std::string &s : roles.continuous) add(s, ColumnKind::numbers);
  for (const std::string &s : roles.covariates) add(s, ColumnKind::numbers);
  add(roles.source, ColumnKind::labels);
  for (const std::string &s : roles.categorical) add(s, ColumnKind::labels);
  add(roles.location, ColumnKind::labels);
  add(roles.response, ColumnKind::labels);
  // A weights column that is also a categorical one stays a label column, by the rule in add.
  add(roles.weights, ColumnKind::numbers);
  return out;
}

// The promised one line, whatever the message holds.
void fail_line(std::string message) {
  std::replace(message.begin(), message.end(), '\n', ' ');
  // Standard output is emptied first, so that where both streams lead to the same place the
  // message comes after the text printed before it.
  std::fflush(stdout);
  std::fprintf(stderr, "korvex-fit: %s\n", message.c_str());
}

// Where the first text that is not UTF-8 is, among the names and labels a
// report shows ("" when all are).
std::string first_non_utf8(const Options &opt, const CsvTable &table) {
  // The order of the tests decides which place is named when several hold such text: the file
  // name, then the data, then the command line.
  if (!is_utf8(opt.data)) return "the file name " + shown(opt.data);
  if (!table.first_non_utf8.empty()) return table.first_non_utf8;
  for (const std::string *s : {&opt.roles.source, &opt.roles.first})
    if (!is_utf8(*s)) return "the command line";
  return "";
}

// The file line on which each data row starts.  Rows on consecutive lines
// (no blank lines, no line breaks inside fields: the common case) are held
// as the first line alone, which spares 8 bytes a row through the fit.
class FileLines {
 public:
  // The state for the demo data, which has no file: size() is 0 and no index is valid.
  FileLines() = default;
  explicit FileLines(std::vector<std::int64_t> line) : rows_(line.size()) {
    if (line.empty()) return;
    first_ = line[0];
    for (std::size_t r = 1; r < line.size(); ++r)
      if (line[r] != first_ + static_cast<std::int64_t>(r)) {
        // `line` is moved from here on, so the loop has to end at once.
        listed_ = std::move(line);
        return;
      }
  }
  [[nodiscard]] std::size_t size() const { return rows_; }
  std::int64_t operator[](std::size_t r) const {
    // An empty listed_ can stand for "consecutive" because a list is kept only after a mismatch at
    // row 1 or later, and so has at least two entries. The caller must keep r below size();
    // nothing here checks it.
    return listed_.empty() ? first_ + static_cast<std::int64_t>(r) : listed_[r];
  }

 private:
  std::size_t rows_ = 0;
  std::int64_t first_ = 0;
  std::vector<std::int64_t> listed_;  // every row's line, unless they are consecutive
};

// The file line of each individual in the library's order: the first
// source's rows, then the second's, each in file order (the fit's "source"
// says which is which, by the engine's rule for the first source).
std::vector<std::int64_t> library_order_lines(const korvex_fit *fit, const FileLines &file_line) {
  std::vector<std::int64_t> lines;
  korvex_array source{};
  if (korvex_fit_array(fit, "source", &source) != KORVEX_OK ||
      source.dim[0] != static_cast<std::int64_t>(file_line.size()))
    return lines;
  // One pass per source keeps the file order within each source. The array holds doubles, but 1
  // and 2 are exact in a double, so comparing with == is sound.
  for (const double which : {1.0, 2.0})
    for (std::size_t r = 0; r < file_line.size(); ++r)
      if (source.data[r] == which) lines.push_back(file_line[r]);
  return lines;
}

// The engine's objects of one run, released when it ends.
struct EngineObjects {
  // The pointers stay null until their create or estimate call succeeds in run(), and the
  // destructor also runs when a check() throws between those calls. They are released in the
  // reverse order of their creation. Copying is deleted because two copies would release the same
  // objects twice.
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
  // The text is copied into a string before the switch, so the exception carries its own message
  // and does not depend on the engine's storage.
  const std::string message = korvex_last_error();
  switch (status) {
    case KORVEX_OK: return;
    case KORVEX_INPUT_ERROR: throw InputError(message);
    case KORVEX_USAGE_ERROR: throw UsageError(message);
    case KORVEX_IO_ERROR: throw OutputError(message);
    case KORVEX_INTERNAL_ERROR: throw InternalError(message);
    // A status without a case above counts as a failed fit, exit status 3. The others lead to 1
    // for input, 2 for usage, 4 for input and output trouble and 5 for an internal error.
    default: throw FitError(message);
  }
}

// The columns of the CSV file into the problem, with their roles and the
// file's lines as the names of the rows.
void add_csv_columns(korvex_problem *problem, const Options &opt, const Outputs &outputs,
                     FileLines &file_line) {
  const ColumnRoles &r = opt.roles;
  CsvReading how;
  how.threads = opt.settings.threads;  // 0: every core, as the fit
  // Just the columns that have a role are read, so a fault in the values of an unused column does
  // not stop the fit.
  CsvTable table = read_csv(opt.data, column_requests(r), how);
  const std::string odd = first_non_utf8(opt, table);
  // The note is tied to --json because the report and the posteriors file show the bytes
  // unchanged. It is a note and not an error: the run goes on.
  if (!odd.empty() && outputs.has("--json"))
    fail_line("note: text that is not UTF-8 (first in " + odd +
              ") is written to the JSON file with U+FFFD for each byte that is not UTF-8");
  // rows() is the length of table.line, so that vector has to stay in place until the row names
  // are set below.
  const std::int64_t n = static_cast<std::int64_t>(table.rows());
  // The engine copies each column; the table's own copy goes at once, so
  // that the data are held about once, not twice.
  for (std::size_t c = 0; c < table.names.size(); ++c) {
    check(add_to_problem(problem, table, c));
    // Swapping with an empty vector gives the memory back at once, where clear() would keep the
    // capacity. Both forms of column c are dropped without asking which one was filled.
    std::vector<double>().swap(table.numbers[c]);
    table.labels[c] = LabelColumn();
  }
  auto role = [&](const std::vector<std::string> &list, korvex_role which) {
    for (const std::string &s : list) check(korvex_problem_set_role(problem, s.c_str(), which));
  };
  role(r.continuous, KORVEX_ROLE_CONTINUOUS);
  role(r.categorical, KORVEX_ROLE_CATEGORICAL);
  // The family is not looked at here: a location or response given with another family still goes
  // to the engine, and check() turns its answer into an exception.
  if (!r.location.empty()) role({r.location}, KORVEX_ROLE_LOCATION);
  if (!r.response.empty()) role({r.response}, KORVEX_ROLE_RESPONSE);
  role(r.covariates, KORVEX_ROLE_EXPERT_COVARIATE);
  for (const auto &[column, levels] : opt.levels) {
    // The array holds pointers into the strings of opt.levels, which outlive the call. A column is
    // set once per --levels entry, in the order of the command line.
    std::vector<const char *> text;
    for (const std::string &l : levels) text.push_back(l.c_str());
    check(korvex_problem_set_levels(problem, column.c_str(), static_cast<std::int64_t>(text.size()),
                                    text.data()));
  }
  if (!r.weights.empty()) check(korvex_problem_set_weights(problem, r.weights.c_str()));
  // Without --first a null pointer is passed, and the first source is then the first value in the
  // column's order, which --levels may have set just above.
  check(korvex_problem_set_source(problem, r.source.c_str(),
                                  r.first.empty() ? nullptr : r.first.c_str()));
  // Gives the engine the quoted file name, the word "line" and the line numbers, so that it can
  // name a row by its place in the file and not by its index.
  check(korvex_problem_set_row_names(problem, korvex::engine::quoted(table.file).c_str(), "line", n,
                                     table.line.data()));
  // Has to come last, because the move empties table.line, which the call above still reads. The
  // caller keeps the lines for naming individuals after the fit.
  file_line = FileLines(std::move(table.line));
}

// The engine hands back `user` untyped; the cast relies on run() passing the address of a
// StderrProgress. With --quiet a null callback is passed in place of this function.
int show_progress(const korvex_progress *p, void *user) {
  static_cast<StderrProgress *>(user)->report(*p);
  return 0;
}

// Sets up the problem and the options, fits, makes the texts of the outputs in memory, writes the
// files, prints the report and last confirms the files. The engine's status codes go through
// check(), so the first failure leaves by an exception, which run_command_line turns into an exit
// status, and no later step is reached.
int run(const Options &opt, Outputs &outputs) {
  EngineObjects e;
  FileLines file_line;  // of each row
  if (opt.demo) {
    check(korvex_problem_create_demo(opt.family.c_str(), &e.problem));
  } else {
    // Tested before the file is opened, so that a forgotten --source is reported without reading
    // the data.
    if (opt.roles.source.empty()) throw InputError("the source column is not named (--source)");
    check(korvex_problem_create(opt.family.c_str(), &e.problem));
    add_csv_columns(e.problem, opt, outputs, file_line);
  }
  const Settings &s = opt.settings;
  // Repeats the bound of the --seed validator, because the cast to a signed integer further down
  // would turn a larger seed into a negative one.
  if (s.seed > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw UsageError("--seed must lie in 0.." +
                     std::to_string(std::numeric_limits<std::int64_t>::max()));
  check(korvex_options_create(&e.options));
  check(korvex_options_set_text(e.options, "experts", s.experts.c_str()));
  // For this option and the four text options after it, the setter is skipped when nothing was
  // given, which leaves the engine's own default in force.
  if (s.starts > 0) check(korvex_options_set_int(e.options, "starts", s.starts));
  if (!s.init.empty()) check(korvex_options_set_text(e.options, "init", s.init.c_str()));
  if (!s.search.empty()) check(korvex_options_set_text(e.options, "search", s.search.c_str()));
  if (!s.mstep.empty()) check(korvex_options_set_text(e.options, "mstep", s.mstep.c_str()));
  if (!s.criterion.empty())
    check(korvex_options_set_text(e.options, "criterion", s.criterion.c_str()));
  check(korvex_options_set_int(e.options, "seed", static_cast<std::int64_t>(s.seed)));
  check(korvex_options_set_int(e.options, "max_iterations", s.max_iterations));
  check(korvex_options_set_real(e.options, "tolerance", s.tolerance));
  if (opt.standard_errors) check(korvex_options_set_int(e.options, "standard_errors", 1));
  if (opt.bootstrap > 0) check(korvex_options_set_int(e.options, "bootstrap", opt.bootstrap));
  check(korvex_options_set_int(e.options, "threads", s.threads));

  // A terminal gets one line that is redrawn, another target gets separate lines. The object is
  // made with --quiet too, but then receives no reports. It must live through the fit, since the
  // callback works on its address.
  StderrProgress progress(stderr, ::isatty(STDERR_FILENO) == 1);
  // Lines on standard output would corrupt an output written there.
  LibraryLines library_lines(outputs.to_standard_output());
  // If the fit fails, check() throws and library_lines is destroyed on the way out. Standard
  // output is then restored and the held lines are passed on before the handler in
  // run_command_line prints the error.
  check(korvex_estimate(e.problem, e.options, opt.quiet ? nullptr : show_progress, &progress,
                        &e.fit));
  // The progress display is closed first, because the lines passed on next may go to the same
  // terminal.
  progress.finish();
  // The lambda is called inside finish(), and just when a zero-density line was held, so a normal
  // fit does not pay for building the list. For the demo file_line is empty and no line is named.
  library_lines.finish([&] { return library_order_lines(e.fit, file_line); }, quoted(opt.data));

  RunSettings rs;
  rs.experts = s.experts;
  // Without --criterion the default in RunSettings stays, so that it is not overwritten by an
  // empty text.
  if (!s.criterion.empty()) rs.criterion = s.criterion;
  rs.seed = s.seed;
  rs.tolerance = s.tolerance;
  rs.max_iterations = s.max_iterations;
  if (opt.demo) {
    // The demo has no file name to show, so its origin is the text the fit itself gives.
    const char *origin = nullptr;
    check(korvex_fit_text(e.fit, "origin", 0, &origin));
    rs.origin = origin;
  } else {
    rs.origin = opt.data;
  }
  // The texts are made before outputs.write() is called, so a failure while making one of them
  // comes before the output files are replaced.
  if (outputs.has("--json")) outputs.set_text("--json", json_report(e.fit, rs));
  if (outputs.has("--posteriors")) outputs.set_text("--posteriors", posteriors_csv(e.fit));
  if (outputs.has("--save")) {
    char *model = nullptr;
    check(korvex_fit_to_json(e.fit, &model));
    outputs.set_text("--save", model);
    // The engine allocated this text, so it goes back through the engine's own release function
    // and not through free or delete.
    korvex_free(model);
  }
  // The report is made before the files are written as well, which leaves just its printing to
  // fail afterwards.
  const std::string report = text_report(e.fit, rs);
  outputs.write();
  try {
    print_report(report, outputs);
  } catch (const OutputError &failure) {
    // The report counts as an output: when it cannot be printed, the files just written are taken
    // back, and the error still ends the program with the status for outputs.
    outputs.undo_and_throw(failure.what());
  }
  // Comes after the report because the old files must stay recoverable until nothing more can fail
  // here.
  outputs.keep();
  return 0;
}

// A closed standard descriptor would be taken by the next file opened, and
// the report or the library's lines would land in an output file.  It is
// held by /dev/null opened read-only, so that writing to it still fails.
void hold_closed_standard_descriptors() {
  // Goes upwards because open() returns the lowest free number. With 0 open and 1 closed,
  // /dev/null lands on 1 by itself and held equals fd; the dup2 covers the case where it lands
  // elsewhere.
  for (int fd = 0; fd <= 2; ++fd) {
    // EBADF alone tells that a descriptor is closed; any other answer leaves it as it is.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

// Validators that say what is wanted in one short line (CLI11's own print
// the range of a double in full).
CLI::Validator whole_number(std::int64_t lo, std::int64_t hi) {
  // CLI11 takes an empty string from a validator as acceptance and any other text as the error
  // message. The bounds lo and hi are both allowed.
  return CLI::Validator(
      [lo, hi](std::string &text) -> std::string {
        std::int64_t v = 0;
        // from_chars skips no blanks and takes no plus sign, and reports a number too large for 64
        // bits through ec. Comparing ptr with the end refuses a partial match: "12x" gives 12 but
        // stops at the x, and "1e3" stops at the e.
        const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size() && v >= lo && v <= hi)
          return "";
        return "needs a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
               ", not " + shown(text);
      },
      "INT");
}

// Like whole_number, but both bounds are excluded. "1e-8" passes, while 0 and 1 do not. "nan" and
// "inf", which from_chars can read, fail the comparisons.
CLI::Validator fraction() {
  return CLI::Validator(
      [](std::string &text) -> std::string {
        double v = 0.0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size() && v > 0.0 && v < 1.0)
          return "";
        return "needs a number greater than 0 and less than 1, not " + shown(text);
      },
      "REAL");
}

// Parses the command line, checks how the options fit together, plans the outputs and calls run().
// Validators look at one option each during parsing; the combinations are tested afterwards, still
// before the data are read. The return value is the exit status. Exceptions without a handler here
// go on to main().
int run_command_line(int argc, char **argv) {
  // Must come before anything opens a file, or that file could take the number of a closed
  // standard stream.
  hold_closed_standard_descriptors();
  // Installed ahead of the outputs and the private directory, so that a signal finds the cleanup
  // ready when the first temporary file exists.
  install_signal_cleanup();
  // Declared before the parser, which keeps references to its fields and writes to them in
  // parse().
  Options opt;
  CLI::App app{
      "Fits a mixture of experts with source gates to individuals from two data "
      "sources, by EM with libkorvex.",
      "korvex-fit"};
  app.footer(kFooter);
  app.add_option("data", opt.data, "CSV file with a header row (\"-\": standard input)");
  app.add_flag("--demo", opt.demo, "fit the built-in demo data instead of a file");
  app.add_option("--family", opt.family, "model family")
      ->check(CLI::IsMember({"continuous", "independence", "location", "logistic"}))
      ->capture_default_str();
  app.add_option("-k,--experts", opt.settings.experts,
                 "number of experts, or several for model selection: a range 1:6 or a list "
                 "2,4,5")
      ->capture_default_str();
  app.add_option("--criterion", opt.settings.criterion,
                 "with several numbers of experts, the criterion that keeps one: bic "
                 "(default) or icl");
  app.add_option("--source", opt.roles.source, "column holding each row's data source");
  app.add_option("--first", opt.roles.first,
                 "value of --source that marks the first source (default: the first in the "
                 "column's order, see --levels)");
  // Collects the raw arguments; they are split after parsing, where a malformed one can be
  // reported in one line.
  std::vector<std::string> level_args;
  app.add_option("--levels", level_args,
                 "order of a categorical column's labels, COL=a,b,c (repeat, or separate "
                 "columns with ';'); without one, numbers in numeric order, text in byte "
                 "order");
  app.add_option("--cont", opt.roles.continuous, "continuous columns (comma-separated)")
      ->delimiter(',');
  app.add_option("--cat", opt.roles.categorical, "categorical columns (comma-separated)")
      ->delimiter(',');
  app.add_option("--location", opt.roles.location, "location variable (location family)");
  app.add_option("--weights", opt.roles.weights,
                 "column of case weights: a row of weight w counts as w rows (integer weights "
                 "fit as the rows repeated); 0 leaves the row out");
  app.add_option("--response", opt.roles.response, "binary response column (logistic family)");
  app.add_option("--covariates", opt.roles.covariates,
                 "the experts' covariates (logistic family, comma-separated)")
      ->delimiter(',');
  app.add_option("--starts", opt.settings.starts,
                 "independent starts per number of experts; the best is kept")
      ->check(whole_number(1, 100000))
      ->default_str(
          "the engine's default: 20 for split-merge's quick and standard searches, "
          "else 100");
  app.add_option("--init", opt.settings.init,
                 "start strategy: split-merge (default: random starts, then rounds of "
                 "split-and-merge moves as --search says; past 20,000 rows that search runs "
                 "on a sample of 1,000 rows, and its best and 3 k-means starts are fitted on "
                 "all rows), kmeans, random-posteriors, random-partition, hierarchical or "
                 "short-runs");
  app.add_option("--search", opt.settings.search,
                 "how widely split-merge searches: thorough (default: 100 starts, from the "
                 "16 best optima every move, 80 E-steps each, the better half twice as long, "
                 "... until 4 run to convergence; the breadth that reaches every reference "
                 "of bench/panel), standard (20 starts, then from the 2 best optima the 8 "
                 "moves that the fit's posterior overlaps and expert weights rank first, "
                 "each to convergence, round after round while one improves; a few times "
                 "the cost of 20 k-means starts) or quick (from the best optimum, 4 moves a "
                 "round)");
  app.add_option("--mstep", opt.settings.mstep,
                 "M-step: auto (default: from sums once rows x gate columns reach 200,000, "
                 "for the continuous and independence families), library (the library's "
                 "M-step, one call per expert) or sums (weights, moments and the gates' "
                 "Newton refits from sums over row blocks on every thread)");
  app.add_option("--seed", opt.settings.seed, "seed of the starting values")
      ->check(whole_number(0, INT64_MAX))
      ->capture_default_str();
  app.add_option("--max-iter", opt.settings.max_iterations, "iterations per start at most")
      ->check(whole_number(0, 100000000))
      ->capture_default_str();
  app.add_option("--tol", opt.settings.tolerance,
                 "convergence: relative change of the log-likelihood")
      ->check(fraction())
      ->capture_default_str();
  app.add_option("--threads", opt.settings.threads,
                 "threads to fit with, 0 for every core available, at most 1024; the results "
                 "are the same for any number")
      ->check(whole_number(0, 1024))
      ->capture_default_str();
  // The handles of the output options are kept to tell, after parsing, an option given with an
  // empty name from one not given.
  CLI::Option *json =
      app.add_option("--json", opt.json, "write everything about the fit to this JSON file");
  CLI::Option *posteriors = app.add_option(
      "--posteriors", opt.posteriors,
      "write each individual's posteriors, most probable expert and fitted probability of its "
      "own source to this CSV file");
  CLI::Option *lines = app.add_option(
      "--lines", opt.lines, "keep the logistic family's per-individual lines in this file");
  app.add_flag("-q,--quiet", opt.quiet, "no progress on standard error");
  app.add_flag("--se", opt.standard_errors,
               "standard errors from the observed information, with Wald z and p for the "
               "gate and expert coefficients");
  app.add_option("--bootstrap", opt.bootstrap,
                 "also B nonparametric bootstrap refits for bootstrap standard errors (implies "
                 "--se)")
      ->check(whole_number(0, 1000000));
  CLI::Option *save =
      app.add_option("--save", opt.save,
                     "save the fitted model to this file, for korvex-fit predict, Python and R");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    // Prints the message in the program's one-line form and returns 2, where app.exit() would
    // print in CLI11's form and return its own code.
    fail_line(e.what());
    return kExitUsage;
  }
  // Splits "dose=low,mid;site=b,a" into the entries dose: low, mid and site: b, a, added in that
  // order. Repeated options are handled one after the other in the same way.
  for (const std::string &arg : level_args) {
    std::size_t from = 0;
    while (from <= arg.size()) {
      // find() returns npos when no ';' is left, and min() brings that down to the length. The
      // last piece then sets from to the length plus one, which ends the loop.
      const std::size_t end = std::min(arg.find(';', from), arg.size());
      const std::string one = arg.substr(from, end - from);
      from = end + 1;
      // Lets a doubled or trailing ';' pass without an entry.
      if (one.empty()) continue;
      // The first '=' divides the piece, so labels may contain further ones but a column name may
      // not. Refused are a missing '=', nothing before it and nothing after it.
      const std::size_t eq = one.find('=');
      if (eq == 0 || eq == std::string::npos || eq + 1 == one.size()) {
        fail_line("--levels needs COLUMN=label,label,..., not " + shown(one));
        return kExitUsage;
      }
      std::vector<std::string> labels;
      // The <= keeps an empty label after a trailing comma: in "a=x," b starts at 2 and takes "x",
      // then b is 4, equal to the length, and takes "". At b = 5 the loop ends.
      for (std::size_t b = eq + 1; b <= one.size();) {
        const std::size_t e = std::min(one.find(',', b), one.size());
        labels.push_back(one.substr(b, e - b));
        b = e + 1;
      }
      opt.levels.emplace_back(one.substr(0, eq), std::move(labels));
    }
  }
  for (const CLI::Option *o : {json, posteriors, lines, save})
    if (o->count() > 0 && o->as<std::string>().empty()) {
      fail_line(o->get_name() + " needs a file name");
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
  // Column options are refused with --demo instead of being ignored, so that nobody takes the
  // result for a fit of the columns they named.
  if (opt.demo && (!opt.roles.source.empty() || !opt.roles.first.empty() || !opt.levels.empty() ||
                   !opt.roles.continuous.empty() || !opt.roles.categorical.empty() ||
                   !opt.roles.location.empty() || !opt.roles.response.empty() ||
                   !opt.roles.covariates.empty() || !opt.roles.weights.empty())) {
    fail_line("--demo brings its own columns; column options do not apply");
    return kExitUsage;
  }
  const bool logistic = opt.family == "logistic";
  if (!opt.lines.empty() && !logistic) {
    fail_line("--lines applies to the logistic family only (the one whose E-step writes lines)");
    return kExitUsage;
  }

  try {
    // Every user path is resolved and checked here, before the working
    // directory changes and before anything is fitted.
    Outputs outputs;
    // Holds the outputs asked for, each with the name of its option, which is the key used later
    // in has(), file() and set_text().
    std::vector<std::pair<std::string, std::string>> named;
    if (!opt.json.empty()) named.emplace_back("--json", opt.json);
    if (!opt.posteriors.empty()) named.emplace_back("--posteriors", opt.posteriors);
    if (!opt.lines.empty()) named.emplace_back("--lines", opt.lines);
    if (!opt.save.empty()) named.emplace_back("--save", opt.save);
    // The input is passed along so that an output naming the same file can be refused before the
    // fit; the demo has no input to protect.
    outputs.plan(named, opt.demo ? std::vector<std::string>{} : std::vector<std::string>{opt.data});
    // Left empty for the families that write no lines. Being declared after outputs, it is
    // destroyed before them, on an exception as well.
    std::optional<PrivateWorkingDirectory> workdir;
    if (logistic) {
      const bool keep = outputs.has("--lines");
      // Lines that replace a file are made beside it; lines written through
      // (a device, a FIFO, standard output) are made in the temporary folder.
      const bool beside = keep && outputs.file("--lines").kind == OutputFile::Kind::replace;
      // A rename cannot cross file systems, so lines that are to replace a file are made in the
      // directory of their target. An empty path is passed when no such place is needed.
      workdir.emplace(beside ? outputs.file("--lines").directory : std::string(), keep);
      outputs.set_file("--lines", workdir->lines_file());
    }
    return run(opt, outputs);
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
  } catch (const InternalError &e) {
    fail_line(e.what());
    return kExitInternal;
  } catch (const std::bad_alloc &) {
    // Caught here so that running out of memory ends with the status of a failed fit; main() would
    // report it as an internal error, since bad_alloc is a std::exception.
    fail_line("out of memory");
    return kExitFit;
  }
}

}  // namespace

// Chooses between fitting and predicting, turns what escapes from either into status 5, and checks
// at the end that standard output took what was written.
int main(int argc, char **argv) {
  // Blocks of 4 MiB and more (columns, posteriors, the library's per-call
  // weight arrays) are mapped and given back when freed.  glibc would
  // otherwise raise this threshold after the first such free and serve them
  // from per-thread arenas, each of which keeps the largest block its thread
  // ever freed: about one per-individual array per thread, 100 MB at 1e6
  // rows on 15 threads.
  (void)::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  int status = kExitInternal;
  try {
    // Just the first argument is compared, so a data file called "predict" has to be given as
    // ./predict. Moving argv on by one puts the word "predict" where the command expects its
    // program name.
    status = argc > 1 && std::string(argv[1]) == "predict" ? run_predict(argc - 1, argv + 1)
                                                           : run_command_line(argc, argv);
  } catch (const std::exception &e) {
    fail_line(std::string("internal error: ") + e.what());
    return kExitInternal;
  } catch (...) {
    fail_line("internal error");
    return kExitInternal;
  }
  // The report and the library's lines must have reached standard output.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    // Buffered text may fail to be written only at this last flush, for instance on a full disk,
    // and a run that seemed to succeed then ends with status 4. A status other than 0 is kept, so
    // that the earlier fault is the one the caller sees.
    if (status == 0) {
      fail_line(std::string("cannot write to standard output: ") + std::strerror(errno));
      return kExitOutput;
    }
  }
  return status;
}
