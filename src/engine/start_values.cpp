#include "engine/start_values.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvex::engine {
namespace {

double squared_distance(std::int32_t n, std::int32_t p, const double *x, std::int32_t i,
                        const double *centre) {
  double s = 0.0;
  for (std::int32_t m = 0; m < p; ++m) {
    const double d = x[i + static_cast<std::ptrdiff_t>(m) * n] - centre[m];
    s += d * d;
  }
  return s;
}

}  // namespace

std::vector<std::int32_t> kmeans(std::int32_t n, std::int32_t p, const double *x,
                                 std::int32_t nexp, Rng &rng) {
  const std::size_t sp = static_cast<std::size_t>(p);
  std::vector<double> centre(sp * static_cast<std::size_t>(nexp));
  auto set_centre = [&](std::int32_t k, std::int32_t i) {
    for (std::int32_t m = 0; m < p; ++m)
      centre[sp * static_cast<std::size_t>(k) + static_cast<std::size_t>(m)] =
          x[i + static_cast<std::ptrdiff_t>(m) * n];
  };
  // k-means++: each further centre drawn with probability proportional to
  // the squared distance to the nearest centre so far.
  set_centre(0, static_cast<std::int32_t>(rng.below(static_cast<std::uint64_t>(n))));
  std::vector<double> nearest(static_cast<std::size_t>(n), std::numeric_limits<double>::infinity());
  for (std::int32_t k = 1; k < nexp; ++k) {
    double total = 0.0;
    for (std::int32_t i = 0; i < n; ++i) {
      const double d = squared_distance(n, p, x, i, centre.data() + sp * static_cast<std::size_t>(k - 1));
      double &near = nearest[static_cast<std::size_t>(i)];
      if (d < near) near = d;
      total += near;
    }
    const std::int32_t pick = total > 0.0
                                  ? static_cast<std::int32_t>(rng.discrete(nearest.data(), nearest.size()))
                                  : static_cast<std::int32_t>(rng.below(static_cast<std::uint64_t>(n)));
    set_centre(k, pick);
  }

  std::vector<std::int32_t> label(static_cast<std::size_t>(n), -1);
  std::vector<double> sum(centre.size());
  std::vector<double> count(static_cast<std::size_t>(nexp));
  for (int sweep = 0; sweep < 100; ++sweep) {
    bool changed = false;
    for (std::int32_t i = 0; i < n; ++i) {
      std::int32_t best = 0;
      double best_d = std::numeric_limits<double>::infinity();
      for (std::int32_t k = 0; k < nexp; ++k) {
        const double d = squared_distance(n, p, x, i, centre.data() + sp * static_cast<std::size_t>(k));
        if (d < best_d) {
          best_d = d;
          best = k;
        }
      }
      if (label[static_cast<std::size_t>(i)] != best) {
        label[static_cast<std::size_t>(i)] = best;
        changed = true;
      }
    }
    if (!changed) break;
    std::fill(sum.begin(), sum.end(), 0.0);
    std::fill(count.begin(), count.end(), 0.0);
    for (std::int32_t i = 0; i < n; ++i) {
      const std::size_t k = static_cast<std::size_t>(label[static_cast<std::size_t>(i)]);
      count[k] += 1.0;
      for (std::int32_t m = 0; m < p; ++m)
        sum[sp * k + static_cast<std::size_t>(m)] += x[i + static_cast<std::ptrdiff_t>(m) * n];
    }
    for (std::size_t k = 0; k < count.size(); ++k)
      if (count[k] > 0.0)
        for (std::size_t m = 0; m < sp; ++m) centre[sp * k + m] = sum[sp * k + m] / count[k];
  }
  return label;
}

std::vector<double> starting_posteriors(const FitData &data, std::int32_t nexp, Rng &rng) {
  const std::int32_t n = data.nind, p = data.ncont;
  const std::size_t sn = static_cast<std::size_t>(n);
  std::vector<double> post(sn * static_cast<std::size_t>(nexp));
  if (p > 0) {
    // Standardise: the fit's covariates are already divided by their
    // standard deviation, so centring is all that is left.
    std::vector<double> z(data.xcont);
    for (std::int32_t m = 0; m < p; ++m) {
      double mean = 0.0;
      for (std::size_t i = 0; i < sn; ++i) mean += z[i + sn * static_cast<std::size_t>(m)];
      mean /= static_cast<double>(n);
      for (std::size_t i = 0; i < sn; ++i) z[i + sn * static_cast<std::size_t>(m)] -= mean;
    }
    const std::vector<std::int32_t> label = kmeans(n, p, z.data(), nexp, rng);
    const double other = kStartSmoothing / nexp;
    const double own = 1.0 - kStartSmoothing + other;
    for (std::size_t i = 0; i < sn; ++i)
      for (std::int32_t k = 0; k < nexp; ++k)
        post[i + sn * static_cast<std::size_t>(k)] = label[i] == k ? own : other;
  } else {
    // Uniform on the simplex: normalised standard exponentials.
    for (std::size_t i = 0; i < sn; ++i) {
      double total = 0.0;
      for (std::int32_t k = 0; k < nexp; ++k) {
        const double e = -std::log(rng.open_uniform());
        post[i + sn * static_cast<std::size_t>(k)] = e;
        total += e;
      }
      for (std::int32_t k = 0; k < nexp; ++k) post[i + sn * static_cast<std::size_t>(k)] /= total;
    }
  }
  return post;
}

}  // namespace korvex::engine
