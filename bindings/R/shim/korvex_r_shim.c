/* R's .C interface calls a routine for its side effects on the arguments and
 * drops any return value; these wrappers hand the Real that dpmpar_, enorm_,
 * dpmparcont_ and enormcont_ return back through a last argument. */
#include "korvex.h"

void korvex_r_dpmpar(const int32_t *which, double *value) { *value = dpmpar_(which); }
void korvex_r_dpmparcont(const int32_t *which, double *value) { *value = dpmparcont_(which); }
void korvex_r_enorm(const int32_t *n, const double *x, double *value) { *value = enorm_(n, x); }
void korvex_r_enormcont(const int32_t *n, const double *x, double *value) { *value = enormcont_(n, x); }
