// Every text of every diagnostic line the library writes, in one place; the
// routines take their texts from here and include/korvex.h lists the lines.
// The texts stand exactly as callers' tools match them (solver texts
// included, with their historical spellings).
#pragma once

#include <string_view>

namespace korvex::diag_text {

// Standard output.
// checkcont_: a joint density that is exactly 0, followed by INDIV.
inline constexpr std::string_view kZeroDensity = "zero mixture density for entity ";
// hybrd_, hybrdcont_: the input check failed (alone on its line).
inline constexpr std::string_view kHybrdInputPlain = "INFO = 0 in HYBRD";
inline constexpr std::string_view kHybrdInputCont = "INFO = 0 in HYBRDcont";
// hybrd_, hybrdcont_: MODE is not 2 (alone; the solve goes on).
inline constexpr std::string_view kModeNot2 = "MODE .NE. 2";
// hybrd_, hybrdcont_: the first DIAG(j) that is not positive, followed by it and j.
inline constexpr std::string_view kDiagNotPositive = "DIAG(J) .LE. ZERO, j";
// hybrd1_, hybrd1cont_: the five lines of a failed input check, in this
// order, the first four followed by N, (N*(3N+13))/2, TOL and LWA.
inline constexpr std::string_view kHybrd1N = "N";
inline constexpr std::string_view kHybrd1WorkLength = "(N*(3*N + 13))/2";
inline constexpr std::string_view kHybrd1Tol = "TOL";
inline constexpr std::string_view kHybrd1Lwa = "LWA";
inline constexpr std::string_view kHybrd1Input = "info = 0 in HBRYD1";
// Any model routine or residual whose work arrays cannot be obtained,
// followed by the routine's exported name.
inline constexpr std::string_view kWorkArrayFailure = "work array could not be obtained in ";

// The file channel (elogreg_): one line per individual, followed by its index.
inline constexpr std::string_view kIndividual = "indiv";

}  // namespace korvex::diag_text
