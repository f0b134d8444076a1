// The rows one pass over partitioned data sums over, and the call that
// forms a pass's sums on them (partition.cpp): shared by a partition's pass
// and by the engine's M-step from sums over its own row blocks.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/family.hpp"

namespace korvex::engine {

struct PassRequest;

// Rows that one call of add_pass_sums sums over: NIND individuals, the
// first NSPLIT of the first source, every column with leading dimension
// NIND.
struct SumRows {
  std::int32_t nind = 0, nsplit = 0;
  const double *xcont = nullptr;       // nind x ncont, scaled
  const std::int32_t *xcat = nullptr;  // nind x ncat, codes from 1
  const double *codes = nullptr;       // the same codes as numbers: the gate's first columns
  const std::int32_t *cell = nullptr;  // nind cells from 1 (the location family), else null
  const double *post = nullptr;        // nind x nexp, the pass's posteriors
  // The logistic family: NBETA design columns (the intercept's first) and
  // the response, 0 or 1; else 0 and null.
  std::int32_t nbeta = 0;
  const double *design = nullptr;    // nind x nbeta
  const double *response = nullptr;  // nind
};

// What add_pass_sums works in, kept between calls so that nothing is
// allocated once it has its size.
struct PassScratch {
  std::vector<double> rows;
  std::vector<const double *> columns;
};

// The sums of REQUEST's pass over ROWS (coded as NCONT continuous and NCAT
// categorical variables of at most MAXCAT codes, the means by NCELL cells
// of the location variable, 1 without one) added into VALUES, laid out
// as PassSums::values and zero where the pass adds (W, D, DD and CS unless
// a gate pass, then GL, GG and GI, and for the logistic family the
// experts' own GL, GG and GI of the response on the design).  Entries [0] to [3] are the caller's.
// Every sum runs over the rows in order, in runs of a fixed length: one
// call over some rows gives the same bits whatever else is running.  With
// WANTED (nexp flags; null: every expert) a gate pass leaves the gate sums
// of the experts not wanted at 0: those whose ascents have ended.
void add_pass_sums(Family family, std::int32_t ncont, std::int32_t ncell, std::int32_t ncat,
                   std::int32_t maxcat, const SumRows &rows, const PassRequest &request,
                   PassScratch &scratch, double *values, const std::uint8_t *wanted = nullptr);

}  // namespace korvex::engine
