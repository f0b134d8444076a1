// The engine's pool: every index once, the calling thread alone with one
// thread, distinct workers, nested jobs, errors; sums over blocks that are the
// same bits for any thread count; the cores a process may use.
#include <gtest/gtest.h>
#include <sched.h>
#include <algorithm>
#include <bit>
#include <cstdint>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/parallel.hpp"
#include "engine/thread_pool.hpp"

namespace korvex::engine {
namespace {

// Threads of this process, as the kernel lists them.
int process_threads() {
  int n = 0;
  // Linux gives each live thread of the process one entry in this folder, so the number of entries
  // is the number of threads, the calling one included.
  for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(ThreadPool, RunsEveryIndexExactlyOnce) {
  struct Case {
    int threads;
    std::int64_t count;
  };
  // The cases take in an empty job, fewer indices than threads (8 threads for 3 indices) and a
  // long run of 20000.
  for (const Case c : {Case{1, 0}, Case{1, 7}, Case{2, 1}, Case{3, 2}, Case{4, 1000}, Case{8, 3},
                       Case{8, 20000}}) {
    ThreadPool pool(c.threads);
    // Sized at construction because atomics can be neither copied nor moved; each counter starts
    // at 0.
    std::vector<std::atomic<int>> seen(static_cast<std::size_t>(c.count));
    // A failed ASSERT in here returns from this one call only. Its index then stays uncounted, so
    // the loop below reports it as well.
    pool.for_each(c.count, [&](std::int64_t i, int worker) {
      ASSERT_GE(worker, 0);
      ASSERT_LT(worker, c.threads);
      seen[static_cast<std::size_t>(i)].fetch_add(1);
    });
    for (std::int64_t i = 0; i < c.count; ++i)
      ASSERT_EQ(seen[static_cast<std::size_t>(i)].load(), 1)
          << c.threads << " threads, " << c.count << " indices, index " << i;
  }
}

TEST(ThreadPool, OneThreadRunsInOrderOnTheCallerAndStartsNoThread) {
  // Taken before any pool exists, so that it is the base for both comparisons below.
  const int before = process_threads();
  ThreadPool one(1);
  // Plain vectors without a lock: the calls may append to them only because a pool of one thread
  // makes them one after another.
  std::vector<std::int64_t> order;
  std::vector<int> during;
  one.for_each(5, [&](std::int64_t i, int worker) {
    EXPECT_EQ(worker, 0);
    order.push_back(i);
    during.push_back(process_threads());
  });
  EXPECT_EQ(order, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  for (int n : during) EXPECT_EQ(n, before);
  // The count does see a pool's workers (a sanitizer may add a thread of its
  // own with the first one).
  ThreadPool four(4);
  // Four threads include the caller, so the pool adds three of its own.
  EXPECT_GE(process_threads(), before + 3);
}

TEST(ThreadPool, NestedJobsCompleteAndWorkersNameOneThreadEach) {
  for (int threads : {2, 3, 8}) {
    ThreadPool pool(threads);
    std::mutex m;
    std::map<int, std::thread::id> thread_of;
    // One flag per worker number, set while a leaf call runs under that number. A call that finds
    // its flag already set has met another one using the same number.
    std::vector<std::atomic<bool>> busy(static_cast<std::size_t>(threads));
    std::atomic<std::int64_t> inner_calls{0};
    std::atomic<bool> clash{false}, renamed{false};
    pool.for_each(9, [&](std::int64_t, int) {
      // The inner job goes to the same pool from inside an outer call. A pool whose callers merely
      // waited for a free worker could hang here, with every thread held by an outer index.
      pool.for_each(200, [&](std::int64_t j, int worker) {
        // Leaf calls running at once never share a worker.
        if (busy[static_cast<std::size_t>(worker)].exchange(true)) clash = true;
        {
          std::lock_guard lock(m);
          // The first call under a worker number records its thread. Later ones get that entry
          // back with added false, and their own thread must match it.
          const auto [at, added] = thread_of.emplace(worker, std::this_thread::get_id());
          if (!added && at->second != std::this_thread::get_id()) renamed = true;
        }
        // volatile keeps the compiler from dropping the loop, so that leaf calls last long enough
        // to overlap.
        volatile double x = 0;
        for (std::int64_t r = 0; r < 2000 + j; ++r) x = x + std::sqrt(static_cast<double>(r));
        busy[static_cast<std::size_t>(worker)].store(false);
        inner_calls.fetch_add(1);
      });
    });
    EXPECT_EQ(inner_calls.load(), 9 * 200);
    EXPECT_FALSE(clash) << threads << " threads";
    EXPECT_FALSE(renamed) << threads << " threads";
    // The check above finds one number used by two threads; this one finds one thread using two
    // numbers. Only workers that ran a leaf call are in the map, so no particular count is
    // expected.
    std::vector<std::thread::id> ids;
    for (const auto &[w, id] : thread_of) ids.push_back(id);
    for (std::size_t a = 0; a < ids.size(); ++a)
      for (std::size_t b = a + 1; b < ids.size(); ++b) EXPECT_NE(ids[a], ids[b]);
  }
}

TEST(ThreadPool, RethrowsTheLowestIndexErrorAfterRunningEveryIndex) {
  for (int threads : {1, 4}) {
    ThreadPool pool(threads);
    std::atomic<int> ran{0};
    try {
      pool.for_each(40, [&](std::int64_t i, int) {
        // Counted before the throw, so the three failing calls are part of the 40 expected below.
        ran.fetch_add(1);
        // Listed out of order on purpose: with 4 threads 12 or 31 may be thrown before 7, yet 7
        // has to be the one that reaches the caller.
        if (i == 31 || i == 7 || i == 12) throw std::runtime_error(std::to_string(i));
      });
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error &e) {
      EXPECT_STREQ(e.what(), "7") << threads << " threads";
    }
    EXPECT_EQ(ran.load(), 40);
    // The pool still serves.
    std::atomic<int> again{0};
    pool.for_each(10, [&](std::int64_t, int) { again.fetch_add(1); });
    EXPECT_EQ(again.load(), 10);
  }
}

TEST(RowBlocks, CoverTheRowsInOrderWithBoundariesFromTheRowCountAlone) {
  // 3000000000 does not fit a 32-bit int, so row numbers must stay 64-bit all the way.
  for (std::int64_t rows : {0LL, 1LL, 255LL, 256LL, 257LL, 10000LL, 1000003LL, 3000000000LL}) {
    const RowBlocks blocks = RowBlocks::of(rows);
    const std::int64_t br = blocks.block_rows();
    EXPECT_EQ(br % 96, 0) << rows;
    EXPECT_GE(br, 192) << rows;
    EXPECT_LE(br, 8160) << rows;
    // Where the next block has to begin. Starting at 0 and ending at rows, it rules out gaps and
    // overlaps; for 0 rows it also rules out any block, since each must hold at least one row.
    std::int64_t next = 0;
    for (std::int64_t b = 0; b < blocks.count(); ++b) {
      const RowRange r = blocks.range(b);
      ASSERT_EQ(r.begin, next) << rows;
      ASSERT_GT(r.size(), 0) << rows;
      ASSERT_LE(r.size(), br) << rows;
      next = r.end;
    }
    EXPECT_EQ(next, rows);
  }
}

TEST(SumOverBlocks, SameBitsForAnyThreadCountAndCombinedInBlockOrder) {
  // Terms of very different sizes, so that any other grouping of the
  // additions rounds differently.
  const std::int64_t n = 30011;
  std::vector<double> x(static_cast<std::size_t>(n));
  // Row 0 is 1e16, row 1 is 1.25 * -0.75 = -0.9375 and row 97 is -7.5e15. Doubles near 1e16 are 2
  // apart, so small terms are rounded away or kept depending on what they are added to.
  for (std::int64_t i = 0; i < n; ++i)
    x[static_cast<std::size_t>(i)] =
        (i % 97 == 0 ? 1e16 : 1.0 + 1.0 / static_cast<double>(i + 3)) * (i % 2 == 0 ? 1 : -0.75);
  // 30011 = 58 * 512 + 315, so the blocks cannot all have the full 512 rows.
  const RowBlocks blocks(n, 512);

  // Expected: each block summed in row order, the blocks' sums added in
  // block order; and the same blocks added backwards, which differs.
  std::vector<double> block_sum;
  for (std::int64_t b = 0; b < blocks.count(); ++b) {
    double s = 0;
    for (std::int64_t i = blocks.range(b).begin; i < blocks.range(b).end; ++i)
      s += x[static_cast<std::size_t>(i)];
    block_sum.push_back(s);
  }
  double forward = 0, backward = 0;
  for (double s : block_sum) forward += s;
  for (auto it = block_sum.rbegin(); it != block_sum.rend(); ++it) backward += *it;
  ASSERT_NE(forward, backward) << "the data do not tell the orders apart";

  for (int threads : {1, 2, 3, 8}) {
    ThreadPool pool(threads);
    std::vector<double> partials;
    double total[2] = {};
    sum_over_blocks(pool, blocks, 2, partials, total,
                    [&](RowRange r, std::int64_t, int, double *out) {
                      double s = 0;
                      for (std::int64_t i = r.begin; i < r.end; ++i)
                        s += x[static_cast<std::size_t>(i)];
                      out[0] = s;
                      // The second sum counts rows. Whole numbers this small add exactly, so a
                      // block left out or added twice shows up here whatever the rounding.
                      out[1] = static_cast<double>(r.size());
                    });
    // Comparing the bit patterns is stricter than ==, which takes 0.0 and -0.0 as equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(total[0]), std::bit_cast<std::uint64_t>(forward))
        << threads << " threads: " << total[0] << " against " << forward;
    EXPECT_EQ(total[1], static_cast<double>(n));
  }
}

TEST(AvailableCores, CgroupQuotaTexts) {
  struct Case {
    const char *text;
    std::optional<double> cpus;
  };
  // Quota first, then period: 150000 / 100000 = 1.5 CPUs. The word max, a quota of 0, a third
  // field and text that is no number all give no limit.
  for (const Case c :
       {Case{"max 100000\n", std::nullopt}, Case{"150000 100000\n", 1.5},
        Case{"100000 100000", 1.0}, Case{"", std::nullopt}, Case{"abc 100000", std::nullopt},
        Case{"0 100000", std::nullopt}, Case{"400000 100000 7", std::nullopt}})
    EXPECT_EQ(cgroup2_cpu_limit(c.text), c.cpus) << '"' << c.text << '"';
  // The older layout passes quota and period as two texts, and -1 stands for no quota. A period of
  // 0 must give no limit rather than a division by zero.
  EXPECT_EQ(cgroup1_cpu_limit("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cgroup1_cpu_limit("250000\n", "100000\n"), 2.5);
  EXPECT_EQ(cgroup1_cpu_limit("250000", "0"), std::nullopt);

  struct Cores {
    int cpus;
    std::optional<double> quota;
    int expect;
  };
  // A fractional quota rounds up (1.5 gives 2, 0.2 gives 1), a quota above the CPU count changes
  // nothing, and the result is at least 1 even for 0 CPUs.
  for (const Cores c : {Cores{15, std::nullopt, 15}, Cores{15, 1.5, 2}, Cores{15, 0.2, 1},
                        Cores{4, 8.0, 4}, Cores{0, std::nullopt, 1}, Cores{15, 15.0, 15}})
    EXPECT_EQ(cores_within(c.cpus, c.quota), c.expect) << c.cpus;
}

TEST(AvailableCores, FindsTheCpuControllersFolder) {
  struct Case {
    const char *name, *cgroup, *mountinfo;
    std::optional<std::string> path, mount;
    bool v2;
  };
  // In each line the fourth field is the folder of the hierarchy that is mounted and the fifth is
  // where it is mounted; the file system type follows the dash.
  const char *hybrid_mounts =
      "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
      "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
      "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  // The folder is the mount point plus the process's cgroup path, less the part the mount already
  // starts at: /docker/abc mounted from /docker/abc leaves /sys/fs/cgroup/cpu alone. The
  // controller name must match a whole list item, as cpuset is not cpu. In mountinfo \040 is the
  // octal escape of a blank.
  const Case cases[] = {
      {"v1 beside an unused v2", "4:cpu,cpuacct:/job/7\n3:cpuset:/\n0::/job/7\n", hybrid_mounts,
       "/sys/fs/cgroup/cpu,cpuacct/job/7", "/sys/fs/cgroup/cpu,cpuacct", false},
      {"v2 only", "0::/user.slice/a.scope\n",
       "29 1 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n",
       "/sys/fs/cgroup/user.slice/a.scope", "/sys/fs/cgroup", true},
      {"v1 mounted at the container's own cgroup", "4:cpu:/docker/abc\n",
       "50 40 0:30 /docker/abc /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpu\n",
       "/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu", false},
      {"escaped blank in the mount point", "0::/\n",
       "29 1 0:26 / /mnt/my\\040cg rw - cgroup2 cgroup2 rw\n", "/mnt/my cg", "/mnt/my cg", true},
      {"no CPU controller", "3:cpuset:/\n", hybrid_mounts, std::nullopt, std::nullopt, false},
  };
  for (const Case &c : cases) {
    const auto f = cgroup_cpu_folder(c.cgroup, c.mountinfo);
    // Fatal, so that past the next line both f and the expected path hold a value.
    ASSERT_EQ(f.has_value(), c.path.has_value()) << c.name;
    if (!f) continue;
    EXPECT_EQ(f->path, *c.path) << c.name;
    EXPECT_EQ(f->mount_point, *c.mount) << c.name;
    EXPECT_EQ(f->v2, c.v2) << c.name;
  }
}

TEST(AvailableCores, FollowsTheThreadsAffinityMask) {
  const int all = available_cores();
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_GE(all, 1);
  // An upper bound and not an equality, because a cgroup quota can lower the number further.
  EXPECT_LE(all, CPU_COUNT(&set));
  if (CPU_COUNT(&set) < 2) GTEST_SKIP() << "one CPU only";
  // Two CPUs of the mask, on a thread of its own so that this one keeps its.
  cpu_set_t two;
  CPU_ZERO(&two);
  // Ends only once two CPUs are found, which the skip above guarantees.
  for (int cpu = 0, taken = 0; taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  int restricted = 0;
  std::thread t([&] {
    // Pid 0 means the calling thread, so only t is restricted. If the call fails, restricted stays
    // 0 and the last check fails, as all is at least 1.
    if (sched_setaffinity(0, sizeof two, &two) == 0) restricted = available_cores();
  });
  t.join();
  // all can be 1 despite two CPUs when a quota applies, hence the minimum.
  EXPECT_EQ(restricted, std::min(2, all));
}

}  // namespace
}  // namespace korvex::engine
