// A problem as a caller describes it: named columns of numbers or labels,
// the roles of the columns, the source column, and how messages name rows.
// Building a data set from it checks every value and codes the labels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dataset.hpp"
#include "engine/family.hpp"

namespace korvex::engine {

enum class Role { continuous = 1, categorical, location, response, expert_covariate };

struct Column {
  std::string name;
  bool numeric = true;
  bool logical = false;        // labels "FALSE" and "TRUE" (add_logical)
  std::vector<double> values;  // numeric column; NaN is missing
  // Label column: each distinct text once and, per row, its index there
  // (kMissing where the label is missing).
  static constexpr std::uint32_t kMissing = UINT32_MAX;
  std::vector<std::string> distinct;
  std::vector<std::uint32_t> code;
};

// The order a caller gives to the labels of a column: texts, or numbers (a
// text level of a numeric column is read as a number; a number level of a
// label column stands for its label).
struct Levels {
  bool numeric = false;
  std::vector<std::string> labels;
  std::vector<double> values;
};

class Problem {
 public:
  explicit Problem(Family family) : family_(family) {}

  // Throw UsageError for a bad argument (empty or repeated name, wrong row
  // count, a role for a column that does not exist).
  void add_numeric(const std::string &name, std::int64_t nrow, const double *values);
  void add_labels(const std::string &name, std::int64_t nrow, const char *const *labels);
  // 0 false, 1 true, anything else missing; labelled "FALSE" and "TRUE".
  void add_logical(const std::string &name, std::int64_t nrow, const std::int32_t *values);
  void set_role(const std::string &name, Role role);
  // `first_label` empty: the first label in the source column's order.
  void set_source(const std::string &name, const std::string &first_label);
  void set_levels(const std::string &name, Levels levels);
  // The column of case weights ("" for none).
  void set_weights(const std::string &name);
  [[nodiscard]] const std::string &weights() const { return weights_; }
  void set_row_names(const std::string &origin, const std::string &noun, std::int64_t nrow,
                     const std::int64_t *numbers);

  [[nodiscard]] Family family() const { return family_; }
  [[nodiscard]] std::int64_t nrow() const { return nrow_ < 0 ? 0 : nrow_; }
  [[nodiscard]] const std::string &origin() const { return origin_; }
  [[nodiscard]] const Column *find(const std::string &name) const;
  [[nodiscard]] const std::vector<Column> &columns() const { return columns_; }
  [[nodiscard]] const ColumnRoles &roles() const { return roles_; }
  // The order given for column `name`, or nullptr.
  [[nodiscard]] const Levels *levels(const std::string &name) const;

  // "<origin> <noun> <number>, column "x"", or "row R, column "x"" (R from 1).
  [[nodiscard]] std::string where(std::int64_t row, const std::string &column) const;

  // The checked and coded data set (see build_dataset), built once and kept
  // until the problem changes.  Throws InputError.
  const Dataset &dataset();
  // The same data set, handed over: the problem keeps no copy and builds it
  // again when it is next asked for.
  [[nodiscard]] Dataset take_dataset();

 private:
  void changed() { dataset_.reset(); }
  void check_rows(std::int64_t nrow);
  void add_column(Column c, std::int64_t nrow);

  Family family_;
  std::vector<Column> columns_;
  ColumnRoles roles_;
  std::vector<std::pair<std::string, Levels>> levels_;
  std::string weights_;
  std::int64_t nrow_ = -1;
  std::string origin_, noun_;
  std::vector<std::int64_t> numbers_;
  std::optional<Dataset> dataset_;
};

// Checks the roles against the family and every value, codes the labels,
// refuses constant and duplicate columns, a source without exactly two values
// or without the first label, a response that is not binary, and puts the
// individuals in source order.  Throws InputError with row and column.
[[nodiscard]] Dataset build_dataset(const Problem &problem);

// The rows of `problem` coded as the fitted model `model` codes them (its
// columns by name, its labels; an unseen label is an InputError).  Rows keep
// the problem's order; `source[r]` is 0 (first), 1 (second) or -1 (missing
// or no source column).
[[nodiscard]] Dataset build_dataset_like(const Problem &problem, const Dataset &model,
                                         std::vector<int> &source);

// The cells of column NAME of `problem`: its labels (numbers labelled by
// number_label), or its numbers; a missing (or, for numbers, infinite) value
// is an InputError naming its row.
[[nodiscard]] std::vector<std::string> column_labels(const Problem &problem,
                                                     const std::string &name);
[[nodiscard]] std::vector<double> column_numbers(const Problem &problem, const std::string &name);
// The categorical variables of a fit in their order: the categorical role's,
// then the location variable when it is not among them.
[[nodiscard]] std::vector<std::string> categorical_columns(Family family, const ColumnRoles &roles);

// The checks of build_dataset that look at a whole column, for callers that
// see the data only through summaries: the source's labels (in code order),
// the covariance COV (p x p, any scaling) of the columns NAMES, and the
// messages of the others.  Each throws InputError or returns its text.
// first_source_label gives the position in LABELS (the source's labels in
// code order; NUMERIC: the column holds numbers) of the first source's: the
// one roles.first names (a number by its value), else the first.
[[nodiscard]] std::size_t first_source_label(const ColumnRoles &roles,
                                             const std::vector<std::string> &labels, bool numeric);
void refuse_collinear_covariance(const std::vector<std::string> &names,
                                 const std::vector<double> &cov);
[[nodiscard]] std::string constant_column_message(const std::string &name);
// PROBLEM's case weights (empty without a weights column), every row
// checked: numbers, none missing, each finite and at least 0.  Throws
// InputError naming the row.
[[nodiscard]] std::vector<double> read_case_weights(const Problem &problem);
// Throws InputError unless the response column NAME holds exactly two
// distinct LABELS.
void require_binary_response(const std::string &name, std::size_t labels);
// Throws InputError when the weights column NAME gives no row (ANY false) a
// weight above 0.
void require_some_weight(const std::string &name, bool any);
// Throws InputError when the categorical column NAME, of labels (not
// NUMERIC), holds over ROWS >= 3 rows LABELS = ROWS distinct labels: text
// of its own in every row names the rows, and as categories it would give
// each individual a parameter.
void refuse_identifier(const std::string &name, bool numeric, std::size_t rows, std::size_t labels);
[[nodiscard]] std::string identical_columns_message(const std::string &a, const std::string &b);
// WHERE names the row of the largest |value|; LARGEST is the largest
// deviation from the mean.
[[nodiscard]] std::string scaling_overflow_message(const std::string &where, double value);
[[nodiscard]] std::string scaling_underflow_message(const std::string &name, double largest);

// How numbers are labelled when a numeric column takes a categorical role:
// the shortest decimal digits that read back as the same double, written
// plainly when the decimal exponent lies in -4..15 ("100000", "0.0001",
// "2.5") and in exponent form otherwise ("1e+16", "1.5e-05"); -0 is "0".
[[nodiscard]] std::string number_label(double v);

// The engine's text of a logical label written as TRUE, True or true
// ("TRUE") or as FALSE, False or false ("FALSE"); nothing for another text.
[[nodiscard]] std::optional<std::string> logical_label(std::string_view text);

}  // namespace korvex::engine
