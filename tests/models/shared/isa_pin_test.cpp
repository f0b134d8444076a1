// KORVEX_ISA: the values it accepts and what each pins, and a process started
// with it set dispatches to the pinned set and computes exactly what this
// process computes with that set.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "models/shared/isa_workload.hpp"
#include "models/shared/simd.hpp"
#include "support/run_program.hpp"

namespace {

using korvex::simd::Isa;
using korvex::simd::pinned_isa;

TEST(IsaPin, ValuesNarrowToTheProcessor) {
  struct Case {
    const char *value;
    Isa processor, pinned;
  };
  const Case cases[] = {
      {nullptr, Isa::kAvx512, Isa::kAvx512},      {"", Isa::kAvx2, Isa::kAvx2},
      {"baseline", Isa::kAvx512, Isa::kBaseline}, {"avx2", Isa::kAvx512, Isa::kAvx2},
      {"avx512", Isa::kAvx512, Isa::kAvx512},     {"avx512", Isa::kAvx2, Isa::kAvx2},
      {"avx2", Isa::kBaseline, Isa::kBaseline},   {"AVX2", Isa::kAvx512, Isa::kAvx512},
      {"avx2 ", Isa::kAvx512, Isa::kAvx512},      {"sse2", Isa::kAvx2, Isa::kAvx2},
  };
  for (const Case &c : cases)
    EXPECT_EQ(pinned_isa(c.value, c.processor), c.pinned) << (c.value ? c.value : "(unset)");
}

std::vector<std::string> hex_lines(const std::vector<double> &values) {
  std::vector<std::string> lines;
  for (const double v : values) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016" PRIx64, bits);
    lines.emplace_back(buf);
  }
  return lines;
}

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return lines;
}

TEST(IsaPin, ProcessStartedWithTheVariableUsesThePinnedSet) {
  // Sets above the one this process may use (KORVEX_ISA may pin it too) are
  // left out.
  const Isa widest = korvex::simd::best_isa();
  const struct {
    const char *value;
    Isa isa;
  } sets[] = {{"baseline", Isa::kBaseline}, {"avx2", Isa::kAvx2}, {"avx512", Isa::kAvx512}};
  std::vector<std::string> outputs_seen;
  for (const auto &set : sets) {
    if (static_cast<int>(set.isa) > static_cast<int>(widest)) continue;
    SCOPED_TRACE(set.value);
    const Isa before = korvex::simd::use_isa_for_testing(set.isa);
    const std::vector<std::string> expected = hex_lines(korvex::testing::isa_workload_outputs());
    korvex::simd::use_isa_for_testing(before);
    const korvex::testing::ProgramRun run = korvex::testing::run_program(
        "/usr/bin/env", {std::string("KORVEX_ISA=") + set.value, KORVEX_ISA_PROBE});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = split_lines(run.out);
    ASSERT_EQ(lines.size(), expected.size() + 1);
    EXPECT_EQ(lines[0], std::to_string(static_cast<int>(set.isa)));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);
    outputs_seen.push_back(run.out.substr(run.out.find('\n')));
  }
  // The wide sets fuse multiply-adds and differ from the baseline in last
  // bits, so the comparison above tells a wide set from the baseline.
  for (std::size_t a = 1; a < outputs_seen.size(); ++a) EXPECT_NE(outputs_seen[a], outputs_seen[0]);
}

}  // namespace
