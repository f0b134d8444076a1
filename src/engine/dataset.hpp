// The individuals of a fit, in the order the library needs them: every
// first-source individual before every second-source one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/family.hpp"

namespace korvex::engine {

// Labels of a categorical column; label c (from 0) has code c + 1.
struct Coding {
  std::string column;
  std::vector<std::string> labels;
};

// Codes for the labels of a column: numeric order when every label is a
// number (so that the codes, which the source gates use as numbers, keep the
// labels' order), otherwise byte order.  codes[r] is in 1..labels.size().
struct CodedColumn {
  Coding coding;
  std::vector<std::int32_t> codes;
};
[[nodiscard]] CodedColumn code_labels(const std::string &column,
                                      const std::vector<std::string> &cells);
// The same for cells given as texts and, per row, the index of its text
// there: cell r is DISTINCT[of_row[r]] (a text may stand there more than
// once; one that no row takes is no label).
[[nodiscard]] CodedColumn code_labels(const std::string &column,
                                      const std::vector<std::string> &distinct,
                                      const std::vector<std::uint32_t> &of_row);

// The number a label reads as, if it is one (a decimal, optionally signed,
// finite): how the labels of a model are matched with numbers.
[[nodiscard]] std::optional<double> label_number(const std::string &label);

// Which columns play which role.
struct ColumnRoles {
  std::string source;                    // the data source of each row
  std::string first;                     // the value of `source` that marks the first source
  std::vector<std::string> continuous;   // continuous covariates
  std::vector<std::string> categorical;  // categorical variables
  std::string location;                  // location variable (location family)
  std::string response;                  // binary response (logistic-expert family)
  std::vector<std::string> covariates;   // the experts' covariates (logistic-expert family)
};

struct Dataset {
  std::string origin;              // where the data come from, for reports ("" when not given)
  std::vector<std::string> notes;  // what the engine chose for the caller (roles by type)
  std::int32_t nind = 0;
  std::int32_t nsplit = 0;  // individuals 1..nsplit come from the first source
  std::string source_column;
  std::string source_labels[2];
  std::vector<std::string> cont_names;
  std::vector<double> xcont;  // nind x ncont, column-major
  std::vector<Coding> cat_coding;
  std::vector<std::int32_t> xcat;  // nind x ncat codes from 1
  int locvar = -1;                 // location variable among the categorical ones, from 0
  std::string response_name;
  Coding response_coding;  // label 0 codes y = 0, label 1 codes y = 1
  std::vector<double> y;   // nind responses, 0 or 1
  std::vector<std::string> covariate_names;
  std::vector<double> z;          // nind x ncov experts' covariates, column-major
  std::vector<std::int64_t> row;  // data row (from 1) of each individual in the input
  std::vector<double> weight;     // nind case weights (empty: none given)

  [[nodiscard]] std::int32_t ncont() const { return static_cast<std::int32_t>(cont_names.size()); }
  [[nodiscard]] std::int32_t ncat() const { return static_cast<std::int32_t>(cat_coding.size()); }
  [[nodiscard]] std::int32_t ncov() const {
    return static_cast<std::int32_t>(covariate_names.size());
  }
};

// Checks the roles against the family (required columns given, at least one
// column for the source gates, a column in two roles only where the family
// holds it there) and throws InputError when they do not fit.
void check_roles(Family family, const ColumnRoles &roles);

// Puts the rows in source order (stable within each source) and sets nsplit;
// `second[r]` tells whether row r comes from the second source.
void order_by_source(Dataset &d, const std::vector<bool> &second);

// The individuals `rows` (positions in d, in that order) as a data set of its
// own whose first `nsplit` come from the first source.
[[nodiscard]] Dataset take_rows(const Dataset &d, const std::vector<std::size_t> &rows,
                                std::int32_t nsplit);

}  // namespace korvex::engine
