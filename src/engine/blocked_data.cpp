/*
 * Copies the individuals' arrays into the blocked layout once, at construction, so that block()
 * only has to work out pointers. Each DataBlock points into this object's vectors and owns
 * nothing, so it must not outlive the object or an assignment to it.
 */
#include "engine/blocked_data.hpp"

#include <algorithm>

namespace korvex::engine {

BlockedData::BlockedData(std::int32_t nind, std::int32_t nsplit, std::int32_t ncont,
                         std::int32_t ncat, const double *xcont, const std::int32_t *xcat,
                         bool codes_as_reals, const std::vector<std::int32_t> &cell)
    : blocks_(RowBlocks::of(nind)),
      nsplit_(nsplit),
      ncont_(std::max(ncont, 0)),
      ncat_(std::max(ncat, 0)),
      cell_(cell) {
  const std::size_t n = static_cast<std::size_t>(blocks_.rows());
  const std::size_t p = static_cast<std::size_t>(ncont_), c = static_cast<std::size_t>(ncat_);
  xcont_.resize(n * p);
  to_blocks(blocks_, p, xcont, xcont_.data());
  if (c > 0) {
    xcat_.resize(n * c);
    to_blocks(blocks_, c, xcat, xcat_.data());
    if (codes_as_reals) xcatr_.assign(xcat_.begin(), xcat_.end());
  }
  // A column is the same in either layout.
}

DataBlock BlockedData::block(std::int64_t b) const noexcept {
  DataBlock blk;
  blk.rows = blocks_.range(b);
  blk.nind = static_cast<std::int32_t>(blk.rows.size());
  // The first-source rows end at nsplit_, so the block holds those between its begin and that
  // point. With nsplit_ = 250, a block of rows [200, 300) gets 50; one starting at 300 is clamped
  // from -50 to 0.
  blk.nsplit = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(nsplit_ - blk.rows.begin, 0, blk.rows.size()));
  const std::size_t at = static_cast<std::size_t>(blk.rows.begin);
  blk.xcont = xcont_.data() + at * static_cast<std::size_t>(ncont_);
  if (!xcat_.empty()) blk.xcat = xcat_.data() + at * static_cast<std::size_t>(ncat_);
  if (!xcatr_.empty()) blk.xcatr = xcatr_.data() + at * static_cast<std::size_t>(ncat_);
  if (!cell_.empty()) blk.cell = cell_.data() + at;
  return blk;
}

}  // namespace korvex::engine
