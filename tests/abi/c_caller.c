/* A caller written in plain C: includes the public header, links the shared
 * library and calls the continuous E-step on a small one-covariate problem.
 * The posteriors are checked against Bayes' rule with the univariate normal
 * density evaluated here. */
#include <math.h>
#include <stdio.h>

#include "korvex.h"

int main(void) {
  const int32_t nind = 4, ncont = 1, nexp = 2, nsplit = 2;
  const double xcont[4] = {-1.0, 0.2, 0.9, 2.5};
  const double gate[2] = {0.0, 0.0}; /* both gates give probability 1/2 */
  const double var[2] = {1.0, 4.0};
  const double detcov[2] = {1.0, 4.0};
  const double covinv[2] = {1.0, 0.25};
  const double mean[2] = {0.0, 2.0};
  const double prop[2] = {0.3, 0.7};
  double post[8];
  double obj = -1.0;
  int i, k, failures = 0;

  for (i = 0; i < 8; ++i) post[i] = -7.0; /* never a posterior */
  econt_(&nind, &ncont, &nexp, xcont, post, gate, detcov, covinv, &nsplit, mean, prop, &obj);

  for (i = 0; i < nind; ++i) {
    double dens[2], total = 0.0;
    for (k = 0; k < nexp; ++k) {
      const double z = xcont[i] - mean[k];
      dens[k] = prop[k] * exp(-0.5 * z * z / var[k]) / sqrt(var[k]);
      total += dens[k];
    }
    for (k = 0; k < nexp; ++k) {
      const double expected = dens[k] / total;
      if (fabs(post[i + k * nind] - expected) > 1e-13) {
        printf("POST(%d,%d) = %.17g, expected %.17g\n", i + 1, k + 1, post[i + k * nind], expected);
        ++failures;
      }
    }
  }
  if (!(obj < 0.0) || !isfinite(obj)) {
    printf("OBJ = %.17g is not a finite negative objective\n", obj);
    ++failures;
  }
  printf("%d passed, %d failed\n", failures == 0 ? 1 : 0, failures == 0 ? 0 : 1);
  return failures == 0 ? 0 : 1;
}
