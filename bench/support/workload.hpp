// Synthetic two-source data sets and model parameters for the benchmarks and
// the peer comparison, drawn from a known mixture with a fixed seed so that
// every run (and every peer) sees the same numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::bench {

struct Shape {
  std::string name;
  std::int32_t nind, ncont, nexp, ncat;
};

// small: 2,000 x 4 x 3 x 2; medium: 100,000 x 8 x 5 x 3; large: 1,000,000 x 10 x 8 x 4.
const std::vector<Shape> &shapes();
const Shape *find_shape(std::string_view name);

// Everything any routine of the library takes, column-major as the library
// expects.  Individuals 1..nsplit are the first source.  The parameters are
// the generating ones; POST and the sums formed from it are the continuous
// model's posteriors under those parameters, a realistic input for every
// M-step.
struct Workload {
  Shape shape;
  std::int32_t nind, ncont, nexp, ncat, ngate;  // ngate = ncat + ncont
  std::int32_t maxcat, ncell, locvar, nsplit;
  std::vector<std::int32_t> ncats;  // ncat
  std::vector<double> xcont;        // nind x ncont
  std::vector<std::int32_t> xcat;   // nind x ncat, codes 1..ncats(l)
  std::vector<double> xcatr;        // xcat as Reals
  std::vector<std::int32_t> cell;   // nind, xcat(:, locvar)
  std::vector<double> prop;         // nexp
  std::vector<double> mean;         // ncont x nexp
  std::vector<double> cov;          // ncont x ncont x nexp
  std::vector<double> covinv;       // ncont x ncont x nexp
  std::vector<double> detcov;       // nexp
  std::vector<double> gate_cont;    // nexp x ncont (continuous family)
  std::vector<double> gate;         // nexp x (ncat + ncont)
  std::vector<double> catpr;        // ncat x maxcat x nexp
  std::vector<double> cmean;        // ncell x ncont x nexp
  std::vector<double> catfac;       // nind x nexp
  std::vector<double> explik;       // nind x nexp
  std::vector<double> post;         // nind x nexp
  std::vector<double> wsum;         // nexp
  std::vector<double> xsum;         // nexp x ncont
  std::vector<double> catsum;       // nexp x ncat x max(maxcat, ncell)
  std::vector<double> cxsum;        // nexp x ncont x ncell
};

// Built once per shape and kept for the process's lifetime.
const Workload &workload(const Shape &shape);

// Writes every array as raw little-endian binary (float64 or int32) into dir,
// one file per array, plus "manifest.txt": one line per array with its name,
// type (f8/i4) and extents, and the scalars as "scalar NAME VALUE" lines.
void write_workload(const Workload &w, const std::string &dir);

}  // namespace korvex::bench
