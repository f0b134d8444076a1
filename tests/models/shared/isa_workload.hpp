// One E-step workload whose outputs show which instruction set ran: the
// continuous and the independence E-steps on two whole tiles and a short one,
// with covariates whose quadratic forms the wide sets fuse differently.
#pragma once

#include <cstdint>
#include <vector>

#include "korvex.h"
#include "support/random.hpp"

namespace korvex::testing {

// POST and OBJ of econt_, then of eindep_, end to end.
inline std::vector<double> isa_workload_outputs() {
  const std::int32_t nind = 2 * 96 + 23, ncont = 3, nexp = 3, ncat = 2, maxcat = 3, nsplit = 101;
  Random rng(11);
  std::vector<double> x(nind * ncont), gate_cont(nexp * ncont), gate(nexp * (ncat + ncont));
  std::vector<double> covinv, detcov, mean, catpr, prop = {0.5, 0.3, 0.2};
  std::vector<std::int32_t> xcat(nind * ncat);
  for (double &v : x) v = 1.7 * rng.normal();
  for (std::int32_t &c : xcat) c = 1 + rng.categorical({0.3, 0.3, 0.4});
  for (double &v : gate_cont) v = 0.4 * rng.normal();
  for (double &v : gate) v = 0.3 * rng.normal();
  for (int k = 0; k < nexp; ++k) {
    double det_inv = 1.0;
    for (int l = 0; l < ncont; ++l) {
      for (int m = 0; m < ncont; ++m) covinv.push_back(l == m ? 0.6 + 0.2 * k + 0.1 * l : 0.07);
      det_inv *= 0.6 + 0.2 * k + 0.1 * l;
      mean.push_back(rng.normal());
    }
    detcov.push_back(1.0 / det_inv);
    for (int c = 0; c < maxcat; ++c)
      for (int l = 0; l < ncat; ++l) catpr.push_back(0.25 + 0.1 * c + 0.03 * l + 0.02 * k);
  }
  std::vector<double> out, post(nind * nexp);
  double obj = 0.0;
  econt_(&nind, &ncont, &nexp, x.data(), post.data(), gate_cont.data(), detcov.data(),
         covinv.data(), &nsplit, mean.data(), prop.data(), &obj);
  out.insert(out.end(), post.begin(), post.end());
  out.push_back(obj);
  eindep_(&nind, &ncont, &nexp, &maxcat, &ncat, x.data(), xcat.data(), post.data(), gate.data(),
          detcov.data(), covinv.data(), &nsplit, mean.data(), catpr.data(), prop.data(), &obj);
  out.insert(out.end(), post.begin(), post.end());
  out.push_back(obj);
  return out;
}

}  // namespace korvex::testing
