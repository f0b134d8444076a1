/*
 * Generates synthetic mixture data whose content depends only on the requested sizes, and can
 * write it out as raw binary arrays with a text manifest. workload() builds a data set on first
 * request and keeps it for later callers. build() draws the mixture's parameters, then the
 * individuals, puts those of the first source in front, and finally computes posteriors and
 * weighted sums from them. One random stream feeds all the draws, so adding, removing or
 * reordering a draw changes everything drawn after it. Arrays are column-major, with the first
 * index running fastest.
 */
#include "support/workload.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>

namespace korvex::bench {

// The list is built once and never changes, so the pointers find_shape() hands out stay valid
// until the program ends.
const std::vector<Shape> &shapes() {
  static const std::vector<Shape> all{
      {"small", 2'000, 4, 3, 2}, {"medium", 100'000, 8, 5, 3}, {"large", 1'000'000, 10, 8, 4}};
  return all;
}

// Returns null for an unknown name.
const Shape *find_shape(std::string_view name) {
  for (const Shape &s : shapes())
    if (s.name == name) return &s;
  return nullptr;
}

namespace {

// Uniform and normal deviates from one 64-bit Mersenne twister.  The
// transformations are written out (not std::*_distribution) so that the data
// are the same whichever standard library builds this.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  // The top 53 bits scaled by 2^-53 give an evenly spaced value in [0, 1); 1 itself cannot occur.
  double uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
  // Box-Muller turns two uniforms into two normals. The cosine one is returned and the sine one is
  // saved, so every second call takes nothing from the engine.
  double normal() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    // Zero is redrawn because its logarithm is infinite.
    double u1 = uniform();
    while (u1 <= 0.0) u1 = uniform();
    const double u2 = uniform();
    const double r = std::sqrt(-2.0 * std::log(u1));
    spare_ = r * std::sin(6.283185307179586 * u2);
    has_spare_ = true;
    return r * std::cos(6.283185307179586 * u2);
  }
  // Index drawn from the (unnormalised) probabilities p[0..n).
  int pick(const double *p, int n, int stride = 1) {
    // With p = {1, 1.5, 2} the total is 4.5; a uniform of 0.5 gives u = 2.25, which falls to 1.25
    // and then to -0.25, so index 1 is chosen.
    double total = 0.0;
    for (int j = 0; j < n; ++j) total += p[j * stride];
    double u = uniform() * total;
    // The last index is not tested but returned as the remainder, so rounding in the subtractions
    // cannot run past the end.
    for (int j = 0; j < n - 1; ++j) {
      u -= p[j * stride];
      if (u < 0.0) return j;
    }
    return n - 1;
  }

 private:
  std::mt19937_64 engine_;
  bool has_spare_ = false;
  double spare_ = 0.0;
};

// Lower Cholesky factor of a p x p column-major SPD matrix.
std::vector<double> cholesky(const double *a, int p) {
  // Entries above the diagonal stay zero. Each column uses only the columns before it: {4, 2; 2,
  // 3} gives l00 = 2, l10 = 1 and l11 = sqrt(2).
  std::vector<double> l(static_cast<std::size_t>(p) * p, 0.0);
  for (int j = 0; j < p; ++j) {
    double d = a[j + j * p];
    for (int r = 0; r < j; ++r) d -= l[j + r * p] * l[j + r * p];
    // Written as a negation so that a NaN is rejected as well.
    if (!(d > 0.0)) throw std::runtime_error("workload: covariance not positive definite");
    const double ljj = std::sqrt(d);
    l[j + j * p] = ljj;
    for (int i = j + 1; i < p; ++i) {
      double s = a[i + j * p];
      for (int r = 0; r < j; ++r) s -= l[i + r * p] * l[j + r * p];
      l[i + j * p] = s / ljj;
    }
  }
  return l;
}

std::unique_ptr<Workload> build(const Shape &shape) {
  auto w = std::make_unique<Workload>();
  w->shape = shape;
  const int n = shape.nind, p = shape.ncont, K = shape.nexp, q = shape.ncat;
  w->nind = n;
  w->ncont = p;
  w->nexp = K;
  w->ncat = q;
  w->ngate = p + q;
  w->maxcat = 4;
  w->locvar = 1;
  // The category counts cycle through 4, 3, 2; with four variables they are 4, 3, 2, 4. None may
  // exceed maxcat, which sizes catpr.
  for (int l = 0; l < q; ++l) w->ncats.push_back(4 - l % 3);
  // Cells are the categories of the first categorical variable; without one, everybody is in a
  // single cell.
  w->ncell = q > 0 ? w->ncats[0] : 1;
  const int maxcat = w->maxcat, ncell = w->ncell, ng = w->ngate;
  const auto N = static_cast<std::size_t>(n);

  // The seed depends on the number of individuals, so each size gets its own repeatable stream.
  Random rng(0x6b6f7276'65780001ULL ^ static_cast<std::uint64_t>(n));

  // Parameters of the generating mixture.
  w->prop.resize(K);
  // Three experts get weights 1, 1.5 and 2, which become 0.222, 0.333 and 0.444 after the
  // division.
  for (int k = 0; k < K; ++k) w->prop[k] = 1.0 + 0.5 * k;
  const double ptotal = std::accumulate(w->prop.begin(), w->prop.end(), 0.0);
  for (double &v : w->prop) v /= ptotal;

  w->mean.resize(static_cast<std::size_t>(p) * K);
  for (double &v : w->mean) v = 2.0 * rng.normal();

  const std::size_t pp = static_cast<std::size_t>(p) * p;
  w->cov.assign(pp * K, 0.0);
  w->covinv.assign(pp * K, 0.0);
  w->detcov.resize(K);
  std::vector<std::vector<double>> chol(K);
  for (int k = 0; k < K; ++k) {
    std::vector<double> b(pp);
    for (double &v : b) v = rng.normal();
    double *c = w->cov.data() + k * pp;
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j) {
        // The covariance is B B'/p plus 0.5 on the diagonal. The added diagonal keeps its
        // eigenvalues at 0.5 or more up to rounding, so the factorisation below has positive
        // pivots even when B is nearly singular.
        double s = 0.0;
        for (int r = 0; r < p; ++r) s += b[i + r * p] * b[j + r * p];
        c[i + j * p] = s / p + (i == j ? 0.5 : 0.0);
      }
    chol[k] = cholesky(c, p);
    const std::vector<double> &l = chol[k];
    // The determinant of L L' is the squared product of the diagonal of L.
    double det = 1.0;
    for (int j = 0; j < p; ++j) det *= l[j + j * p] * l[j + j * p];
    w->detcov[k] = det;
    // inverse(L) by columns, then inverse(S) = inverse(L)' inverse(L).
    std::vector<double> li(pp, 0.0);
    // Forward substitution: entry i of a column needs the entries from j to i - 1 of the same
    // column, so i must ascend.
    for (int j = 0; j < p; ++j) {
      li[j + j * p] = 1.0 / l[j + j * p];
      for (int i = j + 1; i < p; ++i) {
        double s = 0.0;
        for (int r = j; r < i; ++r) s += l[i + r * p] * li[r + j * p];
        li[i + j * p] = -s / l[i + i * p];
      }
    }
    double *ci = w->covinv.data() + k * pp;
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j) {
        double s = 0.0;
        for (int r = 0; r < p; ++r) s += li[r + i * p] * li[r + j * p];
        ci[i + j * p] = s;
      }
  }

  w->gate_cont.resize(static_cast<std::size_t>(K) * p);
  w->gate.resize(static_cast<std::size_t>(K) * ng);
  for (int k = 0; k < K; ++k) {
    // In gate the q categorical coefficients come before the p continuous ones; gate_cont repeats
    // the continuous ones alone for the model without categories.
    for (int l = 0; l < q; ++l) w->gate[k + l * K] = 0.1 * rng.normal();
    for (int m = 0; m < p; ++m) {
      const double g = 0.3 * rng.normal();
      w->gate_cont[k + m * K] = g;
      w->gate[k + (q + m) * K] = g;
    }
  }

  // Every variable has room for maxcat categories; the places beyond its own count remain zero.
  w->catpr.assign(static_cast<std::size_t>(q) * maxcat * K, 0.0);
  auto catpr = [&](int l, int c, int k) -> double & {
    return w->catpr[l + static_cast<std::size_t>(c) * q + static_cast<std::size_t>(k) * q * maxcat];
  };
  for (int k = 0; k < K; ++k)
    for (int l = 0; l < q; ++l) {
      double s = 0.0;
      // Weights from 0.5 up to 1.5 keep each category reasonably frequent. The assignment inside
      // the sum stores the weight, and the next loop normalises it.
      for (int c = 0; c < w->ncats[l]; ++c) s += (catpr(l, c, k) = 0.5 + rng.uniform());
      for (int c = 0; c < w->ncats[l]; ++c) catpr(l, c, k) /= s;
    }

  // The cell offsets are symmetric about the expert's mean: for four cells they are -0.75, -0.25,
  // 0.25 and 0.75, which average to zero.
  w->cmean.resize(static_cast<std::size_t>(ncell) * p * K);
  for (int k = 0; k < K; ++k)
    for (int m = 0; m < p; ++m)
      for (int c = 0; c < ncell; ++c)
        w->cmean[c + static_cast<std::size_t>(m) * ncell +
                 static_cast<std::size_t>(k) * ncell * p] =
            w->mean[m + k * p] + 0.5 * (c - (ncell - 1) / 2.0);

  // Individuals, drawn row by row, then ordered first source first.
  std::vector<double> xrow(N * p);
  std::vector<std::int32_t> crow(N * q);
  std::vector<char> second(N);
  std::vector<double> eps(p);
  for (std::size_t i = 0; i < N; ++i) {
    // The expert z that generates an individual is used for all its draws but is not stored in the
    // workload.
    const int z = rng.pick(w->prop.data(), K);
    std::int32_t *codes = crow.data() + i * q;
    // Codes start at 1. The stride is q because successive categories of one variable lie q apart
    // in catpr.
    for (int l = 0; l < q; ++l) codes[l] = 1 + rng.pick(&catpr(l, 0, z), w->ncats[l], q);
    const int c = q > 0 ? codes[0] - 1 : 0;
    for (double &e : eps) e = rng.normal();
    double *x = xrow.data() + i * p;
    for (int m = 0; m < p; ++m) {
      double s = w->cmean[c + static_cast<std::size_t>(m) * ncell +
                          static_cast<std::size_t>(z) * ncell * p];
      // Multiplying independent normals by the Cholesky factor gives them the covariance of expert
      // z; the loop stops at m because L is lower triangular.
      for (int r = 0; r <= m; ++r) s += chol[z][m + r * p] * eps[r];
      x[m] = s;
    }
    // The gate predictor takes category codes as plain numbers. An eta of 0 puts the individual in
    // the second source with probability one half.
    double eta = 0.0;
    for (int l = 0; l < q; ++l) eta += codes[l] * w->gate[z + l * K];
    for (int m = 0; m < p; ++m) eta += x[m] * w->gate[z + (q + m) * K];
    second[i] = rng.uniform() < 1.0 / (1.0 + std::exp(-eta));
  }
  // Indices are partitioned instead of rows, and the stable version preserves drawing order within
  // each source. Flags 0, 1, 0, 1 give the order 0, 2, 1, 3 and nsplit = 2.
  std::vector<std::size_t> order(N);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_partition(order.begin(), order.end(), [&](std::size_t i) { return !second[i]; });
  w->nsplit = static_cast<std::int32_t>(std::count(second.begin(), second.end(), 0));

  // Copies the row-by-row draws into column-major arrays in the new order. xcatr receives the same
  // codes as xcat.
  w->xcont.resize(N * p);
  w->xcat.resize(N * q);
  w->xcatr.resize(N * q);
  w->cell.resize(N);
  for (std::size_t i = 0; i < N; ++i) {
    const std::size_t src = order[i];
    for (int m = 0; m < p; ++m) w->xcont[i + m * N] = xrow[src * p + m];
    for (int l = 0; l < q; ++l) {
      w->xcat[i + l * N] = crow[src * q + l];
      w->xcatr[i + l * N] = crow[src * q + l];
    }
    w->cell[i] = q > 0 ? crow[src * q] : 1;
  }

  // Categorical factors, expert likelihoods (the normal densities) and the
  // continuous model's posteriors, by log-sum-exp.
  w->catfac.resize(N * K);
  w->explik.resize(N * K);
  w->post.resize(N * K);
  std::vector<double> logu(K), d(p);
  // The logarithm of the normal density's constant depends only on the expert, so it is computed
  // once outside the loop over individuals.
  std::vector<double> lognorm(K);
  for (int k = 0; k < K; ++k)
    lognorm[k] = 0.5 * p * std::log(6.283185307179586) + 0.5 * std::log(w->detcov[k]);
  for (std::size_t i = 0; i < N; ++i) {
    double top = -INFINITY;
    for (int k = 0; k < K; ++k) {
      double cf = 1.0;
      for (int l = 0; l < q; ++l) cf *= catpr(l, w->xcat[i + l * N] - 1, k);
      w->catfac[i + k * N] = cf;
      const double *ci = w->covinv.data() + k * pp;
      // Distances are taken from the expert's mean, not from the cell means used to draw the data,
      // because these posteriors belong to the continuous model; catfac does not enter them
      // either.
      for (int m = 0; m < p; ++m) d[m] = w->xcont[i + m * N] - w->mean[m + k * p];
      double qf = 0.0;
      for (int l = 0; l < p; ++l)
        for (int m = 0; m < p; ++m) qf += d[l] * ci[l + m * p] * d[m];
      const double logf = -0.5 * qf - lognorm[k];
      w->explik[i + k * N] = std::exp(logf);
      double eta = 0.0;
      for (int m = 0; m < p; ++m) eta += w->gate_cont[k + m * K] * w->xcont[i + m * N];
      // log of the probability of the individual's own source
      const double own = static_cast<std::int64_t>(i) < w->nsplit ? -eta : eta;
      const double loggate = -std::log1p(std::exp(-own));
      logu[k] = std::log(w->prop[k]) + logf + loggate;
      top = std::max(top, logu[k]);
    }
    // Subtracting the largest logarithm makes one term exactly 1, so the sum cannot underflow to
    // zero. Values -1000 and -1001 give terms 1 and 0.368, hence posteriors 0.731 and 0.269.
    double s = 0.0;
    for (int k = 0; k < K; ++k) s += std::exp(logu[k] - top);
    for (int k = 0; k < K; ++k) w->post[i + k * N] = std::exp(logu[k] - top) / s;
  }

  // The sums the callers form between E-step and M-step.
  const int ncs = std::max(maxcat, ncell);
  // The sums start from zero because the loops below accumulate into them. cxsum splits xsum by
  // cell, so adding it over the cells gives xsum again up to rounding.
  w->wsum.assign(K, 0.0);
  w->xsum.assign(static_cast<std::size_t>(K) * p, 0.0);
  w->catsum.assign(static_cast<std::size_t>(K) * q * ncs, 0.0);
  w->cxsum.assign(static_cast<std::size_t>(K) * p * ncell, 0.0);
  for (int k = 0; k < K; ++k)
    for (std::size_t i = 0; i < N; ++i) {
      const double pik = w->post[i + k * N];
      w->wsum[k] += pik;
      const int c = w->cell[i] - 1;
      for (int m = 0; m < p; ++m) {
        const double x = w->xcont[i + m * N];
        w->xsum[k + m * K] += pik * x;
        w->cxsum[k + static_cast<std::size_t>(m) * K + static_cast<std::size_t>(c) * K * p] +=
            pik * x;
      }
      for (int l = 0; l < q; ++l)
        w->catsum[k + static_cast<std::size_t>(l) * K +
                  static_cast<std::size_t>(w->xcat[i + l * N] - 1) * K * q] += pik;
    }
  return w;
}

template <class T>
void write_array(std::ofstream &manifest, const std::string &dir, const char *name,
                 const std::vector<T> &v, std::initializer_list<long> extents) {
  const std::string path = dir + "/" + name + ".bin";
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  // The file holds bare elements in the machine's byte order with no header; a reader needs the
  // type and extents from the manifest line.
  const std::size_t written = std::fwrite(v.data(), sizeof(T), v.size(), f);
  // fclose comes first in the test so that the file is closed even after a short write, and
  // because buffered data may fail only at that point.
  if (std::fclose(f) != 0 || written != v.size()) throw std::runtime_error("short write " + path);
  manifest << "array " << name << ' ' << (sizeof(T) == 8 ? "f8" : "i4");
  for (long e : extents) manifest << ' ' << e;
  manifest << '\n';
}

}  // namespace

// The lock is held while building, so a second caller waits instead of building again. Entries are
// never erased and live behind pointers, so returned references stay valid as the map grows. The
// name alone is the key and must therefore stand for one set of sizes.
const Workload &workload(const Shape &shape) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<Workload>> built;
  const std::lock_guard<std::mutex> hold(lock);
  auto &slot = built[shape.name];
  if (!slot) slot = build(shape);
  return *slot;
}

// The directory must already exist. Extents are listed with the fastest-running index first,
// matching the memory layout.
void write_workload(const Workload &w, const std::string &dir) {
  std::ofstream m(dir + "/manifest.txt");
  const long n = w.nind, p = w.ncont, K = w.nexp, q = w.ncat, ng = w.ngate;
  for (auto [name, value] : {std::pair{"nind", w.nind},
                             {"ncont", w.ncont},
                             {"nexp", w.nexp},
                             {"ncat", w.ncat},
                             {"maxcat", w.maxcat},
                             {"ncell", w.ncell},
                             {"locvar", w.locvar},
                             {"nsplit", w.nsplit}})
    m << "scalar " << name << ' ' << value << '\n';
  write_array(m, dir, "ncats", w.ncats, {q});
  write_array(m, dir, "xcont", w.xcont, {n, p});
  write_array(m, dir, "xcat", w.xcat, {n, q});
  write_array(m, dir, "prop", w.prop, {K});
  write_array(m, dir, "mean", w.mean, {p, K});
  write_array(m, dir, "cov", w.cov, {p, p, K});
  write_array(m, dir, "covinv", w.covinv, {p, p, K});
  write_array(m, dir, "detcov", w.detcov, {K});
  write_array(m, dir, "gate_cont", w.gate_cont, {K, p});
  write_array(m, dir, "gate", w.gate, {K, ng});
  write_array(m, dir, "post", w.post, {n, K});
  write_array(m, dir, "wsum", w.wsum, {K});
  write_array(m, dir, "xsum", w.xsum, {K, p});
  // The last extent is recovered from the array's size: 60 elements with K = 5 and q = 3 give 4.
  // The maximum with 1 avoids dividing by zero when there are no categorical variables.
  write_array(m, dir, "catsum", w.catsum,
              {K, q, static_cast<long>(w.catsum.size()) / std::max(K * q, 1L)});
  if (!m) throw std::runtime_error("cannot write " + dir + "/manifest.txt");
}

}  // namespace korvex::bench
