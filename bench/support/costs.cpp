#include "support/costs.hpp"

namespace korvex::bench {

std::optional<Cost> roofline_cost(std::string_view routine, const Workload &w) {
  const double n = w.nind, p = w.ncont, K = w.nexp, q = w.ncat;
  const double pairs = n * K;
  const double real = 8.0, integer = 4.0;
  Cost c;
  if (routine == "econt_") {
    c.fma = pairs * (p * p + 3 * p + 6);
    c.transcendental = pairs * 3;
    c.read_bytes = n * p * real;
    c.write_bytes = pairs * real;
  } else if (routine == "eindep_") {
    c.fma = pairs * (p * p + 3 * p + 2 * q + 6);
    c.transcendental = pairs * 3;
    c.read_bytes = n * (p * real + q * integer);
    c.write_bytes = pairs * real;
  } else if (routine == "eloc_") {
    // CATFAC replaces the categorical product: one multiplication.
    c.fma = pairs * (p * p + 3 * p + q + 7);
    c.transcendental = pairs * 3;
    c.read_bytes = n * (p * real + q * real + integer) + pairs * real;
    c.write_bytes = pairs * real;
  } else if (routine == "elogreg_") {
    // No normal density; the running sums add p + 1 operations per pair, and
    // each individual's "indiv" line (19 bytes) goes to the file.
    c.fma = pairs * (2 * p + q + 7);
    c.transcendental = pairs * 2;
    c.read_bytes = n * (p * real + q * integer) + pairs * real;
    c.write_bytes = pairs * real + n * 19.0;
  } else if (routine == "elogreg_-without-lines") {
    c.fma = pairs * (2 * p + q + 7);
    c.transcendental = pairs * 2;
    c.read_bytes = n * (p * real + q * integer) + pairs * real;
    c.write_bytes = pairs * real;
  } else if (routine == "evalfwcont_") {
    // One expert: predictor, residual weight, then the gradient update; the
    // probability E / (E + 1) is a division.
    c.fma = n * (2 * p + 2);
    c.transcendental = n;
    c.division = n;
    c.read_bytes = n * (p + 1) * real;
  } else if (routine == "evalfw_") {
    c.fma = n * (2 * (p + q) + 2);
    c.transcendental = n;
    c.division = n;
    c.read_bytes = n * ((p + 1) * real + q * integer);
  } else if (routine == "fdjac1cont_") {
    // The p perturbed points in one sweep: p residuals' arithmetic, the data
    // read once.
    c.fma = n * p * (2 * p + 2);
    c.transcendental = n * p;
    c.division = n * p;
    c.read_bytes = n * (p + 1) * real;
  } else if (routine == "fdjac1_") {
    c.fma = n * (p + q) * (2 * (p + q) + 2);
    c.transcendental = n * (p + q);
    c.division = n * (p + q);
    c.read_bytes = n * ((p + 1) * real + q * integer);
  } else {
    return std::nullopt;
  }
  return c;
}

}  // namespace korvex::bench
