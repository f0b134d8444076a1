// The individuals again, block by block, for E-steps called one block at a
// time.  A library routine takes arrays whose leading dimension is its own
// NIND, so a block of rows of an nind x width array is not an argument it can
// take in place; the blocked layout stores block b's rows as an nb x width
// column-major array of its own, at offset begin(b) * width.  Blocks are runs
// of consecutive individuals, and the individuals are ordered by source, so a
// block's first-source rows come first and its own split index is the number
// of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/parallel.hpp"

namespace korvex::engine {

// One block as a library call sees it.
struct DataBlock {
  RowRange rows;                       // in the fit's order of individuals
  std::int32_t nind = 0, nsplit = 0;   // the block's own counts
  const double *xcont = nullptr;       // nind x ncont
  const std::int32_t *xcat = nullptr;  // nind x ncat
  const double *xcatr = nullptr;       // nind x ncat, the codes as Reals
  const std::int32_t *cell = nullptr;  // nind cells
};

// Element (i, j) of an array laid out by blocks: block b holds rows
// [begin, end) as an (end - begin) x width array at begin * width.
[[nodiscard]] inline std::size_t blocked_index(const RowRange &r, std::size_t width, std::int64_t i,
                                               std::size_t j) noexcept {
  return static_cast<std::size_t>(r.begin) * width + static_cast<std::size_t>(i - r.begin) +
         j * static_cast<std::size_t>(r.size());
}

// COUNT rows of WIDTH columns from FROM (leading dimension FROM_LD) to TO
// (leading dimension TO_LD).
template <class T>
void copy_rows(std::size_t count, std::size_t width, const T *from, std::size_t from_ld, T *to,
               std::size_t to_ld) {
  for (std::size_t j = 0; j < width; ++j)
    for (std::size_t i = 0; i < count; ++i) to[i + j * to_ld] = from[i + j * from_ld];
}

// FULL (rows x width, column-major, rows = blocks.rows()) into BLOCKED.
template <class T>
void to_blocks(const RowBlocks &blocks, std::size_t width, const T *full, T *blocked) {
  const std::size_t n = static_cast<std::size_t>(blocks.rows());
  for (std::int64_t b = 0; b < blocks.count(); ++b) {
    const RowRange r = blocks.range(b);
    const std::size_t nb = static_cast<std::size_t>(r.size()),
                      at = static_cast<std::size_t>(r.begin);
    copy_rows(nb, width, full + at, n, blocked + at * width, nb);
  }
}

class BlockedData {
 public:
  BlockedData() = default;
  // The blocks of RowBlocks::of(nind) over data of nind individuals, nsplit
  // of them first-source: XCONT (nind x ncont), XCAT (nind x ncat, none when
  // ncat = 0), the codes again as Reals when CODES_AS_REALS, and CELL (nind,
  // or empty).
  BlockedData(std::int32_t nind, std::int32_t nsplit, std::int32_t ncont, std::int32_t ncat,
              const double *xcont, const std::int32_t *xcat, bool codes_as_reals,
              const std::vector<std::int32_t> &cell);

  [[nodiscard]] const RowBlocks &blocks() const noexcept { return blocks_; }
  [[nodiscard]] DataBlock block(std::int64_t b) const noexcept;

 private:
  RowBlocks blocks_{0, 1};
  std::int32_t nsplit_ = 0, ncont_ = 0, ncat_ = 0;
  std::vector<double> xcont_, xcatr_;
  std::vector<std::int32_t> xcat_, cell_;
};

}  // namespace korvex::engine
