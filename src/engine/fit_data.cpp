/*
 * Turns a data set into the column-major arrays a fit works on, with each continuous column
 * divided by a scale that is kept beside it. Both public builders end in one helper and differ in
 * whether the continuous columns are copied or moved out of the data set. A row subset is gathered
 * from arrays already built, so its values are not scaled a second time. In either case the
 * blocked copy is built last, from the finished arrays.
 */
#include "engine/fit_data.hpp"

#include <algorithm>
#include <cmath>

namespace korvex::engine {

double FitData::log_scale_sum() const {
  double s = 0.0;
  for (double v : scale) s += std::log(v);
  return s;
}

void weight_posteriors(const FitData &data, const std::vector<double> &post,
                       std::vector<double> &out) {
  const std::size_t n = static_cast<std::size_t>(data.nind);
  out.resize(post.size());
  // Row i of every column sits at i + n * column, so j % n recovers the row: with n = 3, j = 4 is
  // row 1 of the second column.
  for (std::size_t j = 0; j < post.size(); ++j) out[j] = data.weight[j % n] * post[j];
}

double FitData::total_weight() const {
  if (weight.empty()) return static_cast<double>(nind);
  double s = 0.0;
  for (double w : weight) s += w;
  return s;
}

// Two passes, mean first and then squared deviations. Values 1 and 3 with weights 3 and 1 give
// mean 6/4 = 1.5, squares 0.75 + 2.25 = 3 and a result of sqrt(3/4), about 0.87.
double column_sd(const double *x, std::size_t n, const double *w) {
  double mean = 0.0, total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    mean += w == nullptr ? x[i] : w[i] * x[i];
    total += w == nullptr ? 1.0 : w[i];
  }
  mean /= total;
  double ss = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double c = x[i] - mean;
    ss += (w == nullptr ? 1.0 : w[i]) * c * c;
  }
  return std::sqrt(ss / total);
}

namespace {

// The fit's arrays with XCONT, the data set's continuous covariates (a copy,
// or the data set's own array moved), scaled in place.
FitData fit_data_with(Family family, const Dataset &d, std::vector<double> xcont,
                      const std::vector<double> *scale) {
  FitData f{};
  f.family = family;
  f.nind = d.nind;
  f.nsplit = d.nsplit;
  f.ncont = d.ncont();
  // The continuous family takes no categorical columns, so xcat and ncats stay empty for it even
  // when the data set has some.
  f.ncat = family == Family::continuous ? 0 : d.ncat();
  const std::size_t n = static_cast<std::size_t>(d.nind);

  f.xcont = std::move(xcont);
  f.scale.assign(static_cast<std::size_t>(f.ncont), 1.0);
  for (std::size_t m = 0; m < f.scale.size(); ++m) {
    if (scale != nullptr) {
      f.scale[m] = (*scale)[m];
      for (std::size_t i = 0; i < n; ++i) f.xcont[i + m * n] /= f.scale[m];
      continue;
    }
    const double sd = column_sd(f.xcont.data() + m * n, n,  // column m is not scaled yet
                                d.weight.empty() ? nullptr : d.weight.data());
    // A constant column is refused when the data are read; 1 keeps a
    // degenerate one harmless here.
    f.scale[m] = sd > 0.0 && std::isfinite(sd) ? sd : 1.0;
    for (std::size_t i = 0; i < n; ++i) f.xcont[i + m * n] /= f.scale[m];
  }

  if (f.ncat > 0) {
    f.xcat = d.xcat;
    for (const Coding &c : d.cat_coding)
      f.ncats.push_back(static_cast<std::int32_t>(c.labels.size()));
    f.maxcat = *std::max_element(f.ncats.begin(), f.ncats.end());
  } else {
    f.maxcat = 0;
  }
  f.locvar1 = 0;
  f.ncell = 0;
  if (family == Family::location) {
    // locvar counts from 0 and locvar1 from 1, leaving 0 for none. With locvar = 2, locvar1 is 3
    // and cell receives elements 2n to 3n - 1 of xcat, which must be filled by now.
    f.locvar1 = d.locvar + 1;
    f.ncell = f.ncats[static_cast<std::size_t>(d.locvar)];
    f.cell.assign(f.xcat.begin() + static_cast<std::ptrdiff_t>(n) * d.locvar,
                  f.xcat.begin() + static_cast<std::ptrdiff_t>(n) * (d.locvar + 1));
  }
  f.nbeta = 0;
  if (family == Family::logistic) {
    f.nbeta = d.ncov() + 1;
    f.design.assign(n, 1.0);
    f.design.insert(f.design.end(), d.z.begin(), d.z.end());
    f.y = d.y;
  }
  f.weight = d.weight;
  f.blocked = BlockedData(f.nind, f.nsplit, f.ncont, f.ncat, f.xcont.data(), f.xcat.data(),
                          family == Family::location, f.cell);
  return f;
}

}  // namespace

FitData make_fit_data(Family family, const Dataset &d, const std::vector<double> *scale) {
  return fit_data_with(family, d, d.xcont, scale);
}

FitData take_fit_data(Family family, Dataset &d) {
  std::vector<double> xcont = std::move(d.xcont);
  // A moved-from vector has an unspecified value; this assignment makes it surely empty.
  d.xcont = std::vector<double>();
  return fit_data_with(family, d, std::move(xcont), nullptr);
}

FitData take_fit_rows(const FitData &f, const std::vector<std::size_t> &rows, std::int32_t nsplit) {
  FitData out{};
  out.family = f.family;
  out.ncont = f.ncont;
  out.ncat = f.ncat;
  // Category and cell counts stay those of the full data even if the chosen rows miss some levels,
  // so parameter dimensions still match.
  out.maxcat = f.maxcat;
  out.ncell = f.ncell;
  out.locvar1 = f.locvar1;
  out.scale = f.scale;
  out.ncats = f.ncats;
  out.nbeta = f.nbeta;
  const std::size_t n = static_cast<std::size_t>(f.nind), m = rows.size();
  out.nind = static_cast<std::int32_t>(m);
  out.nsplit = nsplit;
  // Gathers rows column by column, with stride n in the source and m in the result: for n = 5 and
  // rows {0, 3}, element 3 of the result comes from element 8.
  auto take = [&](const auto &from, std::size_t width, auto &to) {
    to.resize(m * width);
    for (std::size_t j = 0; j < width; ++j)
      for (std::size_t i = 0; i < m; ++i) to[i + m * j] = from[rows[i] + n * j];
  };
  take(f.xcont, static_cast<std::size_t>(f.ncont), out.xcont);
  take(f.xcat, static_cast<std::size_t>(f.ncat), out.xcat);
  if (!f.cell.empty()) take(f.cell, 1, out.cell);
  if (!f.design.empty()) take(f.design, static_cast<std::size_t>(f.nbeta), out.design);
  if (!f.y.empty()) take(f.y, 1, out.y);
  out.blocked = BlockedData(out.nind, out.nsplit, out.ncont, out.ncat, out.xcont.data(),
                            out.xcat.data(), f.family == Family::location, out.cell);
  return out;
}

}  // namespace korvex::engine
