/*
 * Keeps the caller's named columns with their roles, level orders, weights and row names, checks
 * them, and codes them into the Dataset the engine works on. Columns come first, since roles,
 * source, levels and weights refer to them by name and are refused for an unknown one. For a fit,
 * build_dataset reads the columns through Cells, checks them singly and against each other, and
 * sorts the rows by source; build_dataset_like instead codes new rows by the labels of a fitted
 * model and keeps their order. Wrong use of the calls throws UsageError, unusable data InputError
 * that names the column and, where it can, the row.
 */
#include "engine/problem.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_map>

#include "engine/covariance.hpp"
#include "engine/error.hpp"
#include "engine/fit_data.hpp"

namespace korvex::engine {
namespace {

// MESSAGE is built before the test, whether or not it is needed. Loops over rows therefore test
// first and throw by themselves, so that no text is put together for each good row.
void require(bool ok, const std::string &message) {
  if (!ok) throw InputError(message);
}

// Reads the cells of one column for a fit or an evaluation.
struct Cells {
  // Borrowed: a Cells must not outlive its problem, nor may the references its methods return.
  const Problem &problem;

  [[nodiscard]] const Column &column(const std::string &name) const {
    const Column *c = problem.find(name);
    require(c != nullptr, "column " + quoted(name) + " is missing");
    return *c;
  }
  // Numbers of a numeric column; a missing or infinite value names its row.
  [[nodiscard]] const std::vector<double> &numbers(const std::string &name) const {
    const Column &c = column(name);
    require(c.numeric, "column " + quoted(name) + " holds labels; its role needs numbers");
    for (std::size_t r = 0; r < c.values.size(); ++r) {
      const double v = c.values[r];
      // NaN is how a numeric column marks a missing value. It is tested before isfinite, which is
      // false for NaN too and would report it as infinite.
      if (std::isnan(v))
        throw InputError(problem.where(static_cast<std::int64_t>(r), name) + ": missing value");
      if (!std::isfinite(v))
        throw InputError(problem.where(static_cast<std::int64_t>(r), name) + ": infinite value");
    }
    return c.values;
  }
  // Labels of a column (numbers labelled by their shortest text), each
  // distinct one once with the index of each row's there; a missing one
  // names its row unless PRESENT is given, where it is flagged (its index
  // then is kNoLabel).
  struct RowLabels {
    static constexpr std::uint32_t kNoLabel = Column::kMissing;
    // May hold a label that no row has: a logical column lists both FALSE and TRUE whatever its
    // rows contain.
    std::vector<std::string> distinct;
    std::vector<std::uint32_t> of_row;
  };
  [[nodiscard]] RowLabels labelled(const std::string &name,
                                   std::vector<bool> *present = nullptr) const {
    const Column &c = column(name);
    const std::size_t n = static_cast<std::size_t>(problem.nrow());
    RowLabels out;
    out.of_row.resize(n);
    if (present != nullptr) present->assign(n, true);
    // Each distinct number once (by its bits) before it is labelled.
    std::unordered_map<std::uint64_t, std::uint32_t> number_index;
    for (std::size_t r = 0; r < n; ++r) {
      // Numeric columns mark a missing cell by NaN, label columns by the code kMissing.
      const bool there = c.numeric ? !std::isnan(c.values[r]) : c.code[r] != Column::kMissing;
      if (!there) {
        if (present == nullptr)
          throw InputError(problem.where(static_cast<std::int64_t>(r), name) + ": missing value");
        (*present)[r] = false;
        out.of_row[r] = RowLabels::kNoLabel;
        continue;
      }
      // Label columns were indexed when they were added, so their codes are taken over and point
      // into c.distinct, which is copied after the loop.
      if (!c.numeric) {
        out.of_row[r] = c.code[r];
        continue;
      }
      // Formatting a number is the costly step, so each is looked up by its bits first and
      // formatted once, however many rows repeat it.
      const auto [at, added] =
          number_index.try_emplace(std::bit_cast<std::uint64_t>(c.values[r]),
                                   static_cast<std::uint32_t>(out.distinct.size()));
      if (added) out.distinct.push_back(number_label(c.values[r]));
      out.of_row[r] = at->second;
    }
    if (!c.numeric) out.distinct = c.distinct;
    return out;
  }
  // The same, a text per row (left empty where missing).
  [[nodiscard]] std::vector<std::string> labels(const std::string &name,
                                                std::vector<bool> *present = nullptr) const {
    const RowLabels l = labelled(name, present);
    std::vector<std::string> out(l.of_row.size());
    // A missing cell has no valid index into `distinct`; it is skipped and its text stays empty,
    // to be told from a real empty label by PRESENT.
    for (std::size_t r = 0; r < out.size(); ++r)
      if (l.of_row[r] != RowLabels::kNoLabel) out[r] = l.distinct[l.of_row[r]];
    return out;
  }
};

[[nodiscard]] const std::vector<double> &nonconstant(const std::vector<double> &v,
                                                     const std::string &name) {
  // Returns V itself so that the check can wrap a read. The comparison is exact, and a column of a
  // single row counts as constant.
  if (!v.empty() && std::all_of(v.begin(), v.end(), [&](double x) { return x == v[0]; }))
    throw InputError(constant_column_message(name));
  return v;
}

// Codes of a column in the order of the levels given for it (a label outside
// them is refused with its row; levels no row holds are dropped, so every
// code is taken), else in code_labels' order.
[[nodiscard]] CodedColumn coded_in_order(const Cells &cells, const std::string &name) {
  const Levels *given = cells.problem.levels(name);
  const Cells::RowLabels cell = cells.labelled(name);
  if (given == nullptr) return code_labels(name, cell.distinct, cell.of_row);
  const Column &c = cells.column(name);
  const std::size_t m = given->numeric ? given->values.size() : given->labels.size();
  // Each level as the cells of this column are labelled: a number by
  // number_label, so that 0.50, 0.5 and 5e-1 are one level.
  std::vector<std::string> key(m);
  for (std::size_t j = 0; j < m; ++j) {
    if (given->numeric) {
      key[j] = number_label(given->values[j]);
    } else if (c.numeric) {
      // A level given as text for a numeric column is read as a number and written back in the
      // cells' own form: 1e5 becomes 100000.
      const std::optional<double> x = label_number(given->labels[j]);
      require(x.has_value(), "the level " + quoted(given->labels[j]) + " given for column " +
                                 quoted(name) + " is not a number, and the column holds numbers");
      key[j] = number_label(*x);
    } else {
      // For a logical column the spellings true and True both become TRUE. Text that is no logical
      // word is kept as it is and will match no cell.
      const std::optional<std::string> t =
          c.logical ? logical_label(given->labels[j]) : std::nullopt;
      key[j] = t ? *t : given->labels[j];
    }
  }
  std::map<std::string, std::size_t> position;
  // Duplicates are looked for after the rewriting, so the levels 0.5 and 0.50 of a numeric column
  // count as one level given twice.
  for (std::size_t j = 0; j < m; ++j)
    require(position.emplace(key[j], j).second,
            "the levels given for column " + quoted(name) + " hold " + quoted(key[j]) + " twice");
  // The level of each distinct label (m: none), then of each row.
  std::vector<std::size_t> level_of(cell.distinct.size());
  // The text search is done once per distinct label; the rows then need only an index. The value
  // m, one past the last level, stands for no match.
  for (std::size_t j = 0; j < level_of.size(); ++j) {
    const auto it = position.find(cell.distinct[j]);
    level_of[j] = it == position.end() ? m : it->second;
  }
  const std::size_t rows = cell.of_row.size();
  std::vector<std::size_t> level(rows);
  std::vector<bool> used(m, false);
  for (std::size_t r = 0; r < rows; ++r) {
    // The index is valid for every row, because labelled was called without PRESENT and throws at
    // a missing cell.
    const std::size_t j = level_of[cell.of_row[r]];
    // Refused only when a row holds the label. A label that is merely listed, such as FALSE in a
    // logical column that is TRUE throughout, does no harm.
    if (j == m)
      throw InputError(cells.problem.where(static_cast<std::int64_t>(r), name) + ": label " +
                       quoted(cell.distinct[cell.of_row[r]]) +
                       " is not among the levels given for the column");
    level[r] = j;
    used[j] = true;
  }
  CodedColumn out{{name, {}}, {}};
  std::vector<std::int32_t> code(m, 0);
  // Numbers the used levels from 1 without gaps. With levels a, b, c and rows holding only a and
  // c, `code` becomes 1, 0, 2 and the labels a, c; no row refers to the 0.
  for (std::size_t j = 0; j < m; ++j)
    if (used[j]) {
      out.coding.labels.push_back(key[j]);
      code[j] = static_cast<std::int32_t>(out.coding.labels.size());
    }
  out.codes.reserve(rows);
  for (const std::size_t j : level) out.codes.push_back(code[j]);
  return out;
}

// Model labels by text and, for those that read as numbers, by value: a
// numeric cell matches a label written another way ("1e+05" for 100000, as
// models saved before labels were written plainly hold them).
struct LabelIndex {
  std::map<std::string, std::int32_t> text;
  std::map<double, std::int32_t> value;
  std::map<std::string, std::int32_t> logical;  // by the engine's logical text

  explicit LabelIndex(const std::vector<std::string> &labels) {
    for (std::size_t j = 0; j < labels.size(); ++j) {
      // Codes start at 1 so that find can return 0 for a label the model does not have.
      const auto code = static_cast<std::int32_t>(j + 1);
      // emplace keeps the first entry, so when two labels read as the same number or logical word,
      // the earlier code answers for it.
      text.emplace(labels[j], code);
      if (const std::optional<std::string> t = logical_label(labels[j])) logical.emplace(*t, code);
      if (const std::optional<double> x = label_number(labels[j])) value.emplace(*x, code);
    }
  }
  // 0 when the label is not the model's.
  [[nodiscard]] std::int32_t find(const std::string &label, bool numeric_cell) const {
    // The exact text is tried first, then the logical word, then the number, so a looser reading
    // never overrides an exact match. The number counts only for numeric cells: the text cell 1e5
    // does not match the label 100000, but the number 100000 matches the label 1e+05.
    if (const auto it = text.find(label); it != text.end()) return it->second;
    if (const std::optional<std::string> t = logical_label(label))
      if (const auto it = logical.find(*t); it != logical.end()) return it->second;
    if (numeric_cell)
      if (const std::optional<double> x = label_number(label))
        if (const auto it = value.find(*x); it != value.end()) return it->second;
    return 0;
  }
};

[[nodiscard]] CodedColumn coded(const Cells &cells, const std::string &name) {
  CodedColumn c = coded_in_order(cells, name);
  // Text with a label of its own in every row names the rows; as categories
  // it would give each individual a parameter.
  refuse_identifier(name, cells.column(name).numeric, c.codes.size(), c.coding.labels.size());
  // Counts the labels that rows hold, so a column with many levels given but one in use is
  // constant as well.
  require(c.coding.labels.size() != 1, constant_column_message(name));
  return c;
}

// Two columns in data roles that hold the same values carry no information
// apart: the model would be unidentified.
template <class T>
void refuse_duplicates(const std::vector<std::string> &names, const std::vector<T> &data,
                       std::size_t n) {
  // DATA holds the columns one after another, N values each, so column a starts at a * n.
  // Categorical columns are compared by their codes: two with different labels but the codes 1, 2,
  // 1 in the same rows are identical here. The comparison of a pair stops at the first row that
  // differs.
  for (std::size_t a = 0; a < names.size(); ++a)
    for (std::size_t b = a + 1; b < names.size(); ++b)
      if (names[a] != names[b] &&
          std::equal(data.begin() + static_cast<std::ptrdiff_t>(a * n),
                     data.begin() + static_cast<std::ptrdiff_t>((a + 1) * n),
                     data.begin() + static_cast<std::ptrdiff_t>(b * n)))
        throw InputError(identical_columns_message(names[a], names[b]));
}

// The scaling step divides each continuous column by its standard
// deviation: values whose squared deviations overflow, or a spread whose
// square underflows, would make that step meaningless.
void check_scaling(const Problem &problem, const std::vector<std::string> &names,
                   const std::vector<double> &x, std::size_t n) {
  for (std::size_t m = 0; m < names.size(); ++m) {
    const double *v = x.data() + m * n;
    const double sd = column_sd(v, n);
    // The standard deviation is not finite when a squared deviation or their sum overflows. The
    // value of largest magnitude is then searched for, so that the message can name a row.
    if (!std::isfinite(sd)) {
      std::size_t top = 0;
      for (std::size_t r = 1; r < n; ++r)
        if (std::fabs(v[r]) > std::fabs(v[top])) top = r;
      throw InputError(scaling_overflow_message(
          problem.where(static_cast<std::int64_t>(top), names[m]), v[top]));
    }
    // A deviation below 2^-500 has a square below 2^-1000, close to the smallest normal double,
    // 2^-1022, where precision is lost. Constant columns have been refused before, so the column
    // does vary and gets a message of its own.
    if (sd < 0x1p-500) {
      // The deviations themselves, which need no squares.
      double mean = 0.0, largest = 0.0;
      for (std::size_t r = 0; r < n; ++r) mean += v[r] / static_cast<double>(n);
      for (std::size_t r = 0; r < n; ++r) largest = std::max(largest, std::fabs(v[r] - mean));
      throw InputError(scaling_underflow_message(names[m], largest));
    }
  }
}

// Columns whose covariance over all individuals is not positive definite:
// one is a linear combination of others, and no expert's covariance (or
// regression) can be estimated.
void refuse_collinear(const std::vector<std::string> &names, const std::vector<double> &x,
                      std::size_t n) {
  const std::size_t p = names.size();
  // A single column cannot be a combination of others.
  if (p < 2) return;
  // The matrix tested is that of the correlations. Dividing by the standard deviations leaves the
  // linear dependence as it is but takes the columns' units out of the test.
  std::vector<double> mean(p), sd(p), cov(p * p, 0.0);
  for (std::size_t m = 0; m < p; ++m) {
    const double *v = x.data() + m * n;
    for (std::size_t i = 0; i < n; ++i) mean[m] += v[i];
    mean[m] /= static_cast<double>(n);
    sd[m] = column_sd(v, n);
  }
  // The correlations sum_i z_ia z_ib / n of the standardised columns
  // z = (x - mean) / sd, every pair in one pass: the rows' z by tiles, each
  // pair's sum taken in row order.
  constexpr std::size_t kTile = 256;
  // Room for the standardised values of one tile, P columns of 256 rows, reused for each tile;
  // memory does not grow with the number of rows.
  std::vector<double> z(p * kTile), sum(p * p, 0.0);
  for (std::size_t first = 0; first < n; first += kTile) {
    // The last tile may be short: 600 rows give tiles of 256, 256 and 88.
    const std::size_t rows = std::min(kTile, n - first);
    for (std::size_t m = 0; m < p; ++m)
      for (std::size_t j = 0; j < rows; ++j)
        z[j + kTile * m] = (x[first + j + m * n] - mean[m]) / sd[m];
    for (std::size_t a = 0; a < p; ++a)
      for (std::size_t b = 0; b <= a; ++b) {
        // Carries on from the sum of the tiles before. The additions thus come in plain row order,
        // and the result has the same bits for any tile size.
        double s = sum[a + b * p];
        for (std::size_t j = 0; j < rows; ++j) s += z[j + kTile * a] * z[j + kTile * b];
        sum[a + b * p] = s;
      }
  }
  // Only pairs with b <= a were summed; the matrix is symmetric, so each sum fills both places.
  for (std::size_t a = 0; a < p; ++a)
    for (std::size_t b = 0; b <= a; ++b)
      cov[a + b * p] = cov[b + a * p] = sum[a + b * p] / static_cast<double>(n);
  refuse_collinear_covariance(names, cov);
}

}  // namespace

// An empty result means that the problem has no case weights, not that it has no rows. A weight of
// 0 is accepted here; whether all are 0 is for the caller to ask through require_some_weight.
std::vector<double> read_case_weights(const Problem &problem) {
  const std::string &name = problem.weights();
  if (name.empty()) return {};
  const Column *c = problem.find(name);
  require(c != nullptr, "column " + quoted(name) + " is missing");
  require(c->numeric, "column " + quoted(name) + " holds labels; case weights are numbers");
  for (std::size_t r = 0; r < c->values.size(); ++r) {
    const double w = c->values[r];
    if (std::isnan(w))
      throw InputError(problem.where(static_cast<std::int64_t>(r), name) + ": missing weight");
    // Written as a negated comparison and preceded by the NaN test, so what is left to refuse is a
    // negative or an infinite weight.
    if (!(w >= 0.0) || !std::isfinite(w))
      throw InputError(problem.where(static_cast<std::int64_t>(r), name) + ": weight " +
                       number_label(w) + " is not a finite number of 0 or more");
  }
  return c->values;
}

// Needs only the number of distinct labels, not the rows, so it can also be asked of labels that
// were gathered elsewhere. A response with a single value is refused here too.
void require_binary_response(const std::string &name, std::size_t labels) {
  require(labels == 2, "column " + quoted(name) + " holds " + std::to_string(labels) +
                           " values; the response must be binary");
}

void require_some_weight(const std::string &name, bool any) {
  require(any, "column " + quoted(name) + " gives every row weight 0");
}

void refuse_identifier(const std::string &name, bool numeric, std::size_t rows,
                       std::size_t labels) {
  // Three rows with three labels are refused, three rows with two are not. Fewer than three rows
  // prove nothing, since two rows that differ are an ordinary two-valued column, and numeric
  // columns are exempt.
  require(numeric || rows < 3 || labels < rows,
          "column " + quoted(name) + " holds a different label in every row (an identifier); " +
              "it cannot be categorical");
}

std::string constant_column_message(const std::string &name) {
  return "column " + quoted(name) + " is constant";
}

std::string identical_columns_message(const std::string &a, const std::string &b) {
  return "columns " + quoted(a) + " and " + quoted(b) + " are identical";
}

std::string scaling_overflow_message(const std::string &where, double value) {
  return where + ": value " + number_label(value) +
         " is too large for the scaling step (squared deviations overflow); rescale the column";
}

std::string scaling_underflow_message(const std::string &name, double largest) {
  char text[32];
  // Three significant digits in the shorter of plain and exponent form, such as 1.23e-200, fit
  // well within the 32 characters.
  const auto end = std::to_chars(text, text + sizeof text, largest, std::chars_format::general, 3);
  return "column " + quoted(name) + " varies too little for the scaling step " +
         "(deviations from its mean of at most " + std::string(text, end.ptr) +
         " underflow when squared); rescale the column";
}

// COV is the P x P matrix in the order of NAMES. Returns quietly when no column is found
// dependent.
void refuse_collinear_covariance(const std::vector<std::string> &names,
                                 const std::vector<double> &cov) {
  const std::size_t p = names.size();
  const std::vector<std::int32_t> bad = collinear_columns(static_cast<std::int32_t>(p), cov.data());
  if (bad.empty()) return;
  std::string list;
  // The separator depends on the position: two names are joined by "and", three as a, b and c.
  for (std::size_t j = 0; j < bad.size(); ++j)
    list += (j == 0                ? ""
             : j + 1 == bad.size() ? " and "
                                   : ", ") +
            quoted(names[static_cast<std::size_t>(bad[j])]);
  throw InputError("columns " + list +
                   " are collinear (their covariance over all individuals is not positive "
                   "definite)");
}

// Gives the position in SL, from 0, of the label named as the first source, or 0 when none was
// named. The name is tried as written, then as a number if the column is numeric (1.0 finds 1),
// then as a logical word (true finds TRUE).
std::size_t first_source_label(const ColumnRoles &roles, const std::vector<std::string> &sl,
                               bool numeric) {
  auto first = roles.first.empty() ? sl.begin() : std::find(sl.begin(), sl.end(), roles.first);
  if (first == sl.end() && numeric)
    if (const std::optional<double> x = label_number(roles.first))
      first = std::find(sl.begin(), sl.end(), number_label(*x));
  if (first == sl.end())
    if (const std::optional<std::string> t = logical_label(roles.first))
      first = std::find(sl.begin(), sl.end(), *t);
  // The number of sources is checked before a failed search is reported, so a column with one or
  // three values gets that message even if the name was wrong too. After these checks sl[0] and
  // sl[1] both exist.
  if (sl.size() == 1)
    throw InputError("column " + quoted(roles.source) + " holds a single source (" + quoted(sl[0]) +
                     "); two sources are needed");
  if (sl.size() > 2)
    throw InputError("column " + quoted(roles.source) + " holds " + std::to_string(sl.size()) +
                     " values; a source column holds exactly two");
  if (first == sl.end())
    throw InputError("column " + quoted(roles.source) + " has no value " + quoted(roles.first) +
                     " (its values are " + quoted(sl[0]) + " and " + quoted(sl[1]) + ")");
  return static_cast<std::size_t>(first - sl.begin());
}

// Gives one text per row; a missing cell throws, as no PRESENT is passed.
std::vector<std::string> column_labels(const Problem &problem, const std::string &name) {
  return Cells{problem}.labels(name);
}

std::vector<double> column_numbers(const Problem &problem, const std::string &name) {
  return Cells{problem}.numbers(name);
}

std::vector<std::string> categorical_columns(Family family, const ColumnRoles &roles) {
  std::vector<std::string> cats = roles.categorical;
  // The location variable is itself a categorical one. It goes to the end unless the caller
  // already listed it, so it appears once, and its position in this list is what Dataset::locvar
  // holds.
  if (family == Family::location &&
      std::find(cats.begin(), cats.end(), roles.location) == cats.end())
    cats.push_back(roles.location);
  return cats;
}

namespace {

// The source and the weights are left out of the test: naming them does not stop the other roles
// from being taken by type.
[[nodiscard]] bool no_role_named(const ColumnRoles &r) {
  return r.continuous.empty() && r.categorical.empty() && r.location.empty() &&
         r.response.empty() && r.covariates.empty();
}

[[nodiscard]] std::string name_list(const std::vector<std::string> &names) {
  std::string s;
  for (const std::string &n : names) s += (s.empty() ? "" : ", ") + quoted(n);
  return s;
}

// Roles by the columns' types, when the caller names none: numbers are
// continuous, labels and numbers given an order of levels (a factor or a
// Categorical of numbers) categorical (the location family's first such
// column its location variable), in the order the columns were added; the
// source takes no other role.  NOTE says what was taken.
[[nodiscard]] ColumnRoles roles_by_type(const Problem &problem, std::string &note) {
  ColumnRoles r = problem.roles();
  for (const Column &c : problem.columns()) {
    // Neither column describes an individual's data: the source is what the gates model, and the
    // weights only count rows.
    if (c.name == r.source || c.name == problem.weights()) continue;
    // Levels given for a numeric column mark it as categories, so it is not taken as continuous.
    // No response or expert covariate is ever assigned by type.
    if (c.numeric && problem.levels(c.name) == nullptr)
      r.continuous.push_back(c.name);
    else if (problem.family() == Family::location && r.location.empty())
      r.location = c.name;
    else
      r.categorical.push_back(c.name);
  }
  // Names the first such column only; a numeric column with levels ends up here as well.
  if (problem.family() == Family::continuous && !r.categorical.empty())
    throw InputError("column " + quoted(r.categorical[0]) +
                     " holds labels, and the continuous family takes numbers only; name the "
                     "roles, or fit the independence family");
  note = "roles by type (none was named):";
  if (!r.continuous.empty()) note += " continuous " + name_list(r.continuous) + ";";
  if (!r.location.empty()) note += " location " + quoted(r.location) + ";";
  if (!r.categorical.empty()) note += " categorical " + name_list(r.categorical) + ";";
  // Removes the semicolon after the last list.
  note.pop_back();
  return r;
}

}  // namespace

std::string number_label(double v) {
  // Catches -0.0 as well, which compares equal to 0 and would otherwise be written with its sign.
  if (v == 0.0) return "0";
  if (!std::isfinite(v)) return std::isnan(v) ? "nan" : v > 0 ? "inf" : "-inf";
  char buf[400];
  // The shortest digits come in exponent form first; its exponent decides
  // whether they are written plainly instead.
  const auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  const int exponent = std::stoi(text.substr(text.find('e') + 1));
  // Plain notation serves exponents -4 to 15: 1e+05 becomes 100000 and 1e-04 becomes 0.0001, while
  // 1e-05 and 1e+16 stay as they are.
  if (exponent < -4 || exponent > 15) return text;
  const auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

void Problem::check_rows(std::int64_t nrow) {
  if (nrow < 0) throw UsageError("a negative number of rows");
  // A negative nrow_ means that no number of rows is set yet; the first column or the row names
  // set it, and everything added later must agree.
  if (nrow_ >= 0 && nrow != nrow_)
    throw UsageError("every column needs " + std::to_string(nrow_) + " rows, not " +
                     std::to_string(nrow));
}

void Problem::add_column(Column c, std::int64_t nrow) {
  if (c.name.empty()) throw UsageError("a column needs a name");
  // Columns are found by name throughout, so a second one of the same name could not be reached.
  if (find(c.name) != nullptr) throw UsageError("column " + quoted(c.name) + " is added twice");
  check_rows(nrow);
  nrow_ = nrow;
  columns_.push_back(std::move(c));
  changed();
}

void Problem::add_numeric(const std::string &name, std::int64_t nrow, const double *values) {
  // Comes before the values are touched, because a negative count would make the range below
  // invalid. add_column checks again, as it serves every kind of column.
  check_rows(nrow);
  if (values == nullptr && nrow > 0) throw UsageError("no values for column " + quoted(name));
  Column c;
  c.name = name;
  // The values are copied; the caller's array is not needed after the call.
  c.values.assign(values, values + nrow);
  add_column(std::move(c), nrow);
}

void Problem::add_labels(const std::string &name, std::int64_t nrow, const char *const *labels) {
  check_rows(nrow);
  if (labels == nullptr && nrow > 0) throw UsageError("no labels for column " + quoted(name));
  Column c;
  c.name = name;
  c.numeric = false;
  c.code.assign(static_cast<std::size_t>(nrow), Column::kMissing);
  // The keys view the caller's text, which stays put during the call. Views into c.distinct would
  // not do, as its strings may move when the vector grows.
  std::unordered_map<std::string_view, std::uint32_t> index;
  for (std::size_t r = 0; r < c.code.size(); ++r) {
    // A null pointer is a missing cell and keeps the code it was given above; an empty text is a
    // label like any other.
    if (labels[r] == nullptr) continue;
    const auto [it, added] =
        index.emplace(std::string_view(labels[r]), static_cast<std::uint32_t>(c.distinct.size()));
    // Labels are numbered from 0 as they first appear: the rows b, a, b give the labels b, a and
    // the codes 0, 1, 0.
    if (added) c.distinct.emplace_back(labels[r]);
    c.code[r] = it->second;
  }
  add_column(std::move(c), nrow);
}

void Problem::add_logical(const std::string &name, std::int64_t nrow, const std::int32_t *values) {
  check_rows(nrow);
  if (values == nullptr && nrow > 0) throw UsageError("no values for column " + quoted(name));
  Column c;
  c.name = name;
  c.numeric = false;
  c.logical = true;
  // The order matters: the values 0 and 1 serve directly as indices into this list.
  c.distinct = {"FALSE", "TRUE"};
  c.code.assign(static_cast<std::size_t>(nrow), Column::kMissing);
  for (std::size_t r = 0; r < c.code.size(); ++r)
    if (values[r] == 0 || values[r] == 1) c.code[r] = static_cast<std::uint32_t>(values[r]);
  add_column(std::move(c), nrow);
}

std::optional<std::string> logical_label(std::string_view text) {
  // Only these spellings count; T, yes or a word with a space around it is ordinary text.
  if (text == "TRUE" || text == "True" || text == "true") return "TRUE";
  if (text == "FALSE" || text == "False" || text == "false") return "FALSE";
  return std::nullopt;
}

void Problem::set_role(const std::string &name, Role role) {
  const Column *c = find(name);
  if (c == nullptr) throw UsageError("no column " + quoted(name) + " to give a role");
  // Roles that take many columns keep the order in which they were given, and refuse the same
  // column twice.
  auto add = [&](std::vector<std::string> &list) {
    if (std::find(list.begin(), list.end(), name) != list.end())
      throw UsageError("column " + quoted(name) + " already has this role");
    list.push_back(name);
  };
  // Roles that take one column accept the same name again but not another one, so a role once
  // given is not replaced unnoticed.
  auto single = [&](std::string &slot, const char *what) {
    if (!slot.empty() && slot != name)
      throw UsageError(std::string("the ") + what + " is already column " + quoted(slot));
    slot = name;
  };
  switch (role) {
    case Role::continuous: add(roles_.continuous); break;
    case Role::categorical: add(roles_.categorical); break;
    case Role::location: single(roles_.location, "location variable"); break;
    case Role::response: single(roles_.response, "response"); break;
    case Role::expert_covariate: add(roles_.covariates); break;
  }
  changed();
}

void Problem::set_source(const std::string &name, const std::string &first_label) {
  // Only the column is checked here. Whether it holds FIRST_LABEL is found out by
  // first_source_label when the data set is built. A second call replaces the source.
  if (find(name) == nullptr) throw UsageError("no column " + quoted(name) + " to be the source");
  roles_.source = name;
  roles_.first = first_label;
  changed();
}

void Problem::set_levels(const std::string &name, Levels levels) {
  if (find(name) == nullptr) throw UsageError("no column " + quoted(name) + " to order");
  // A second order for the same column replaces the first, so levels finds at most one per column.
  for (auto &[column, order] : levels_)
    if (column == name) {
      order = std::move(levels);
      changed();
      return;
    }
  levels_.emplace_back(name, std::move(levels));
  changed();
}

void Problem::set_weights(const std::string &name) {
  // An empty name is allowed and takes the case weights away again.
  if (!name.empty() && find(name) == nullptr)
    throw UsageError("no column " + quoted(name) + " to hold the case weights");
  weights_ = name;
  changed();
}

const Levels *Problem::levels(const std::string &name) const {
  for (const auto &[column, order] : levels_)
    if (column == name) return &order;
  // Null means that no order was given, which coded_in_order and roles_by_type treat as a case of
  // its own.
  return nullptr;
}

void Problem::set_row_names(const std::string &origin, const std::string &noun, std::int64_t nrow,
                            const std::int64_t *numbers) {
  check_rows(nrow);
  if (numbers == nullptr && nrow > 0) throw UsageError("no row numbers");
  origin_ = origin;
  noun_ = noun;
  numbers_.assign(numbers, numbers + nrow);
  // Row names may come before any column; they then fix the number of rows the columns must have.
  if (nrow_ < 0) nrow_ = nrow;
}

const Column *Problem::find(const std::string &name) const {
  for (const Column &c : columns_)
    if (c.name == name) return &c;
  return nullptr;
}

std::string Problem::where(std::int64_t row, const std::string &column) const {
  std::string s;
  if (!numbers_.empty() && row >= 0 && row < static_cast<std::int64_t>(numbers_.size())) {
    if (!origin_.empty()) s = origin_ + " ";
    s += (noun_.empty() ? std::string("row") : noun_) + " " +
         std::to_string(numbers_[static_cast<std::size_t>(row)]);
  } else {
    s = "row " + std::to_string(row + 1);
  }
  return s + ", column " + quoted(column);
}

const Dataset &Problem::dataset() {
  // Built at the first call and kept, so later calls cost nothing. If building throws, nothing is
  // kept and the next call tries again.
  if (!dataset_) dataset_ = build_dataset(*this);
  return *dataset_;
}

Dataset Problem::take_dataset() {
  if (!dataset_) return build_dataset(*this);
  // Moves the kept data set out instead of copying its columns. The empty shell is dropped, so a
  // later call of dataset builds it anew.
  Dataset d = std::move(*dataset_);
  dataset_.reset();
  return d;
}

Dataset build_dataset(const Problem &problem) {
  const Family family = problem.family();
  std::string note;
  const ColumnRoles roles = !problem.roles().source.empty() && no_role_named(problem.roles())
                                ? roles_by_type(problem, note)
                                : problem.roles();
  check_roles(family, roles);
  const Cells cells{problem};
  const std::int64_t n64 = problem.nrow();
  require(n64 > 0, "the data have no rows");
  // Individuals are counted in 32 bits from here on, so a larger number would not fit.
  require(n64 < std::numeric_limits<std::int32_t>::max(), "the data have too many rows");
  const std::size_t n = static_cast<std::size_t>(n64);

  Dataset d;
  d.origin = problem.origin();
  if (!note.empty()) d.notes.push_back(note);
  d.source_column = roles.source;

  // Source: exactly two values; the first source is the one named (a number
  // by its value), else the first in the column's order.
  const CodedColumn src = coded_in_order(cells, roles.source);
  const std::vector<std::string> &sl = src.coding.labels;
  const auto first = sl.begin() + static_cast<std::ptrdiff_t>(first_source_label(
                                      roles, sl, cells.column(roles.source).numeric));
  // first_source_label counts from 0, codes from 1. With the labels ctl, trt and trt named first,
  // the position is 1 and the code 2, and the source labels become trt, ctl.
  const std::int32_t first_code = static_cast<std::int32_t>(first - sl.begin()) + 1;
  d.source_labels[0] = *first;
  d.source_labels[1] = sl[first_code == 1 ? 1 : 0];
  std::vector<bool> second(n);
  for (std::size_t r = 0; r < n; ++r) second[r] = src.codes[r] != first_code;

  d.cont_names = roles.continuous;
  d.xcont.reserve(n * roles.continuous.size());
  for (const std::string &name : roles.continuous) {
    // Each column is checked alone while it is appended; the checks between columns need them all
    // and follow the loop.
    const std::vector<double> &v = nonconstant(cells.numbers(name), name);
    d.xcont.insert(d.xcont.end(), v.begin(), v.end());
  }
  refuse_duplicates(d.cont_names, d.xcont, n);
  // Runs before the collinearity check, which divides by the same standard deviations.
  check_scaling(problem, d.cont_names, d.xcont, n);
  // In the logistic family this check is made on the expert covariates instead, further down.
  if (family != Family::logistic) refuse_collinear(d.cont_names, d.xcont, n);

  const std::vector<std::string> cats = categorical_columns(family, roles);
  if (family == Family::location)
    d.locvar = static_cast<int>(std::find(cats.begin(), cats.end(), roles.location) - cats.begin());
  for (const std::string &name : cats) {
    CodedColumn c = coded(cells, name);
    d.cat_coding.push_back(std::move(c.coding));
    d.xcat.insert(d.xcat.end(), c.codes.begin(), c.codes.end());
  }
  refuse_duplicates(cats, d.xcat, n);

  if (family == Family::logistic) {
    d.response_name = roles.response;
    CodedColumn resp = coded_in_order(cells, roles.response);
    // Makes sure there are exactly two codes, on which the 0 and 1 below rest: the second label in
    // the column's order is the 1 whose probability the experts model.
    require_binary_response(roles.response, resp.coding.labels.size());
    d.response_coding = std::move(resp.coding);
    d.y.resize(n);
    for (std::size_t r = 0; r < n; ++r) d.y[r] = resp.codes[r] == 2 ? 1.0 : 0.0;
    d.covariate_names = roles.covariates;
    for (const std::string &name : roles.covariates) {
      const std::vector<double> &v = nonconstant(cells.numbers(name), name);
      d.z.insert(d.z.end(), v.begin(), v.end());
    }
    refuse_duplicates(d.covariate_names, d.z, n);
    refuse_collinear(d.covariate_names, d.z, n);
  }

  d.weight = read_case_weights(problem);
  // An empty vector means unweighted rows and is no error; with weights, at least one must be
  // above 0.
  if (!d.weight.empty())
    require_some_weight(problem.weights(), std::any_of(d.weight.begin(), d.weight.end(),
                                                       [](double w) { return w > 0.0; }));
  d.row.resize(n);
  // The caller's row numbers, from 1, are written before the rows change places, so an individual
  // can still be traced to its row afterwards.
  for (std::size_t r = 0; r < n; ++r) d.row[r] = static_cast<std::int64_t>(r) + 1;
  // Comes last, when every column is in place, since all of them must be put in the same new
  // order.
  order_by_source(d, second);
  return d;
}

// Codes rows for a model already fitted. SOURCE gets 0 or 1 for the model's first or second
// source, and -1 where it is not known. Case weights are not read.
Dataset build_dataset_like(const Problem &problem, const Dataset &model, std::vector<int> &source) {
  const Cells cells{problem};
  const std::size_t n = static_cast<std::size_t>(problem.nrow());
  require(n < static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
          "the data have too many rows");
  Dataset d;
  d.origin = problem.origin();
  d.source_column = model.source_column;
  d.source_labels[0] = model.source_labels[0];
  d.source_labels[1] = model.source_labels[1];

  source.assign(n, -1);
  // The source column may be absent, which leaves every row at -1. If present, a missing cell is
  // let through, but a label that is neither of the model's two is refused.
  if (problem.find(model.source_column) != nullptr) {
    std::vector<bool> present;
    const std::vector<std::string> s = cells.labels(model.source_column, &present);
    const LabelIndex index({model.source_labels[0], model.source_labels[1]});
    const bool numeric = cells.column(model.source_column).numeric;
    for (std::size_t r = 0; r < n; ++r) {
      if (!present[r]) continue;
      const std::int32_t code = index.find(s[r], numeric);
      if (code != 0)
        source[r] = code - 1;
      else
        throw InputError(problem.where(static_cast<std::int64_t>(r), model.source_column) +
                         ": source " + quoted(s[r]) + " is neither " +
                         quoted(model.source_labels[0]) + " nor " + quoted(model.source_labels[1]));
    }
  }

  // Labels coded as the fitted model codes them.
  auto recode = [&](const Coding &coding) {
    const std::vector<std::string> labels = cells.labels(coding.column);
    const LabelIndex index(coding.labels);
    const bool numeric = cells.column(coding.column).numeric;
    std::vector<std::int32_t> out(n);
    for (std::size_t r = 0; r < n; ++r) {
      // Here the labels come from the model, not from these rows, so a label means the same code
      // as in the fit even if the new rows hold only some of them.
      out[r] = index.find(labels[r], numeric);
      if (out[r] == 0)
        throw InputError(problem.where(static_cast<std::int64_t>(r), coding.column) + ": label " +
                         quoted(labels[r]) + " does not occur in the fitted model");
    }
    return out;
  };

  // Values are still checked for missing and infinite ones, but constant or collinear columns
  // pass: nothing is estimated from these rows, and a single row is a valid input.
  d.cont_names = model.cont_names;
  for (const std::string &name : model.cont_names) {
    const std::vector<double> &v = cells.numbers(name);
    d.xcont.insert(d.xcont.end(), v.begin(), v.end());
  }
  d.cat_coding = model.cat_coding;
  d.locvar = model.locvar;
  for (const Coding &c : model.cat_coding) {
    const std::vector<std::int32_t> codes = recode(c);
    d.xcat.insert(d.xcat.end(), codes.begin(), codes.end());
  }
  // With a response in the model, its column and those of the covariates must be among the new
  // data, else the read throws.
  if (!model.response_name.empty()) {
    d.response_name = model.response_name;
    d.response_coding = model.response_coding;
    const std::vector<std::int32_t> codes = recode(model.response_coding);
    d.y.resize(n);
    for (std::size_t r = 0; r < n; ++r) d.y[r] = codes[r] == 2 ? 1.0 : 0.0;
    d.covariate_names = model.covariate_names;
    for (const std::string &name : model.covariate_names) {
      const std::vector<double> &v = cells.numbers(name);
      d.z.insert(d.z.end(), v.begin(), v.end());
    }
  }
  d.nind = static_cast<std::int32_t>(n);
  // The rows are not sorted by source, so there is no split to mark; the whole set counts as one
  // block, and the sources are in SOURCE.
  d.nsplit = d.nind;
  d.row.resize(n);
  for (std::size_t r = 0; r < n; ++r) d.row[r] = static_cast<std::int64_t>(r) + 1;
  return d;
}

}  // namespace korvex::engine
