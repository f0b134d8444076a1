// The partition calls of korvex/fit.h over partition.hpp and sums_em.hpp.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/fit_api_objects.hpp"
#include "engine/model_selection.hpp"
#include "engine/partition.hpp"
#include "engine/sums_em.hpp"
#include "korvex/fit.h"

using namespace korvex::engine;
using namespace korvex::engine::api;

// Each handle owns its engine object by value, so destroying one releases what it holds. A coding
// is built from copies of the summaries, whose handles may be destroyed once korvex_coding_create
// has returned.
struct korvex_summary {
  PartitionSummary summary;
};

struct korvex_coding {
  PartitionCoding coding;
};

struct korvex_partition {
  // Optional because Partition has no default constructor. korvex_partition_create fills it before
  // the handle is given out, and korvex_partition_pass dereferences it without a test on that
  // ground.
  std::optional<Partition> partition;
};

struct korvex_sums {
  PassSums sums;
};

// A fit driven from outside: the caller takes the request, runs that pass on its partitions, adds
// up the sums and hands the total to korvex_em_advance, until the request's kind is
// KORVEX_PASS_NONE. With several K the runs go one after another, not side by side, so a request
// belongs to the run at `active`.
struct korvex_em {
  // One run per K, in the order given; a run without `em` failed (`error`).
  struct Run {
    std::int32_t nexp = 0;
    // Empty when the start threw, and emptied again by korvex_em_advance when a pass ends the run
    // with a FitError; `error` then holds the message.
    std::optional<SumsEm> em;
    std::string error;
  };
  // A copy, so the caller's coding may be destroyed while the fit goes on. It also gives
  // candidate_of what it needs for a run that has no `em`.
  korvex::engine::PartitionCoding coding;
  std::vector<Run> runs;
  std::size_t active = 0;  // the run under way; runs.size() once every run has ended
  Criterion criterion = Criterion::bic;
  // Set by next_run once `active` has reached runs.size(); until then it stays 0 and is not read.
  std::size_t selected = 0;  // once ended
  // The arrays handed out, kept while the fit lives.
  std::vector<double> weights, means, covariances, gates;

  // The run the arrays and scalars describe: the one under way, then the
  // selected one.
  [[nodiscard]] const SumsEm &shown() const {
    // While a run is under way it has an `em`, since next_run passes over those without one. If
    // every run failed, `selected` is still 0 and the first run's error is thrown.
    const Run &r = runs[active < runs.size() ? active : selected];
    if (!r.em) throw FitError(r.error);
    return *r.em;
  }
};

namespace {

// Hands the caller a malloc'd copy of B, which is the caller's from then on. Both outputs are
// written last, so a failed allocation leaves them as they were.
void give_bytes(const std::vector<std::uint8_t> &b, void **bytes, std::int64_t *size) {
  need(bytes, "the bytes' pointer");
  need(size, "the size's pointer");
  // malloc(0) may return null, which the next line would take for lack of memory; one byte avoids
  // that.
  void *p = std::malloc(b.empty() ? 1 : b.size());
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, b.data(), b.size());
  *bytes = p;
  *size = static_cast<std::int64_t>(b.size());
}

// Checks SIZE while it is still signed. The callers convert it to size_t beside this call, where
// -1 would become a huge length, and the throw here comes before any byte is read.
const std::uint8_t *take_bytes(const void *bytes, std::int64_t size) {
  need(bytes, "the bytes");
  if (size < 0) throw UsageError("a size below 0");
  return static_cast<const std::uint8_t *>(bytes);
}

// Recomputes the handed-out arrays from the run that shown() describes. It has to come after
// next_run, which may have moved `active` on or set `selected`.
void refresh(korvex_em &e) {
  const korvex_em::Run &r = e.runs[e.active < e.runs.size() ? e.active : e.selected];
  // A run that has just begun has an empty trace, and the arrays keep the values of the run before
  // it; korvex_em_array refuses to give them out until the new run has a trace.
  if (!r.em || r.em->trace().empty()) return;
  r.em->results_in_data_units(e.weights, e.means, e.covariances, e.gates);
}

// The model selection table's entry of a run.
Candidate candidate_of(const korvex_em::Run &r, const PartitionCoding &coding) {
  Candidate c;
  c.nexp = r.nexp;
  c.error = r.error;
  // Counted from the coding's shape and K alone, so a failed run has its number of parameters in
  // the table too.
  c.free_parameters = count_free_parameters(coding_shape(coding), r.nexp);
  if (!r.em) {
    c.loglik = c.bic = c.icl = std::numeric_limits<double>::quiet_NaN();
    return c;
  }
  c.loglik = r.em->loglik();
  // The sample size is the number of individuals, also when the rows carry case weights.
  c.bic = bic(c.loglik, c.free_parameters, static_cast<double>(coding.nind));
  // The sum of p ln p is at most 0, so ICL is never below BIC: a BIC of 1000 and a sum of -12.5
  // give 1000 + 25 = 1025. Posteriors near 0 or 1 add almost nothing.
  c.icl = c.bic - 2.0 * r.em->posterior_log_sum();
  // Each K is fitted from a single start here, so the best log-likelihood was reached by one.
  c.starts_at_best = 1;
  c.converged = r.em->converged();
  return c;
}

// Moves on to the next run that has not ended; once every run has ended,
// selects one, or throws the first run's error when none was fitted.
void next_run(korvex_em &e) {
  const PartitionCoding &coding = e.coding;
  // Skips runs that could not begin as well as those that have ended, so `active` stops only at a
  // run that can give a request.
  while (e.active < e.runs.size() && (!e.runs[e.active].em || e.runs[e.active].em->done()))
    ++e.active;
  if (e.active < e.runs.size()) return;
  std::vector<Candidate> table;
  // One entry per run in the order of `runs`, failed ones included, so that the index select
  // returns is also the index of the run.
  for (const korvex_em::Run &r : e.runs) table.push_back(candidate_of(r, coding));
  // The inner test looks at all runs, so this throws only when none has an `em`, and then at once
  // for the first. The number of experts is put before the message only if there were several.
  for (const korvex_em::Run &r : e.runs)
    if (!r.em && std::none_of(e.runs.begin(), e.runs.end(),
                              [](const korvex_em::Run &x) { return x.em.has_value(); }))
      throw FitError(e.runs.size() > 1 ? "with " + std::to_string(r.nexp) + " experts: " + r.error
                                       : r.error);
  e.selected = select(table, e.criterion);
}

const korvex_options &options_or_defaults(const korvex_options *options) {
  // Static, so that the reference returned for a null OPTIONS outlives the call.
  static const korvex_options defaults;
  const korvex_options &o = options != nullptr ? *options : defaults;
  if (o.standard_errors || o.bootstrap > 0)
    throw UsageError("standard errors are not available for a fit over partitions");
  return o;
}

// A run of K experts from START, recording why it cannot begin when there
// are several K (one K: the error is the call's).
void add_run(korvex_em &e, std::int32_t k, bool several, const std::function<SumsEm()> &start) {
  korvex_em::Run r;
  r.nexp = k;
  try {
    // When START throws, `em` stays empty and the run is still appended below with its message.
    // Runs therefore keep the order of the K asked for.
    r.em.emplace(start());
  } catch (const FitError &x) {
    if (!several) throw;
    r.error = x.what();
  } catch (const InputError &x) {
    if (!several) throw;
    r.error = x.what();
  }
  e.runs.push_back(std::move(r));
}

// The fit of K experts among START's candidates (START itself for one K).
const korvex_fit &start_of(const korvex_fit &start, std::int32_t k) {
  // A fit without candidates is itself the only model on offer; otherwise the candidates alone are
  // searched.
  if (start.candidates.empty()) {
    if (start.model.nexp == k) return start;
  } else {
    for (const std::unique_ptr<korvex_fit> &c : start.candidates) {
      // Looked up by the recorded number of experts, not by model.nexp: a failed candidate has
      // nexp 0 there, and korvex_em_create_at needs to find it to pass its error on.
      const auto it = c->results.scalars.find("experts");
      if (it != c->results.scalars.end() && it->second == k) return *c;
    }
  }
  throw UsageError("the starting fit has no model of " + std::to_string(k) + " experts");
}

}  // namespace

extern "C" {

korvex_status korvex_summary_create(korvex_problem *rows, korvex_summary **out) {
  return guarded([&] {
    need(rows, "the problem");
    need(out, "the output pointer");
    // The unique_ptr owns the new object until the last statement. If the summary throws, the
    // object is freed and *out is not touched; the other create calls follow the same pattern.
    auto s = std::make_unique<korvex_summary>();
    s->summary = summarize_partition(rows->problem);
    *out = s.release();
  });
}

void korvex_summary_destroy(korvex_summary *summary) { delete summary; }

korvex_status korvex_summary_rows(const korvex_summary *summary, int64_t *rows,
                                  uint64_t *checksum) {
  return guarded([&] {
    need(summary, "the summary");
    // Either output may be null when the caller wants only the other.
    if (rows != nullptr) *rows = summary->summary.rows;
    if (checksum != nullptr) *checksum = summary->summary.checksum;
  });
}

korvex_status korvex_coding_create(const korvex_summary *const *summaries, int64_t count,
                                   korvex_coding **out) {
  return guarded([&] {
    need(summaries, "the summaries");
    need(out, "the output pointer");
    if (count < 1) throw UsageError("a coding needs the summary of at least one partition");
    std::vector<PartitionSummary> all;
    // The order of the array is the partition order on which the coding depends, so the same
    // partitions in another order may give another coding.
    for (int64_t j = 0; j < count; ++j) {
      need(summaries[j], "a summary");
      all.push_back(summaries[j]->summary);
    }
    auto c = std::make_unique<korvex_coding>();
    c->coding = make_coding(all);
    *out = c.release();
  });
}

void korvex_coding_destroy(korvex_coding *coding) { delete coding; }

korvex_status korvex_partition_create(korvex_problem *rows, const korvex_coding *coding,
                                      const korvex_summary *expected, korvex_partition **out) {
  return guarded([&] {
    need(rows, "the problem");
    need(coding, "the coding");
    need(out, "the output pointer");
    // Without EXPECTED the constructor gets null and does not compare the rows with a summary.
    auto p = std::make_unique<korvex_partition>();
    p->partition.emplace(rows->problem, coding->coding,
                         expected != nullptr ? &expected->summary : nullptr);
    *out = p.release();
  });
}

void korvex_partition_destroy(korvex_partition *partition) { delete partition; }

korvex_status korvex_partition_pass(korvex_partition *partition, const void *request, int64_t size,
                                    const double *post, int64_t nrow, int64_t ncol,
                                    korvex_sums **out) {
  return guarded([&] {
    need(partition, "the partition");
    need(out, "the output pointer");
    // The request comes in as bytes even on the same machine, so one call serves local and remote
    // partitions. The partition is not const: it keeps the posteriors of an E-step for the gate
    // passes after it, which must therefore run on the same object.
    const PassRequest r =
        request_from_bytes(take_bytes(request, size), static_cast<std::size_t>(size));
    auto s = std::make_unique<korvex_sums>();
    s->sums = partition->partition->pass(r, post, nrow, ncol);
    *out = s.release();
  });
}

korvex_status korvex_sums_add(korvex_sums *total, const korvex_sums *next) {
  return guarded([&] {
    need(total, "the total");
    need(next, "the sums");
    // Adds in place. Floating-point sums depend on their order, so NEXT has to be the next
    // partition's for the total to come out the same in every run.
    total->sums.add(next->sums);
  });
}

void korvex_sums_destroy(korvex_sums *sums) { delete sums; }

korvex_status korvex_em_create(const korvex_coding *coding, const korvex_options *options,
                               korvex_em **out) {
  return guarded([&] {
    need(coding, "the coding");
    need(out, "the output pointer");
    const korvex_options &o = options_or_defaults(options);
    if (o.experts.size() != 1)
      throw UsageError(
          "a fit over partitions from starting posteriors takes one number of experts; give "
          "starting fits for several (korvex_em_create_at)");
    auto e = std::make_unique<korvex_em>();
    e->coding = coding->coding;
    // With `several` false a failed start is thrown out of this call, so the handle given out has
    // its one run under way at index 0.
    add_run(*e, o.experts[0], false, [&] {
      return SumsEm(coding->coding, o.experts[0], o.tolerance, static_cast<int>(o.max_iterations));
    });
    *out = e.release();
  });
}

korvex_status korvex_em_create_at(const korvex_coding *coding, const korvex_options *options,
                                  const korvex_fit *start, korvex_em **out) {
  return guarded([&] {
    need(coding, "the coding");
    need(start, "the starting fit");
    need(out, "the output pointer");
    const korvex_options &o = options_or_defaults(options);
    auto e = std::make_unique<korvex_em>();
    e->coding = coding->coding;
    e->criterion = o.criterion;
    const bool several = o.experts.size() > 1;
    for (const std::int32_t k : o.experts) {
      // Looked up outside add_run, so a K for which the starting fit has no model fails the whole
      // call, even when other K could begin.
      const korvex_fit &from = start_of(*start, k);
      add_run(*e, k, several, [&] {
        // A starting model of 0 experts marks a fit that failed. Throwing inside the callback lets
        // add_run record the reason for this K and go on with the others.
        if (from.model.nexp == 0) {
          const auto it = from.results.texts.find("start_error");
          throw FitError("the starting fit of " + std::to_string(k) + " experts failed" +
                         (it != from.results.texts.end() && !it->second.empty()
                              ? ": " + it->second[0]
                              : std::string()));
        }
        return SumsEm(coding->coding, k, o.tolerance, static_cast<int>(o.max_iterations),
                      start_parameters(from.model, coding->coding));
      });
    }
    // Moves past leading runs that could not begin. If none could, it throws and no handle is
    // given out.
    next_run(*e);
    *out = e.release();
  });
}

void korvex_em_destroy(korvex_em *em) { delete em; }

korvex_status korvex_em_request(const korvex_em *em, korvex_pass *kind, void **bytes,
                                int64_t *size) {
  return guarded([&] {
    need(em, "the fit");
    need(kind, "the kind's pointer");
    // Only the kind is written once the fit has ended; *bytes and *size stay as they were, so the
    // caller must test the kind before using them.
    if (em->active >= em->runs.size()) {
      *kind = KORVEX_PASS_NONE;
      return;
    }
    const PassRequest &r = em->runs[em->active].em->request();
    give_bytes(to_bytes(r), bytes, size);
    *kind = static_cast<korvex_pass>(r.kind);
  });
}

korvex_status korvex_em_advance(korvex_em *em, const korvex_sums *total) {
  return guarded([&] {
    need(em, "the fit");
    need(total, "the sums");
    if (em->active >= em->runs.size()) throw UsageError("the fit has ended; it takes no more sums");
    korvex_em::Run &r = em->runs[em->active];
    try {
      r.em->advance(total->sums);
    } catch (const FitError &x) {
      // With one run the error is the call's. With several, the run is marked failed by dropping
      // its `em`, and next_run then passes on to the next K.
      if (em->runs.size() == 1) throw;
      r.error = x.what();
      r.em.reset();
    }
    next_run(*em);
    refresh(*em);
  });
}

korvex_status korvex_em_array(const korvex_em *em, const char *name, korvex_array *out) {
  return guarded([&] {
    need(em, "the fit");
    need(out, "the output pointer");
    const std::string n = text(name, "the name");
    const SumsEm &shown = em->shown();
    const std::int64_t k = shown.nexp(), p = static_cast<std::int64_t>(shown.coding().scale.size());
    const std::vector<double> *v = nullptr;
    korvex_array a{nullptr, {1, 1, 1}, 1};
    if (n == "weights") {
      v = &em->weights;
      a.dim[0] = k;
    } else if (n == "means") {
      v = &em->means;
      a = {nullptr, {p, k, 1}, 2};
    } else if (n == "covariances") {
      v = &em->covariances;
      a = {nullptr, {p, p, k}, 3};
    } else if (n == "gates") {
      v = &em->gates;
      // The gate width is not stored here but follows from the size: 6 values for 2 experts give 3
      // columns per gate.
      a = {nullptr, {k, static_cast<std::int64_t>(em->gates.size()) / k, 1}, 2};
    } else if (n == "category_probs" && !shown.coding().ncats.empty()) {
      v = &shown.params().catpr;
      const std::int64_t c = static_cast<std::int64_t>(shown.coding().ncats.size());
      // The middle dimension, the codes per variable, comes from the size: 24 values for 2
      // variables and 3 experts give 24 / (2 * 3) = 4.
      a = {nullptr, {c, static_cast<std::int64_t>(v->size()) / (c * k), k}, 3};
    } else if (n == "trace") {
      v = &shown.trace();
      a.dim[0] = static_cast<std::int64_t>(v->size());
    } else {
      throw NotAvailable("a fit over partitions has no array " + quoted(n));
    }
    // Tested on the trace and not on the array, which may still hold the values of the run before
    // this one.
    if (n != "trace" && shown.trace().empty())
      throw NotAvailable("array " + quoted(n) + " exists after the first E-step");
    if (n != "trace" && v->empty())  // "means" of the location family, ...
      throw NotAvailable("this family's fit over partitions has no array " + quoted(n));
    // The caller borrows this pointer: no copy is made, the storage belongs to the fit, and
    // korvex_em_advance rewrites it.
    a.data = v->data();
    *out = a;
  });
}

korvex_status korvex_em_scalar(const korvex_em *em, const char *name, double *out) {
  return guarded([&] {
    need(em, "the fit");
    need(out, "the output pointer");
    const std::string n = text(name, "the name");
    const SumsEm &e = em->shown();
    const double nind = static_cast<double>(e.coding().nind),
                 df = static_cast<double>(e.free_parameters());
    // This and the number of individuals are known from the coding, so they are available before
    // any pass; every other scalar waits for the first entry of the trace.
    if (n == "free_parameters") {
      *out = df;
      return;
    }
    if (n == "individuals") {
      *out = nind;
      return;
    }
    if (e.trace().empty())
      throw NotAvailable("scalar " + quoted(n) + " exists after the first E-step");
    // For a log-likelihood of -100, 5 free parameters and 1000 individuals: 200 + 5 * 6.908 =
    // 234.5.
    const double bic = -2.0 * e.loglik() + df * std::log(nind);
    if (n == "loglik")
      *out = e.loglik();
    else if (n == "iterations")
      *out = e.iterations();
    else if (n == "converged")
      *out = e.converged() ? 1.0 : 0.0;
    else if (n == "excluded")
      *out = e.excluded();
    else if (n == "relative_change")
      *out = e.last_change();
    else if (n == "bic")
      *out = bic;
    else if (n == "icl")
      *out = bic - 2.0 * e.posterior_log_sum();
    else
      throw NotAvailable("a fit over partitions has no scalar " + quoted(n));
  });
}

korvex_status korvex_em_result(const korvex_em *em, korvex_fit **out) {
  return guarded([&] {
    need(em, "the fit");
    need(out, "the output pointer");
    if (em->active < em->runs.size()) throw UsageError("the fit over partitions has not ended");
    std::vector<Candidate> table;
    std::vector<std::unique_ptr<korvex_fit>> fits;
    for (const korvex_em::Run &r : em->runs) {
      // Table and fits are filled side by side, one entry per run, because `selected` indexes
      // both. A failed run gets a fit with its error in place of results. The fit over partitions
      // is not changed, so the call may be repeated and gives a new object each time.
      table.push_back(candidate_of(r, em->coding));
      auto f = std::make_unique<korvex_fit>();
      if (r.em) {
        f->results = r.em->results();
        f->model = r.em->fitted_model();
      } else {
        f->results = failed_results(table.back());
      }
      fits.push_back(std::move(f));
    }
    *out = selected_fit(std::move(fits), table, em->selected).release();
  });
}

korvex_status korvex_summary_to_bytes(const korvex_summary *summary, void **bytes, int64_t *size) {
  return guarded([&] {
    need(summary, "the summary");
    give_bytes(to_bytes(summary->summary), bytes, size);
  });
}

korvex_status korvex_summary_from_bytes(const void *bytes, int64_t size, korvex_summary **out) {
  return guarded([&] {
    need(out, "the output pointer");
    auto s = std::make_unique<korvex_summary>();
    // Reading happens before the handle is released, so bytes that are refused leave *out
    // untouched. The bytes are needed only during the call.
    s->summary = summary_from_bytes(take_bytes(bytes, size), static_cast<std::size_t>(size));
    *out = s.release();
  });
}

korvex_status korvex_coding_to_bytes(const korvex_coding *coding, void **bytes, int64_t *size) {
  return guarded([&] {
    need(coding, "the coding");
    give_bytes(to_bytes(coding->coding), bytes, size);
  });
}

korvex_status korvex_coding_from_bytes(const void *bytes, int64_t size, korvex_coding **out) {
  return guarded([&] {
    need(out, "the output pointer");
    auto c = std::make_unique<korvex_coding>();
    c->coding = coding_from_bytes(take_bytes(bytes, size), static_cast<std::size_t>(size));
    *out = c.release();
  });
}

korvex_status korvex_sums_to_bytes(const korvex_sums *sums, void **bytes, int64_t *size) {
  return guarded([&] {
    need(sums, "the sums");
    give_bytes(to_bytes(sums->sums), bytes, size);
  });
}

korvex_status korvex_sums_from_bytes(const void *bytes, int64_t size, korvex_sums **out) {
  return guarded([&] {
    need(out, "the output pointer");
    auto s = std::make_unique<korvex_sums>();
    s->sums = sums_from_bytes(take_bytes(bytes, size), static_cast<std::size_t>(size));
    *out = s.release();
  });
}

}  // extern "C"
