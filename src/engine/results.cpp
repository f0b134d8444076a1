/*
 * Turns a finished fit into named arrays, scalars and texts in the data's own units, and applies a
 * fitted model to new rows. summarise first has fitted_model gather parameters, scale and codings,
 * and describe_model undo the scaling, then adds results per individual, per start and for the
 * whole fit. Individuals are stored with the first source ahead of the second, so what is reported
 * per individual goes back through data.row. The posteriors are read by several of these steps and
 * may be moved out only at the end. evaluate stays in scaled units and corrects just the log
 * density.
 */
#include "engine/results.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/log_density.hpp"
#include "engine/model_selection.hpp"
#include "engine/parallel.hpp"
#include "engine/thread_pool.hpp"
#include "engine/warnings.hpp"

namespace korvex::engine {
namespace {

// Stands for a value that does not exist: the log-likelihood of a failed start, or a source
// probability whose densities sum to nothing.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The extents are not compared with data.size(), so a caller passes ones whose product matches.
// The rank is given apart because extents cannot tell it: means of 2 columns for 1 expert are 2 x
// 1 and still of rank 2.
NamedArray array(std::vector<double> data, std::int64_t d0, std::int64_t d1 = 1,
                 std::int64_t d2 = 1, std::int32_t rank = 1) {
  NamedArray a;
  a.data = std::move(data);
  a.dim[0] = d0;
  a.dim[1] = d1;
  a.dim[2] = d2;
  a.rank = rank;
  return a;
}

// A family added to the enumeration counts as having covariances unless it is excluded here.
bool gaussian(Family f) { return f != Family::logistic; }

// TO(row(i) - 1) = FROM(i) for the N individuals i (ROW: the caller's row of
// each, from 1, every row once): blocks of individuals on POOL, each writing
// its own rows.
void to_caller_rows(ThreadPool &pool, const std::vector<std::int64_t> &row, std::size_t n,
                    const double *from, double *to) {
  // Since no row occurs twice, two blocks cannot write the same element. FROM and TO must not
  // overlap, or a value could be overwritten before it is read. With row = {3, 1, 2}, from[0] goes
  // to to[2].
  for_each_block(pool, RowBlocks::of(static_cast<std::int64_t>(n)),
                 [&](RowRange r, std::int64_t, int) {
                   for (std::int64_t i = r.begin; i < r.end; ++i)
                     to[row[static_cast<std::size_t>(i)] - 1] = from[i];
                 });
}

// Most probable expert from 1 (the first of equal ones); 0 when every
// posterior is 0.
std::int32_t most_probable(const double *post, std::size_t stride, std::size_t K) {
  // POST points at the individual's entry in the first expert's column and STRIDE leads to the
  // next expert's. Posteriors 0.2, 0.4, 0.4 give 2. A NaN fails the comparison, so it is passed
  // over like a 0.
  std::int32_t best = 0;
  double top = 0.0;
  for (std::size_t k = 0; k < K; ++k)
    if (post[k * stride] > top) {
      top = post[k * stride];
      best = static_cast<std::int32_t>(k) + 1;
    }
  return best;
}

std::vector<std::string> category_names(const Dataset &d) {
  std::vector<std::string> names;
  for (const Coding &c : d.cat_coding) names.push_back(c.column);
  return names;
}

}  // namespace

std::vector<std::string> option_texts(const FittedModel &model) {
  std::vector<std::string> out;
  for (const auto &[key, value] : model.options) {
    std::string text = key;
    text += '=';
    text += value;
    out.push_back(std::move(text));
  }
  return out;
}

void describe_model(const FittedModel &model, Results &out) {
  const Dataset &d = model.meta;
  const Params &p = model.params;
  auto &A = out.arrays;
  auto &T = out.texts;
  T["fit_options"] = option_texts(model);
  const std::size_t K = static_cast<std::size_t>(model.nexp);
  const std::size_t P = d.cont_names.size();
  // The continuous family has no categorical gate columns even if the data carry codings; the gate
  // names below make the same distinction.
  const std::size_t C = model.family == Family::continuous ? 0 : d.cat_coding.size();
  std::size_t M = 0;
  // The widest variable sets the second extent of "category_probs": variables with 2 and 3 labels
  // give M = 3, and the first fills only part of its cells.
  for (std::size_t l = 0; l < C; ++l) M = std::max(M, d.cat_coding[l].labels.size());
  const std::size_t L =
      d.locvar >= 0 ? d.cat_coding[static_cast<std::size_t>(d.locvar)].labels.size() : 0;
  // "expert_coefs" therefore has one row more than "expert_covariates" has names.
  const std::int64_t Q = static_cast<std::int64_t>(d.covariate_names.size()) + 1;
  const std::size_t G = C + P;
  const std::int64_t k64 = static_cast<std::int64_t>(K), p64 = static_cast<std::int64_t>(P);

  A["weights"] = array(p.prop, k64);
  if (model.family == Family::continuous || model.family == Family::independence) {
    std::vector<double> mean(P * K);
    // A scaled mean of 1.5 under scale 4 is reported as 6.
    for (std::size_t k = 0; k < K; ++k)
      for (std::size_t m = 0; m < P; ++m) mean[m + k * P] = p.mean[m + k * P] * model.scale[m];
    A["means"] = array(std::move(mean), p64, k64, 1, 2);
  }
  if (gaussian(model.family)) {
    std::vector<double> cov(P * P * K);
    // A covariance takes the scales of both its columns: 0.3 under scales 2 and 5 becomes 3. On
    // the diagonal this is the squared scale.
    for (std::size_t k = 0; k < K; ++k)
      for (std::size_t b = 0; b < P; ++b)
        for (std::size_t a = 0; a < P; ++a)
          cov[a + b * P + k * P * P] =
              p.cov[a + b * P + k * P * P] * model.scale[a] * model.scale[b];
    A["covariances"] = array(std::move(cov), p64, p64, k64, 3);
  }
  if (model.family == Family::independence || model.family == Family::location)
    A["category_probs"] =
        array(p.catpr, static_cast<std::int64_t>(C), static_cast<std::int64_t>(M), k64, 3);
  if (model.family == Family::location) {
    std::vector<double> cm(L * P * K);
    for (std::size_t k = 0; k < K; ++k)
      for (std::size_t m = 0; m < P; ++m)
        for (std::size_t c = 0; c < L; ++c)
          cm[c + m * L + k * L * P] = p.cmean[c + m * L + k * L * P] * model.scale[m];
    A["cell_means"] = array(std::move(cm), static_cast<std::int64_t>(L), p64, k64, 3);
  }
  if (model.family == Family::logistic) A["expert_coefs"] = array(p.beta, Q, k64, 1, 2);
  {
    // A gate coefficient of a scaled covariate carries the inverse scale.
    std::vector<double> gate(K * G);
    const std::size_t nc = G - P;
    for (std::size_t j = 0; j < G; ++j)
      for (std::size_t k = 0; k < K; ++k)
        gate[k + j * K] = j < nc ? p.gate[k + j * K] : p.gate[k + j * K] / model.scale[j - nc];
    A["gates"] = array(std::move(gate), k64, static_cast<std::int64_t>(G), 1, 2);
  }

  T["family"] = {std::string(family_name(model.family))};
  T["origin"] = {d.origin};
  T["notes"] = d.notes;
  T["continuous"] = d.cont_names;
  T["categorical"] = category_names(d);
  for (const Coding &c : d.cat_coding) T["labels:" + c.column] = c.labels;
  // The key is set even without a location variable, so a reader finds an empty list and not a
  // missing entry; "response" works likewise.
  T["location"] = {};
  if (d.locvar >= 0) T["location"] = {d.cat_coding[static_cast<std::size_t>(d.locvar)].column};
  T["response"] = {};
  if (!d.response_name.empty()) {
    T["response"] = {d.response_name};
    T["labels:" + d.response_name] = d.response_coding.labels;
  }
  T["expert_covariates"] = d.covariate_names;
  // The order must stay that of the columns of "gates": categorical variables, then continuous
  // ones.
  std::vector<std::string> gate_names;
  if (model.family != Family::continuous) gate_names = category_names(d);
  gate_names.insert(gate_names.end(), d.cont_names.begin(), d.cont_names.end());
  T["gate_columns"] = std::move(gate_names);
  T["source"] = {d.source_column, d.source_labels[0], d.source_labels[1]};
  T["labels:" + d.source_column] = {d.source_labels[0], d.source_labels[1]};
  out.scalars["experts"] = static_cast<double>(K);
}

Results summarise(const Dataset &data, const FitData &f, FitResult &result, bool keep_posteriors,
                  int threads) {
  Model &model = *result.model;
  Results out;
  auto &A = out.arrays;
  auto &S = out.scalars;
  auto &T = out.texts;
  const std::size_t K = static_cast<std::size_t>(model.nexp());
  const std::size_t N = static_cast<std::size_t>(f.nind);
  const std::int64_t k64 = static_cast<std::int64_t>(K);

  // fitted_model sets no options, so "fit_options" is an empty list when this returns.
  describe_model(fitted_model(data, f, result), out);

  // Per individual, in the caller's row order: one library check each, by
  // blocks of rows on THREADS threads where the family's check allows it
  // (each individual's values are its own; the count of excluded
  // individuals is a sum of whole numbers, exact in any order).
  std::vector<double> expert(N), own(N), excluded(N), source(N);
  constexpr std::size_t kRowsPerBlock = 256;
  // Rounded up: 600 individuals make blocks of 256, 256 and 88, and none make no block. The
  // division does not depend on the number of threads.
  const std::size_t nblocks = (N + kRowsPerBlock - 1) / kRowsPerBlock;
  // One count per block, so that threads do not add to a shared total.
  std::vector<double> block_excluded(nblocks, 0.0);
  auto individuals = [&](std::int64_t block, int /*worker*/) {
    const std::size_t first = static_cast<std::size_t>(block) * kRowsPerBlock;
    const std::size_t last = std::min(N, first + kRowsPerBlock);
    for (std::size_t i = first; i < last; ++i) {
      // i is the individual's place in the fit, r its row with the caller; reads go by i and
      // writes by r.
      const std::size_t r = static_cast<std::size_t>(data.row[i] - 1);
      const std::int32_t e = most_probable(result.post.data() + i, N, K);
      expert[r] = e;
      excluded[r] = e == 0 ? 1.0 : 0.0;
      block_excluded[static_cast<std::size_t>(block)] += excluded[r];
      // With nsplit = 3, individual 2 is of the first source and individual 3 of the second; the
      // reported source counts from 1.
      const int s = static_cast<std::int32_t>(i) < data.nsplit ? 0 : 1;
      source[r] = s + 1;
      double dens[2] = {0.0, 0.0};
      model.check(static_cast<std::int32_t>(i), dens);
      const double total = dens[0] + dens[1];
      // The share of the individual's own source in the two densities: 0.03 and 0.01 give 0.75 for
      // one of the first source. A total of 0 or NaN fails the test and gives NaN.
      own[r] = total > 0.0 ? dens[s] / total : kNaN;
    }
  };
  // No more threads than blocks, and at least one even without individuals: 8 threads asked for
  // 600 individuals become 3. The same pool later serves the warnings and the reordering of the
  // posteriors.
  ThreadPool pool(std::max(
      1, static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads), nblocks))));
  if (pool.size() > 1 && model.check_side_by_side()) {
    pool.for_each(static_cast<std::int64_t>(nblocks), individuals);
  } else {
    for (std::size_t b = 0; b < nblocks; ++b) individuals(static_cast<std::int64_t>(b), 0);
  }
  double excluded_count = 0.0;
  for (const double c : block_excluded) excluded_count += c;
  const std::int64_t n64 = static_cast<std::int64_t>(N);
  A["expert"] = array(std::move(expert), n64);
  A["own_source_prob"] = array(std::move(own), n64);
  A["excluded"] = array(std::move(excluded), n64);
  A["source"] = array(std::move(source), n64);
  A["trace"] = array(result.trace, static_cast<std::int64_t>(result.trace.size()));

  std::vector<double> sl, si, sc, sd;
  std::vector<std::string> serr, sseed;
  for (const StartSummary &st : result.starts) {
    // Each start adds one entry to all six lists, so an index means the same start throughout. A
    // failed one shows as NaN here, with zeros in the other numbers and its message in
    // "start_error".
    sl.push_back(st.ok ? st.loglik : kNaN);
    si.push_back(st.ok ? st.iterations : 0);
    sc.push_back(st.ok && st.converged ? 1.0 : 0.0);
    sd.push_back(st.ok && st.degenerate ? 1.0 : 0.0);
    serr.push_back(st.error);
    // Kept as text because a double holds whole numbers exactly only up to 2^53, and start_seed
    // yields 64-bit ones.
    sseed.push_back(std::to_string(st.seed));
  }
  const std::int64_t s64 = static_cast<std::int64_t>(result.starts.size());
  A["start_loglik"] = array(std::move(sl), s64);
  A["start_iterations"] = array(std::move(si), s64);
  A["start_converged"] = array(std::move(sc), s64);
  A["start_degenerate"] = array(std::move(sd), s64);

  const double df = static_cast<double>(model.free_parameters());
  S["loglik"] = result.loglik;
  S["free_parameters"] = df;
  // The sample size passed on is the total weight, not the number of individuals N.
  S["bic"] = bic(result.loglik, model.free_parameters(), f.total_weight());
  S["aic"] = -2.0 * result.loglik + 2.0 * df;
  // Needs "bic" set above and the posteriors still in RESULT. A bic of 250 with entropy 3 gives
  // 256.
  S["icl"] = S["bic"] + 2.0 * posterior_entropy(f, model.nexp(), result.post);
  S["individuals"] = static_cast<double>(N);
  S["first_source_individuals"] = f.nsplit;
  S["experts"] = static_cast<double>(K);
  S["iterations"] = result.iterations;
  S["converged"] = result.converged ? 1.0 : 0.0;
  S["best_start"] = result.best_start;
  S["excluded"] = excluded_count;
  S["objective"] = result.objective;
  S["relative_change"] = result.last_change;

  T["start_error"] = std::move(serr);
  T["start_seed"] = std::move(sseed);
  // Takes the whole of RESULT, so it has to run before the posteriors are moved out below.
  T["warnings"] = fit_warnings(f, result, &pool);

  // The posteriors in the caller's row order last, the fit's own moved and
  // permuted in place unless the caller still needs them.
  std::vector<double> post;
  if (keep_posteriors) {
    post.resize(N * K);
    for (std::size_t k = 0; k < K; ++k)
      to_caller_rows(pool, data.row, N, result.post.data() + N * k, post.data() + N * k);
  } else {
    // The fit's own moved, each column through one column's buffer.
    post = std::move(result.post);
    // A moved-from vector has unspecified contents; the assignment makes it definitely empty.
    result.post = std::vector<double>();
    // Reordering within a column would overwrite values not yet read. The buffer costs N numbers
    // where a second matrix would cost N K.
    std::vector<double> column(N);
    const RowBlocks blocks = RowBlocks::of(n64);
    for (std::size_t k = 0; k < K; ++k) {
      double *own_column = post.data() + N * k;
      to_caller_rows(pool, data.row, N, own_column, column.data());
      for_each_block(pool, blocks, [&](RowRange r, std::int64_t, int) {
        std::copy(column.data() + r.begin, column.data() + r.end, own_column + r.begin);
      });
    }
  }
  A["posteriors"] = array(std::move(post), n64, k64, 1, 2);
  return out;
}

FittedModel fitted_model(const Dataset &data, const FitData &fit_data, const FitResult &result) {
  FittedModel m;
  m.family = fit_data.family;
  m.nexp = result.model->nexp();
  // The names and codings alone: the rows' arrays are released, not only
  // cleared (a cleared copy keeps their memory).  The fit has taken the
  // continuous covariates, so the copy made here is of the small arrays.
  m.meta = data;
  std::vector<double>().swap(m.meta.xcont);
  std::vector<std::int32_t>().swap(m.meta.xcat);
  std::vector<double>().swap(m.meta.y);
  std::vector<double>().swap(m.meta.z);
  std::vector<std::int64_t>().swap(m.meta.row);
  // The counts follow the emptied arrays, so the copy describes a dataset without rows.
  m.meta.nind = 0;
  m.meta.nsplit = 0;
  // Scale and parameters belong together: the parameters stay in scaled units, and both
  // describe_model and evaluate need the scale to interpret them.
  m.scale = fit_data.scale;
  m.params = result.model->params();
  return m;
}

Results evaluate(const FittedModel &fm, const Problem &newdata) {
  std::vector<int> source;
  const Dataset d = build_dataset_like(newdata, fm.meta, source);
  const std::size_t N = static_cast<std::size_t>(d.nind);
  const std::size_t K = static_cast<std::size_t>(fm.nexp);
  std::vector<double> post(N * K), expert(N), logdens(N), sprob(N * 2);

  // Rows with a known source, first-source ones first, as the E-step takes
  // them; then the rows whose source is unknown, whose posteriors given the
  // data alone are the E-step's with every gate at 1/2.
  std::vector<std::size_t> known, unknown;
  // Sources {1, -1, 0, 1, 0} give known = {2, 4, 0, 3}, nfirst = 2 and unknown = {1}; row order is
  // kept within a source.
  for (int s : {0, 1})
    for (std::size_t r = 0; r < N; ++r)
      if (source[r] == s) known.push_back(r);
  std::int32_t nfirst = 0;
  for (std::size_t r = 0; r < N; ++r) nfirst += source[r] == 0 ? 1 : 0;
  for (std::size_t r = 0; r < N; ++r)
    if (source[r] < 0) unknown.push_back(r);

  std::vector<double> terms(K), gated(K);
  for (const bool is_known : {true, false}) {
    const std::vector<std::size_t> &rows = is_known ? known : unknown;
    if (rows.empty()) continue;
    // The unknown rows are all entered as first-source ones. With gates at 1/2 either side gives
    // the same posteriors, and the loop below works out both sources anyway.
    const std::int32_t nsplit = is_known ? nfirst : static_cast<std::int32_t>(rows.size());
    const Dataset sub = take_rows(d, rows, nsplit);
    // The scale is the fitted one, not one taken from the new rows, as the parameters hold only in
    // those units.
    const FitData fd = make_fit_data(fm.family, sub, &fm.scale);
    const std::unique_ptr<Model> model = make_model(fd, fm.nexp);
    model->set_params(fm.params);
    std::vector<double> work(static_cast<std::size_t>(fd.ncont));
    const std::size_t n = rows.size();
    std::vector<double> p(n * K);
    if (is_known) {
      model->e_step(p);
    } else {
      // Only this copy loses its gates; the model above keeps the fitted ones, which log_gate_of
      // needs below.
      Params flat = fm.params;
      std::fill(flat.gate.begin(), flat.gate.end(), 0.0);
      const std::unique_ptr<Model> ungated = make_model(fd, fm.nexp);
      ungated->set_params(flat);
      ungated->e_step(p);
    }
    // Brings a density of scaled covariates back to the data's units: under scale 2 the density of
    // x is that of x / 2 divided by 2, so log 2 is subtracted. It is 0 where the covariates are
    // not modelled.
    const double jacobian = model->models_covariates() ? -fd.log_scale_sum() : 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t r = rows[i];
      const std::int32_t ii = static_cast<std::int32_t>(i);
      // p has n rows for this group and post has N for the whole data, so both the row and the
      // column stride change.
      for (std::size_t k = 0; k < K; ++k) post[r + N * k] = p[i + n * k];
      expert[r] = most_probable(p.data() + i, n, K);
      model->log_expert_terms(ii, terms.data(), work.data());
      const std::int32_t k32 = static_cast<std::int32_t>(K);
      const double data_only = log_sum_exp(terms.data(), k32);
      double by_source[2];
      for (int s = 0; s < 2; ++s) {
        for (std::size_t k = 0; k < K; ++k)
          gated[k] = terms[k] + model->log_gate_of(ii, static_cast<std::int32_t>(k), s == 1);
        by_source[s] = log_sum_exp(gated.data(), k32);
        // The gate averaged over the experts by their terms. Terms worth 0.2 and 0.3 with
        // second-source gates 0.9 and 0.1 give (0.18 + 0.03) / 0.5 = 0.42. The scale correction
        // would cancel in this ratio, so it is left out.
        sprob[r + N * static_cast<std::size_t>(s)] = std::exp(by_source[s] - data_only);
      }
      // A known source counts in the density, an unknown one does not: in the same example log
      // 0.21 for a second-source row and log 0.5 for one of unknown source, before the correction.
      logdens[r] = (is_known ? by_source[source[r]] : data_only) + jacobian;
    }
  }
  Results out;
  const std::int64_t n64 = static_cast<std::int64_t>(N), k64 = static_cast<std::int64_t>(K);
  out.arrays["posteriors"] = array(std::move(post), n64, k64, 1, 2);
  out.arrays["expert"] = array(std::move(expert), n64);
  out.arrays["log_density"] = array(std::move(logdens), n64);
  out.arrays["source_probs"] = array(std::move(sprob), n64, 2, 1, 2);
  return out;
}

}  // namespace korvex::engine
