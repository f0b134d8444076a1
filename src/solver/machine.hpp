// Machine constants of the solver.
#pragma once

#include <bit>
#include <cstdint>

namespace korvex::solver {

// Stored bit patterns, not values computed at run time: the relative precision
// sits 53 units in the last place below 2^-52, the smallest magnitude is a
// subnormal three units below the smallest normal double, and the largest
// magnitude is about half the largest double, so that a product with it by a
// number below 2 cannot overflow.
inline constexpr double kMachinePrecision =
    std::bit_cast<double>(std::uint64_t{0x3CAFFFFFFFFFFFCB});
inline constexpr double kSmallestMagnitude =
    std::bit_cast<double>(std::uint64_t{0x000FFFFFFFFFFFFD});
inline constexpr double kLargestMagnitude =
    std::bit_cast<double>(std::uint64_t{0x7FE000000000000A});

// 1 selects the precision, 2 the smallest magnitude, anything else the largest.
[[nodiscard]] constexpr double machine_constant(std::int32_t which) noexcept {
  if (which == 1) return kMachinePrecision;
  if (which == 2) return kSmallestMagnitude;
  return kLargestMagnitude;
}

}  // namespace korvex::solver
