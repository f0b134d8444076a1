#include "engine/parallel.hpp"

namespace korvex::engine {

std::int64_t RowBlocks::block_rows_for(std::int64_t rows) noexcept {
  // About 256 blocks, so that up to a few dozen threads share them evenly,
  // but no block so short that the calls' fixed costs show, nor so long that
  // its scratch leaves the caches.  Multiples of 64 rows keep the library's
  // vector tiles whole.
  constexpr std::int64_t kBlocks = 256, kMultiple = 64, kMin = 256, kMax = 8192;
  const std::int64_t per = (rows + kBlocks - 1) / kBlocks;
  const std::int64_t rounded = (per + kMultiple - 1) / kMultiple * kMultiple;
  return std::clamp(rounded, kMin, kMax);
}

}  // namespace korvex::engine
