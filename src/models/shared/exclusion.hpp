// The thresholds below which an expert's weight (and in the Gaussian
// families its density) excludes it for an individual, as include/korvex.h
// states them: 1e-30 and 1e-40 rounded to single precision and widened, not
// the doubles nearest to those decimals.  kExclusionThreshold serves the
// continuous E-step and the four check routines, kSubnormalExclusionThreshold
// the independence and logistic E-steps.
#pragma once

#include "korvex.h"

namespace korvex::models {

inline constexpr double kExclusionThreshold = KORVEX_EXCLUSION_THRESHOLD;
inline constexpr double kSubnormalExclusionThreshold = KORVEX_SUBNORMAL_EXCLUSION_THRESHOLD;
static_assert(kExclusionThreshold == static_cast<double>(1e-30f));
static_assert(kSubnormalExclusionThreshold == static_cast<double>(1e-40f));

}  // namespace korvex::models
