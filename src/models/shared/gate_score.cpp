/*
 * Wraps the templated score kernel in one ordinary function.
 */
#include "models/shared/gate_score.hpp"

namespace korvex::models {
namespace {
KORVEX_DISPATCHED_KERNEL(run_gate_score, gate_score_kernel, GateScoreLanes)
}  // namespace

// Overwrites fvec; acc needs no clearing beforehand.
void gate_score(const GateScoreLanes &a) noexcept { run_gate_score(a); }

}  // namespace korvex::models
