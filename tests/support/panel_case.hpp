// A case of the start-strategy panel (bench/panel): its data file, roles and
// reference log-likelihood, read from the panel's own files, as a data set
// of the engine.  The panel's CSV files are R's write.csv output: quoted
// labels without commas inside, numbers bare.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/dataset.hpp"
#include "engine/family.hpp"
#include "engine/problem.hpp"

namespace korvex::testing {

struct PanelCase {
  engine::Family family;
  engine::Dataset data;
  int experts = 0;
  double reference = 0.0;  // best log-likelihood known for the case
};

namespace panel_detail {

inline std::vector<std::string> split(const std::string &line, char sep) {
  std::vector<std::string> out;
  std::string cell;
  bool quoted = false;
  for (char c : line) {
    if (c == '"')
      quoted = !quoted;
    else if (c == sep && !quoted)
      out.push_back(std::move(cell)), cell.clear();
    else
      cell += c;
  }
  out.push_back(cell);
  return out;
}

// Rows of a CSV file with a header, as maps from column name to cell.
inline std::vector<std::map<std::string, std::string>> read_rows(const std::string &path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::string line;
  std::getline(in, line);
  const std::vector<std::string> names = split(line, ',');
  std::vector<std::map<std::string, std::string>> rows;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const std::vector<std::string> cells = split(line, ',');
    std::map<std::string, std::string> row;
    for (std::size_t j = 0; j < names.size() && j < cells.size(); ++j) row[names[j]] = cells[j];
    rows.push_back(std::move(row));
  }
  return rows;
}

inline std::map<std::string, std::string> find_row(const std::string &path,
                                                   const std::string &name) {
  for (auto &row : read_rows(path))
    if (row.at("case") == name) return row;
  throw std::runtime_error("no case " + name + " in " + path);
}

}  // namespace panel_detail

// Loads case NAME from the panel folder DIR (cases.csv, references.csv, data/).
inline PanelCase load_panel_case(const std::string &dir, const std::string &name) {
  using namespace panel_detail;
  const auto c = find_row(dir + "/cases.csv", name);
  PanelCase out;
  out.family = *engine::parse_family(c.at("family"));
  out.experts = std::stoi(c.at("experts"));
  out.reference = std::stod(find_row(dir + "/references.csv", name).at("loglik"));

  engine::Problem problem(out.family);
  const std::string file = dir + "/data/" + c.at("data") + ".csv";
  const auto rows = read_rows(file);
  const std::int64_t nrow = static_cast<std::int64_t>(rows.size());
  // Columns whose every cell is a number are numeric, the others labels.
  for (const auto &[column, first] : rows.front()) {
    std::vector<double> values;
    std::vector<std::string> text;
    bool numeric = true;
    for (const auto &row : rows) {
      const std::string &cell = row.at(column);
      text.push_back(cell);
      char *end = nullptr;
      const double v = std::strtod(cell.c_str(), &end);
      numeric = numeric && !cell.empty() && *end == '\0';
      values.push_back(v);
    }
    if (numeric) {
      problem.add_numeric(column, nrow, values.data());
    } else {
      std::vector<const char *> labels;
      for (const std::string &t : text) labels.push_back(t.c_str());
      problem.add_labels(column, nrow, labels.data());
    }
  }
  std::istringstream words(c.at("roles"));
  std::string option, value, first;
  std::string source;
  while (words >> option >> value) {
    const std::vector<std::string> list = split(value, ',');
    using engine::Role;
    const Role role = option == "--cont"         ? Role::continuous
                      : option == "--cat"        ? Role::categorical
                      : option == "--location"   ? Role::location
                      : option == "--response"   ? Role::response
                      : option == "--covariates" ? Role::expert_covariate
                                                 : Role{};
    if (option == "--source")
      source = value;
    else if (option == "--first")
      first = value;
    else if (role == Role{})
      throw std::runtime_error("unknown role option " + option);
    else
      for (const std::string &col : list) problem.set_role(col, role);
  }
  problem.set_source(source, first);
  out.data = problem.dataset();
  return out;
}

}  // namespace korvex::testing
