// Faults found by the sweeps and the fuzzers, each pinned where it was found.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "korvex.h"
#include "support/capture.hpp"

namespace korvex::testing {
namespace {

// The driver's minimum length (N*(3N+13))/2 was formed as a 64-bit product,
// which overflows for N near either end of the Integer range.  Its half fits
// in 64 bits; the line shows it saturated to the Integer field.
TEST(Regression, SimpleDriverLengthOfExtremeOrdersIsExactAndSaturated) {
  struct Case {
    std::int32_t n;
    const char *length_line;
  };
  const Case cases[] = {
      {INT_MIN, " (N*(3*N + 13))/2  2147483647"}, {INT_MAX, " (N*(3*N + 13))/2  2147483647"},
      {-1, " (N*(3*N + 13))/2          -5"},      {-7, " (N*(3*N + 13))/2          28"},
      {-4, " (N*(3*N + 13))/2          -2"},
  };
  for (const Case &c : cases) {
    const std::int32_t lwa = 3, nind = 0, ncont = 0, ncat = 0, nsplit = 0;
    const double tol = 1e-9;
    double x[1] = {7}, fvec[1] = {7}, wa[3] = {7, 7, 7}, none[1] = {0};
    std::int32_t info = -9, xcat[1] = {0};
    for (bool plain : {true, false}) {
      const auto lines = stdout_lines_of([&] {
        if (plain)
          hybrd1_(&c.n, x, fvec, &tol, &info, wa, &lwa, &nind, none, xcat, none, &nsplit, &ncont,
                  &ncat);
        else
          hybrd1cont_(&c.n, x, fvec, &tol, &info, wa, &lwa, &nind, none, none, &nsplit, &ncont);
      });
      ASSERT_EQ(lines.size(), 5u) << c.n;
      EXPECT_EQ(lines[1], c.length_line) << "N = " << c.n;
      EXPECT_EQ(info, 0);
      EXPECT_EQ(x[0], 7.0);
      EXPECT_EQ(wa[2], 7.0);
    }
  }
}

}  // namespace
}  // namespace korvex::testing
