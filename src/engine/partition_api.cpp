// The partition calls of korvex/fit.h over partition.hpp and sums_em.hpp.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/fit_api_objects.hpp"
#include "engine/partition.hpp"
#include "engine/sums_em.hpp"
#include "korvex/fit.h"

using namespace korvex::engine;
using namespace korvex::engine::api;

struct korvex_summary {
  PartitionSummary summary;
};

struct korvex_coding {
  PartitionCoding coding;
};

struct korvex_partition {
  std::optional<Partition> partition;
};

struct korvex_sums {
  PassSums sums;
};

struct korvex_em {
  std::optional<SumsEm> em;
  // The arrays handed out, kept while the fit lives.
  std::vector<double> weights, means, covariances, gates;
};

namespace {

void give_bytes(const std::vector<std::uint8_t> &b, void **bytes, std::int64_t *size) {
  need(bytes, "the bytes' pointer");
  need(size, "the size's pointer");
  void *p = std::malloc(b.empty() ? 1 : b.size());
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, b.data(), b.size());
  *bytes = p;
  *size = static_cast<std::int64_t>(b.size());
}

const std::uint8_t *take_bytes(const void *bytes, std::int64_t size) {
  need(bytes, "the bytes");
  if (size < 0) throw UsageError("a size below 0");
  return static_cast<const std::uint8_t *>(bytes);
}

void refresh(korvex_em &e) {
  if (e.em->trace().empty()) return;
  e.em->results_in_data_units(e.weights, e.means, e.covariances, e.gates);
}

}  // namespace

extern "C" {

korvex_status korvex_summary_create(korvex_problem *rows, korvex_summary **out) {
  return guarded([&] {
    need(rows, "the problem");
    need(out, "the output pointer");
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
    total->sums.add(next->sums);
  });
}

void korvex_sums_destroy(korvex_sums *sums) { delete sums; }

korvex_status korvex_em_create(const korvex_coding *coding, const korvex_options *options,
                               korvex_em **out) {
  return guarded([&] {
    need(coding, "the coding");
    need(out, "the output pointer");
    const korvex_options defaults;
    const korvex_options &o = options != nullptr ? *options : defaults;
    if (o.experts.size() != 1)
      throw UsageError("a fit over partitions takes one number of experts, not several");
    auto e = std::make_unique<korvex_em>();
    e->em.emplace(coding->coding, o.experts[0], o.tolerance, static_cast<int>(o.max_iterations));
    refresh(*e);
    *out = e.release();
  });
}

void korvex_em_destroy(korvex_em *em) { delete em; }

korvex_status korvex_em_request(const korvex_em *em, korvex_pass *kind, void **bytes,
                                int64_t *size) {
  return guarded([&] {
    need(em, "the fit");
    need(kind, "the kind's pointer");
    if (em->em->done()) {
      *kind = KORVEX_PASS_NONE;
      return;
    }
    const PassRequest &r = em->em->request();
    give_bytes(to_bytes(r), bytes, size);
    *kind = static_cast<korvex_pass>(r.kind);
  });
}

korvex_status korvex_em_advance(korvex_em *em, const korvex_sums *total) {
  return guarded([&] {
    need(em, "the fit");
    need(total, "the sums");
    em->em->advance(total->sums);
    refresh(*em);
  });
}

korvex_status korvex_em_array(const korvex_em *em, const char *name, korvex_array *out) {
  return guarded([&] {
    need(em, "the fit");
    need(out, "the output pointer");
    const std::string n = text(name, "the name");
    const std::int64_t k = em->em->nexp(),
                       p = static_cast<std::int64_t>(em->em->coding().scale.size());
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
      a = {nullptr, {k, static_cast<std::int64_t>(em->gates.size()) / k, 1}, 2};
    } else if (n == "category_probs" && !em->em->coding().ncats.empty()) {
      v = &em->em->params().catpr;
      const std::int64_t c = static_cast<std::int64_t>(em->em->coding().ncats.size());
      a = {nullptr, {c, static_cast<std::int64_t>(v->size()) / (c * k), k}, 3};
    } else if (n == "trace") {
      v = &em->em->trace();
      a.dim[0] = static_cast<std::int64_t>(v->size());
    } else {
      throw NotAvailable("a fit over partitions has no array " + quoted(n));
    }
    if (n != "trace" && em->em->trace().empty())
      throw NotAvailable("array " + quoted(n) + " exists after the first E-step");
    a.data = v->data();
    *out = a;
  });
}

korvex_status korvex_em_scalar(const korvex_em *em, const char *name, double *out) {
  return guarded([&] {
    need(em, "the fit");
    need(out, "the output pointer");
    const std::string n = text(name, "the name");
    const SumsEm &e = *em->em;
    const double nind = static_cast<double>(e.coding().nind),
                 df = static_cast<double>(e.free_parameters());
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
