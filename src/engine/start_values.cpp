#include "engine/start_values.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "engine/parallel.hpp"

namespace korvex::engine {
namespace {

struct StrategyName {
  StartStrategy strategy;
  std::string_view name;
};
// Both name lookups search this table. start_strategy_names() repeats the spellings by hand, so a
// new strategy has to be added in both places, and the array size raised.
constexpr std::array<StrategyName, 6> kStrategyNames{{
    {StartStrategy::kmeans, "kmeans"},
    {StartStrategy::random_posteriors, "random-posteriors"},
    {StartStrategy::random_partition, "random-partition"},
    {StartStrategy::hierarchical, "hierarchical"},
    {StartStrategy::short_runs, "short-runs"},
    {StartStrategy::split_merge, "split-merge"},
}};

// Rows per tile of the distances.
constexpr std::int64_t kTileRows = 128;
using TileDistances = std::array<double, kTileRows>;

// D(j) = sum over the columns, in their order, of (x - c)^2 for row begin + j
// of the n-row column-major X and centre C (p values), for the COUNT <=
// kTileRows rows from BEGIN: formed column by column so that the rows run
// side by side.
void distances_in_tile(std::int32_t n, std::int32_t p, const double *x, std::int64_t begin,
                       std::int64_t count, const double *c, TileDistances &d) {
  std::fill(d.begin(), d.begin() + count, 0.0);
  for (std::int32_t m = 0; m < p; ++m) {
    const double *column = x + static_cast<std::ptrdiff_t>(m) * n + begin;
    const double cm = c[m];
    for (std::int64_t j = 0; j < count; ++j) {
      const double t = column[j] - cm;
      d[static_cast<std::size_t>(j)] += t * t;
    }
  }
}

// LABEL(j) = the nearest of the nexp centres (p x nexp) to row begin + j,
// for the COUNT <= kTileRows rows from BEGIN; ties and distances that are
// not numbers go to the lower centre.
void nearest_in_tile(std::int32_t n, std::int32_t p, const double *x, std::int64_t begin,
                     std::int64_t count, std::int32_t nexp, const std::vector<double> &centre,
                     std::int32_t *label) {
  const std::size_t sp = static_cast<std::size_t>(p);
  TileDistances best{}, d{};
  std::fill(best.begin(), best.begin() + count, std::numeric_limits<double>::infinity());
  std::fill(label, label + count, 0);
  for (std::int32_t k = 0; k < nexp; ++k) {
    distances_in_tile(n, p, x, begin, count, centre.data() + sp * static_cast<std::size_t>(k), d);
    for (std::int64_t j = 0; j < count; ++j) {
      const std::size_t sj = static_cast<std::size_t>(j);
      if (d[sj] < best[sj]) {
        best[sj] = d[sj];
        label[j] = k;
      }
    }
  }
}

// Label of the nearest of the nexp centres (p x nexp) for every row.
std::vector<std::int32_t> nearest_centre(std::int32_t n, std::int32_t p, const double *x,
                                         std::int32_t nexp, const std::vector<double> &centre) {
  std::vector<std::int32_t> label(static_cast<std::size_t>(n));
  for (std::int64_t begin = 0; begin < n; begin += kTileRows)
    nearest_in_tile(n, p, x, begin, std::min<std::int64_t>(kTileRows, n - begin), nexp, centre,
                    label.data() + begin);
  return label;
}

std::vector<double> smoothed(const std::vector<std::int32_t> &label, std::int32_t nexp) {
  const std::size_t sn = label.size();
  std::vector<double> post(sn * static_cast<std::size_t>(nexp));
  const double other = kStartSmoothing / nexp;
  const double own = 1.0 - kStartSmoothing + other;
  for (std::size_t i = 0; i < sn; ++i)
    for (std::int32_t k = 0; k < nexp; ++k)
      post[i + sn * static_cast<std::size_t>(k)] = label[i] == k ? own : other;
  return post;
}

std::vector<double> random_posteriors(std::int32_t n, std::int32_t nexp, Rng &rng) {
  // Uniform on the simplex: normalised standard exponentials.
  const std::size_t sn = static_cast<std::size_t>(n);
  std::vector<double> post(sn * static_cast<std::size_t>(nexp));
  for (std::size_t i = 0; i < sn; ++i) {
    double total = 0.0;
    for (std::int32_t k = 0; k < nexp; ++k) {
      // open_uniform() excludes 0, so the logarithm is finite, and excludes 1, so e is positive.
      // The row total is therefore above zero when the row is divided by it.
      const double e = -std::log(rng.open_uniform());
      post[i + sn * static_cast<std::size_t>(k)] = e;
      total += e;
    }
    for (std::int32_t k = 0; k < nexp; ++k) post[i + sn * static_cast<std::size_t>(k)] /= total;
  }
  return post;
}

}  // namespace

// A value outside the table gives an empty name rather than an error.
std::string_view start_strategy_name(StartStrategy s) noexcept {
  for (const StrategyName &e : kStrategyNames)
    if (e.strategy == s) return e.name;
  return "";
}

// The match is exact, including case and hyphens; anything else gives nullopt, which the caller
// has to handle.
std::optional<StartStrategy> parse_start_strategy(std::string_view name) noexcept {
  for (const StrategyName &e : kStrategyNames)
    if (e.name == name) return e.strategy;
  return std::nullopt;
}

std::string_view start_strategy_names() noexcept {
  return "kmeans, random-posteriors, random-partition, hierarchical, short-runs, split-merge";
}

std::vector<std::int32_t> kmeans(std::int32_t n, std::int32_t p, const double *x, std::int32_t nexp,
                                 Rng &rng, ThreadPool *pool) {
  const std::size_t sp = static_cast<std::size_t>(p);
  std::vector<double> centre(sp * static_cast<std::size_t>(nexp));
  auto set_centre = [&](std::int32_t k, std::int32_t i) {
    for (std::int32_t m = 0; m < p; ++m)
      centre[sp * static_cast<std::size_t>(k) + static_cast<std::size_t>(m)] =
          x[i + static_cast<std::ptrdiff_t>(m) * n];
  };
  // k-means++: each further centre drawn with probability proportional to
  // the squared distance to the nearest centre so far.
  // The distances by the engine's row blocks on the pool; the draw sums
  // them on the calling thread in row order.  Their sum is positive exactly
  // when one of them is (they are 0 or more), which each block tells.
  ThreadPool one_thread(1);
  ThreadPool &run_on = pool != nullptr ? *pool : one_thread;
  const RowBlocks blocks = RowBlocks::of(n);
  std::vector<char> block_flag(static_cast<std::size_t>(blocks.count()));
  auto any_block = [&] {
    return std::find(block_flag.begin(), block_flag.end(), 1) != block_flag.end();
  };
  set_centre(0, static_cast<std::int32_t>(rng.below(static_cast<std::uint64_t>(n))));
  std::vector<double> nearest(static_cast<std::size_t>(n), std::numeric_limits<double>::infinity());
  for (std::int32_t k = 1; k < nexp; ++k) {
    const double *last = centre.data() + sp * static_cast<std::size_t>(k - 1);
    for_each_block(run_on, blocks, [&](RowRange r, std::int64_t b, int) {
      bool positive = false;
      TileDistances d{};
      for (std::int64_t begin = r.begin; begin < r.end; begin += kTileRows) {
        const std::int64_t count = std::min(kTileRows, r.end - begin);
        distances_in_tile(n, p, x, begin, count, last, d);
        for (std::int64_t j = 0; j < count; ++j) {
          double &near = nearest[static_cast<std::size_t>(begin + j)];
          if (d[static_cast<std::size_t>(j)] < near) near = d[static_cast<std::size_t>(j)];
          positive = positive || near > 0.0;
        }
      }
      block_flag[static_cast<std::size_t>(b)] = positive ? 1 : 0;
    });
    const std::int32_t pick =
        any_block() ? static_cast<std::int32_t>(rng.discrete(nearest.data(), nearest.size()))
                    : static_cast<std::int32_t>(rng.below(static_cast<std::uint64_t>(n)));
    set_centre(k, pick);
  }

  // Lloyd's sweeps by the same blocks: each block labels its rows by the
  // nearest centre and sums them per cluster; the block sums are added in
  // block order, so the centres are the same bits on any number of threads.
  const std::size_t snexp = static_cast<std::size_t>(nexp);
  const std::size_t width = snexp * (sp + 1);  // counts, then sums (p x nexp)
  std::vector<std::int32_t> label(static_cast<std::size_t>(n), -1);
  std::vector<double> partials, total(width);
  for (int sweep = 0; sweep < 100; ++sweep) {
    sum_over_blocks(run_on, blocks, width, partials, total.data(),
                    [&](RowRange r, std::int64_t b, int, double *out) {
                      std::fill(out, out + width, 0.0);
                      bool changed = false;
                      std::array<std::int32_t, kTileRows> tile{};
                      for (std::int64_t begin = r.begin; begin < r.end; begin += kTileRows) {
                        const std::int64_t count = std::min(kTileRows, r.end - begin);
                        nearest_in_tile(n, p, x, begin, count, nexp, centre, tile.data());
                        for (std::int64_t j = 0; j < count; ++j) {
                          const std::int64_t row = begin + j;
                          const std::int32_t nearest_k = tile[static_cast<std::size_t>(j)];
                          const std::size_t best = static_cast<std::size_t>(nearest_k);
                          std::int32_t &l = label[static_cast<std::size_t>(row)];
                          changed = changed || l != nearest_k;
                          l = nearest_k;
                          out[best] += 1.0;
                          for (std::int32_t m = 0; m < p; ++m)
                            out[snexp + sp * best + static_cast<std::size_t>(m)] +=
                                x[row + static_cast<std::ptrdiff_t>(m) * n];
                        }
                      }
                      block_flag[static_cast<std::size_t>(b)] = changed ? 1 : 0;
                    });
    if (!any_block()) break;
    for (std::size_t k = 0; k < snexp; ++k)
      if (total[k] > 0.0)
        for (std::size_t m = 0; m < sp; ++m)
          centre[sp * k + m] = total[snexp + sp * k + m] / total[k];
  }
  return label;
}

// Each merge scans all pairs of the sample, so time grows roughly with the cube of its size m and
// memory with the square. With nexp = 5, n = 1000 gives m = 200, while n = 6 gives m = 5, because
// half the rows would be fewer than the clusters wanted.
std::vector<std::int32_t> ward_clusters(std::int32_t n, std::int32_t p, const double *x,
                                        std::int32_t nexp, Rng &rng) {
  const std::size_t sp = static_cast<std::size_t>(p);
  // A uniform sample without replacement: the first m of a partial shuffle.
  const std::int32_t m = std::min(n, std::max(nexp, std::min(n / 2, kWardSample)));
  std::vector<std::int32_t> rows(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) rows[static_cast<std::size_t>(i)] = i;
  // When the sample is the whole data set there is nothing to draw: rng is not advanced and the
  // result does not vary between starts.
  if (m < n)
    for (std::int32_t j = 0; j < m; ++j) {
      // The pick ranges over j to n - 1, j included, so positions before j stay settled and no row
      // is sampled twice.
      const std::int32_t pick =
          j + static_cast<std::int32_t>(rng.below(static_cast<std::uint64_t>(n - j)));
      std::swap(rows[static_cast<std::size_t>(j)], rows[static_cast<std::size_t>(pick)]);
    }
  const std::size_t sm = static_cast<std::size_t>(m);

  // Ward's criterion by the Lance-Williams update on squared distances:
  // merging a and b costs d(a, b) / 2 in within-cluster sum of squares
  // (singletons), and d(c, a+b) = ((na+nc) d(c,a) + (nb+nc) d(c,b) - nc d(a,b))
  // / (na+nb+nc).
  std::vector<double> d(sm * sm, 0.0);
  for (std::size_t a = 0; a < sm; ++a)
    for (std::size_t b = a + 1; b < sm; ++b) {
      double s = 0.0;
      for (std::size_t c = 0; c < sp; ++c) {
        const double t = x[static_cast<std::size_t>(rows[a]) + c * static_cast<std::size_t>(n)] -
                         x[static_cast<std::size_t>(rows[b]) + c * static_cast<std::size_t>(n)];
        s += t * t;
      }
      // Both triangles are kept: the search for the closest pair reads a < b, but the update below
      // reads the distances of c to ba and bb in either order.
      d[a + sm * b] = d[b + sm * a] = s;
    }
  std::vector<double> size(sm, 1.0);
  std::vector<std::size_t> owner(sm);  // cluster of each sampled row
  for (std::size_t a = 0; a < sm; ++a) owner[a] = a;
  std::vector<bool> active(sm, true);
  // The variable clusters equals the number of active entries, and each pass merges exactly one
  // pair. With m equal to nexp no merge happens and each sampled row is its own cluster.
  for (std::int32_t clusters = m; clusters > nexp; --clusters) {
    std::size_t ba = 0, bb = 0;
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t a = 0; a < sm; ++a) {
      if (!active[a]) continue;
      // Starting at a + 1 makes ba < bb, so a merged cluster keeps the lower index. Ties go to the
      // first pair found.
      for (std::size_t b = a + 1; b < sm; ++b)
        if (active[b] && d[a + sm * b] < best) {
          best = d[a + sm * b];
          ba = a;
          bb = b;
        }
    }
    // Sizes before the merge, as the update formula needs them; size[ba] may change only after the
    // loop over c. For points 0, 2 and 5, merging the first two gives the third the distance (2 *
    // 25 + 2 * 9 - 4) / 3 = 64/3.
    const double na = size[ba], nb = size[bb];
    for (std::size_t c = 0; c < sm; ++c) {
      if (!active[c] || c == ba || c == bb) continue;
      const double nc = size[c];
      const double v =
          ((na + nc) * d[c + sm * ba] + (nb + nc) * d[c + sm * bb] - nc * best) / (na + nb + nc);
      d[c + sm * ba] = d[ba + sm * c] = v;
    }
    size[ba] = na + nb;
    // The distances of bb are left stale in d. This flag alone keeps them from being read again.
    active[bb] = false;
    // Members of bb are moved at once, so owner names an active cluster after each merge and the
    // index lookup below needs no chain to follow.
    for (std::size_t a = 0; a < sm; ++a)
      if (owner[a] == bb) owner[a] = ba;
  }

  std::vector<std::size_t> index(sm, 0);  // cluster -> label
  std::int32_t next = 0;
  // Survivors are numbered in increasing order of their index: active clusters 0, 3 and 7 become
  // labels 0, 1 and 2.
  for (std::size_t a = 0; a < sm; ++a)
    if (active[a]) index[a] = static_cast<std::size_t>(next++);
  std::vector<double> centre(sp * static_cast<std::size_t>(nexp), 0.0);
  std::vector<double> count(static_cast<std::size_t>(nexp), 0.0);
  for (std::size_t a = 0; a < sm; ++a) {
    const std::size_t k = index[owner[a]];
    count[k] += 1.0;
    for (std::size_t c = 0; c < sp; ++c)
      centre[sp * k + c] += x[static_cast<std::size_t>(rows[a]) + c * static_cast<std::size_t>(n)];
  }
  // A count of zero arises only when nexp exceeds the number of sampled rows; those surplus
  // centres are set to the origin instead of 0/0.
  for (std::size_t k = 0; k < count.size(); ++k)
    for (std::size_t c = 0; c < sp; ++c)
      centre[sp * k + c] = count[k] > 0.0 ? centre[sp * k + c] / count[k] : 0.0;
  // Sampled rows are relabelled too, so one may end in a different cluster from the one Ward's
  // merges gave it.
  return nearest_centre(n, p, x, nexp, centre);
}

std::vector<double> starting_posteriors(const FitData &data, std::int32_t nexp,
                                        StartStrategy strategy, Rng &rng, ThreadPool *pool) {
  const std::int32_t n = data.nind, p = data.ncont;
  if (strategy == StartStrategy::short_runs)
    strategy = static_cast<StartStrategy>(rng.below(4));
  else if (strategy == StartStrategy::split_merge)
    strategy =
        rng.below(2) == 0 ? StartStrategy::random_posteriors : StartStrategy::random_partition;
  if (strategy == StartStrategy::random_posteriors ||
      (p == 0 && strategy != StartStrategy::random_partition))
    return random_posteriors(n, nexp, rng);
  if (strategy == StartStrategy::random_partition) {
    std::vector<std::int32_t> label(static_cast<std::size_t>(n));
    for (std::int32_t &l : label)
      l = static_cast<std::int32_t>(rng.below(static_cast<std::uint64_t>(nexp)));
    return smoothed(label, nexp);
  }
  // The centred copy of the covariates goes before the posteriors are
  // made: the two together would be the fit's largest moment of memory.
  const std::vector<std::int32_t> label = [&] {
    const std::size_t sn = static_cast<std::size_t>(n);
    std::vector<double> z(data.xcont);
    for (std::int32_t m = 0; m < p; ++m) {
      double mean = 0.0;
      for (std::size_t i = 0; i < sn; ++i) mean += z[i + sn * static_cast<std::size_t>(m)];
      mean /= static_cast<double>(n);
      for (std::size_t i = 0; i < sn; ++i) z[i + sn * static_cast<std::size_t>(m)] -= mean;
    }
    return strategy == StartStrategy::kmeans ? kmeans(n, p, z.data(), nexp, rng, pool)
                                             : ward_clusters(n, p, z.data(), nexp, rng);
  }();
  return smoothed(label, nexp);
}

// The list depends only on the shape of the data. With continuous columns and one categorical
// variable of three codes it has 3 + 2 + 3 = 8 splits.
std::vector<Split> move_splits(const FitData &data) {
  std::vector<Split> out;
  if (data.ncont > 0) {
    out.push_back({SplitKind::principal_axis});
    out.push_back({SplitKind::outer});
    out.push_back({SplitKind::random});
  }
  // Levels 0 and 1 are complements, yet distinct moves: in a transfer only the side "away" leaves
  // expert c.
  out.push_back({SplitKind::source, 0, 0});
  out.push_back({SplitKind::source, 0, 1});
  for (std::int32_t j = 0; j < data.ncat; ++j)
    for (std::int32_t v = 1; v <= data.ncats[static_cast<std::size_t>(j)]; ++v)
      out.push_back({SplitKind::category, j, v});
  return out;
}

namespace {

// Weighted mean and covariance (sp x sp) of the rows of x under weights w
// summing to TOTAL.
void weighted_moments(std::size_t sn, std::size_t sp, const double *x, const double *w,
                      double total, std::vector<double> &mean, std::vector<double> &cov) {
  // Needs total > 0, which split_sides() checks before calling. The mean is finished in a first
  // pass because the covariance pass subtracts it; the divisor is the total weight itself, with no
  // degrees-of-freedom correction.
  mean.assign(sp, 0.0);
  cov.assign(sp * sp, 0.0);
  for (std::size_t i = 0; i < sn; ++i)
    for (std::size_t m = 0; m < sp; ++m) mean[m] += w[i] * x[i + sn * m];
  for (double &v : mean) v /= total;
  for (std::size_t i = 0; i < sn; ++i)
    for (std::size_t m = 0; m < sp; ++m)
      for (std::size_t l = 0; l < sp; ++l)
        cov[m + sp * l] += w[i] * (x[i + sn * m] - mean[m]) * (x[i + sn * l] - mean[l]);
  for (double &v : cov) v /= total;
}

// Sides of the principal-axis split: weighted 2-means from the two sides of
// the principal axis (power iteration from the axis of largest variance).
void principal_axis_sides(std::size_t sn, std::size_t sp, const double *x, const double *w,
                          const std::vector<double> &mean, const std::vector<double> &cov,
                          std::vector<bool> &side) {
  std::vector<double> v(sp, 0.0), u(sp);
  std::size_t widest = 0;
  for (std::size_t m = 1; m < sp; ++m)
    if (cov[m + sp * m] > cov[widest + sp * widest]) widest = m;
  // The column of largest variance is a start that cov does not map to zero unless all variances
  // are zero.
  v[widest] = 1.0;
  // Each pass multiplies v by cov and rescales it to length 1, which turns it towards the leading
  // eigenvector. There is no convergence test, as the axis only supplies the first sides for the
  // 2-means below.
  for (int it = 0; it < 50; ++it) {
    double norm = 0.0;
    for (std::size_t m = 0; m < sp; ++m) {
      u[m] = 0.0;
      for (std::size_t l = 0; l < sp; ++l) u[m] += cov[m + sp * l] * v[l];
      norm += u[m] * u[m];
    }
    norm = std::sqrt(norm);
    // Zero covariance would make the rescaling divide by zero; v then stays as it is. The negated
    // form also stops on NaN.
    if (!(norm > 0.0)) break;
    for (std::size_t m = 0; m < sp; ++m) v[m] = u[m] / norm;
  }
  for (std::size_t i = 0; i < sn; ++i) {
    double t = 0.0;
    for (std::size_t m = 0; m < sp; ++m) t += (x[i + sn * m] - mean[m]) * v[m];
    // The cut is at the weighted mean, and a row exactly on it stays on the false side.
    side[i] = t > 0.0;
  }
  std::vector<double> centre(2 * sp);
  for (int sweep = 0; sweep < 20; ++sweep) {
    std::fill(centre.begin(), centre.end(), 0.0);
    double weight[2] = {0.0, 0.0};
    for (std::size_t i = 0; i < sn; ++i) {
      const std::size_t g = side[i] ? 1 : 0;
      weight[g] += w[i];
      for (std::size_t m = 0; m < sp; ++m) centre[sp * g + m] += w[i] * x[i + sn * m];
    }
    // Without weight on both sides one mean would be 0/0, so the loop ends and the sides stand as
    // last assigned.
    if (!(weight[0] > 0.0) || !(weight[1] > 0.0)) break;
    for (std::size_t g = 0; g < 2; ++g)
      for (std::size_t m = 0; m < sp; ++m) centre[sp * g + m] /= weight[g];
    bool changed = false;
    for (std::size_t i = 0; i < sn; ++i) {
      double d[2] = {0.0, 0.0};
      for (std::size_t g = 0; g < 2; ++g)
        for (std::size_t m = 0; m < sp; ++m) {
          const double t = x[i + sn * m] - centre[sp * g + m];
          d[g] += t * t;
        }
      // Group 1 is "away", and ties stay with group 0. Rows of zero weight get a side too, though
      // they do not move the centres.
      const bool away = d[1] < d[0];
      changed = changed || away != side[i];
      side[i] = away;
    }
    if (!changed) break;
  }
}

// Sides of the outer split: the individuals of largest Mahalanobis distance
// from the weighted mean, until they hold a quarter of the weight (ties in
// the order of the individuals).  The covariance gets a ridge of 1e-9 of its
// trace so that a flat expert still has a Cholesky factor.
void outer_sides(std::size_t sn, std::size_t sp, const double *x, const double *w, double total,
                 const std::vector<double> &mean, std::vector<double> cov,
                 std::vector<bool> &side) {
  double trace = 0.0;
  for (std::size_t m = 0; m < sp; ++m) trace += cov[m + sp * m];
  // cov is the function's own copy, so the ridge does not reach the caller. The constant 1e-300
  // keeps the diagonal positive when the trace is zero.
  for (std::size_t m = 0; m < sp; ++m) cov[m + sp * m] += 1e-9 * trace + 1e-300;
  // Cholesky factor L (lower, column-major) of cov.
  std::vector<double> chol(sp * sp, 0.0);
  for (std::size_t j = 0; j < sp; ++j) {
    double d = cov[j + sp * j];
    for (std::size_t k = 0; k < j; ++k) d -= chol[j + sp * k] * chol[j + sp * k];
    // Rounding can drive a pivot to zero or below; using 1 instead keeps the square root and the
    // later divisions by it defined.
    d = d > 0.0 ? std::sqrt(d) : 1.0;
    chol[j + sp * j] = d;
    for (std::size_t i = j + 1; i < sp; ++i) {
      double t = cov[i + sp * j];
      for (std::size_t k = 0; k < j; ++k) t -= chol[i + sp * k] * chol[j + sp * k];
      chol[i + sp * j] = t / d;
    }
  }
  std::vector<double> dist(sn), z(sp);
  for (std::size_t i = 0; i < sn; ++i) {
    double q = 0.0;
    // Forward substitution: z[m] depends on the earlier entries of z, so m must run upwards. The
    // sum of squares of z is the squared Mahalanobis distance, found without inverting cov.
    for (std::size_t m = 0; m < sp; ++m) {  // z = L^-1 (x_i - mean)
      double t = x[i + sn * m] - mean[m];
      for (std::size_t k = 0; k < m; ++k) t -= chol[m + sp * k] * z[k];
      z[m] = t / chol[m + sp * m];
      q += z[m] * z[m];
    }
    dist[i] = q;
  }
  std::vector<std::size_t> order(sn);
  for (std::size_t i = 0; i < sn; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t u, std::size_t v) { return dist[u] > dist[v]; });
  double held = 0.0;
  for (std::size_t i : order) {
    // Tested before adding, so the individual who crosses the quarter is included: with ten unit
    // weights the threshold is 2.5 and three go away. The caller passes side all false, and the
    // rest stay so.
    if (held >= 0.25 * total) break;
    side[i] = true;
    held += w[i];
  }
}

}  // namespace

namespace {

// Sides of the individuals in SPLIT of the expert whose posteriors are W:
// true goes away.
std::vector<bool> split_sides(const FitData &data, const double *w, const Split &split, Rng &rng) {
  const std::size_t sn = static_cast<std::size_t>(data.nind),
                    sp = static_cast<std::size_t>(data.ncont);
  std::vector<bool> side(sn, false);
  double total = 0.0;
  for (std::size_t i = 0; i < sn; ++i) total += w[i];
  const bool continuous = split.kind == SplitKind::principal_axis || split.kind == SplitKind::outer;
  // The only branch that uses rng, with one draw per individual whatever its weight. The
  // data-driven kinds land here when there are no columns or no weight, where the moments would be
  // undefined.
  if (split.kind == SplitKind::random || (continuous && (sp == 0 || !(total > 0.0)))) {
    for (std::size_t i = 0; i < sn; ++i) side[i] = rng.below(2) == 1;
  } else if (split.kind == SplitKind::source) {
    // With nsplit = 3, individual 1 belongs to the first source: level 0 compares false with true
    // and it stays, level 1 compares false with false and it goes away.
    for (std::size_t i = 0; i < sn; ++i)
      side[i] = (static_cast<std::int32_t>(i) >= data.nsplit) == (split.level == 0);
  } else if (split.kind == SplitKind::category) {
    const std::int32_t *code = data.xcat.data() + sn * static_cast<std::size_t>(split.variable);
    for (std::size_t i = 0; i < sn; ++i) side[i] = code[i] == split.level;
  } else {
    std::vector<double> mean, cov;
    weighted_moments(sn, sp, data.xcont.data(), w, total, mean, cov);
    if (split.kind == SplitKind::principal_axis)
      principal_axis_sides(sn, sp, data.xcont.data(), w, mean, cov, side);
    else
      outer_sides(sn, sp, data.xcont.data(), w, total, mean, std::move(cov), side);
  }
  return side;
}

// Divides the posteriors FROM between FROM and TO by SIDE: each side keeps
// 1 - kStartSmoothing/2 of FROM's posterior for its expert (away: TO) and
// gives the other kStartSmoothing/2; TO's own posteriors are added.
void divide(std::size_t sn, double *from, double *to, const std::vector<bool> &side) {
  // The two shares add up to 1, so a row's sum is preserved. At 0.2 smoothing, a posterior of 0.5
  // going away leaves 0.05 in FROM and adds 0.45 to TO.
  const double keep = 1.0 - 0.5 * kStartSmoothing, give = 0.5 * kStartSmoothing;
  for (std::size_t i = 0; i < sn; ++i) {
    const double w = from[i];
    from[i] = w * (side[i] ? give : keep);
    to[i] += w * (side[i] ? keep : give);
  }
}

}  // namespace

std::vector<double> split_merge_posteriors(const FitData &data, const std::vector<double> &post,
                                           std::int32_t a, std::int32_t b, std::int32_t c,
                                           const Split &split, Rng &rng) {
  const std::size_t sn = static_cast<std::size_t>(data.nind);
  std::vector<double> out(post);
  double *pa = out.data() + sn * static_cast<std::size_t>(a);
  double *pb = out.data() + sn * static_cast<std::size_t>(b);
  double *pc = out.data() + sn * static_cast<std::size_t>(c);
  // The merge must come before the sides are computed, because c may equal a and the split then
  // has to see the merged weights. Clearing b lets divide() add the split's share to an empty
  // column.
  for (std::size_t i = 0; i < sn; ++i) {
    pa[i] += pb[i];
    pb[i] = 0.0;
  }
  // The sides are complete before divide() changes the column they were computed from. A row with
  // a = 0.2, b = 0.3, c = 0.5 that goes away ends as a = 0.5, b = 0.45, c = 0.05.
  divide(sn, pc, pb, split_sides(data, pc, split, rng));
  return out;
}

std::vector<double> transfer_posteriors(const FitData &data, const std::vector<double> &post,
                                        std::int32_t c, std::int32_t d, const Split &split,
                                        Rng &rng) {
  const std::size_t sn = static_cast<std::size_t>(data.nind);
  std::vector<double> out(post);
  double *pc = out.data() + sn * static_cast<std::size_t>(c);
  double *pd = out.data() + sn * static_cast<std::size_t>(d);
  // Nothing is merged or cleared, so d keeps its own posteriors: a row with c = 0.4 and d = 0.1
  // that goes away ends as 0.04 and 0.46.
  divide(sn, pc, pd, split_sides(data, pc, split, rng));
  return out;
}

}  // namespace korvex::engine
