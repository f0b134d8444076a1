// Failed allocation: a count whose work arrays cannot be had in a process
// with a capped address space.  The routine reports it in one line, writes
// none of its outputs (OBJ becomes NaN where the routine has one) and the
// process carries on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/checked_call.hpp"
#include "support/child_process.hpp"
#include "support/routine_table.hpp"

namespace korvex::testing {
namespace {

// 2^27 Reals are 1 GiB: within the element limit of a work array, far beyond
// what the capped child can map.
constexpr std::int32_t kHuge = 1 << 27;

struct Unobtainable {
  const char *routine;
  const char *count;           // the Integer raised to kHuge after the call is built
  const char *also = nullptr;  // a second Integer raised with it
};
// checklogreg_ takes no work array, so it has nothing to fail.
constexpr Unobtainable kCases[] = {
    {"econt_", "NEXP"},      {"evalfwcont_", "NCONT"}, {"mcont_", "NIND"},
    {"checkcont_", "NCONT"}, {"eindep_", "NEXP"},      {"evalfw_", "NCAT", "N"},
    {"mindep_", "NIND"},     {"checkindep_", "NCONT"}, {"eloc_", "NEXP"},
    {"mloc_", "NIND"},       {"checkloc_", "NCONT"},   {"elogreg_", "NEXP"},
    {"mlogreg_", "NIND"},
};

std::size_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Exit codes of the child.
enum : int { kOk = 0, kOutputWritten = 10, kObjNotNaN = 11, kOutOfExtent = 12, kNoDir = 13 };

TEST(FailedAllocation, ReportsOneLineWritesNoOutputAndTheProcessLives) {
  if (!kAddressSpaceCapUsable) GTEST_SKIP() << "sanitizer runtimes cannot run under an address cap";
  int tried = 0;
  for (const Unobtainable &c : kCases) {
    void *fn = resolve(c.routine);
    if (fn == nullptr) continue;
    const Row *row = nullptr;
    for (const Row &r : all_rows())
      if (std::string(r.name) == c.routine) row = &r;
    const Bound b{row, fn};
    const std::string dir = fresh_directory();
    ASSERT_FALSE(dir.empty());
    const ChildResult r = run_child_capturing_stdout([&] {
      if (chdir(dir.c_str()) != 0) return static_cast<int>(kNoDir);
      SeededSource src(5);
      Invocation v = b.make(Shape{}, src);
      v.find(c.count)->ints()[0] = kHuge;
      if (c.also != nullptr) v.find(c.also)->ints()[0] = kHuge + 2;  // N = NCAT + NCONT
      const Snapshot before = v.snapshot();
      limit_address_space(mapped_bytes() + (std::size_t{256} << 20));
      const auto problems = checked_call(b, v, {.require_full_outputs = false});
      if (!problems.empty()) return static_cast<int>(kOutOfExtent);
      const Snapshot after = v.snapshot();
      for (std::size_t k = 0; k < v.args.size(); ++k) {
        if (v.args[k]->name() == "OBJ") {
          if (!std::isnan(v.args[k]->reals()[0]) || is_sentinel(v.args[k]->reals()[0]))
            return static_cast<int>(kObjNotNaN);
          continue;
        }
        if (v.args[k]->role() != Role::scratch && after.buffers[k] != before.buffers[k])
          return static_cast<int>(kOutputWritten);
      }
      return static_cast<int>(kOk);
    });
    ++tried;
    EXPECT_TRUE(r.exited(kOk)) << c.routine << " with " << c.count << " = 2^27: "
                               << (WIFEXITED(r.status)
                                       ? "exit code " + std::to_string(WEXITSTATUS(r.status))
                                       : std::string("crashed"));
    EXPECT_EQ(
        r.lines,
        std::vector<std::string>{std::string(" work array could not be obtained in ") + c.routine})
        << c.routine;
    // No work array, no computation: the file channel is not even opened.
    EXPECT_NE(access((dir + "/fort.30").c_str(), F_OK), 0) << c.routine;
  }
  EXPECT_EQ(tried, static_cast<int>(std::size(kCases)));
}

}  // namespace
}  // namespace korvex::testing
