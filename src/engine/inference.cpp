#include "engine/inference.hpp"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "engine/covariance.hpp"
#include "engine/error.hpp"
#include "engine/hessian.hpp"
#include "engine/rng.hpp"
#include "engine/thread_pool.hpp"

namespace korvex::engine {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// A probability this close to 0 or 1 lies on the boundary of its space.
constexpr double kBoundary = 1e-8;
// Relative step of the differences: Richardson's error falls as h^4 while
// rounding grows as eps / h^2.  At 1e-2 of a parameter's own scale the
// error is near 1e-8 relative, and the rounding of the rows' terms (which
// differs between estimates a few ulps apart, such as a fit with case
// weights and one of the rows repeated) stays below 1e-10 after the
// inversion.
constexpr double kRelativeStep = 1e-2;
// Smallest eigenvalue of the information, scaled to unit diagonal, taken as
// information: below it the direction is not identified by the data.
constexpr double kSingular = 1e-9;

// One tag selects the matching array in Params, in StandardErrors and, through kArrays, in
// Results, so an index into one holds in the others.
enum class Field { prop, mean, cov, catpr, cmean, beta, gate };

// One coordinate of theta. Its position in Layout::free is also its row in the information and in
// the reported covariance. The step is in the fit's scaled units; unit is applied only to the
// results.
struct FreeParameter {
  Field field = Field::prop;
  std::size_t at = 0;          // index into the field's array
  std::size_t mirror = kNone;  // the other triangle of a covariance entry
  std::size_t group = kNone;   // simplex the parameter belongs to
  double step = 0.0;
  double unit = 1.0;  // factor to the data's own units
  std::string name;
};

// Probabilities summing to one: every member but the last (free or held on
// the boundary) and the last, which is one minus the others.
struct Simplex {
  Field field;
  std::size_t last;
  // Includes members held on the boundary, since install subtracts their values too.
  std::vector<std::size_t> others;  // indices into the field's array
};

std::vector<double> &field_of(Params &p, Field f) {
  switch (f) {
    case Field::prop: return p.prop;
    case Field::mean: return p.mean;
    case Field::cov: return p.cov;
    case Field::catpr: return p.catpr;
    case Field::cmean: return p.cmean;
    case Field::beta: return p.beta;
    case Field::gate: return p.gate;
  }
  return p.prop;
}

// The name of the result array a field is returned in.
const char *array_name(Field f) {
  switch (f) {
    case Field::prop: return "weights";
    case Field::mean: return "means";
    case Field::cov: return "covariances";
    case Field::catpr: return "category_probs";
    case Field::cmean: return "cell_means";
    case Field::beta: return "expert_coefs";
    case Field::gate: return "gates";
  }
  return "weights";
}

std::vector<double> &field_of(StandardErrors &s, Field f) {
  switch (f) {
    case Field::prop: return s.prop;
    case Field::mean: return s.mean;
    case Field::cov: return s.cov;
    case Field::catpr: return s.catpr;
    case Field::cmean: return s.cmean;
    case Field::beta: return s.beta;
    case Field::gate: return s.gate;
  }
  return s.prop;
}

struct Layout {
  std::vector<FreeParameter> free;
  std::vector<Simplex> simplices;
  std::vector<std::string> notes;
};

std::string expert_name(std::size_t k) { return "expert " + std::to_string(k + 1); }

Layout layout(const FitData &d, std::int32_t nexp, const Params &p, const ParameterNames &nm,
              const std::vector<double> &separating) {
  Layout L;
  const std::size_t K = static_cast<std::size_t>(nexp), P = static_cast<std::size_t>(d.ncont);
  const std::size_t C = static_cast<std::size_t>(d.ncat), M = static_cast<std::size_t>(d.maxcat);
  const std::size_t Lc = static_cast<std::size_t>(d.ncell), Q = static_cast<std::size_t>(d.nbeta);
  const std::size_t G = static_cast<std::size_t>(gate_width(d));
  const bool gaussian = d.family != Family::logistic;
  auto add = [&](Field f, std::size_t at, double step, double unit, std::string name) {
    FreeParameter fp;
    fp.field = f;
    fp.at = at;
    fp.step = step;
    fp.unit = unit;
    fp.name = std::move(name);
    L.free.push_back(std::move(fp));
    return L.free.size() - 1;
  };
  // A simplex of probabilities at indices `at` of a field; members on the
  // boundary are held fixed.
  auto simplex = [&](Field f, const std::vector<std::size_t> &at, const std::vector<double> &v,
                     const std::string &what) {
    Simplex s{f, at.back(), {at.begin(), at.end() - 1}};
    const double last = v[at.back()];
    for (std::size_t j = 0; j + 1 < at.size(); ++j) {
      const double x = v[at[j]];
      const std::string name = what + " " + std::to_string(j + 1);
      if (!(x > kBoundary && x < 1 - kBoundary) || !(last > kBoundary)) {
        L.notes.push_back(name + " lies on the boundary of its range: no standard error");
        continue;
      }
      L.free[add(f, at[j], kRelativeStep * std::min(x, last), 1.0, name)].group =
          L.simplices.size();
    }
    L.simplices.push_back(std::move(s));
  };

  {
    std::vector<std::size_t> at(K);
    for (std::size_t k = 0; k < K; ++k) at[k] = k;
    if (K > 1) simplex(Field::prop, at, p.prop, "weight of expert");
  }
  for (std::size_t k = 0; k < K; ++k) {
    const std::string ex = expert_name(k);
    const double *cov = gaussian ? p.cov.data() + P * P * k : nullptr;
    if (d.family == Family::continuous || d.family == Family::independence)
      for (std::size_t m = 0; m < P; ++m)
        add(Field::mean, m + k * P, kRelativeStep * std::sqrt(cov[m + m * P]), d.scale[m],
            "mean of " + nm.cont[m] + ", " + ex);
    if (d.family == Family::location)
      for (std::size_t m = 0; m < P; ++m)
        for (std::size_t c = 0; c < Lc; ++c)
          add(Field::cmean, c + m * Lc + k * Lc * P, kRelativeStep * std::sqrt(cov[m + m * P]),
              d.scale[m], "cell " + std::to_string(c + 1) + " mean of " + nm.cont[m] + ", " + ex);
    if (gaussian)
      for (std::size_t b = 0; b < P; ++b)
        for (std::size_t a = b; a < P; ++a) {
          const std::size_t j = add(
              Field::cov, a + b * P + k * P * P,
              kRelativeStep * std::sqrt(cov[a + a * P] * cov[b + b * P]), d.scale[a] * d.scale[b],
              "covariance of " + nm.cont[a] + " and " + nm.cont[b] + ", " + ex);
          if (a != b) L.free[j].mirror = b + a * P + k * P * P;
        }
    if (d.family == Family::independence || d.family == Family::location)
      for (std::size_t l = 0; l < C; ++l) {
        std::vector<std::size_t> at(static_cast<std::size_t>(d.ncats[l]));
        for (std::size_t c = 0; c < at.size(); ++c) at[c] = l + c * C + k * C * M;
        simplex(Field::catpr, at, p.catpr, "probability of category of " + nm.cat[l] + ", " + ex);
      }
    if (d.family == Family::logistic)
      for (std::size_t j = 0; j < Q; ++j)
        add(Field::beta, j + k * Q, kRelativeStep * std::max(1.0, std::fabs(p.beta[j + k * Q])),
            1.0, "coefficient " + nm.beta[j] + ", " + ex);
    const std::size_t nc = G - P;
    if (k < separating.size() && separating[k] > 0.0) {
      L.notes.push_back("gate coefficients of " + ex +
                        ": the gate separates the sources, so they are not estimates: no "
                        "standard error");
      continue;
    }
    for (std::size_t j = 0; j < G; ++j)
      add(Field::gate, k + j * K, kRelativeStep * std::max(1.0, std::fabs(p.gate[k + j * K])),
          j < nc ? 1.0 : 1.0 / d.scale[j - nc], "gate coefficient " + nm.gate[j] + ", " + ex);
  }
  return L;
}

// The parameters at theta: free values written, mirrors and the last member
// of every simplex following, covariance factors formed.  False where theta
// lies outside the parameter space.
bool install(const FitData &d, std::int32_t nexp, const Layout &L, const double *theta, Params &p) {
  for (std::size_t j = 0; j < L.free.size(); ++j) {
    const FreeParameter &f = L.free[j];
    std::vector<double> &v = field_of(p, f.field);
    // A false return leaves p partly overwritten. That does no harm, because a later call that
    // succeeds has rewritten every free and derived value.
    if (f.group != kNone && !(theta[j] > 0.0)) return false;
    v[f.at] = theta[j];
    if (f.mirror != kNone) v[f.mirror] = theta[j];
  }
  for (const Simplex &s : L.simplices) {
    std::vector<double> &v = field_of(p, s.field);
    double others = 0.0;
    for (std::size_t o : s.others) others += v[o];
    v[s.last] = 1.0 - others;
    if (!(v[s.last] > 0.0)) return false;
  }
  if (d.family == Family::logistic) return true;
  // The inverse and determinants must follow the moved covariances; a matrix that cannot be
  // inverted puts the whole point outside the space.
  const std::size_t P = static_cast<std::size_t>(d.ncont);
  for (std::size_t k = 0; k < static_cast<std::size_t>(nexp); ++k) {
    double logdet = 0.0;
    if (!invert_covariance(d.ncont, p.cov.data() + P * P * k, p.covinv.data() + P * P * k, logdet))
      return false;
    p.logdet[k] = logdet;
    p.detcov[k] = std::exp(logdet);
  }
  return true;
}

// Runs body(index, worker) for index 0 .. count - 1 on POOL in blocks of
// BLOCK, telling PROGRESS (may be null) of phase PHASE each block's units on
// the calling thread between blocks: a stop asked for there ends the work
// within one block.
template <class Body>
void for_each_reported(ThreadPool &pool, std::int64_t count, std::int64_t block, Phase phase,
                       ProgressSink *progress, Body &&body) {
  if (progress == nullptr) {
    pool.for_each(count, body);
    return;
  }
  progress->phase(phase, 0, count);
  block = std::max<std::int64_t>(block, 1);
  for (std::int64_t first = 0; first < count; first += block) {
    const std::int64_t n = std::min(block, count - first);
    pool.for_each(n, [&](std::int64_t index, int worker) { body(first + index, worker); });
    progress->work_done(n);
  }
}

}  // namespace

StandardErrors standard_errors(const FitData &data, std::int32_t nexp, const Params &params,
                               const ParameterNames &names, int threads, ProgressSink *progress,
                               const std::vector<double> &separating) {
  const Layout L = layout(data, nexp, params, names, separating);
  const std::int64_t m = static_cast<std::int64_t>(L.free.size());
  StandardErrors out;
  out.parameters = m;
  out.notes = L.notes;
  for (const FreeParameter &f : L.free) {
    out.names.push_back(f.name);
    out.arrays.emplace_back(array_name(f.field));
    out.offsets.push_back(static_cast<std::int64_t>(f.at));
  }
  out.covariance.assign(static_cast<std::size_t>(m * m), kNaN);
  out.prop.assign(params.prop.size(), kNaN);
  out.mean.assign(params.mean.size(), kNaN);
  out.cov.assign(params.cov.size(), kNaN);
  out.catpr.assign(params.catpr.size(), kNaN);
  out.cmean.assign(params.cmean.size(), kNaN);
  out.beta.assign(params.beta.size(), kNaN);
  out.gate.assign(params.gate.size(), kNaN);
  if (m == 0) return out;

  std::vector<double> theta(static_cast<std::size_t>(m)), step(theta.size());
  for (std::size_t j = 0; j < theta.size(); ++j) {
    const FreeParameter &f = L.free[j];
    theta[j] = field_of(const_cast<Params &>(params), f.field)[f.at];
    step[j] = f.step;
  }

  // One model per thread, each with its own copy of the parameters.
  ThreadPool pool(std::max(1, threads));
  std::vector<std::unique_ptr<Model>> models;
  std::vector<Params> scratch(static_cast<std::size_t>(pool.size()), params);
  for (int t = 0; t < pool.size(); ++t) models.push_back(make_model(data, nexp));
  // The log-likelihood is a sum over individuals, and each difference of
  // the stencil is formed individual by individual before the weighted sum
  // (hessian.hpp): the rounding of every term then cancels in its own
  // difference, so that a row of weight w and w copies of it give the same
  // information, whatever the size of L.
  const std::size_t n = static_cast<std::size_t>(data.nind);
  std::vector<double> terms(n * 3 * static_cast<std::size_t>(pool.size()));
  auto row_terms = [&](int worker, const double *x, double *into) {
    Params &p = scratch[static_cast<std::size_t>(worker)];
    if (!install(data, nexp, L, x, p)) return false;
    Model &model = *models[static_cast<std::size_t>(worker)];
    model.set_params(p);
    model.log_likelihood_terms(into);
    return true;
  };
  std::vector<double> at_estimate(n);
  const HessianStencil stencil = hessian_stencil(m, theta.data(), step.data());
  const std::int64_t groups = stencil_groups(m);
  std::vector<double> differences(static_cast<std::size_t>(groups), kNaN);
  Eigen::MatrixXd info(m, m);
  const bool defined = row_terms(0, theta.data(), at_estimate.data());
  // About a hundred reports, each of some differences on every thread.
  const std::int64_t block = std::max<std::int64_t>(4 * pool.size(), groups / 100);
  if (defined)
    for_each_reported(
        pool, groups, block, Phase::standard_errors, progress, [&](std::int64_t g, int worker) {
          const StencilGroup sg = stencil_group(m, g);
          double *first = terms.data() + n * 3 * static_cast<std::size_t>(worker),
                 *second = first + n;
          auto point = [&](int k, double *into) {
            return row_terms(worker, stencil.points.data() + (sg.first_point + k) * m, into);
          };
          double sum = 0.0;
          if (sg.points == 2) {
            if (!point(0, first) || !point(1, second)) return;
            for (std::size_t i = 0; i < n; ++i) {
              const double w = data.row_weight(i);
              if (w == 0.0) continue;
              const double t = (first[i] - at_estimate[i]) + (second[i] - at_estimate[i]);
              sum += w == 1.0 ? t : w * t;
            }
          } else {
            double *third = second + n;
            if (!point(0, first) || !point(1, second) || !point(2, third)) return;
            for (std::size_t i = 0; i < n; ++i) first[i] -= second[i];
            if (!point(3, second)) return;
            for (std::size_t i = 0; i < n; ++i) {
              const double w = data.row_weight(i);
              if (w == 0.0) continue;
              const double t = first[i] - (third[i] - second[i]);
              sum += w == 1.0 ? t : w * t;
            }
          }
          differences[static_cast<std::size_t>(g)] = sum;
        });
  if (!defined || !hessian_from_differences(m, step.data(), differences.data(), info.data())) {
    out.notes.push_back("the log-likelihood is not defined about the estimate: no standard errors");
    return out;
  }
  info = -info;

  // Drop the parameters of directions the data do not inform, one at a
  // time, until the information of the others is positive definite.
  std::vector<bool> kept(static_cast<std::size_t>(m), true);
  for (;;) {
    std::vector<Eigen::Index> idx;
    for (Eigen::Index j = 0; j < m; ++j)
      if (kept[static_cast<std::size_t>(j)]) idx.push_back(j);
    if (idx.empty()) break;
    const Eigen::Index r = static_cast<Eigen::Index>(idx.size());
    Eigen::MatrixXd sub(r, r);
    for (Eigen::Index a = 0; a < r; ++a)
      for (Eigen::Index b = 0; b < r; ++b) sub(a, b) = info(idx[a], idx[b]);
    // A parameter without curvature of its own is not identified at all.
    Eigen::Index flat = -1;
    for (Eigen::Index a = 0; a < r && flat < 0; ++a)
      if (!(sub(a, a) > 0.0)) flat = a;
    if (flat >= 0) {
      kept[static_cast<std::size_t>(idx[flat])] = false;
      out.notes.push_back(L.free[static_cast<std::size_t>(idx[flat])].name +
                          ": the data carry no information on it (singular information)");
      continue;
    }
    Eigen::VectorXd d = sub.diagonal().cwiseSqrt().cwiseInverse();
    const Eigen::MatrixXd scaled = d.asDiagonal() * sub * d.asDiagonal();
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(scaled);
    if (eig.info() != Eigen::Success) break;
    if (eig.eigenvalues()(0) > kSingular) {
      const Eigen::MatrixXd cov =
          d.asDiagonal() *
          (eig.eigenvectors() * eig.eigenvalues().cwiseInverse().asDiagonal() *
           eig.eigenvectors().transpose()) *
          d.asDiagonal();
      // Symmetric to the last bit, as a covariance matrix is read.
      for (Eigen::Index a = 0; a < r; ++a)
        for (Eigen::Index b = 0; b < r; ++b)
          out.covariance[static_cast<std::size_t>(idx[a] + idx[b] * m)] =
              0.5 * (cov(a, b) + cov(b, a)) * L.free[static_cast<std::size_t>(idx[a])].unit *
              L.free[static_cast<std::size_t>(idx[b])].unit;
      for (Eigen::Index a = 0; a < r; ++a) {
        const FreeParameter &f = L.free[static_cast<std::size_t>(idx[a])];
        const double se = std::sqrt(cov(a, a)) * f.unit;
        field_of(out, f.field)[f.at] = se;
        if (f.mirror != kNone) field_of(out, f.field)[f.mirror] = se;
      }
      // The last member of a simplex: Var(1 - sum of the others) = 1' C 1
      // over its free members (a member held on the boundary adds nothing).
      for (std::size_t g = 0; g < L.simplices.size(); ++g) {
        double v = 0.0;
        bool complete = true;
        for (Eigen::Index a = 0; a < r; ++a)
          for (Eigen::Index b = 0; b < r; ++b)
            if (L.free[static_cast<std::size_t>(idx[a])].group == g &&
                L.free[static_cast<std::size_t>(idx[b])].group == g)
              v += cov(a, b);
        for (std::size_t j = 0; j < L.free.size(); ++j)
          if (L.free[j].group == g && !kept[j]) complete = false;
        const Simplex &s = L.simplices[g];
        if (complete) field_of(out, s.field)[s.last] = std::sqrt(std::max(v, 0.0));
      }
      break;
    }
    // The parameter that weighs most in the flattest direction goes.
    Eigen::Index worst = 0;
    eig.eigenvectors().col(0).cwiseAbs().maxCoeff(&worst);
    kept[static_cast<std::size_t>(idx[worst])] = false;
    out.notes.push_back(L.free[static_cast<std::size_t>(idx[worst])].name +
                        (eig.eigenvalues()(0) < -kSingular
                             ? ": the log-likelihood is not at a maximum in its direction"
                             : ": not identified by the data (singular information; a "
                               "separating gate diverges this way)"));
  }
  return out;
}

namespace {

constexpr Field kFields[] = {Field::prop,  Field::mean, Field::cov, Field::catpr,
                             Field::cmean, Field::beta, Field::gate};

// Tests each coefficient against zero. erfc(|z| / sqrt(2)) is the two-sided normal tail: an
// estimate of 0.98 with standard error 0.5 gives z = 1.96 and p near 0.05. A NaN standard error
// carries into both arrays.
void wald(Results &out, const char *name) {
  const auto est = out.arrays.find(name);
  const auto se = out.arrays.find(std::string("se:") + name);
  if (est == out.arrays.end() || se == out.arrays.end()) return;
  NamedArray z = est->second, p = est->second;
  for (std::size_t j = 0; j < z.data.size(); ++j) {
    z.data[j] = est->second.data[j] / se->second.data[j];
    p.data[j] = std::erfc(std::fabs(z.data[j]) / std::sqrt(2.0));
  }
  out.arrays[std::string("z:") + name] = std::move(z);
  out.arrays[std::string("p:") + name] = std::move(p);
}

}  // namespace

void add_standard_errors(Results &out, const FittedModel &model, const FitData &data, int threads,
                         ProgressSink *progress, const std::vector<double> &separating) {
  ParameterNames names;
  names.cont = model.meta.cont_names;
  for (const Coding &c : model.meta.cat_coding) names.cat.push_back(c.column);
  if (data.family != Family::continuous) names.gate = names.cat;
  names.gate.insert(names.gate.end(), names.cont.begin(), names.cont.end());
  names.beta.push_back("(intercept)");
  for (const std::string &c : model.meta.covariate_names) names.beta.push_back(c);
  StandardErrors se =
      standard_errors(data, model.nexp, model.params, names, threads, progress, separating);
  for (const Field field : kFields) {
    const std::string name = array_name(field);
    const auto est = out.arrays.find(name);
    if (est == out.arrays.end()) continue;
    NamedArray a = est->second;
    a.data = field_of(se, field);
    out.arrays[std::string("se:") + name] = std::move(a);
  }
  wald(out, "gates");
  wald(out, "expert_coefs");
  NamedArray cov;
  cov.data = std::move(se.covariance);
  cov.dim[0] = cov.dim[1] = se.parameters;
  cov.rank = 2;
  out.arrays["se_covariance"] = std::move(cov);
  out.texts["se_parameters"] = std::move(se.names);
  NamedArray offsets;
  for (const std::int64_t at : se.offsets) offsets.data.push_back(static_cast<double>(at));
  offsets.dim[0] = se.parameters;
  out.arrays["se_parameter_offsets"] = std::move(offsets);
  out.texts["se_parameter_arrays"] = std::move(se.arrays);
  out.texts["se_notes"] = std::move(se.notes);
  out.scalars["se_parameters"] = static_cast<double>(se.parameters);
}

void add_bootstrap(Results &out, const Dataset &data, const FitResult &result,
                   const EmSettings &settings, int replicates, int threads,
                   ProgressSink *progress) {
  const std::size_t n = static_cast<std::size_t>(data.nind);
  const std::size_t K = static_cast<std::size_t>(settings.nexp);
  const std::size_t B = static_cast<std::size_t>(std::max(replicates, 0));
  // Each replicate's parameter arrays, kept until all are done so that they
  // are combined in replicate order whatever thread ran them.
  std::vector<std::optional<Results>> fits(B);
  ThreadPool pool(std::max(1, threads));
  // A report after every refit on each thread.
  for_each_reported(
      pool, static_cast<std::int64_t>(B), pool.size(), Phase::bootstrap, progress,
      [&](std::int64_t b, int) {
        Rng rng(start_seed(settings.seed ^ 0x626f6f7473747270ULL, static_cast<std::uint64_t>(b)));
        std::vector<std::size_t> first, second;
        for (std::size_t j = 0; j < n; ++j) {
          const std::size_t i = static_cast<std::size_t>(rng.below(n));
          (static_cast<std::int32_t>(i) < data.nsplit ? first : second).push_back(i);
        }
        const std::int32_t nsplit = static_cast<std::int32_t>(first.size());
        first.insert(first.end(), second.begin(), second.end());
        const Dataset d = take_rows(data, first, nsplit);
        EmSettings s = settings;
        s.starts = 1;
        s.start_posteriors.assign(n * K, 0.0);
        for (std::size_t k = 0; k < K; ++k)
          for (std::size_t j = 0; j < n; ++j)
            s.start_posteriors[j + n * k] = result.post[first[j] + n * k];
        try {
          const FitData f = make_fit_data(result.model->data().family, d);
          const FitResult r = fit(f, s, nullptr);
          Results one;
          describe_model(fitted_model(d, f, r), one);
          fits[static_cast<std::size_t>(b)] = std::move(one);
        } catch (const FitError &) {
          // A refit that breaks down (an expert losing its individuals in the
          // resample) is left out and counted.
        }
      });
  double done = 0.0;
  for (const Field field : kFields) {
    const std::string name = array_name(field);
    const auto est = out.arrays.find(name);
    if (est == out.arrays.end()) continue;
    const std::size_t size = est->second.data.size();
    std::vector<double> mean(size, 0.0), m2(size, 0.0);
    double count = 0.0;
    for (const std::optional<Results> &r : fits) {
      if (!r) continue;
      const std::vector<double> &v = r->arrays.at(name).data;
      count += 1.0;
      for (std::size_t j = 0; j < size; ++j) {
        const double delta = v[j] - mean[j];
        mean[j] += delta / count;
        m2[j] += delta * (v[j] - mean[j]);
      }
    }
    NamedArray a = est->second;
    for (std::size_t j = 0; j < size; ++j)
      a.data[j] = count > 1 ? std::sqrt(m2[j] / (count - 1)) : kNaN;
    out.arrays[std::string("bootstrap_se:") + name] = std::move(a);
    done = count;
  }
  out.scalars["bootstrap_replicates"] = done;
}

}  // namespace korvex::engine
