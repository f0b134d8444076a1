// Work over the individuals in blocks of rows, with results that are the same
// bits for any number of threads: the block boundaries depend on the number
// of rows alone, each block's work is done by one call in the block's own
// order, and sums over blocks are combined in block order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/thread_pool.hpp"

namespace korvex::engine {

// Rows [begin, end) of one block.
struct RowRange {
  std::int64_t begin = 0, end = 0;
  [[nodiscard]] std::int64_t size() const noexcept { return end - begin; }
};

// ROWS rows cut into blocks of BLOCK_ROWS (the last block shorter).
class RowBlocks {
 public:
  RowBlocks(std::int64_t rows, std::int64_t block_rows)
      : rows_(std::max<std::int64_t>(rows, 0)),
        block_rows_(std::max<std::int64_t>(block_rows, 1)) {}

  // The engine's blocks over ROWS individuals.
  [[nodiscard]] static RowBlocks of(std::int64_t rows) { return {rows, block_rows_for(rows)}; }
  // Rows per block for ROWS individuals: a function of ROWS only.
  [[nodiscard]] static std::int64_t block_rows_for(std::int64_t rows) noexcept;

  [[nodiscard]] std::int64_t rows() const noexcept { return rows_; }
  [[nodiscard]] std::int64_t block_rows() const noexcept { return block_rows_; }
  [[nodiscard]] std::int64_t count() const noexcept {
    return (rows_ + block_rows_ - 1) / block_rows_;
  }
  // The block that holds row I.
  [[nodiscard]] RowRange range_of(std::int64_t i) const noexcept { return range(i / block_rows_); }
  [[nodiscard]] RowRange range(std::int64_t block) const noexcept {
    const std::int64_t begin = block * block_rows_;
    return {begin, std::min(rows_, begin + block_rows_)};
  }

 private:
  std::int64_t rows_, block_rows_;
};

// body(range, block, worker) for every block of BLOCKS.
template <class Body>
void for_each_block(ThreadPool &pool, const RowBlocks &blocks, Body &&body) {
  pool.for_each(blocks.count(),
                [&](std::int64_t b, int worker) { body(blocks.range(b), b, worker); });
}

// Sums of WIDTH values over the blocks: body(range, block, worker, partial)
// writes block's WIDTH values into PARTIAL; then TOTAL(j) = 0 + block 0's
// value + block 1's + ..., in block order.  PARTIALS is the caller's storage
// for count() x WIDTH values, kept between calls so that nothing is allocated
// once it has its size.
template <class Body>
void sum_over_blocks(ThreadPool &pool, const RowBlocks &blocks, std::size_t width,
                     std::vector<double> &partials, double *total, Body &&body) {
  const std::size_t nblock = static_cast<std::size_t>(blocks.count());
  partials.resize(nblock * width);
  pool.for_each(blocks.count(), [&](std::int64_t b, int worker) {
    body(blocks.range(b), b, worker, partials.data() + static_cast<std::size_t>(b) * width);
  });
  for (std::size_t j = 0; j < width; ++j) total[j] = 0.0;
  for (std::size_t b = 0; b < nblock; ++b)
    for (std::size_t j = 0; j < width; ++j) total[j] += partials[b * width + j];
}

}  // namespace korvex::engine
