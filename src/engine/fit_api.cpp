// The C API of korvex/fit.h over the engine's C++ pieces.  Every entry point
// runs its body through `guarded`, which turns each kind of failure into its
// status and message, so that no exception crosses into the caller.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/demo.hpp"
#include "engine/em.hpp"
#include "engine/error.hpp"
#include "engine/fit_api_objects.hpp"
#include "engine/fit_data.hpp"
#include "engine/inference.hpp"
#include "engine/model.hpp"
#include "engine/model_file.hpp"
#include "engine/model_selection.hpp"
#include "engine/problem.hpp"
#include "engine/results.hpp"
#include "engine/start_values.hpp"
#include "engine/thread_pool.hpp"
#include "engine/warnings.hpp"
#include "korvex/fit.h"

using namespace korvex::engine;
using namespace korvex::engine::api;

// Owns the arrays that korvex_evaluation_array hands out: the caller gets pointers into results,
// not copies, so they end with korvex_evaluation_destroy.
struct korvex_evaluation {
  Results results;
};

namespace {

// Resolves a family name from the caller. text() runs first, so quoted(name) in the message is
// reached only once the name has passed that check.
Family family_of(const char *name) {
  const std::optional<Family> f = parse_family(text(name, "the family"));
  if (!f)
    throw UsageError("unknown family " + quoted(name) +
                     " (continuous, independence, location or logistic)");
  return *f;
}

// Checks an integer option against the closed range lo..hi and returns it unchanged, so that a
// setter can check and store in one expression. The upper bounds also keep the later narrowing
// casts exact: starts stops at 1000000 and max_iterations at 100000000, both within a 32-bit int.
std::int64_t in_range(const std::string &key, std::int64_t v, std::int64_t lo, std::int64_t hi) {
  if (v < lo || v > hi)
    throw UsageError("option " + quoted(key) + " must lie in " + std::to_string(lo) + ".." +
                     std::to_string(hi) + ", not " + std::to_string(v));
  return v;
}

// Bounds the number of experts on three ways in: the integer option, the text list of counts and
// the columns of a posteriors array.
constexpr std::int64_t kMaxExperts = 1000;

// Receives the engine's progress and hands it to the caller's callback,
// counting the units of the phase that have ended; a nonzero answer stops
// the fit.
class CallbackSink final : public ProgressSink {
 public:
  // EXPERTS and STARTS are fixed for the life of the sink and copied into every report; the starts
  // argument the engine passes to iteration and start_done is ignored in their favour.
  CallbackSink(korvex_progress_fn fn, void *user, std::int32_t experts, int starts)
      : fn_(fn), user_(user), experts_(experts), starts_(starts) {}

  // The unit count restarts here, so done and total in a report refer to the current phase alone.
  // The log-likelihood and start number carry over from the last report that set them.
  void phase(Phase phase, int round, std::int64_t total) override {
    phase_ = phase;
    round_ = round;
    done_ = 0;
    total_ = total;
    report(last_start_, kPhaseBegins, nullptr);
  }
  // The iteration number goes out as it is, from 0 upwards, which keeps it apart from the negative
  // codes that mark other events. No unit is counted here, since an E-step does not end a unit of
  // work.
  void iteration(int start, int, int iteration, double loglik, double change) override {
    last_loglik_ = loglik;
    last_change_ = change;
    last_start_ = start;
    report(start, iteration, nullptr);
  }
  // The count rises before the report, so the callback already sees this start among those done. A
  // null error means a normal end; otherwise the text belongs to the engine's string, and the
  // callback must copy it to keep it.
  void start_done(int start, int, const std::string &error) override {
    ++done_;
    last_start_ = start;
    report(start, -1, error.empty() ? nullptr : error.c_str());
  }
  // Sent with iteration -1, like the end of a start, because both mean that units have ended. With
  // 10 done and UNITS = 4, the callback reads done = 14.
  void work_done(std::int64_t units) override {
    done_ += units;
    report(last_start_, -1, nullptr);
  }

 private:
  // Iteration code for the opening report of a phase. The field thus has three uses: -2 a phase
  // begins, -1 units have ended, 0 or more an E-step.
  static constexpr int kPhaseBegins = -2;

  // Fills a fresh record from the remembered state and calls the caller on the current thread. The
  // record lives on this stack frame, so the callback must not keep its address. A nonzero answer
  // becomes Cancelled, which leaves through the engine's call and ends the fit without a result.
  void report(int start, int iteration, const char *error) {
    korvex_progress p{};
    p.experts = experts_;
    p.start = start;
    p.starts = starts_;
    p.iteration = iteration;
    p.loglik = last_loglik_;
    p.change = last_change_;
    p.error = error;
    p.phase = static_cast<std::int32_t>(phase_);
    p.round = round_;
    p.done = done_;
    p.total = total_;
    if (fn_(&p, user_) != 0) throw Cancelled();
  }

  korvex_progress_fn fn_;
  void *user_;
  std::int32_t experts_;
  int starts_;
  Phase phase_ = Phase::starts;
  int round_ = 0;
  std::int64_t done_ = 0;
  std::int64_t total_ = 0;
  int last_start_ = 0;
  // Not a number until the first E-step reports, so that a phase report sent before it cannot be
  // mistaken for a log-likelihood of 0.
  double last_loglik_ = std::numeric_limits<double>::quiet_NaN();
  double last_change_ = 0.0;
};

// Starting posteriors given in the caller's row order, as the fit orders
// its individuals.
std::vector<double> start_posteriors(const korvex_options &o, const Dataset &d, std::int32_t nexp) {
  // The array is stored by columns, n values for each expert, both as given and as returned; only
  // the order of rows within a column changes.
  const std::size_t n = static_cast<std::size_t>(d.nind), K = static_cast<std::size_t>(nexp);
  if (o.posterior_rows != d.nind || o.posterior_cols != nexp)
    throw UsageError("option \"posteriors\" is " + std::to_string(o.posterior_rows) + " x " +
                     std::to_string(o.posterior_cols) + "; the problem needs " + std::to_string(n) +
                     " x " + std::to_string(K));
  std::vector<double> post(n * K);
  for (std::size_t i = 0; i < n; ++i) {
    // d.row holds the caller's row numbers from 1. With n = 3 and d.row = {2, 3, 1}, individual 0
    // reads r = 1; its value for the second expert comes from position 1 + 3 = 4 and goes to 0 + 3
    // = 3.
    const std::size_t r = static_cast<std::size_t>(d.row[i] - 1);
    double total = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
      const double v = o.posteriors[r + n * k];
      // Written as a negated range test so that a NaN, for which every comparison is false, is
      // refused too.
      if (!(v >= 0.0 && v <= 1.0))
        throw UsageError("option \"posteriors\": row " + std::to_string(r + 1) +
                         " holds a value outside [0, 1]");
      post[i + n * k] = v;
      total += v;
    }
    // The row is accepted as it stands, without rescaling, when its sum is within 1e-9 of 1. Three
    // values of 0.333 sum to 0.999 and are refused; the message names the caller's row, not the
    // fit's.
    if (!(std::fabs(total - 1.0) <= 1e-9))
      throw UsageError("option \"posteriors\": row " + std::to_string(r + 1) + " sums to " +
                       std::to_string(total) + ", not 1");
  }
  return post;
}

// Returns a reference into R rather than a copy, which lets give pass out a pointer that lasts as
// long as the owning fit or evaluation. An unknown name throws NotAvailable instead of yielding an
// empty array.
const NamedArray &find_array(const Results &r, const char *name) {
  const auto it = r.arrays.find(text(name, "the name"));
  if (it == r.arrays.end()) throw NotAvailable("no array " + quoted(name));
  return it->second;
}

// Lends the array without copying: data points into A, so the caller must neither free it nor use
// it after the owner is destroyed. All three extents are copied whatever the rank.
void give(const NamedArray &a, korvex_array *out) {
  out->data = a.data.data();
  for (int j = 0; j < 3; ++j) out->dim[j] = a.dim[j];
  out->rank = a.rank;
}

}  // namespace

namespace korvex::engine::api {

// Adds one array per column of the comparison, entry j of each belonging to candidate j. For
// candidates of 1, 2 and 3 experts with the second selected, selection_experts is {1, 2, 3} and
// the scalar selected is 1, an index from 0 and not a number of experts.
void add_selection_table(Results &r, const std::vector<Candidate> &candidates,
                         std::size_t selected) {
  std::vector<double> col[7];
  for (const Candidate &c : candidates) {
    col[0].push_back(c.nexp);
    col[1].push_back(c.loglik);
    col[2].push_back(static_cast<double>(c.free_parameters));
    col[3].push_back(c.bic);
    col[4].push_back(c.icl);
    col[5].push_back(c.converged ? 1.0 : 0.0);
    col[6].push_back(c.starts_at_best);
  }
  // The names follow the order in which the columns are filled above; moving one without the other
  // would publish values under the wrong name.
  const char *names[7] = {
      "selection_experts", "selection_loglik",    "selection_free_parameters", "selection_bic",
      "selection_icl",     "selection_converged", "selection_starts_at_best"};
  for (int j = 0; j < 7; ++j) {
    NamedArray a;
    a.dim[0] = static_cast<std::int64_t>(candidates.size());
    a.data = std::move(col[j]);
    r.arrays[names[j]] = std::move(a);
  }
  r.scalars["selected"] = static_cast<double>(selected);
}

// Stands in for summarise when a candidate has no fit. The usual scalars exist but are NaN, so a
// caller looping over candidates can read them without a NotAvailable; start_error carries the
// reason, and warnings is present with no entries.
Results failed_results(const Candidate &c) {
  Results r;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  r.scalars = {{"experts", c.nexp},
               {"loglik", nan},
               {"bic", nan},
               {"icl", nan},
               {"free_parameters", static_cast<double>(c.free_parameters)}};
  r.texts = {{"start_error", {c.error}}, {"warnings", {}}};
  return r;
}

// Builds the fit handed to the caller. With several candidates the selected one is copied, since
// the list keeps its own; what is added afterwards (selection table, standard errors, bootstrap)
// is therefore on the outer fit and not on its entry in the list.
std::unique_ptr<korvex_fit> selected_fit(std::vector<std::unique_ptr<korvex_fit>> fits,
                                         const std::vector<Candidate> &candidates,
                                         std::size_t selected) {
  auto f = std::make_unique<korvex_fit>();
  if (fits.size() == 1) {  // the one candidate's arrays are moved, not copied
    f->results = std::move(fits[selected]->results);
    f->model = std::move(fits[selected]->model);
  } else {
    f->results = fits[selected]->results;
    f->model = fits[selected]->model;
  }
  add_selection_table(f->results, candidates, selected);
  // A lone candidate is not listed, because its contents have just been moved out. An empty list
  // therefore means that the fit is its own single candidate, which korvex_fit_candidate_count and
  // korvex_fit_candidate rely on.
  if (fits.size() > 1) f->candidates = std::move(fits);
  return f;
}

}  // namespace korvex::engine::api

extern "C" {

const char *korvex_fit_version(void) { return KORVEX_VERSION; }

// The pointer refers to the stored message itself, so a caller who needs the text beyond a later
// failing call should copy it.
const char *korvex_last_error(void) { return api::last_error.c_str(); }

korvex_status korvex_problem_create(const char *family, korvex_problem **out) {
  return guarded([&] {
    need(out, "the result pointer");
    *out = new korvex_problem(family_of(family));
  });
}

korvex_status korvex_problem_create_demo(const char *family, korvex_problem **out) {
  return guarded([&] {
    need(out, "the result pointer");
    // Held by a unique_ptr until release, so that an exception while the demo data are built frees
    // the problem and leaves *out untouched.
    auto p = std::make_unique<korvex_problem>(family_of(family));
    p->problem = demo_problem(p->problem.family());
    *out = p.release();
  });
}

void korvex_problem_destroy(korvex_problem *problem) { delete problem; }

korvex_status korvex_problem_add_numeric(korvex_problem *problem, const char *name, int64_t nrow,
                                         const double *values) {
  return guarded([&] {
    need(problem, "the problem");
    problem->problem.add_numeric(text(name, "the column name"), nrow, values);
  });
}

korvex_status korvex_problem_add_labels(korvex_problem *problem, const char *name, int64_t nrow,
                                        const char *const *labels) {
  return guarded([&] {
    need(problem, "the problem");
    problem->problem.add_labels(text(name, "the column name"), nrow, labels);
  });
}

korvex_status korvex_problem_add_logical(korvex_problem *problem, const char *name, int64_t nrow,
                                         const int32_t *values) {
  return guarded([&] {
    need(problem, "the problem");
    problem->problem.add_logical(text(name, "the column name"), nrow, values);
  });
}

korvex_status korvex_problem_set_role(korvex_problem *problem, const char *name, korvex_role role) {
  return guarded([&] {
    need(problem, "the problem");
    // The role arrives as a plain C enum that may hold any integer. The test and the cast below
    // need the C roles to be contiguous and numbered as the engine's Role; a new role must be
    // added to both, within these bounds.
    if (role < KORVEX_ROLE_CONTINUOUS || role > KORVEX_ROLE_EXPERT_COVARIATE)
      throw UsageError("unknown role " + std::to_string(static_cast<int>(role)));
    problem->problem.set_role(text(name, "the column name"), static_cast<Role>(role));
  });
}

korvex_status korvex_problem_set_source(korvex_problem *problem, const char *name,
                                        const char *first_label) {
  return guarded([&] {
    need(problem, "the problem");
    // A null label is passed on as an empty string, so an explicit empty label is refused here:
    // otherwise the two could not be told apart further down.
    if (first_label != nullptr && *first_label == '\0')
      throw UsageError("the first source's label is empty");
    problem->problem.set_source(text(name, "the column name"),
                                first_label == nullptr ? std::string() : first_label);
  });
}

korvex_status korvex_problem_set_weights(korvex_problem *problem, const char *name) {
  return guarded([&] {
    need(problem, "the problem");
    // Null is allowed here, unlike for the other column names, and reaches the engine as an empty
    // name.
    problem->problem.set_weights(name == nullptr ? std::string() : std::string(name));
  });
}

korvex_status korvex_problem_set_levels(korvex_problem *problem, const char *name, int64_t count,
                                        const char *const *labels) {
  return guarded([&] {
    need(problem, "the problem");
    // The count is tested before the pointer, so an empty order gets the message about levels
    // whether or not the array is null.
    if (count < 1) throw UsageError("an order of levels needs at least one level");
    need(labels, "the levels");
    Levels levels;
    for (int64_t j = 0; j < count; ++j) levels.labels.emplace_back(text(labels[j], "a level"));
    problem->problem.set_levels(text(name, "the column name"), std::move(levels));
  });
}

korvex_status korvex_problem_set_number_levels(korvex_problem *problem, const char *name,
                                               int64_t count, const double *values) {
  return guarded([&] {
    need(problem, "the problem");
    if (count < 1) throw UsageError("an order of levels needs at least one level");
    need(values, "the levels");
    Levels levels;
    // Marks that the order is in values rather than in labels; korvex_problem_set_levels fills the
    // other member and leaves the flag alone.
    levels.numeric = true;
    for (int64_t j = 0; j < count; ++j) {
      // NaN and the infinities are refused one by one before anything reaches the problem, so a
      // bad level leaves its earlier order in place.
      if (!std::isfinite(values[j])) throw UsageError("a level is not a finite number");
      levels.values.push_back(values[j]);
    }
    problem->problem.set_levels(text(name, "the column name"), std::move(levels));
  });
}

korvex_status korvex_problem_set_row_names(korvex_problem *problem, const char *origin,
                                           const char *noun, int64_t nrow, const int64_t *numbers) {
  return guarded([&] {
    need(problem, "the problem");
    problem->problem.set_row_names(origin == nullptr ? "" : origin, noun == nullptr ? "" : noun,
                                   nrow, numbers);
  });
}

// Builds the data set and discards it, so that errors in columns or roles surface before a fit is
// started.
korvex_status korvex_problem_check(korvex_problem *problem) {
  return guarded([&] {
    need(problem, "the problem");
    (void)problem->problem.dataset();
  });
}

korvex_status korvex_options_create(korvex_options **out) {
  return guarded([&] {
    need(out, "the result pointer");
    *out = new korvex_options();
  });
}

void korvex_options_destroy(korvex_options *options) { delete options; }

// Sets an option from an integer; keys are matched exactly. The value is checked before it is
// stored, so a refused call leaves the options as they were. For experts a single number replaces
// the whole list of counts; tolerance has its own message, as it is a known key of the wrong type.
korvex_status korvex_options_set_int(korvex_options *o, const char *key, int64_t value) {
  return guarded([&] {
    need(o, "the options");
    const std::string k = text(key, "the key");
    if (k == "experts")
      o->experts = {static_cast<std::int32_t>(in_range(k, value, 1, kMaxExperts))};
    else if (k == "starts")
      o->starts = in_range(k, value, 1, 1000000);
    else if (k == "seed")
      o->seed = in_range(k, value, 0, std::numeric_limits<std::int64_t>::max());
    else if (k == "max_iterations")
      o->max_iterations = in_range(k, value, 0, 100000000);
    else if (k == "threads")
      o->threads = in_range(k, value, 0, 65536);
    else if (k == "standard_errors")
      o->standard_errors = in_range(k, value, 0, 1) == 1;
    else if (k == "bootstrap")
      o->bootstrap = in_range(k, value, 0, 1000000);
    else if (k == "tolerance")
      throw UsageError("option \"tolerance\" takes a real value");
    else
      throw UsageError("unknown integer option " + quoted(k));
  });
}

korvex_status korvex_options_set_real(korvex_options *o, const char *key, double value) {
  return guarded([&] {
    need(o, "the options");
    const std::string k = text(key, "the key");
    if (k != "tolerance") throw UsageError("unknown real option " + quoted(k));
    // Both ends are excluded, and the negated form refuses NaN as well.
    if (!(value > 0.0 && value < 1.0))
      throw UsageError("option \"tolerance\" must lie strictly between 0 and 1");
    o->tolerance = value;
  });
}

korvex_status korvex_options_set_text(korvex_options *o, const char *key, const char *value) {
  return guarded([&] {
    need(o, "the options");
    const std::string k = text(key, "the key");
    const std::string v = text(value, "the value");
    if (k == "experts") {
      // Takes a text of several counts, each then fitted as its own candidate by korvex_estimate;
      // the integer setter can give just one.
      o->experts = parse_expert_counts(v, static_cast<std::int32_t>(kMaxExperts));
    } else if (k == "init") {
      const std::optional<StartStrategy> init = parse_start_strategy(v);
      if (!init)
        throw UsageError("unknown start strategy " + quoted(v) + " (" +
                         std::string(start_strategy_names()) + ")");
      o->init = *init;
    } else if (k == "search") {
      const std::optional<Search> search = parse_search(v);
      if (!search)
        throw UsageError("unknown search " + quoted(v) + " (quick, standard or thorough)");
      o->search = *search;
    } else if (k == "mstep") {
      const std::optional<MStepChoice> m = parse_m_step_choice(v);
      if (!m) throw UsageError("unknown M-step " + quoted(v) + " (auto, library or sums)");
      o->mstep = *m;
    } else if (k == "criterion") {
      const std::optional<Criterion> c = parse_criterion(v);
      if (!c) throw UsageError("unknown criterion " + quoted(v) + " (bic or icl)");
      o->criterion = *c;
    } else {
      throw UsageError("unknown text option " + quoted(k));
    }
  });
}

korvex_status korvex_options_set_array(korvex_options *o, const char *key, int64_t nrow,
                                       int64_t ncol, const double *values) {
  return guarded([&] {
    need(o, "the options");
    const std::string k = text(key, "the key");
    if (k != "posteriors") throw UsageError("unknown array option " + quoted(k));
    // Zero rows are allowed and clear an array set earlier: posteriors becomes empty and
    // posterior_rows 0, which korvex_estimate reads as no starting posteriors. The match with the
    // problem's size is checked there, since the problem is not known here.
    if (nrow < 0 || ncol < 1 || ncol > kMaxExperts)
      throw UsageError("option \"posteriors\": bad extents");
    if (nrow > 0) need(values, "the values");
    o->posteriors.assign(values, values + nrow * ncol);
    o->posterior_rows = nrow;
    o->posterior_cols = ncol;
  });
}

// Runs a whole estimation: data set, settings, one fit per number of experts, selection by the
// criterion, then standard errors and bootstrap for the selected fit alone. *out is written as the
// last step, so a failure or a cancelled fit leaves it untouched. PROGRESS may be null; OPTIONS
// may be null for the defaults.
korvex_status korvex_estimate(korvex_problem *problem, const korvex_options *options,
                              korvex_progress_fn progress, void *user, korvex_fit **out) {
  return guarded([&] {
    need(problem, "the problem");
    need(out, "the result pointer");
    const korvex_options defaults;
    const korvex_options &o = options != nullptr ? *options : defaults;
    // The fit holds the continuous covariates once, scaled (the bootstrap
    // draws from the data set's own copy).
    Dataset data = problem->problem.take_dataset();
    // Checked before any fitting, so that the combination fails at once and not after the starts
    // have run.
    if (o.bootstrap > 0 && !data.weight.empty())
      throw UsageError("option \"bootstrap\" resamples rows and takes no case weights");
    const Family family = problem->problem.family();

    EmSettings s;
    // Provisional when several counts are asked for: fit_each receives the whole list, and the
    // field is set again to the selected count before the bootstrap.
    s.nexp = o.experts[0];
    s.starts = o.starts > 0 ? static_cast<int>(o.starts) : default_starts(o.init, o.search);
    s.search = o.search;
    s.seed = static_cast<std::uint64_t>(o.seed);
    s.tolerance = o.tolerance;
    s.max_iterations = static_cast<int>(o.max_iterations);
    s.threads = static_cast<int>(o.threads);
    s.init = o.init;
    s.mstep = o.mstep;
    if (!o.posteriors.empty() || o.posterior_rows > 0) {
      // The array has one column per expert, so it can match one count only.
      if (o.experts.size() != 1)
        throw UsageError("option \"posteriors\" starts one number of experts, not several");
      s.start_posteriors = start_posteriors(o, data, s.nexp);
      // Overrides the number of starts asked for; the recorded options and the progress reports
      // then show 1 as well.
      s.starts = 1;
    }

    const FitData fit_data =
        o.bootstrap > 0 ? make_fit_data(family, data) : take_fit_data(family, data);
    // With a single count, too few individuals end the call here with an error. With several, this
    // early test is skipped, and a candidate without a fit is kept with its error through
    // failed_results.
    if (o.experts.size() == 1) {
      check_enough_individuals(data.nind, count_free_parameters(fit_data, s.nexp), s.nexp);
    }

    std::optional<CallbackSink> sink;
    // Replaces the one sink held above, so unit counts and the last log-likelihood begin afresh
    // for each number of experts. A pointer from an earlier call must not be used for the earlier
    // candidate any more. Without a callback the engine gets a null sink.
    auto sink_for = [&](std::int32_t k) -> ProgressSink * {
      if (progress == nullptr) return nullptr;
      sink.emplace(progress, user, k, s.starts);
      return &*sink;
    };
    std::vector<Candidate> candidates = fit_each(fit_data, s, o.experts, sink_for);
    const std::size_t selected = select(candidates, o.criterion);
    std::vector<std::unique_ptr<korvex_fit>> fits;
    for (Candidate &c : candidates) {
      auto f = std::make_unique<korvex_fit>();
      // A candidate that failed still takes its place in fits, which keeps the indices of fits and
      // candidates equal; selected is used on both.
      if (c.fit) {
        // The standard errors (which find the separating gates) and the
        // bootstrap read the fit's posteriors after this.
        f->results = summarise(data, fit_data, *c.fit, o.standard_errors || o.bootstrap > 0,
                               o.threads == 0 ? available_cores() : static_cast<int>(o.threads));
        f->model = fitted_model(data, fit_data, *c.fit);
      } else {
        f->results = failed_results(c);
      }
      fits.push_back(std::move(f));
    }
    // What a refit needs to fit the same model, kept with it.
    std::string experts;
    for (const std::int32_t k : o.experts) {
      if (!experts.empty()) experts += ',';
      experts += std::to_string(k);
    }
    // Records the values in effect where they differ from those asked for: starts is the resolved
    // number, and standard_errors is 1 whenever a bootstrap was requested. With counts 2 and 3 the
    // experts entry reads "2,3", the full list and not the selected count.
    const std::vector<std::pair<std::string, std::string>> fit_options{
        {"experts", experts},
        {"starts", std::to_string(s.starts)},
        {"seed", std::to_string(o.seed)},
        {"tolerance", number_label(o.tolerance)},
        {"max_iterations", std::to_string(o.max_iterations)},
        {"init", std::string(start_strategy_name(s.init))},
        {"search", std::string(search_name(s.search))},
        {"criterion", o.criterion == Criterion::icl ? "icl" : "bic"},
        {"standard_errors", o.standard_errors || o.bootstrap > 0 ? "1" : "0"}};
    // Done before selected_fit, so that the outer fit and the listed candidates carry the same
    // options. The mstep text names the path taken on these data, which automatic leaves to the
    // problem's size.
    for (std::unique_ptr<korvex_fit> &c : fits) {
      c->results.scalars["starts"] = s.starts;
      c->results.texts["init"] = {std::string(start_strategy_name(s.init))};
      c->results.texts["search"] = {std::string(search_name(s.search))};
      c->results.texts["mstep"] = {
          std::string(m_step_path_name(m_step_path_for(fit_data, s.mstep)))};
      c->model.options = fit_options;
      c->results.texts["fit_options"] = option_texts(c->model);
    }
    // Empties fits but leaves candidates whole: the steps below still read the selected
    // candidate's fit from there.
    std::unique_ptr<korvex_fit> f = selected_fit(std::move(fits), candidates, selected);
    const int threads = o.threads == 0 ? available_cores() : static_cast<int>(o.threads);
    // A fresh sink for the phases after the selection; its log-likelihood is NaN again until an
    // iteration is reported.
    ProgressSink *after = sink_for(candidates[selected].nexp);
    // Bootstrap standard errors stand beside the observed-information ones:
    // asking for the one implies the other.
    if (o.standard_errors || o.bootstrap > 0)
      add_standard_errors(f->results, f->model, fit_data, threads, after,
                          separating_gates(fit_data, *candidates[selected].fit));
    if (o.bootstrap > 0) {
      // The refits must use the selected number of experts, while s still holds the first of the
      // list. With counts 2, 3, 4 and 3 selected, this changes 2 to 3.
      s.nexp = candidates[selected].nexp;
      add_bootstrap(f->results, data, *candidates[selected].fit, s, static_cast<int>(o.bootstrap),
                    threads, after);
    }
    *out = f.release();
  });
}

void korvex_fit_destroy(korvex_fit *fit) { delete fit; }

korvex_status korvex_fit_array(const korvex_fit *fit, const char *name, korvex_array *out) {
  return guarded([&] {
    need(fit, "the fit");
    need(out, "the result pointer");
    give(find_array(fit->results, name), out);
  });
}

korvex_status korvex_fit_scalar(const korvex_fit *fit, const char *name, double *out) {
  return guarded([&] {
    need(fit, "the fit");
    need(out, "the result pointer");
    const auto it = fit->results.scalars.find(text(name, "the name"));
    if (it == fit->results.scalars.end()) throw NotAvailable("no scalar " + quoted(name));
    *out = it->second;
  });
}

// Tells a name that does not exist from a text with no entries: the first is NotAvailable, the
// second a count of 0, as for the warnings of a failed candidate.
korvex_status korvex_fit_text_count(const korvex_fit *fit, const char *name, int64_t *count) {
  return guarded([&] {
    need(fit, "the fit");
    need(count, "the result pointer");
    const auto it = fit->results.texts.find(text(name, "the name"));
    if (it == fit->results.texts.end()) throw NotAvailable("no text " + quoted(name));
    *count = static_cast<int64_t>(it->second.size());
  });
}

// Lends a pointer into the fit, valid until the fit is destroyed. Entries run from 0 to the count
// less 1.
korvex_status korvex_fit_text(const korvex_fit *fit, const char *name, int64_t index,
                              const char **out) {
  return guarded([&] {
    need(fit, "the fit");
    need(out, "the result pointer");
    const auto it = fit->results.texts.find(text(name, "the name"));
    if (it == fit->results.texts.end()) throw NotAvailable("no text " + quoted(name));
    if (index < 0 || index >= static_cast<int64_t>(it->second.size()))
      throw UsageError("text " + quoted(name) + " has no entry " + std::to_string(index));
    *out = it->second[static_cast<std::size_t>(index)].c_str();
  });
}

korvex_status korvex_fit_candidate_count(const korvex_fit *fit, int64_t *count) {
  return guarded([&] {
    need(fit, "the fit");
    need(count, "the result pointer");
    *count = fit->candidates.empty() ? 1 : static_cast<int64_t>(fit->candidates.size());
  });
}

// The candidate returned belongs to FIT: it must not be destroyed by the caller and ends with FIT.
// Without a list, index 0 gives FIT itself, so a loop over the count works for one number of
// experts and for several.
korvex_status korvex_fit_candidate(const korvex_fit *fit, int64_t index, const korvex_fit **out) {
  return guarded([&] {
    need(fit, "the fit");
    need(out, "the result pointer");
    const int64_t count =
        fit->candidates.empty() ? 1 : static_cast<int64_t>(fit->candidates.size());
    if (index < 0 || index >= count) throw UsageError("no candidate " + std::to_string(index));
    *out = fit->candidates.empty() ? fit : fit->candidates[static_cast<std::size_t>(index)].get();
  });
}

korvex_status korvex_fit_to_json(const korvex_fit *fit, char **text_out) {
  return guarded([&] {
    need(fit, "the fit");
    need(text_out, "the result pointer");
    const std::string json = model_to_json(fit->model);
    // Allocated with malloc because the text passes to the caller, who returns it through
    // korvex_free; that function calls free, so new must not be used here. The extra byte holds
    // the terminating null, copied along with the text.
    char *copy = static_cast<char *>(std::malloc(json.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, json.c_str(), json.size() + 1);
    *text_out = copy;
  });
}

void korvex_free(void *text) { std::free(text); }

korvex_status korvex_fit_save(const korvex_fit *fit, const char *path) {
  return guarded([&] {
    need(fit, "the fit");
    write_text_file(text(path, "the path"), model_to_json(fit->model));
  });
}

// Restores the model and what describe_model derives from it. The candidate list stays empty, so
// the fit counts as its own one candidate.
korvex_status korvex_fit_from_json(const char *json, korvex_fit **out) {
  return guarded([&] {
    need(out, "the result pointer");
    auto f = std::make_unique<korvex_fit>();
    f->model = model_from_json(text(json, "the text"));
    describe_model(f->model, f->results);
    *out = f.release();
  });
}

korvex_status korvex_fit_load(const char *path, korvex_fit **out) {
  return guarded([&] {
    need(out, "the result pointer");
    // The file is read in full before the fit object is made; from there the steps match
    // korvex_fit_from_json.
    const std::string json = read_text_file(text(path, "the path"));
    auto f = std::make_unique<korvex_fit>();
    f->model = model_from_json(json);
    describe_model(f->model, f->results);
    *out = f.release();
  });
}

// Applies the fitted model to new data and returns a separate object. The caller owns it and
// destroys it with korvex_evaluation_destroy, not korvex_fit_destroy.
korvex_status korvex_evaluate(const korvex_fit *fit, korvex_problem *newdata,
                              korvex_evaluation **out) {
  return guarded([&] {
    need(fit, "the fit");
    need(newdata, "the new data");
    need(out, "the result pointer");
    auto e = std::make_unique<korvex_evaluation>();
    e->results = evaluate(fit->model, newdata->problem);
    *out = e.release();
  });
}

void korvex_evaluation_destroy(korvex_evaluation *evaluation) { delete evaluation; }

korvex_status korvex_evaluation_array(const korvex_evaluation *evaluation, const char *name,
                                      korvex_array *out) {
  return guarded([&] {
    need(evaluation, "the evaluation");
    need(out, "the result pointer");
    give(find_array(evaluation->results, name), out);
  });
}

}  // extern "C"
