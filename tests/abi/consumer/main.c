/* A user's program built against the installed package. */
#include <stdio.h>

#include "korvex.h"

int main(void) {
  const int32_t which = 1;
  const double eps = dpmpar_(&which);
  printf("%.17g\n", eps);
  return eps > 2.2e-16 && eps < 2.3e-16 ? 0 : 1;
}
