/*
 * Fits data held in separate partitions by passing around summaries and sums instead of rows.
 * summarize_partition reduces each partition to moments, label sets and a checksum; make_coding
 * merges these, runs the checks on the joint data and fixes the labels, codes and scales that the
 * partitions share. A Partition built with that coding answers each PassRequest with PassSums,
 * which PassSums::add combines across partitions. Between passes a Partition keeps the posteriors
 * and the iteration they belong to, so gate and finish passes can reuse what an E-step wrote. The
 * last part turns the four exchanged objects into versioned bytes and back, checking them on the
 * way in.
 */
#include "engine/partition.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <type_traits>

#include "engine/error.hpp"
#include "engine/log_density.hpp"
#include "engine/log_positive.hpp"
#include "engine/sums.hpp"
#include "engine/warnings.hpp"

namespace korvex::engine {
namespace {

std::string partition_name(const std::string &origin) {
  return origin.empty() ? std::string("a partition") : origin;
}

// 64-bit FNV-1a over the bytes given, in order.
struct Checksum {
  std::uint64_t h = 14695981039346656037ULL;
  void add(const void *p, std::size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    // The multiplication wraps modulo 2^64, which is defined for unsigned integers and part of the
    // hash.
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
  }
};

}  // namespace

// The continuous columns come first and keep their positions, so index m of the summary is
// continuous column m; make_coding relies on this. Covariates follow unless already there:
// continuous {x, y} with covariates {y, z} gives {x, y, z}.
std::vector<std::string> summary_columns(const ColumnRoles &roles) {
  std::vector<std::string> out = roles.continuous;
  for (const std::string &z : roles.covariates)
    if (std::find(out.begin(), out.end(), z) == out.end()) out.push_back(z);
  return out;
}

// Folds next into this summary so that moments, counts and label sets describe the rows of both.
// The origin stays that of this summary. Both sides must have the same family and roles, because
// the vectors below are matched by position and not by name.
void PartitionSummary::merge(const PartitionSummary &next) {
  if (next.family != family || next.roles.source != roles.source ||
      next.roles.first != roles.first || next.roles.continuous != roles.continuous ||
      next.source_numeric != source_numeric || next.roles.categorical != roles.categorical ||
      next.roles.location != roles.location || next.roles.response != roles.response ||
      next.roles.covariates != roles.covariates || next.weighted != weighted ||
      next.weights_name != weights_name)
    throw UsageError("the partitions' summaries come from problems of other families or roles");
  const double n1 = static_cast<double>(rows), n2 = static_cast<double>(next.rows), n = n1 + n2;
  // The set yields the union in sorted order, the same order that summarize_partition's map gives,
  // and a label known to one side alone keeps that side's count.
  std::set<std::string> labels(source_labels.begin(), source_labels.end());
  labels.insert(next.source_labels.begin(), next.source_labels.end());
  std::vector<std::int64_t> counts;
  for (const std::string &l : labels) {
    std::int64_t c = 0;
    for (std::size_t j = 0; j < source_labels.size(); ++j)
      if (source_labels[j] == l) c += source_counts[j];
    for (std::size_t j = 0; j < next.source_labels.size(); ++j)
      if (next.source_labels[j] == l) c += next.source_counts[j];
    counts.push_back(c);
  }
  source_labels.assign(labels.begin(), labels.end());
  source_counts = counts;
  const std::size_t p = numeric.size();
  if (n2 > 0.0 && n1 > 0.0) {
    // Chan's pairwise update: deviations from the merged mean.
    std::vector<double> delta(p);
    // The differences are taken for every column before any mean moves, since the cross products
    // need the means from before the merge. Example: mean 2 over 3 rows meets mean 5 over 1 row;
    // delta is 3 and n1 * n2 / n is 0.75, so m2 grows by 6.75 and the mean moves by 3 * 0.25 to
    // 2.75.
    for (std::size_t m = 0; m < p; ++m) delta[m] = next.numeric[m].mean - numeric[m].mean;
    for (std::size_t a = 0; a < p; ++a)
      for (std::size_t b = 0; b < p; ++b)
        cross[a + b * p] += next.cross[a + b * p] + delta[a] * delta[b] * (n1 * n2 / n);
    for (std::size_t m = 0; m < p; ++m) {
      ColumnMoments &c = numeric[m];
      const ColumnMoments &o = next.numeric[m];
      c.m2 += o.m2 + delta[m] * delta[m] * (n1 * n2 / n);
      c.mean += delta[m] * (n2 / n);
      c.n = n;
      c.min = std::min(c.min, o.min);
      c.max = std::max(c.max, o.max);
      // The strict comparison keeps the earlier partition's value and place on a tie, as
      // summarize_partition keeps the earlier row.
      if (std::fabs(o.top) > std::fabs(c.top)) {
        c.top = o.top;
        c.top_where = o.top_where;
      }
    }
    // Two columns stay identical only if they are so in both parts; one differing partition clears
    // the flag for good.
    for (std::size_t j = 0; j < identical.size(); ++j) identical[j] &= next.identical[j];
  } else if (n1 == 0.0) {
    numeric = next.numeric;
    cross = next.cross;
    identical = next.identical;
  }
  // Replaces a list by the sorted union without duplicates, so the outcome does not depend on
  // which partition is merged first.
  auto unite = [](auto &mine, const auto &theirs) {
    std::set<typename std::decay_t<decltype(mine)>::value_type> all(mine.begin(), mine.end());
    all.insert(theirs.begin(), theirs.end());
    mine.assign(all.begin(), all.end());
  };
  for (std::size_t j = 0; j < category_labels.size(); ++j)
    unite(category_labels[j], next.category_labels[j]);
  for (std::size_t j = 0; j < category_numeric.size(); ++j)
    category_numeric[j] &= next.category_numeric[j];
  unite(response_labels, next.response_labels);
  for (std::size_t j = 0; j < category_pairs.size(); ++j)
    unite(category_pairs[j], next.category_pairs[j]);
  const double w1 = weight_total, w2 = next.weight_total, w = w1 + w2;
  // The weights can total zero in a partition that has rows, so this branch is decided apart from
  // the row counts. With w1 zero the other side's moments are copied; with w2 zero alone nothing
  // changes.
  if (w2 > 0.0 && w1 > 0.0) {
    // The same update with the weights' totals for the counts.
    for (std::size_t m = 0; m < weighted_mean.size(); ++m) {
      const double delta = next.weighted_mean[m] - weighted_mean[m];
      weighted_m2[m] += next.weighted_m2[m] + delta * delta * (w1 * w2 / w);
      weighted_mean[m] += delta * (w2 / w);
    }
  } else if (w1 == 0.0) {
    weighted_mean = next.weighted_mean;
    weighted_m2 = next.weighted_m2;
  }
  weight_total = w;
  rows += next.rows;
  // The merged checksum hashes the two checksums, in merge order. It therefore differs from the
  // checksum of one partition holding the same rows.
  Checksum c;
  c.add(&checksum, sizeof checksum);
  c.add(&next.checksum, sizeof next.checksum);
  checksum = c.h;
}

// Reads a whole partition once and keeps what make_coding needs of it. The checksum takes the
// source labels, the weights, the numeric columns, the categorical columns and the response, in
// that order. Partition's constructor recomputes it to notice changed data, so altering the order
// or the bytes hashed would make summaries already stored look out of date.
PartitionSummary summarize_partition(const Problem &problem) {
  PartitionSummary s;
  s.family = problem.family();
  s.roles = problem.roles();
  check_roles(s.family, s.roles);
  s.origin = problem.origin();
  s.rows = problem.nrow();
  // Refused before anything else is read: the means divide by the row count and the minimum starts
  // from v[0].
  if (s.rows == 0) throw InputError(partition_name(s.origin) + " has no rows");
  const std::size_t n = static_cast<std::size_t>(s.rows);
  Checksum sum;

  // Labels are stored as sorted sets, which have no place for an order of levels, so a column that
  // has one is refused here and for the categorical and response columns below.
  if (problem.levels(s.roles.source) != nullptr)
    throw UsageError("partitions take no level order for the source column");
  s.source_numeric =
      problem.find(s.roles.source) != nullptr && problem.find(s.roles.source)->numeric;
  const std::vector<std::string> source = column_labels(problem, s.roles.source);
  std::map<std::string, std::int64_t> counts;
  for (const std::string &l : source) {
    ++counts[l];
    // The extra byte is the string's terminating null, which separates neighbours: without it the
    // labels "ab", "c" and "a", "bc" would hash alike.
    sum.add(l.data(), l.size() + 1);
  }
  for (const auto &[label, count] : counts) {
    s.source_labels.push_back(label);
    s.source_counts.push_back(count);
  }

  const std::vector<double> weight = read_case_weights(problem);
  s.weighted = !weight.empty();
  s.weights_name = problem.weights();
  s.weight_total = 0.0;
  for (double w : weight) s.weight_total += w;
  // Unweighted rows count as weight 1 each, so the total is the row count and later formulas need
  // no separate case.
  if (!s.weighted) s.weight_total = static_cast<double>(n);
  if (s.weighted) sum.add(weight.data(), n * sizeof(double));
  const std::vector<std::string> numeric = summary_columns(s.roles);
  const std::size_t p = numeric.size();
  std::vector<std::vector<double>> x(p);
  for (std::size_t m = 0; m < p; ++m) {
    const std::string &name = numeric[m];
    x[m] = column_numbers(problem, name);
    const std::vector<double> &v = x[m];
    sum.add(v.data(), n * sizeof(double));
    ColumnMoments c;
    c.n = static_cast<double>(n);
    // The mean is completed first and the deviations are summed in a second loop, which loses less
    // precision than subtracting the squared mean from a sum of squares.
    for (double e : v) c.mean += e;
    c.mean /= c.n;
    c.min = c.max = v[0];
    // top is the first row with the largest absolute value; make_coding names its place when the
    // column's scale overflows.
    std::size_t top = 0;
    for (std::size_t r = 0; r < n; ++r) {
      const double d = v[r] - c.mean;
      c.m2 += d * d;
      c.min = std::min(c.min, v[r]);
      c.max = std::max(c.max, v[r]);
      if (std::fabs(v[r]) > std::fabs(v[top])) top = r;
    }
    c.top = v[top];
    c.top_where = problem.where(static_cast<std::int64_t>(top), name);
    s.numeric.push_back(c);
    // The scale's moments: weighted as column_sd weighs them.
    double wm = 0.0, wm2 = 0.0;
    // A weighted partition whose weights total zero leaves both moments at 0 instead of dividing
    // by zero. merge then lets a partition with positive weight replace them.
    if (s.weighted && s.weight_total > 0.0) {
      for (std::size_t r = 0; r < n; ++r) wm += weight[r] * v[r];
      wm /= s.weight_total;
      for (std::size_t r = 0; r < n; ++r) wm2 += weight[r] * (v[r] - wm) * (v[r] - wm);
    } else if (!s.weighted) {
      wm = c.mean;
      wm2 = c.m2;
    }
    s.weighted_mean.push_back(wm);
    s.weighted_m2.push_back(wm2);
  }
  s.cross.assign(p * p, 0.0);
  s.identical.assign(p * p, 0);
  // Half of each symmetric matrix is computed and mirrored. The cross products are unweighted sums
  // of deviations from the means, not yet divided by n, so that merge can add them.
  for (std::size_t a = 0; a < p; ++a)
    for (std::size_t b = 0; b <= a; ++b) {
      double c = 0.0;
      for (std::size_t r = 0; r < n; ++r)
        c += (x[a][r] - s.numeric[a].mean) * (x[b][r] - s.numeric[b].mean);
      s.cross[a + b * p] = s.cross[b + a * p] = c;
      // Compares the columns value by value, so columns that differ in a single row are not
      // identical, however close their correlation is to 1.
      s.identical[a + b * p] = s.identical[b + a * p] = x[a] == x[b] ? 1 : 0;
    }

  const std::vector<std::string> cats = categorical_columns(s.family, s.roles);
  const std::size_t nc = cats.size();
  std::vector<std::vector<std::string>> labels(nc);
  for (std::size_t l = 0; l < nc; ++l) {
    if (problem.levels(cats[l]) != nullptr)
      throw UsageError("partitions take no level order for column " + quoted(cats[l]));
    labels[l] = column_labels(problem, cats[l]);
    s.category_numeric.push_back(problem.find(cats[l])->numeric ? 1 : 0);
    for (const std::string &e : labels[l]) sum.add(e.data(), e.size() + 1);
    const std::set<std::string> seen(labels[l].begin(), labels[l].end());
    s.category_labels.emplace_back(seen.begin(), seen.end());
  }
  if (s.family == Family::logistic) {
    if (problem.levels(s.roles.response) != nullptr)
      throw UsageError("partitions take no level order for column " + quoted(s.roles.response));
    const std::vector<std::string> y = column_labels(problem, s.roles.response);
    for (const std::string &e : y) sum.add(e.data(), e.size() + 1);
    const std::set<std::string> seen(y.begin(), y.end());
    s.response_labels.assign(seen.begin(), seen.end());
  }
  // Collects the label pairs that occur together on some row, for each pair of columns with a < b.
  // With three columns the order is (0,1), (0,2), (1,2), and make_coding counts through the pairs
  // in the same order.
  for (std::size_t a = 0; a < nc; ++a)
    for (std::size_t b = a + 1; b < nc; ++b) {
      std::set<std::pair<std::string, std::string>> pairs;
      for (std::size_t r = 0; r < n; ++r) pairs.emplace(labels[a][r], labels[b][r]);
      s.category_pairs.emplace_back(pairs.begin(), pairs.end());
    }
  s.checksum = sum.h;
  return s;
}

// Merges the summaries in the order given and derives from the result the coding that each
// partition must use. The checks run on the joint data, so a column that is constant within single
// partitions passes as long as it varies between them.
PartitionCoding make_coding(const std::vector<PartitionSummary> &summaries) {
  if (summaries.empty()) throw UsageError("a coding needs the summary of at least one partition");
  PartitionSummary all = summaries[0];
  for (std::size_t j = 1; j < summaries.size(); ++j) all.merge(summaries[j]);
  if (all.rows >= std::numeric_limits<std::int32_t>::max())
    throw InputError("the data have too many rows");

  PartitionCoding c;
  c.family = all.family;
  c.roles = all.roles;
  c.nind = all.rows;
  c.weighted = all.weighted;
  c.total_weight = all.weight_total;
  const CodedColumn src = code_labels(all.roles.source, all.source_labels);
  const std::vector<std::string> &sl = src.coding.labels;
  const std::size_t first = first_source_label(all.roles, sl, all.source_numeric);
  c.model.source_column = all.roles.source;
  c.model.source_labels[0] = sl[first];
  // The other of the two sources: index 1 when the first source is label 0, otherwise index 0.
  c.model.source_labels[1] = sl[first == 0 ? 1 : 0];
  // nsplit becomes the number of rows of the first source over all partitions, found by its label
  // because the coding's order need not be the summary's.
  for (std::size_t j = 0; j < all.source_labels.size(); ++j)
    if (all.source_labels[j] == sl[first]) c.nsplit = all.source_counts[j];

  const std::vector<std::string> &names = all.roles.continuous;
  const std::size_t p = names.size(), nn = all.numeric.size();
  // Tests the extremes and not the variance: rounding in the mean can leave a constant column with
  // a tiny nonzero m2.
  for (std::size_t m = 0; m < p; ++m)
    if (all.numeric[m].min == all.numeric[m].max)
      throw InputError(constant_column_message(names[m]));
  // The stride is nn, not p, because the summary's matrices also cover covariates that are not
  // continuous columns.
  for (std::size_t a = 0; a < p; ++a)
    for (std::size_t b = a + 1; b < p; ++b)
      if (names[a] != names[b] && all.identical[a + b * nn] != 0)
        throw InputError(identical_columns_message(names[a], names[b]));
  std::vector<double> sd(p);
  // These are standard deviations with divisor n. One that overflowed or is close to vanishing is
  // refused before the correlations and scales divide by it; at the limit of 2^-500 the variance
  // is already 2^-1000, near the end of the range of normal doubles.
  for (std::size_t m = 0; m < p; ++m) {
    const ColumnMoments &col = all.numeric[m];
    sd[m] = std::sqrt(col.m2 / col.n);
    if (!std::isfinite(sd[m])) throw InputError(scaling_overflow_message(col.top_where, col.top));
    if (sd[m] < 0x1p-500)
      throw InputError(
          scaling_underflow_message(names[m], std::max(col.max - col.mean, col.mean - col.min)));
  }
  // The correlation matrix of the summary's columns AT (positions).
  auto refuse_collinear_at = [&](const std::vector<std::string> &which,
                                 const std::vector<std::size_t> &at) {
    // Fewer than two columns cannot be collinear. The entries at[a] and at[b] are positions in the
    // summary, and the covariance is divided by one standard deviation after the other so that
    // their product is not formed.
    const std::size_t q = at.size();
    if (q < 2) return;
    std::vector<double> corr(q * q);
    const double n = static_cast<double>(all.rows);
    for (std::size_t a = 0; a < q; ++a)
      for (std::size_t b = 0; b < q; ++b)
        corr[a + b * q] = all.cross[at[a] + at[b] * nn] / n /
                          std::sqrt(all.numeric[at[a]].m2 / all.numeric[at[a]].n) /
                          std::sqrt(all.numeric[at[b]].m2 / all.numeric[at[b]].n);
    refuse_collinear_covariance(which, corr);
  };
  std::vector<std::size_t> first_p(p);
  for (std::size_t m = 0; m < p; ++m) first_p[m] = m;
  // The logistic family is left out because its experts do not model the continuous columns; its
  // covariates go through the same check further down.
  if (all.family != Family::logistic) refuse_collinear_at(names, first_p);
  // Categorical variables: coded from the labels of every partition, as
  // build_dataset codes them; two whose codes agree on every row are the
  // same variable.
  const std::vector<std::string> cats = categorical_columns(all.family, all.roles);
  if (all.family == Family::location)
    c.model.locvar =
        static_cast<int>(std::find(cats.begin(), cats.end(), all.roles.location) - cats.begin());
  // For each categorical column, a map from label to code, counted from 1 in the order of the
  // coding's labels. It serves the comparison of columns below.
  std::vector<std::map<std::string, std::int32_t>> code(cats.size());
  for (std::size_t l = 0; l < cats.size(); ++l) {
    Coding coding = code_labels(cats[l], all.category_labels[l]).coding;
    refuse_identifier(cats[l], all.category_numeric[l] != 0, static_cast<std::size_t>(all.rows),
                      coding.labels.size());
    if (coding.labels.size() == 1) throw InputError(constant_column_message(cats[l]));
    for (std::size_t j = 0; j < coding.labels.size(); ++j)
      code[l].emplace(coding.labels[j], static_cast<std::int32_t>(j + 1));
    c.ncats.push_back(static_cast<std::int32_t>(coding.labels.size()));
    c.model.cat_coding.push_back(std::move(coding));
  }
  // Two columns are the same variable if the codes agree in each pair of labels that was met. When
  // just (1,1) and (2,2) occur the columns are refused, even if their labels differ in spelling; a
  // single row with (1,2) is enough to keep both. pair advances together with b to follow the
  // order in which the summary stored the pairs.
  for (std::size_t a = 0, pair = 0; a < cats.size(); ++a)
    for (std::size_t b = a + 1; b < cats.size(); ++b, ++pair) {
      const auto &met = all.category_pairs[pair];
      if (cats[a] != cats[b] && std::all_of(met.begin(), met.end(), [&](const auto &lab) {
            return code[a].at(lab.first) == code[b].at(lab.second);
          }))
        throw InputError(identical_columns_message(cats[a], cats[b]));
    }
  if (all.family == Family::logistic) {
    const std::string &y = all.roles.response;
    Coding response = code_labels(y, all.response_labels).coding;
    require_binary_response(y, response.labels.size());
    c.model.response_name = y;
    c.model.response_coding = std::move(response);
    const std::vector<std::string> numeric = summary_columns(all.roles);
    const std::vector<std::string> &z = all.roles.covariates;
    // Positions of the covariates within the summary. A covariate that is also a continuous column
    // is found among the first p: continuous {x, y} and covariates {y, z} give at = {1, 2}.
    std::vector<std::size_t> at;
    for (const std::string &name : z)
      at.push_back(static_cast<std::size_t>(std::find(numeric.begin(), numeric.end(), name) -
                                            numeric.begin()));
    for (std::size_t m = 0; m < z.size(); ++m)
      if (all.numeric[at[m]].min == all.numeric[at[m]].max)
        throw InputError(constant_column_message(z[m]));
    for (std::size_t a = 0; a < z.size(); ++a)
      for (std::size_t b = a + 1; b < z.size(); ++b)
        if (z[a] != z[b] && all.identical[at[a] + at[b] * nn] != 0)
          throw InputError(identical_columns_message(z[a], z[b]));
    refuse_collinear_at(z, at);
    c.model.covariate_names = z;
  }
  // Comes before the loop below, which divides by the total weight.
  if (all.weighted) require_some_weight(all.weights_name, all.weight_total > 0.0);
  c.model.cont_names = names;
  for (std::size_t m = 0; m < p; ++m) {
    // The scale is the weighted standard deviation, as make_fit_data takes
    // it; the checks above are of the rows as they stand, as
    // build_dataset's.
    if (all.weighted) sd[m] = std::sqrt(all.weighted_m2[m] / all.weight_total);
    // If the weight rests on rows of equal value, the weighted deviation is 0 although the column
    // passed the checks above. A scale of 1 then leaves the column as it is and keeps the
    // divisions finite.
    c.scale.push_back(sd[m] > 0.0 && std::isfinite(sd[m]) ? sd[m] : 1.0);
    // The unweighted mean in scaled units: a mean of 6 with scale 2 is stored as 3.
    c.mean.push_back(all.numeric[m].mean / c.scale[m]);
  }
  return c;
}

// Needs no rows: the shape made from the coding is enough for counting the free parameters, and
// the number of individuals is the joint one, not a partition's.
void check_enough_individuals(const PartitionCoding &coding, std::int32_t nexp) {
  check_enough_individuals(coding.nind, count_free_parameters(coding_shape(coding), nexp), nexp);
}

// Takes the numeric part of a coding from data already in memory. roles and model stay at their
// defaults, so the result has no column names or labels with which to code a partition's rows.
PartitionCoding coding_of(const FitData &data, std::vector<double> mean) {
  PartitionCoding c;
  c.family = data.family;
  c.scale = data.scale;
  c.mean = std::move(mean);
  c.ncats = data.ncats;
  c.nind = data.nind;
  c.nsplit = data.nsplit;
  c.weighted = data.weighted();
  c.total_weight = data.total_weight();
  return c;
}

// Builds a FitData that has the dimensions but no rows; its row count stays 0, so it is fit for
// counting parameters and not for fitting. The location family reads ncats at model.locvar, which
// must therefore be a valid position.
FitData coding_shape(const PartitionCoding &coding) {
  FitData shape{};
  shape.family = coding.family;
  shape.ncont = static_cast<std::int32_t>(coding.scale.size());
  shape.ncat = static_cast<std::int32_t>(coding.ncats.size());
  shape.ncats = coding.ncats;
  // Without categorical columns the largest category count is 0; max_element on an empty range
  // would return the end, which must not be dereferenced.
  shape.maxcat =
      coding.ncats.empty() ? 0 : *std::max_element(coding.ncats.begin(), coding.ncats.end());
  if (coding.family == Family::logistic)
    shape.nbeta = static_cast<std::int32_t>(coding.model.covariate_names.size()) + 1;
  if (coding.family == Family::location) {
    // locvar counts from 0 and locvar1 from 1.
    shape.locvar1 = coding.model.locvar + 1;
    shape.ncell = coding.ncats[static_cast<std::size_t>(coding.model.locvar)];
  }
  return shape;
}

// Length of PassSums::values. Apart from a finish pass the layout is four leading numbers, the
// moments, the category sums, the gate terms and, with nbeta above 0, the coefficient terms.
// Example: 2 experts, 3 continuous columns, 1 cell, gate width 3 and no categories or coefficients
// give 4 + 2 * 13 + 0 + 2 * 13 = 56; a finish pass gives 2 + 3 * 2 = 8.
std::size_t pass_sums_width(PassKind kind, std::int32_t nexp, std::int32_t ncont,
                            std::int32_t ncell, std::int32_t gwidth, std::int32_t ncat,
                            std::int32_t maxcat, std::int32_t nbeta) {
  const std::size_t k = static_cast<std::size_t>(nexp), p = static_cast<std::size_t>(ncont),
                    g = static_cast<std::size_t>(gwidth), q = static_cast<std::size_t>(nbeta);
  if (kind == PassKind::finish) return 2 + 3 * k;
  return 4 + k * (1 + p * static_cast<std::size_t>(ncell) + p * p) +
         k * static_cast<std::size_t>(ncat) * static_cast<std::size_t>(maxcat) +
         k * (1 + g + g * g) + (q == 0 ? 0 : k * (1 + q + q * q));
}

// Just the finish pass has maxima, one per expert. They are kept apart from values because
// partitions combine them by the larger one and not by adding.
std::size_t pass_maxima_width(PassKind kind, std::int32_t nexp) {
  return kind == PassKind::finish ? static_cast<std::size_t>(nexp) : 0;
}

// Offset of the category sums. The same arithmetic stands in pass_sums_width and in add_pass_sums,
// so a change of layout has to be made in all three places.
std::size_t PassSums::categories_at() const {
  const std::size_t k = static_cast<std::size_t>(nexp), p = static_cast<std::size_t>(ncont);
  return 4 + k * (1 + p * static_cast<std::size_t>(ncell) + p * p);
}

// Offset of the coefficient terms, after the gates' k log-likelihoods, k gradients of length g and
// k matrices of g * g. With nbeta 0 it equals the length of values.
std::size_t PassSums::betas_at() const {
  const std::size_t k = static_cast<std::size_t>(nexp), g = static_cast<std::size_t>(gwidth);
  return gates_at() + k * (1 + g + g * g);
}

std::size_t PassSums::gates_at() const {
  return categories_at() + static_cast<std::size_t>(nexp) * static_cast<std::size_t>(ncat) *
                               static_cast<std::size_t>(maxcat);
}

// Adds another partition's sums in place. Kind, iteration and each dimension must agree, since
// positions carry the meaning. The additions are in floating point, so the same order of
// partitions is needed to get the same bits again; the maxima do not depend on it.
void PassSums::add(const PassSums &next) {
  if (next.kind != kind || next.iteration != iteration || next.nexp != nexp ||
      next.ncont != ncont || next.gwidth != gwidth || next.ncat != ncat || next.maxcat != maxcat ||
      next.ncell != ncell || next.nbeta != nbeta || next.values.size() != values.size() ||
      next.maxima.size() != maxima.size())
    throw UsageError("sums of different passes cannot be added");
  for (std::size_t j = 0; j < values.size(); ++j) values[j] += next.values[j];
  for (std::size_t j = 0; j < maxima.size(); ++j) maxima[j] = std::max(maxima[j], next.maxima[j]);
}

// Codes the rows with the shared coding instead of their own labels, so the partition has the
// joint dimensions even where some label does not occur in it. When expected is given, the rows
// are summarized afresh and compared by count and checksum, which costs a full read but stops a
// fit from mixing old and new data.
Partition::Partition(const Problem &rows, const PartitionCoding &coding,
                     const PartitionSummary *expected)
    : family_(coding.family) {
  if (rows.family() != coding.family)
    throw UsageError("the partition's family is not the coding's");
  if (expected != nullptr) {
    const PartitionSummary now = summarize_partition(rows);
    if (now.rows != expected->rows || now.checksum != expected->checksum)
      throw InputError(partition_name(expected->origin) +
                       " has changed since the fit began: " + std::to_string(now.rows) +
                       " rows now, " + std::to_string(expected->rows) + " in its summary" +
                       (now.rows == expected->rows ? std::string(", and other values") : ""));
  }
  if (rows.nrow() == 0) throw InputError(partition_name(rows.origin()) + " has no rows");
  if (rows.find(coding.roles.source) == nullptr)
    throw InputError("column " + quoted(coding.roles.source) + " is missing");
  // True exactly when the two disagree: an empty weights name means unweighted rows, which match a
  // coding whose weighted flag is false.
  if (rows.weights().empty() == coding.weighted)
    throw UsageError(coding.weighted
                         ? "the coding is of weighted rows; the partition has no weights"
                         : "the partition's rows are weighted; the coding's are not");
  std::vector<int> source;
  Dataset d = build_dataset_like(rows, coding.model, source);
  d.weight = read_case_weights(rows);
  std::vector<bool> second(source.size());
  // A negative code marks a missing source. The others are 0 for the first source and 1 for the
  // second, which becomes the flag that order_by_source sorts on.
  for (std::size_t r = 0; r < source.size(); ++r) {
    if (source[r] < 0)
      throw InputError(rows.where(static_cast<std::int64_t>(r), coding.roles.source) +
                       ": missing value");
    second[r] = source[r] == 1;
  }
  order_by_source(d, second);
  // order_[i] is the caller's row, counted from 0, that now stands at position i; d.row counts
  // from 1. pass needs this to take in posteriors given in the caller's order.
  order_.resize(d.row.size());
  for (std::size_t i = 0; i < d.row.size(); ++i) order_[i] = d.row[i] - 1;
  // The coding's scale is handed in so that partitions divide by the same numbers; with a scale of
  // its own for each partition the sums could not be added.
  data_ = make_fit_data(family_, d, &coding.scale);
  // The codes again in floating point, because the gate regressions use them as numeric columns.
  if (family_ != Family::continuous) codes_.assign(data_.xcat.begin(), data_.xcat.end());
  if (family_ == Family::location) groups_ = data_.ncell;
}

// Answers one request with this partition's share of the sums. Posteriors come from the caller,
// from the E-step run here, or from an earlier pass of the same iteration, and post_iteration_
// records which iteration post_ belongs to. A finish pass returns its warning terms early; the
// other kinds go on to add_pass_sums.
PassSums Partition::pass(const PassRequest &request, const double *post, std::int64_t nrow,
                         std::int64_t ncol) {
  const std::int32_t k = request.nexp, p = data_.ncont, g = gate_width(data_);
  const std::size_t n = static_cast<std::size_t>(data_.nind), kk = static_cast<std::size_t>(k);
  const std::size_t pu = static_cast<std::size_t>(p), gu = static_cast<std::size_t>(g);
  const bool logistic = family_ == Family::logistic;
  const std::size_t q = logistic ? static_cast<std::size_t>(data_.nbeta) : 0;
  const std::vector<double> &shift =
      family_ == Family::location ? request.params.cmean : request.params.mean;
  // What the family's E-step reads: normal experts their factored
  // covariances, categorical ones their probabilities, logistic ones their
  // coefficients.
  const std::size_t gaussian = logistic ? 0 : kk,
                    categories = family_ == Family::independence || family_ == Family::location
                                     ? static_cast<std::size_t>(data_.ncat) *
                                           static_cast<std::size_t>(data_.maxcat) * kk
                                     : 0;
  // The lengths are checked together up front because the loops below index these vectors without
  // bounds. Each kind is held to the parts it reads: gate passes need trial values, E-step and
  // finish passes the full expert parameters, and an E-step may leave its trial gates empty.
  if (k < 1 || (!logistic && shift.size() != pu * static_cast<std::size_t>(groups_) * kk) ||
      request.params.gate.size() != kk * gu || request.params.beta.size() != q * kk ||
      (request.kind == PassKind::gate &&
       (request.trial.size() != kk * gu || request.trial_beta.size() != q * kk)) ||
      (request.kind == PassKind::e_step && !request.trial.empty() &&
       request.trial.size() != kk * gu) ||
      ((request.kind == PassKind::e_step || request.kind == PassKind::finish) &&
       (request.params.prop.size() != kk || request.params.covinv.size() != pu * pu * gaussian ||
        request.params.catpr.size() != categories || request.params.detcov.size() != gaussian ||
        request.params.logdet.size() != gaussian)))
    throw UsageError("the request does not fit this partition's columns");
  if (!model_ || model_->nexp() != k) {
    // Posteriors of another number of experts belong to another fit.
    model_ = make_model(data_, k);
    post_iteration_ = -1;
  }

  PassSums out;
  out.kind = request.kind;
  out.iteration = request.iteration;
  out.nexp = k;
  out.ncont = p;
  out.gwidth = g;
  out.ncat = data_.ncat;
  out.maxcat = data_.maxcat;
  out.ncell = groups_;
  out.nbeta = static_cast<std::int32_t>(q);
  out.values.assign(
      pass_sums_width(request.kind, k, p, groups_, g, out.ncat, out.maxcat, out.nbeta), 0.0);
  out.maxima.assign(pass_maxima_width(request.kind, k), 0.0);
  // The row count goes in as a value like the others, so adding the partitions' sums also gives
  // the total number of rows.
  out.values[0] = static_cast<double>(n);

  if (post != nullptr) {
    if (nrow != static_cast<std::int64_t>(n) || ncol != k)
      throw UsageError("the posteriors are " + std::to_string(nrow) + " x " + std::to_string(ncol) +
                       "; the partition needs " + std::to_string(n) + " x " + std::to_string(k));
    post_.resize(n * kk);
    for (std::size_t e = 0; e < kk; ++e)
      for (std::size_t i = 0; i < n; ++i) {
        // Moves the caller's rows into the internal order, column by column. With order_ = {2, 0,
        // 1} the internal row 0 takes the caller's row 2.
        const double v = post[static_cast<std::size_t>(order_[i]) + e * n];
        // Written as a negated range test so that NaN, for which each comparison is false, is
        // refused as well.
        if (!(v >= 0.0 && v <= 1.0)) throw UsageError("a posterior probability is not in [0, 1]");
        post_[i + e * n] = v;
      }
    post_iteration_ = request.iteration;
  } else if (request.kind == PassKind::start) {
    throw UsageError("a start pass takes the partition's starting posteriors");
  }

  if (request.kind == PassKind::e_step) {
    model_->set_params(request.params);
    post_.resize(n * kk);
    // The E-step overwrites post_, and both log-likelihood calls that follow depend on it having
    // just run.
    const double obj = model_->e_step(post_);
    out.values[2] = model_->log_likelihood_after_e_step(obj, post_);
    out.values[3] = model_->posterior_log_sum();
    double excluded = 0.0;
    // Counts the rows whose posteriors are zero for each expert. The inner loop stops at the first
    // nonzero one.
    for (std::size_t i = 0; i < n; ++i) {
      bool all_zero = true;
      for (std::size_t e = 0; e < kk && all_zero; ++e) all_zero = post_[i + e * n] == 0.0;
      excluded += all_zero ? 1.0 : 0.0;
    }
    out.values[1] = excluded;
    post_iteration_ = request.iteration;
  } else if (post_iteration_ != request.iteration) {
    // The posteriors of this iteration are gone (a partition made anew after
    // a loss): the E-step that wrote them, again, at the iteration's
    // parameters; a start's come only from the caller.
    if (request.kind == PassKind::start || request.params.prop.empty())
      throw UsageError("this partition holds no posteriors of iteration " +
                       std::to_string(request.iteration) + "; pass them with the request");
    model_->set_params(request.params);
    post_.resize(n * kk);
    (void)model_->e_step(post_);
    post_iteration_ = request.iteration;
  }

  if (request.kind == PassKind::finish) {
    // Three runs of k values follow the two leading ones: for k = 2 the weights are at 2 and 3,
    // at_one at 4 and 5, at_two at 6 and 7. This is the 2 + 3k of pass_sums_width.
    const WarningTerms t = warning_terms(data_, request.params.gate, k, post_);
    out.values[1] = t.excluded;
    for (std::size_t e = 0; e < kk; ++e) {
      out.values[2 + e] = t.weight[e];
      out.values[2 + kk + e] = t.at_one[e];
      out.values[2 + 2 * kk + e] = t.at_two[e];
    }
    out.maxima = t.largest;
    return out;
  }
  // A view of pointers into this partition's storage, valid while data_, post_ and the buffers
  // stay in place, which they do for the rest of this call.
  SumRows rows;
  rows.nind = data_.nind;
  rows.nsplit = data_.nsplit;
  rows.xcont = data_.xcont.data();
  rows.xcat = data_.xcat.data();
  rows.codes = codes_.data();
  rows.cell = family_ == Family::location ? data_.cell.data() : nullptr;
  rows.post = post_.data();
  // The weighted posteriors go to a buffer of their own: post_ must keep plain probabilities,
  // because a later pass of the same iteration reuses it and would otherwise apply the weights
  // twice.
  if (data_.weighted()) {
    weight_posteriors(data_, post_, weighted_post_);
    rows.post = weighted_post_.data();
  }
  if (logistic) {
    rows.nbeta = data_.nbeta;
    rows.design = data_.design.data();
    rows.response = data_.y.data();
  }
  add_pass_sums(family_, p, groups_, data_.ncat, data_.maxcat, rows, request, scratch_,
                out.values.data());
  return out;
}

namespace {

// One instance of the sums' loops per instruction set, chosen when the
// program loads; this file is compiled without contraction, and every sum
// runs in fixed lanes, so that each instance gives the same bits.  Under
// ThreadSanitizer one instance (sums.cpp says why).
#if defined(__SANITIZE_THREAD__)
#define KORVEX_SUMS_CLONES
#else
#define KORVEX_SUMS_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif

// Rows taken at a time by the sums: a block's columns stay in the first-level
// cache while every product is formed.
constexpr std::size_t kSumRows = 256;

// sum_i term(i) over N rows in eight interleaved sums (one register of
// AVX-512, two of AVX2) added pairwise ((s0 + s1) + (s2 + s3)) + ((s4 + s5)
// + (s6 + s7)), then the rows left over: a fixed order on every instruction
// set.
template <class Term>
[[gnu::always_inline]] inline double lane_sum(std::size_t n, Term term) {
  // With n = 19 two rounds fill the eight lanes from terms 0 to 15, then terms 16 to 18 are added
  // one at a time to the combined total. Regrouping the additions would change the rounding and so
  // the bits of the result.
  constexpr std::size_t kLanes = 8;
  double s[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t l = 0; l < kLanes; ++l) s[l] += term(i + l);
  double t = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  for (; i < n; ++i) t += term(i);
  return t;
}

[[gnu::always_inline]] inline double sum(std::size_t n, const double *a) {
  return lane_sum(n, [a](std::size_t i) { return a[i]; });
}
[[gnu::always_inline]] inline double dot(std::size_t n, const double *a, const double *b) {
  return lane_sum(n, [a, b](std::size_t i) { return a[i] * b[i]; });
}
[[gnu::always_inline]] inline double dot(std::size_t n, const double *a, const double *b,
                                         const double *c) {
  return lane_sum(n, [a, b, c](std::size_t i) { return a[i] * b[i] * c[i]; });
}

}  // namespace

namespace {

// W, D and DD of a start or E-step pass over ROWS, for NCONT continuous
// columns (0: the totals W alone) in a layout of NLAYOUT.
KORVEX_SUMS_CLONES void moment_sums(const SumRows &rows, std::int32_t ncont, std::int32_t nlayout,
                                    std::int32_t ncell, const PassRequest &request,
                                    PassScratch &scratch, double *values) {
  // For each expert, sums the posteriors, the posterior-weighted deviations from the shift and
  // their products. Working with deviations from the current means keeps the numbers small and
  // avoids cancellation between large squares later. Results are added to values, so the caller
  // must have zeroed it.
  const std::size_t n = static_cast<std::size_t>(rows.nind),
                    k = static_cast<std::size_t>(request.nexp), p = static_cast<std::size_t>(ncont),
                    pl = static_cast<std::size_t>(nlayout), cells = static_cast<std::size_t>(ncell);
  const bool by_cell = rows.cell != nullptr;
  // dd is placed with the layout's column count pl and not with p: the logistic family passes p =
  // 0 but still has the room for p columns reserved in values.
  double *w = values + 4, *d = w + k, *dd = d + pl * cells * k;
  // Room for one run of p shifted columns, followed by a column of ones.
  scratch.rows.resize(kSumRows * (p + 1));
  double *x0 = scratch.rows.data();
  for (std::size_t e = 0; e < k; ++e) {
    // The shift of row i, covariate m: c[m] (c[cell_i + m L] by cell).
    const double *c = p == 0    ? nullptr
                      : by_cell ? request.params.cmean.data() + e * cells * p
                                : request.params.mean.data() + e * p;
    const double *pe = rows.post + e * n;
    double *de = d + e * p * cells, *dde = dd + e * p * p;
    for (std::size_t b0 = 0; b0 < n; b0 += kSumRows) {
      const std::size_t nb = std::min(kSumRows, n - b0);
      double *ones = x0 + p * kSumRows;
      for (std::size_t i = 0; i < nb; ++i) ones[i] = 1.0;
      // The product with a column of ones is the plain sum of the posteriors.
      w[e] += dot(nb, pe + b0, ones);
      for (std::size_t m = 0; m < p; ++m) {
        double *dx = x0 + m * kSumRows;
        const double *x = rows.xcont + m * n + b0;
        if (by_cell) {
          const std::int32_t *cell = rows.cell + b0;
          // Cell codes count from 1. The shift is read at cell + column * cells, while the sums
          // below are stored at column + cell * p.
          for (std::size_t i = 0; i < nb; ++i)
            dx[i] = x[i] - c[static_cast<std::size_t>(cell[i] - 1) + m * cells];
        } else {
          for (std::size_t i = 0; i < nb; ++i) dx[i] = x[i] - c[m];
        }
      }
      for (std::size_t a = 0; a < p; ++a) {
        const double *xa = x0 + a * kSumRows;
        if (by_cell) {
          // D(a, cell, k): each row into its cell's sum, in row order.
          const std::int32_t *cell = rows.cell + b0;
          for (std::size_t i = 0; i < nb; ++i)
            de[a + static_cast<std::size_t>(cell[i] - 1) * p] += pe[b0 + i] * xa[i];
        } else {
          de[a] += dot(nb, pe + b0, xa);
        }
        // Fills just the half with bb <= a, over all runs; the mirroring after the run loop copies
        // the finished values.
        for (std::size_t bb = 0; bb <= a; ++bb)
          dde[a + bb * p] += dot(nb, pe + b0, xa, x0 + bb * kSumRows);
      }
    }
    for (std::size_t a = 0; a < p; ++a)
      for (std::size_t bb = 0; bb < a; ++bb) dde[bb + a * p] = dde[a + bb * p];
  }
}

// GL, GG and GI of weighted logistic regressions over ROWS, one per
// expert: the target TARGET (nind values, 0 or 1; null: the second source,
// rows from nsplit on) on the columns Z (nind values each), the
// coefficients of expert e COEF[e + j nexp] when BY_EXPERT_ROWS (the gates,
// nexp x |Z|), else COEF[j + e |Z|] (the experts' own, |Z| x nexp):
// sum p ln P(target), sum p (y - q) z and sum p q (1 - q) z z'.  A run of
// kSumRows rows at a time: every expert's predictors, probabilities and
// weights, then the information's products of two columns formed once for
// all experts.  WANTED as in add_pass_sums.
KORVEX_SUMS_CLONES void logistic_sums(const SumRows &rows, const std::vector<const double *> &z,
                                      const double *target, const std::vector<double> &coef,
                                      bool by_expert_rows, std::int32_t nexp,
                                      const std::uint8_t *wanted, PassScratch &scratch,
                                      double *out) {
  const std::size_t n = static_cast<std::size_t>(rows.nind), k = static_cast<std::size_t>(nexp),
                    g = z.size();
  // Layout of out: k log-likelihoods, then k gradients of length g, then k matrices of g * g. Each
  // is added to, not set.
  double *gl = out, *gg = gl + k, *gi = gg + g * k;
  // Per run: eta, e^-|eta| and the log-likelihood terms, then per expert r
  // and v, then one product of two columns.
  scratch.rows.resize(kSumRows * (5 + 2 * k));
  double *eta = scratch.rows.data(), *ex = eta + kSumRows, *term = ex + kSumRows,
         *zz = term + kSumRows, *y = zz + kSumRows, *r = y + kSumRows, *v = r + k * kSumRows;
  const std::size_t nsplit = static_cast<std::size_t>(rows.nsplit);
  for (std::size_t b0 = 0; b0 < n; b0 += kSumRows) {
    const std::size_t nb = std::min(kSumRows, n - b0);
    // Rows of this run that belong to the first source, whose target is 0. With nsplit = 300 the
    // first run of 256 has 256 of them and the second has 44, so its row 44 is the first with
    // target 1. The comparison before the subtraction keeps the unsigned difference from wrapping.
    const std::size_t first = std::min(nb, nsplit > b0 ? nsplit - b0 : 0);
    // The run's targets, 0 or 1.
    for (std::size_t i = 0; i < nb; ++i)
      y[i] = target != nullptr ? target[b0 + i] : (i >= first ? 1.0 : 0.0);
    for (std::size_t e = 0; e < k; ++e) {
      // An expert that is not wanted keeps its sums as they were, and its part of r and v is left
      // unset for this run, so the product loop below has to skip it too.
      if (wanted != nullptr && wanted[e] == 0) continue;
      const double *pe = rows.post + e * n + b0;
      double *re = r + e * kSumRows, *ve = v + e * kSumRows;
      std::fill(eta, eta + nb, 0.0);
      for (std::size_t j = 0; j < g; ++j) {
        const double cj = by_expert_rows ? coef[e + j * k] : coef[j + e * g], *zj = z[j] + b0;
        for (std::size_t i = 0; i < nb; ++i) eta[i] += cj * zj[i];
      }
      // The exponent is at most 0, so the result is at most 1 and cannot overflow however large
      // the predictor gets.
      for (std::size_t i = 0; i < nb; ++i) ex[i] = exp_of(-std::fabs(eta[i]));
      // One exponential and one division for the log-probability, q and
      // 1 - q: with x = e^-|eta|, u = 1 + x rounded and w = 1 / u,
      // softplus(eta) = max(eta, 0) + ln(1 + x), ln(1 + x) = ln u + (x - (u
      // - 1)) w to within (x - (u - 1))^2 (u - 1 is exact), and {q, 1 - q} =
      // {w, x w}, neither formed by a difference.
      for (std::size_t i = 0; i < nb; ++i) {
        // At eta = 0: x = 1, u = 2, w = 0.5 and soft = ln 2, so q and 1 - q are both 0.5. A row
        // with posterior p and target 1 then adds -p ln 2 to the log-likelihood, has residual 0.5
        // p and weight 0.25 p.
        const double t = eta[i], x = ex[i], pi = pe[i];
        const double u = 1.0 + x, w = 1.0 / u, xw = x * w;
        const double soft = (t > 0.0 ? t : 0.0) + (log_positive(u) + (x - (u - 1.0)) * w);
        const bool up = t >= 0.0;
        const double q = up ? w : xw, q1 = up ? xw : w;
        const bool second = y[i] != 0.0;
        // A zero posterior has to give exactly 0: with an infinite predictor the bracket can be
        // infinite or NaN, and multiplying it by 0 would spread NaN into the sum.
        term[i] = pi != 0.0 ? pi * ((second ? t : 0.0) - soft) : 0.0;
        // The residual y - q is 1 - q for target 1 and -q for target 0, so the small one of the
        // two keeps its full relative precision.
        re[i] = second ? pi * q1 : -(pi * q);
        ve[i] = pi * q * q1;
      }
      gl[e] += sum(nb, term);
      double *gge = gg + e * g;
      for (std::size_t a = 0; a < g; ++a) gge[a] += dot(nb, re, z[a] + b0);
    }
    // Runs after the expert loop because it needs each wanted expert's weights v for the run.
    for (std::size_t a = 0; a < g; ++a)
      for (std::size_t bb = 0; bb <= a; ++bb) {
        const double *za = z[a] + b0, *zb = z[bb] + b0;
        for (std::size_t i = 0; i < nb; ++i) zz[i] = za[i] * zb[i];
        for (std::size_t e = 0; e < k; ++e)
          if (wanted == nullptr || wanted[e] != 0)
            gi[a + bb * g + e * g * g] += dot(nb, v + e * kSumRows, zz);
      }
  }
  // Assigns instead of adding, and only once the runs are done, so the upper half is an exact copy
  // of the summed lower half.
  for (std::size_t e = 0; e < k; ++e)
    for (std::size_t a = 0; a < g; ++a)
      for (std::size_t bb = 0; bb < a; ++bb)
        gi[bb + a * g + e * g * g] = gi[a + bb * g + e * g * g];
}

}  // namespace

// Fills the sections of values after the four leading numbers, which the caller owns. A gate pass
// skips the moments and categories and leaves them at the zeros set by the caller, so that it
// shares the layout of the other passes. wanted limits the gate sums of a gate pass alone; null
// means each expert.
void add_pass_sums(Family family, std::int32_t ncont, std::int32_t ncell, std::int32_t ncat,
                   std::int32_t maxcat, const SumRows &rows, const PassRequest &request,
                   PassScratch &scratch, double *values, const std::uint8_t *wanted) {
  const std::size_t k = static_cast<std::size_t>(request.nexp), p = static_cast<std::size_t>(ncont),
                    n = static_cast<std::size_t>(rows.nind);
  const bool logistic = family == Family::logistic;
  const std::size_t categories_at = 4 + k * (1 + p * static_cast<std::size_t>(ncell) + p * p),
                    gates_at = categories_at + k * static_cast<std::size_t>(ncat) *
                                                   static_cast<std::size_t>(maxcat);
  if (request.kind != PassKind::gate) {
    // The logistic family models no continuous column: the totals alone.
    moment_sums(rows, logistic ? 0 : ncont, ncont, ncell, request, scratch, values);
    category_sums(rows.nind, ncat, maxcat, request.nexp, rows.xcat, rows.post,
                  values + categories_at);
  }
  // The gates' terms: columns the codes as numbers, then the scaled
  // covariates; the target the second source.  The logistic experts' terms:
  // columns the design, the target the response.
  const bool trial = request.kind == PassKind::gate;
  // An E-step's gate sums at its trial gates when it has them.
  const std::vector<double> &gates = request.trial.empty() ? request.params.gate : request.trial;
  // The continuous family has no category columns in its gates; the others have one per
  // categorical variable, ahead of the continuous ones. g has to equal the gate width used to size
  // values.
  const std::size_t nc = family == Family::continuous ? 0 : static_cast<std::size_t>(ncat),
                    g = nc + p;
  std::vector<const double *> &z = scratch.columns;
  // The column list is scratch storage used twice: the gates' call must be finished before the
  // list is refilled with the design's columns.
  z.resize(g);
  for (std::size_t l = 0; l < nc; ++l) z[l] = rows.codes + l * n;
  for (std::size_t m = nc; m < g; ++m) z[m] = rows.xcont + (m - nc) * n;
  logistic_sums(rows, z, nullptr, gates, true, request.nexp, trial ? wanted : nullptr, scratch,
                values + gates_at);
  if (logistic) {
    const std::size_t q = static_cast<std::size_t>(rows.nbeta);
    z.resize(q);
    for (std::size_t j = 0; j < q; ++j) z[j] = rows.design + j * n;
    // The offset skips the gates' k * (1 + g + g * g) values, as betas_at does. The experts'
    // coefficients are stored by expert, hence the false.
    logistic_sums(rows, z, rows.response, trial ? request.trial_beta : request.params.beta, false,
                  request.nexp, nullptr, scratch, values + gates_at + k * (1 + g + g * g));
  }
}

// ---------------------------------------------------------------------------
// Bytes.

namespace {

// Version 2: sums carry maxima (the finish pass) and cells, roles the
// location variable, parameters cell means and expert coefficients.
// Version 3: the logistic family's response and covariates, and the trial
// expert coefficients of a request.
// Version 4: an E-step request's trial gates, where its gate sums are taken
// (a reader of version 3 would take them at the parameters' gates), and
// whether a summary's categorical columns hold numbers.
constexpr std::uint32_t kBytesVersion = 4;
// Stored in the machine's own byte order, so a machine of the other order reads it as 0x0201 and
// the Reader can refuse the bytes instead of misreading each number.
constexpr std::uint16_t kByteOrderMark = 0x0102;

// These values are part of the stored format as the fourth byte, so existing ones must keep their
// numbers.
enum class ObjectKind : std::uint8_t { summary = 1, coding = 2, request = 3, sums = 4 };

// Appends values to a byte buffer behind a header of 10 bytes: three letters, the kind, a 2-byte
// order mark and a 4-byte version. Nothing describes the fields, so the order of the put calls is
// the format and has to match the Reader's get calls.
class Writer {
 public:
  explicit Writer(ObjectKind kind) {
    bytes_.insert(bytes_.end(), {'K', 'V', 'X', static_cast<std::uint8_t>(kind)});
    put(kByteOrderMark);
    put(kBytesVersion);
  }
  template <class T>
  void put(const T &v) {
    // The object's own bytes are copied, which is meaningful just for trivially copyable types.
    // Strings and vectors go to the overloads below, which write a 64-bit length first.
    static_assert(std::is_trivially_copyable_v<T>);
    const auto *b = reinterpret_cast<const std::uint8_t *>(&v);
    bytes_.insert(bytes_.end(), b, b + sizeof(T));
  }
  void put(const std::string &s) {
    put(static_cast<std::uint64_t>(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
  }
  template <class T>
  void put(const std::vector<T> &v) {
    put(static_cast<std::uint64_t>(v.size()));
    // Elements are put one by one, so that a vector of strings gets a length for each string.
    for (const T &e : v) put(e);
  }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Walks over bytes that the caller owns and must keep alive. Reads check the remaining length
// first and throw InputError on short input; finish must be called after the last field to refuse
// leftover bytes.
class Reader {
 public:
  Reader(const std::uint8_t *data, std::size_t size, ObjectKind kind)
      : p_(data), end_(data + size) {
    // The length test comes first so that the comparisons stay inside the buffer; 10 bytes also
    // cover the order mark and version read next.
    if (data == nullptr || size < 10 || std::memcmp(data, "KVX", 3) != 0 ||
        data[3] != static_cast<std::uint8_t>(kind))
      throw InputError("the bytes are not a korvex " + name(kind));
    p_ += 4;
    if (get<std::uint16_t>() != kByteOrderMark)
      throw InputError("the bytes of a korvex " + name(kind) + " come from another byte order");
    version_ = get<std::uint32_t>();
    if (version_ > kBytesVersion)
      throw InputError("the bytes of a korvex " + name(kind) + " are of a later version");
    kind_ = kind;
  }
  template <class T>
  T get() {
    T v;
    need(sizeof(T));
    // memcpy because the value may start at any address; reading through a cast pointer would need
    // proper alignment.
    std::memcpy(&v, p_, sizeof(T));
    p_ += sizeof(T);
    return v;
  }
  void get(std::string &s) {
    const std::uint64_t n = get<std::uint64_t>();
    need(n);
    s.assign(reinterpret_cast<const char *>(p_), static_cast<std::size_t>(n));
    p_ += n;
  }
  template <class T>
  void get(std::vector<T> &v) {
    const std::uint64_t n = get<std::uint64_t>();
    need(n);  // every element takes at least one byte
    v.resize(static_cast<std::size_t>(n));
    for (T &e : v) get(e);
  }
  template <class T>
  void get(T &v) {
    v = get<T>();
  }
  [[nodiscard]] std::uint32_t version() const { return version_; }
  void finish() const {
    if (p_ != end_) throw InputError("the bytes of a korvex " + name(kind_) + " are too long");
  }

 private:
  static std::string name(ObjectKind k) {
    switch (k) {
      case ObjectKind::summary: return "partition summary";
      case ObjectKind::coding: return "coding";
      case ObjectKind::request: return "pass request";
      case ObjectKind::sums: return "pass sums";
    }
    return "object";
  }
  void need(std::uint64_t n) const {
    // Compares the length with what is left instead of computing p_ + n, which could run past the
    // buffer or overflow when a damaged length is huge.
    if (n > static_cast<std::uint64_t>(end_ - p_))
      throw InputError("the bytes of a korvex " + name(kind_) + " are cut short");
  }
  const std::uint8_t *p_, *end_;
  ObjectKind kind_ = ObjectKind::summary;
  std::uint32_t version_ = 0;
};

void put_roles(Writer &w, const ColumnRoles &r) {
  w.put(r.source);
  w.put(r.first);
  w.put(r.continuous);
  w.put(r.categorical);
  w.put(r.location);
  w.put(r.response);
  w.put(r.covariates);
}
// Must read in the order of put_roles. Fields that an older version did not write are not read and
// keep their defaults, so the bytes after them stay aligned.
void get_roles(Reader &r, ColumnRoles &roles) {
  r.get(roles.source);
  r.get(roles.first);
  r.get(roles.continuous);
  r.get(roles.categorical);
  if (r.version() >= 2) r.get(roles.location);
  if (r.version() >= 3) {
    r.get(roles.response);
    r.get(roles.covariates);
  }
}
Family get_family(Reader &r) {
  const auto f = r.get<std::uint8_t>();
  // The bound works as long as logistic has the largest value in Family.
  if (f > static_cast<std::uint8_t>(Family::logistic)) throw InputError("unknown family in bytes");
  return static_cast<Family>(f);
}

void put_params(Writer &w, const Params &p) {
  w.put(p.prop);
  w.put(p.mean);
  w.put(p.cov);
  w.put(p.covinv);
  w.put(p.detcov);
  w.put(p.logdet);
  w.put(p.gate);
  w.put(p.catpr);
  w.put(p.cmean);
  w.put(p.beta);
}
// Mirrors put_params; cell means and coefficients stay empty for version 1 bytes.
void get_params(Reader &r, Params &p) {
  r.get(p.prop);
  r.get(p.mean);
  r.get(p.cov);
  r.get(p.covinv);
  r.get(p.detcov);
  r.get(p.logdet);
  r.get(p.gate);
  r.get(p.catpr);
  if (r.version() >= 2) {
    r.get(p.cmean);
    r.get(p.beta);
  }
}

}  // namespace

// Flags are written as one byte of 0 or 1, and the nested lists write their counts by hand because
// their elements are not plain values. A new field has to be added here and in summary_from_bytes,
// guarded there by a version test.
std::vector<std::uint8_t> to_bytes(const PartitionSummary &s) {
  Writer w(ObjectKind::summary);
  w.put(static_cast<std::uint8_t>(s.family));
  put_roles(w, s.roles);
  w.put(s.origin);
  w.put(static_cast<std::uint8_t>(s.source_numeric ? 1 : 0));
  w.put(s.rows);
  w.put(s.source_labels);
  w.put(s.source_counts);
  w.put(static_cast<std::uint64_t>(s.numeric.size()));
  for (const ColumnMoments &c : s.numeric) {
    for (double v : {c.n, c.mean, c.m2, c.min, c.max, c.top}) w.put(v);
    w.put(c.top_where);
  }
  w.put(s.cross);
  w.put(s.identical);
  w.put(static_cast<std::uint64_t>(s.category_labels.size()));
  for (const auto &l : s.category_labels) w.put(l);
  w.put(static_cast<std::uint64_t>(s.category_pairs.size()));
  for (const auto &pairs : s.category_pairs) {
    w.put(static_cast<std::uint64_t>(pairs.size()));
    for (const auto &[a, b] : pairs) {
      w.put(a);
      w.put(b);
    }
  }
  w.put(s.response_labels);
  w.put(s.category_numeric);
  w.put(static_cast<std::uint8_t>(s.weighted ? 1 : 0));
  w.put(s.weights_name);
  w.put(s.weight_total);
  w.put(s.weighted_mean);
  w.put(s.weighted_m2);
  w.put(s.checksum);
  return w.take();
}

PartitionSummary summary_from_bytes(const std::uint8_t *data, std::size_t size) {
  Reader r(data, size, ObjectKind::summary);
  PartitionSummary s;
  s.family = get_family(r);
  get_roles(r, s.roles);
  r.get(s.origin);
  s.source_numeric = r.get<std::uint8_t>() != 0;
  r.get(s.rows);
  r.get(s.source_labels);
  r.get(s.source_counts);
  const auto p = r.get<std::uint64_t>();
  // The count must match the roles just read, which also bounds the loop before any column is
  // read.
  if (p != summary_columns(s.roles).size()) throw InputError("a damaged korvex partition summary");
  for (std::uint64_t m = 0; m < p; ++m) {
    ColumnMoments c;
    for (double *v : {&c.n, &c.mean, &c.m2, &c.min, &c.max, &c.top}) *v = r.get<double>();
    r.get(c.top_where);
    s.numeric.push_back(c);
  }
  r.get(s.cross);
  r.get(s.identical);
  const std::size_t nc = categorical_columns(s.family, s.roles).size();
  if (r.get<std::uint64_t>() != nc) throw InputError("a damaged korvex partition summary");
  s.category_labels.resize(nc);
  for (auto &l : s.category_labels) r.get(l);
  // One list for each pair of columns a < b, as in summarize_partition: 4 columns give 6.
  const std::size_t npairs = nc < 2 ? 0 : nc * (nc - 1) / 2;
  if (r.get<std::uint64_t>() != npairs) throw InputError("a damaged korvex partition summary");
  s.category_pairs.resize(npairs);
  for (auto &pairs : s.category_pairs) {
    // The count is not used to reserve memory; if it is too large, the reads run into the end of
    // the bytes and throw.
    const auto count = r.get<std::uint64_t>();
    for (std::uint64_t j = 0; j < count; ++j) {
      std::pair<std::string, std::string> e;
      r.get(e.first);
      r.get(e.second);
      pairs.push_back(std::move(e));
    }
  }
  if (r.version() >= 3) r.get(s.response_labels);
  // Before version 4 a summary did not tell: taken as numbers, which no
  // identifier check refuses.
  if (r.version() >= 4) {
    r.get(s.category_numeric);
    s.weighted = r.get<std::uint8_t>() != 0;
    r.get(s.weights_name);
    r.get(s.weight_total);
    r.get(s.weighted_mean);
    r.get(s.weighted_m2);
  } else {
    // Older summaries are of unweighted rows: the total weight is the row count and the moments
    // for the scale are the plain ones, just as summarize_partition sets them without weights.
    s.category_numeric.assign(nc, 1);
    s.weight_total = static_cast<double>(s.rows);
    for (const ColumnMoments &c : s.numeric) {
      s.weighted_mean.push_back(c.mean);
      s.weighted_m2.push_back(c.m2);
    }
  }
  r.get(s.checksum);
  r.finish();
  // Later code indexes these vectors by p and nc without bounds, so their lengths are checked
  // before the summary is handed out.
  if (s.cross.size() != p * p || s.identical.size() != p * p || s.category_numeric.size() != nc ||
      s.weighted_mean.size() != p || s.weighted_m2.size() != p ||
      s.source_counts.size() != s.source_labels.size() || s.rows < 0)
    throw InputError("a damaged korvex partition summary");
  return s;
}

// Leaves out what follows from the roles and labels: the category counts, the location variable's
// position and the column names. coding_from_bytes derives them again.
std::vector<std::uint8_t> to_bytes(const PartitionCoding &c) {
  Writer w(ObjectKind::coding);
  w.put(static_cast<std::uint8_t>(c.family));
  put_roles(w, c.roles);
  w.put(c.model.source_labels[0]);
  w.put(c.model.source_labels[1]);
  w.put(static_cast<std::uint64_t>(c.model.cat_coding.size()));
  for (const Coding &k : c.model.cat_coding) w.put(k.labels);
  w.put(c.scale);
  w.put(c.mean);
  w.put(c.nind);
  w.put(c.nsplit);
  w.put(c.model.response_coding.labels);
  w.put(static_cast<std::uint8_t>(c.weighted ? 1 : 0));
  w.put(c.total_weight);
  return w.take();
}

PartitionCoding coding_from_bytes(const std::uint8_t *data, std::size_t size) {
  Reader r(data, size, ObjectKind::coding);
  PartitionCoding c;
  c.family = get_family(r);
  get_roles(r, c.roles);
  r.get(c.model.source_labels[0]);
  r.get(c.model.source_labels[1]);
  const std::vector<std::string> cats = categorical_columns(c.family, c.roles);
  const std::size_t nc = cats.size();
  if (r.get<std::uint64_t>() != nc) throw InputError("a damaged korvex coding");
  if (c.family == Family::location)
    c.model.locvar =
        static_cast<int>(std::find(cats.begin(), cats.end(), c.roles.location) - cats.begin());
  for (std::size_t l = 0; l < nc; ++l) {
    Coding k;
    k.column = cats[l];
    r.get(k.labels);
    // A column without labels would have a category count of 0. The counts in ncats are taken from
    // the label lists, so the two cannot disagree.
    if (k.labels.empty()) throw InputError("a damaged korvex coding");
    c.ncats.push_back(static_cast<std::int32_t>(k.labels.size()));
    c.model.cat_coding.push_back(std::move(k));
  }
  r.get(c.scale);
  r.get(c.mean);
  r.get(c.nind);
  r.get(c.nsplit);
  if (r.version() >= 3) r.get(c.model.response_coding.labels);
  if (r.version() >= 4) {
    c.weighted = r.get<std::uint8_t>() != 0;
    r.get(c.total_weight);
  } else {
    c.total_weight = static_cast<double>(c.nind);
  }
  r.finish();
  // One scale and one mean per continuous column, in the order of the roles.
  if (c.scale.size() != c.roles.continuous.size() || c.mean.size() != c.scale.size())
    throw InputError("a damaged korvex coding");
  c.model.source_column = c.roles.source;
  c.model.cont_names = c.roles.continuous;
  if (c.family == Family::logistic) {
    if (c.model.response_coding.labels.size() != 2) throw InputError("a damaged korvex coding");
    c.model.response_name = c.roles.response;
    c.model.response_coding.column = c.roles.response;
    c.model.covariate_names = c.roles.covariates;
  }
  return c;
}

std::vector<std::uint8_t> to_bytes(const PassRequest &q) {
  Writer w(ObjectKind::request);
  w.put(static_cast<std::uint8_t>(q.kind));
  w.put(q.iteration);
  w.put(q.nexp);
  put_params(w, q.params);
  w.put(q.trial);
  w.put(q.trial_beta);
  return w.take();
}

// Checks the kind and the framing of the bytes, but not the lengths of the parameters: these
// depend on a partition's columns, and Partition::pass compares them there.
PassRequest request_from_bytes(const std::uint8_t *data, std::size_t size) {
  Reader r(data, size, ObjectKind::request);
  PassRequest q;
  const auto kind = r.get<std::uint8_t>();
  if (kind < 1 || kind > 4) throw InputError("a damaged korvex pass request");
  q.kind = static_cast<PassKind>(kind);
  r.get(q.iteration);
  r.get(q.nexp);
  get_params(r, q.params);
  r.get(q.trial);
  if (r.version() >= 3) r.get(q.trial_beta);
  r.finish();
  return q;
}

// The dimensions precede the values so that the reader can work out how many values there must be.
std::vector<std::uint8_t> to_bytes(const PassSums &s) {
  Writer w(ObjectKind::sums);
  w.put(static_cast<std::uint8_t>(s.kind));
  w.put(s.iteration);
  w.put(s.nexp);
  w.put(s.ncont);
  w.put(s.gwidth);
  w.put(s.ncat);
  w.put(s.maxcat);
  w.put(s.ncell);
  w.put(s.nbeta);
  w.put(s.values);
  w.put(s.maxima);
  return w.take();
}

PassSums sums_from_bytes(const std::uint8_t *data, std::size_t size) {
  Reader r(data, size, ObjectKind::sums);
  PassSums s;
  const auto kind = r.get<std::uint8_t>();
  if (kind < 1 || kind > 4) throw InputError("damaged korvex pass sums");
  s.kind = static_cast<PassKind>(kind);
  r.get(s.iteration);
  r.get(s.nexp);
  r.get(s.ncont);
  r.get(s.gwidth);
  r.get(s.ncat);
  r.get(s.maxcat);
  if (r.version() >= 2) r.get(s.ncell);
  if (r.version() >= 3) r.get(s.nbeta);
  r.get(s.values);
  if (r.version() >= 2) r.get(s.maxima);
  r.finish();
  // The signs are tested before the widths: a negative dimension converted to an unsigned size
  // would become huge. Once the lengths match, add and the offset methods stay within values.
  if (s.nexp < 1 || s.ncont < 0 || s.gwidth < 0 || s.ncat < 0 || s.maxcat < 0 || s.ncell < 1 ||
      s.nbeta < 0 ||
      s.values.size() !=
          pass_sums_width(s.kind, s.nexp, s.ncont, s.ncell, s.gwidth, s.ncat, s.maxcat, s.nbeta) ||
      s.maxima.size() != pass_maxima_width(s.kind, s.nexp))
    throw InputError("damaged korvex pass sums");
  return s;
}

}  // namespace korvex::engine
