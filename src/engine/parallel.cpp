#include "engine/parallel.hpp"

namespace korvex::engine {

std::int64_t RowBlocks::block_rows_for(std::int64_t rows) noexcept {
  // About 256 blocks, so that up to a few dozen threads share them evenly,
  // but no block so short that the calls' fixed costs show, nor so long that
  // its posteriors leave the caches.  Multiples of 96 rows keep the library's
  // tiles of individuals whole.
  constexpr std::int64_t kBlocks = 256, kMultiple = 96, kMin = 2 * 96, kMax = 85 * 96;
  const std::int64_t per = (rows + kBlocks - 1) / kBlocks;
  const std::int64_t rounded = (per + kMultiple - 1) / kMultiple * kMultiple;
  return std::clamp(rounded, kMin, kMax);
}

}  // namespace korvex::engine
