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

std::optional<double> parse_number(const std::string &s) {
  const char *b = s.data();
  const char *e = b + s.size();
  if (b != e && *b == '+') ++b;
  if (b == e) return std::nullopt;
  double v = 0.0;
  const auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc() || r.ptr != e || !std::isfinite(v)) return std::nullopt;
  return v;
}

bool is_missing(const std::string &s) { return s.empty() || s == "NA"; }

struct Reader {
  const CsvColumns &cols;

  [[nodiscard]] std::size_t index(const std::string &name) const {
    return static_cast<std::size_t>(
        std::find(cols.names.begin(), cols.names.end(), name) - cols.names.begin());
  }
  [[nodiscard]] std::string at(std::size_t r, const std::string &name) const {
    return quoted(cols.file) + " line " + std::to_string(cols.line[r]) + ", column " +
           quoted(name);
  }
  [[nodiscard]] const std::vector<std::string> &cells(const std::string &name) const {
    const std::vector<std::string> &c = cols.cells[index(name)];
    for (std::size_t r = 0; r < c.size(); ++r)
      if (is_missing(c[r])) throw InputError(at(r, name) + ": missing value");
    return c;
  }
  [[nodiscard]] std::vector<double> numbers(const std::string &name) const {
    const std::vector<std::string> &c = cells(name);
    std::vector<double> v(c.size());
    for (std::size_t r = 0; r < c.size(); ++r) {
      const std::optional<double> x = parse_number(c[r]);
      if (!x) throw InputError(at(r, name) + ": non-numeric value " + quoted(c[r]));
      v[r] = *x;
    }
    if (!v.empty() && std::all_of(v.begin(), v.end(), [&](double x) { return x == v[0]; }))
      throw InputError("column " + quoted(name) + " is constant");
    return v;
  }
  [[nodiscard]] CodedColumn labels(const std::string &name) const {
    CodedColumn c = code_labels(name, cells(name));
    if (c.coding.labels.size() == 1) throw InputError("column " + quoted(name) + " is constant");
    return c;
  }
};

void require(bool ok, const std::string &message) {
  if (!ok) throw InputError(message);
}

template <class T>
void permute_columns(std::vector<T> &data, std::size_t n, const std::vector<std::size_t> &order) {
  if (n == 0) return;
  std::vector<T> out(data.size());
  const std::size_t ncol = data.size() / n;
  for (std::size_t j = 0; j < ncol; ++j)
    for (std::size_t i = 0; i < n; ++i) out[i + j * n] = data[order[i] + j * n];
  data.swap(out);
}

}  // namespace

CodedColumn code_labels(const std::string &column, const std::vector<std::string> &cells) {
  std::vector<std::string> labels(cells.begin(), cells.end());
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  std::vector<double> value(labels.size());
  bool numeric = true;
  for (std::size_t j = 0; j < labels.size() && numeric; ++j) {
    const std::optional<double> x = parse_number(labels[j]);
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
  CodedColumn out{{column, labels}, {}};
  out.codes.reserve(cells.size());
  for (const std::string &s : cells) out.codes.push_back(code.at(s));
  return out;
}

std::vector<std::string> needed_columns(Family family, const ColumnRoles &roles) {
  std::vector<std::string> names{roles.source};
  auto add = [&](const std::string &s) {
    if (std::find(names.begin(), names.end(), s) == names.end()) names.push_back(s);
  };
  for (const std::string &s : roles.continuous) add(s);
  for (const std::string &s : roles.categorical) add(s);
  if (family == Family::location) add(roles.location);
  if (family == Family::logistic) {
    add(roles.response);
    for (const std::string &s : roles.covariates) add(s);
  }
  return names;
}

void check_roles(Family family, const ColumnRoles &roles) {
  require(!roles.source.empty(), "the source column is not named (--source)");
  require(!roles.first.empty(), "the first source's value is not given (--first)");
  const std::string fam = std::string(family_name(family));
  switch (family) {
    case Family::continuous:
      require(!roles.continuous.empty(), "the continuous family needs continuous columns (--cont)");
      require(roles.categorical.empty(), "the continuous family takes no categorical columns");
      break;
    case Family::independence:
      require(!roles.continuous.empty() || !roles.categorical.empty(),
              "the independence family needs continuous or categorical columns (--cont, --cat)");
      break;
    case Family::location:
      require(!roles.location.empty(), "the location family needs a location column (--location)");
      require(!roles.continuous.empty(), "the location family needs continuous columns (--cont)");
      break;
    case Family::logistic:
      require(!roles.response.empty(),
              "the logistic family needs a binary response column (--response)");
      require(!roles.continuous.empty() || !roles.categorical.empty(),
              "the logistic family's source gates need continuous or categorical columns "
              "(--cont, --cat)");
      break;
  }
  if (family != Family::location)
    require(roles.location.empty(), "the " + fam + " family takes no location column");
  if (family != Family::logistic)
    require(roles.response.empty() && roles.covariates.empty(),
            "the " + fam + " family takes no response or expert covariates");

  // One role per column: a column in two roles would enter the model twice.
  std::set<std::string> seen;
  auto once = [&](const std::string &s) {
    require(seen.insert(s).second, "column " + quoted(s) + " is given more than one role");
  };
  once(roles.source);
  for (const std::string &s : roles.continuous) once(s);
  for (const std::string &s : roles.categorical) once(s);
  // The location variable is one of the categorical variables.
  if (family == Family::location &&
      std::find(roles.categorical.begin(), roles.categorical.end(), roles.location) ==
          roles.categorical.end())
    once(roles.location);
  if (family == Family::logistic) {
    once(roles.response);
    for (const std::string &s : roles.covariates) once(s);
  }
}

void order_by_source(Dataset &d, const std::vector<bool> &second) {
  const std::size_t n = second.size();
  std::vector<std::size_t> order;
  order.reserve(n);
  for (std::size_t r = 0; r < n; ++r)
    if (!second[r]) order.push_back(r);
  d.nsplit = static_cast<std::int32_t>(order.size());
  for (std::size_t r = 0; r < n; ++r)
    if (second[r]) order.push_back(r);
  permute_columns(d.xcont, n, order);
  permute_columns(d.xcat, n, order);
  permute_columns(d.y, n, order);
  permute_columns(d.z, n, order);
  permute_columns(d.row, n, order);
  d.nind = static_cast<std::int32_t>(n);
}

Dataset build_dataset(Family family, const ColumnRoles &roles, const CsvColumns &columns) {
  check_roles(family, roles);
  const Reader rd{columns};
  const std::size_t n = columns.line.size();
  require(n > 0, quoted(columns.file) + " has no data rows");
  require(n < static_cast<std::size_t>(INT32_MAX), quoted(columns.file) + " has too many rows");

  Dataset d;
  d.origin = columns.file;
  d.source_column = roles.source;

  // Source: exactly two values, one of them the first source's.
  const CodedColumn src = code_labels(roles.source, rd.cells(roles.source));
  const std::vector<std::string> &sl = src.coding.labels;
  const auto first = std::find(sl.begin(), sl.end(), roles.first);
  if (sl.size() == 1)
    throw InputError("column " + quoted(roles.source) + " holds a single source (" +
                     quoted(sl[0]) + "); two sources are needed");
  if (sl.size() > 2)
    throw InputError("column " + quoted(roles.source) + " holds " + std::to_string(sl.size()) +
                     " values; a source column holds exactly two");
  if (first == sl.end())
    throw InputError("column " + quoted(roles.source) + " has no value " + quoted(roles.first) +
                     " (its values are " + quoted(sl[0]) + " and " + quoted(sl[1]) + ")");
  const std::int32_t first_code = static_cast<std::int32_t>(first - sl.begin()) + 1;
  d.source_labels[0] = roles.first;
  d.source_labels[1] = sl[first_code == 1 ? 1 : 0];
  std::vector<bool> second(n);
  for (std::size_t r = 0; r < n; ++r) second[r] = src.codes[r] != first_code;

  d.cont_names = roles.continuous;
  d.xcont.reserve(n * roles.continuous.size());
  for (const std::string &name : roles.continuous) {
    const std::vector<double> v = rd.numbers(name);
    d.xcont.insert(d.xcont.end(), v.begin(), v.end());
  }

  std::vector<std::string> cats = roles.categorical;
  if (family == Family::location) {
    const auto it = std::find(cats.begin(), cats.end(), roles.location);
    if (it == cats.end()) cats.push_back(roles.location);
    d.locvar = static_cast<int>(std::find(cats.begin(), cats.end(), roles.location) - cats.begin());
  }
  for (const std::string &name : cats) {
    CodedColumn c = rd.labels(name);
    d.cat_coding.push_back(std::move(c.coding));
    d.xcat.insert(d.xcat.end(), c.codes.begin(), c.codes.end());
  }

  if (family == Family::logistic) {
    d.response_name = roles.response;
    CodedColumn resp = rd.labels(roles.response);
    if (resp.coding.labels.size() != 2)
      throw InputError("column " + quoted(roles.response) + " holds " +
                       std::to_string(resp.coding.labels.size()) +
                       " values; the response must be binary");
    d.response_coding = std::move(resp.coding);
    d.y.resize(n);
    for (std::size_t r = 0; r < n; ++r) d.y[r] = resp.codes[r] == 2 ? 1.0 : 0.0;
    d.covariate_names = roles.covariates;
    for (const std::string &name : roles.covariates) {
      const std::vector<double> v = rd.numbers(name);
      d.z.insert(d.z.end(), v.begin(), v.end());
    }
  }

  d.row.resize(n);
  for (std::size_t r = 0; r < n; ++r) d.row[r] = static_cast<std::int64_t>(r) + 1;
  order_by_source(d, second);
  return d;
}

}  // namespace korvex::engine
