/*
 * Turns raw columns into what the engine fits: it maps text labels to integer codes, checks that
 * the columns chosen suit the model family, and puts rows in source order. The coding functions
 * depend only on the labels passed in, and the role check either returns quietly or throws
 * InputError at the first problem. Both row functions end in one helper that applies the same row
 * list to each per-row array of a Dataset, so the arrays stay aligned. First-source rows come
 * first, and nsplit counts them.
 */
#include "engine/dataset.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "engine/error.hpp"

namespace korvex::engine {
namespace {

void require(bool ok, const std::string &message) {
  if (!ok) throw InputError(message);
}

// Rows `order` of the n-row column-major `data`, in that order.
template <class T>
void permute_columns(std::vector<T> &data, std::size_t n, const std::vector<std::size_t> &order) {
  // With no rows the column count below would be a division by zero.
  if (n == 0) return;
  const std::size_t m = order.size();
  // The width comes from the array's size, so an array the dataset does not use (size 0) has 0
  // columns and stays empty. With n = 3, six values a b c d e f are 2 columns, and order {2, 0}
  // gives c a f d.
  const std::size_t ncol = data.size() / n;
  std::vector<T> out(m * ncol);
  for (std::size_t j = 0; j < ncol; ++j)
    for (std::size_t i = 0; i < m; ++i) out[i + j * m] = data[order[i] + j * n];
  data.swap(out);
}

// `order` may be shorter than the current row count, which makes this a selection as well as a
// permutation. nsplit is left alone, so the caller must set it to match the new order.
void take(Dataset &d, const std::vector<std::size_t> &order) {
  // The old nind is the leading dimension of each array here, so it must be read before it is
  // replaced at the end.
  const std::size_t n = static_cast<std::size_t>(d.nind);
  permute_columns(d.xcont, n, order);
  permute_columns(d.xcat, n, order);
  permute_columns(d.y, n, order);
  permute_columns(d.z, n, order);
  permute_columns(d.row, n, order);
  permute_columns(d.weight, n, order);
  d.nind = static_cast<std::int32_t>(order.size());
}

}  // namespace

// The whole label must be one finite number: "12a", an empty label and a lone "+" give nullopt.
std::optional<double> label_number(const std::string &label) {
  const char *b = label.data();
  const char *e = b + label.size();
  // std::from_chars does not accept a leading plus sign, so it is stepped over first.
  if (b != e && *b == '+') ++b;
  if (b == e) return std::nullopt;
  double v = 0.0;
  const auto r = std::from_chars(b, e, v);
  // from_chars also parses "inf" and "nan", which could not be ordered among the other values,
  // hence the finiteness test.
  if (r.ec != std::errc() || r.ptr != e || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Treats each cell as its own entry of `distinct`; repeated cells are merged by the other
// overload.
CodedColumn code_labels(const std::string &column, const std::vector<std::string> &cells) {
  std::vector<std::uint32_t> of_row(cells.size());
  for (std::size_t r = 0; r < cells.size(); ++r) of_row[r] = static_cast<std::uint32_t>(r);
  return code_labels(column, cells, of_row);
}

// Codes run from 1 in label order: numeric if all labels in use are numbers, otherwise byte order.
// Cells 10, 9, 2 get codes 3, 2, 1; adding a cell "x" makes the order 10, 2, 9, x. Each entry of
// `of_row` must be a valid index into `distinct`.
CodedColumn code_labels(const std::string &column, const std::vector<std::string> &distinct,
                        const std::vector<std::uint32_t> &of_row) {
  // Entries no row refers to get no code and cannot turn a numeric column into a text one.
  std::vector<bool> taken(distinct.size(), false);
  for (const std::uint32_t j : of_row) taken[j] = true;
  std::vector<std::string> labels;
  for (std::size_t j = 0; j < distinct.size(); ++j)
    if (taken[j]) labels.push_back(distinct[j]);
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  std::vector<double> value(labels.size());
  bool numeric = true;
  for (std::size_t j = 0; j < labels.size() && numeric; ++j) {
    const std::optional<double> x = label_number(labels[j]);
    numeric = x.has_value();
    if (numeric) value[j] = *x;
  }
  if (numeric) {
    std::vector<std::size_t> idx(labels.size());
    for (std::size_t j = 0; j < idx.size(); ++j) idx[j] = j;
    // Ties ("1" and "1.0") keep byte order, so the coding is still a function
    // of the set of labels alone.
    std::stable_sort(idx.begin(), idx.end(),
                     [&](std::size_t a, std::size_t b) { return value[a] < value[b]; });
    std::vector<std::string> sorted(labels.size());
    for (std::size_t j = 0; j < idx.size(); ++j) sorted[j] = labels[idx[j]];
    labels.swap(sorted);
  }
  std::map<std::string, std::int32_t> code;
  for (std::size_t j = 0; j < labels.size(); ++j)
    code.emplace(labels[j], static_cast<std::int32_t>(j + 1));
  // Looking up once per distinct entry spares a map search per row. The 0 left for unused entries
  // never reaches the output.
  std::vector<std::int32_t> code_of(distinct.size(), 0);
  for (std::size_t j = 0; j < distinct.size(); ++j)
    if (taken[j]) code_of[j] = code.at(distinct[j]);
  CodedColumn out{{column, labels}, {}};
  out.codes.reserve(of_row.size());
  for (const std::uint32_t j : of_row) out.codes.push_back(code_of[j]);
  return out;
}

void check_roles(Family family, const ColumnRoles &roles) {
  require(!roles.source.empty(), "no source column is set");
  const std::string fam = std::string(family_name(family));
  switch (family) {
    case Family::continuous:
      require(!roles.continuous.empty(), "the continuous family needs continuous columns");
      require(roles.categorical.empty(), "the continuous family takes no categorical columns");
      break;
    case Family::independence:
      require(!roles.continuous.empty() || !roles.categorical.empty(),
              "the independence family needs continuous or categorical columns");
      break;
    case Family::location:
      require(!roles.location.empty(), "the location family needs a location column");
      require(!roles.continuous.empty(), "the location family needs continuous columns");
      break;
    case Family::logistic:
      require(!roles.response.empty(), "the logistic family needs a binary response column");
      require(!roles.continuous.empty() || !roles.categorical.empty(),
              "the logistic family's source gates need continuous or categorical columns");
      break;
  }
  if (family != Family::location)
    require(roles.location.empty(), "the " + fam + " family takes no location column");
  if (family != Family::logistic)
    require(roles.response.empty() && roles.covariates.empty(),
            "the " + fam + " family takes no response or expert covariates");

  // A column may hold two roles only where the family holds it in both: the
  // location variable is one of the categorical variables, and a logistic
  // expert's covariate may also be a continuous gate column.  Any other pair
  // is refused with the reason the model cannot hold it.
  enum Held { source, continuous, categorical, location, response, covariate };
  // Indexed by Held, so the strings must follow the order of its enumerators.
  static const char *const kRoleName[] = {"the source",           "a continuous column",
                                          "a categorical column", "the location variable",
                                          "the response",         "an expert covariate"};
  std::map<std::string, std::vector<Held>> held;
  auto hold = [&](const std::string &s, Held h) {
    if (!s.empty()) held[s].push_back(h);
  };
  hold(roles.source, source);
  for (const std::string &s : roles.continuous) hold(s, continuous);
  for (const std::string &s : roles.categorical) hold(s, categorical);
  if (family == Family::location) hold(roles.location, location);
  if (family == Family::logistic) {
    hold(roles.response, response);
    for (const std::string &s : roles.covariates) hold(s, covariate);
  }
  for (const auto &[name, list] : held)
    for (std::size_t a = 0; a < list.size(); ++a)
      for (std::size_t b = a + 1; b < list.size(); ++b) {
        // Sorting the pair by enumerator means each combination is tested one way round only. The
        // tests below rely on that order: source is lowest and covariate highest.
        const Held x = std::min(list[a], list[b]), y = std::max(list[a], list[b]);
        if ((x == categorical && y == location) || (x == continuous && y == covariate)) continue;
        std::string why;
        if (x == y)
          why = "it would enter the model twice";
        else if (x == source)
          why = "the model would explain the source by itself";
        else if (x == response || y == response)
          why = y == covariate ? "the response would explain itself"
                               : "the gates would see the response the experts explain";
        else if (y == covariate)
          why = "an expert covariate may also be a continuous gate column, not a categorical one";
        else
          why = "it would enter the experts' densities twice";
        throw InputError("column " + quoted(name) + " is " + kRoleName[x] + " and cannot also be " +
                         kRoleName[y] + ": " + why);
      }
}

// Rows keep their relative order within each source: `second` = {1, 0, 1, 0} gives the order {1,
// 3, 0, 2} and nsplit = 2.
void order_by_source(Dataset &d, const std::vector<bool> &second) {
  const std::size_t n = second.size();
  std::vector<std::size_t> order;
  order.reserve(n);
  for (std::size_t r = 0; r < n; ++r)
    if (!second[r]) order.push_back(r);
  d.nsplit = static_cast<std::int32_t>(order.size());
  for (std::size_t r = 0; r < n; ++r)
    if (second[r]) order.push_back(r);
  // Must precede take, which reads nind as the arrays' current row count.
  d.nind = static_cast<std::int32_t>(n);
  take(d, order);
}

// `rows` are positions in `d`, and must list the first-source rows first, `nsplit` of them, for
// the split to hold. Members other than the per-row arrays and the counts are carried over from
// `d`.
Dataset take_rows(const Dataset &d, const std::vector<std::size_t> &rows, std::int32_t nsplit) {
  Dataset out = d;
  take(out, rows);
  out.nsplit = nsplit;
  return out;
}

}  // namespace korvex::engine
