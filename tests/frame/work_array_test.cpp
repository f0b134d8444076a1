// Work arrays: sizes from clamped counts in 64-bit arithmetic.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "frame/extent.hpp"
#include "frame/work_array.hpp"

namespace korvex {
namespace {

// Checks the count arithmetic first and then the arrays sized with it. Sums and products that do
// not fit stop at the largest Count, and a WorkArray asked for that size reports failure through
// ok() with size 0. A caller can therefore compute a size, construct its arrays and test them
// together with all_obtained.
TEST(Counts, NegativeCountsAreZero) {
  EXPECT_EQ(clamp_count(-5), 0);
  EXPECT_EQ(clamp_count(std::numeric_limits<std::int32_t>::min()), 0);
  EXPECT_EQ(clamp_count(7), 7);
}

TEST(Counts, ProductsOfLargeCountsDoNotWrap) {
  const Count big = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(count_product(big, big), big * big);  // about 2^62, exact in 64 bits
  // The true product is about 2^93, so the result stays at the limit.
  EXPECT_EQ(count_product(big, big, big), std::numeric_limits<Count>::max());
  EXPECT_EQ(count_product(0, big, big), 0);
  EXPECT_EQ(count_sum(std::numeric_limits<Count>::max(), 1), std::numeric_limits<Count>::max());
}

TEST(WorkArray, ZeroCountStillGivesAValidArray) {
  WorkArray w(0);
  EXPECT_TRUE(w.ok());
  EXPECT_NE(w.data(), nullptr);
  EXPECT_EQ(w.size(), 0);
}

TEST(WorkArray, HoldsWhatIsWritten) {
  WorkArray w(1000);
  ASSERT_TRUE(w.ok());
  for (Count i = 0; i < 1000; ++i) w[i] = static_cast<double>(i) * 0.5;
  double sum = 0;
  for (Count i = 0; i < 1000; ++i) sum += w[i];
  // All partial sums are multiples of 0.5 and small, so the total of 249750 is exact.
  EXPECT_EQ(sum, 0.5 * 999 * 1000 / 2);
}

TEST(WorkArray, BeyondTwoToThe28ElementsIsAllowed) {
  // 2^28 + 1 elements (2 GiB): the size is computed in 64 bits, not 32.
  if constexpr (sizeof(void *) < 8) GTEST_SKIP();
  const Count n = (Count{1} << 28) + 1;
  WorkArray w(n);
  if (!w.ok()) GTEST_SKIP() << "not enough memory here";
  w[n - 1] = 3.0;
  EXPECT_EQ(w.size(), n);
  EXPECT_EQ(w[n - 1], 3.0);
}

TEST(WorkArray, UnobtainableSizeIsReportedNotThrown) {
  WorkArray w(std::numeric_limits<Count>::max());
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.size(), 0);
  WorkArray fine(3);
  EXPECT_FALSE(all_obtained(fine, w));
  EXPECT_TRUE(all_obtained(fine));
}

}  // namespace
}  // namespace korvex
