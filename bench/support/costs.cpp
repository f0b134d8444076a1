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
  } else if (routine == "evalfwcont_" || routine == "evalfw_" || routine == "fdjac1cont_" ||
             routine == "fdjac1_") {
    // The gate residual at `points` points (1, or the Jacobian's N in one
    // sweep), per individual and point: the predictor and the gradient
    // update, q + p multiply-adds each; E + 1, the overflow guard (one
    // minimum), t - p and the weight's product; one exponential, which must
    // be the library's own, and the division E / (E + 1).  The data are
    // read once whatever the number of points.
    const bool cont = routine == "evalfwcont_" || routine == "fdjac1cont_";
    const double ncoef = cont ? p : p + q;
    const double points = routine[0] == 'f' ? ncoef : 1.0;
    c.fma = n * points * (2 * ncoef + 4);
    c.library_exp = n * points;
    c.division = n * points;
    c.read_bytes = n * ((p + 1) * real + (cont ? 0.0 : q * integer));
  } else {
    return std::nullopt;
  }
  return c;
}

}  // namespace korvex::bench
