// Two-source data drawn from a known mixture of experts, written as CSV, for
// end-to-end tests of the estimation driver.  The tests' own generator
// (random.hpp), so the tests share no code with the program they check.
#pragma once

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "support/random.hpp"

namespace korvex::testing {

inline double logistic(double eta) { return 1.0 / (1.0 + std::exp(-eta)); }

// One expert of a simulated model; which fields are used depends on the family.
struct SimExpert {
  double weight;
  std::vector<double> mean;  // 2 continuous covariates
  std::vector<double> sd;    // 2
  double corr;
  std::vector<std::vector<double>> catprob;   // per categorical variable
  std::vector<std::vector<double>> cellmean;  // location family: per cell, 2
  std::vector<double> beta;                   // logistic family: intercept, slope
  std::vector<double> gate;                   // codes first, then covariates
};

struct SimData {
  std::string csv;
  std::vector<int> expert;  // generating expert per row
};

enum class SimFamily { continuous, independence, location, logistic };

// Columns: src ("S1"/"S2", shuffled among each other), x1, x2 (not in the
// logistic family), categorical c1.. with labels "L1".."Ln" (independence;
// in the location family c1 is the location variable), and for the logistic
// family gate covariate g1, expert covariate z and response y ("no"/"yes").
inline SimData simulate(SimFamily family, const std::vector<SimExpert> &experts, int n,
                        std::uint64_t seed) {
  Random rng(seed);
  std::vector<double> weights;
  for (const SimExpert &e : experts) weights.push_back(e.weight);
  const std::size_t ncat = family == SimFamily::logistic ? 0 : experts[0].catprob.size();
  std::ostringstream o;
  o.precision(17);
  o << "src";
  if (family != SimFamily::logistic) o << ",x1,x2";
  for (std::size_t l = 0; l < ncat; ++l) o << ",c" << l + 1;
  if (family == SimFamily::logistic) o << ",g1,z,y";
  o << "\n";
  SimData sim;
  for (int i = 0; i < n; ++i) {
    const int k = rng.categorical(weights);
    const SimExpert &e = experts[static_cast<std::size_t>(k)];
    sim.expert.push_back(k);
    double eta = 0.0;
    std::ostringstream row;
    row.precision(17);
    if (family == SimFamily::logistic) {
      const double g = rng.normal(), z = rng.normal();
      eta = e.gate[0] * g;
      const bool y = rng.uniform() < logistic(e.beta[0] + e.beta[1] * z);
      row << "," << g << "," << z << "," << (y ? "yes" : "no");
    } else {
      std::vector<int> codes(ncat);
      for (std::size_t l = 0; l < ncat; ++l) codes[l] = rng.categorical(e.catprob[l]) + 1;
      std::vector<double> mu = e.mean;
      if (family == SimFamily::location) mu = e.cellmean[static_cast<std::size_t>(codes[0] - 1)];
      const double u = rng.normal(), v = rng.normal();
      const double x1 = mu[0] + e.sd[0] * u;
      const double x2 = mu[1] + e.sd[1] * (e.corr * u + std::sqrt(1.0 - e.corr * e.corr) * v);
      std::size_t j = 0;
      if (family != SimFamily::continuous)
        for (std::size_t l = 0; l < ncat; ++l) eta += e.gate[j++] * codes[l];
      eta += e.gate[j] * x1 + e.gate[j + 1] * x2;
      row << "," << x1 << "," << x2;
      for (std::size_t l = 0; l < ncat; ++l) row << ",L" << codes[l];
    }
    const bool second = rng.uniform() < logistic(eta);
    o << (second ? "S2" : "S1") << row.str() << "\n";
  }
  sim.csv = o.str();
  return sim;
}

}  // namespace korvex::testing
