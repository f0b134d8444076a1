// The data of the two gate residuals from their pass-through arguments, for
// the solver's bindings, which evaluate several points of their family's
// residual in one sweep (models::gate_scores_along_axes).
#pragma once

#include <cstdint>

#include "models/shared/gate_score.hpp"

namespace korvex::independence {

// evalfw_'s data from its arguments 5 to 11.
[[nodiscard]] models::GateData gate_data(const std::int32_t *nind, const double *xcont,
                                         const std::int32_t *xcat, const double *w,
                                         const std::int32_t *nsplit, const std::int32_t *ncont,
                                         const std::int32_t *ncat) noexcept;

}  // namespace korvex::independence

namespace korvex::mecont {

// evalfwcont_'s data from N and its arguments 5 to 8: the design row is
// covariates 1..N, no codes.
[[nodiscard]] models::GateData gate_data(const std::int32_t *n, const std::int32_t *nind,
                                         const double *xcont, const double *w,
                                         const std::int32_t *nsplit) noexcept;

}  // namespace korvex::mecont
