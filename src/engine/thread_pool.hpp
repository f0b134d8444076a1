// The engine's threads: a small pool of its own over std::thread, and the
// number of cores the process may use.
//
// A pool of T threads is the calling thread plus T - 1 workers; a pool of one
// thread creates none and runs everything on the calling thread.  Work is
// handed out as jobs of COUNT indices; the thread that posts a job takes part
// in it, idle workers claim its indices one at a time, and a body may post a
// job of its own (parallel starts, each with parallel blocks inside).  A
// thread that posts a job claims only that job's indices until it completes,
// so a job never waits behind unrelated work.  Idle workers take the oldest
// job that still has indices, which spreads coarse work (starts) before fine
// work (blocks).
//
// Which thread runs which index varies from run to run; what a caller computes
// must therefore depend only on the index (see parallel.hpp for blocks whose
// boundaries depend on the data size alone and sums combined in block order).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvex::engine {

// Cores this process may run on: the CPUs of the calling thread's affinity
// mask (sched_getaffinity), capped by the CPU quota of its cgroup (v2
// cpu.max, v1 cpu.cfs_quota_us / cpu.cfs_period_us, the smallest along the
// path to the root), rounded up; at least 1.
[[nodiscard]] int available_cores();

// The pieces of available_cores, on texts, so that they can be tested.
// A cgroup v2 "cpu.max" text ("max 100000" or "150000 100000"): the quota in
// CPUs, none when unlimited or unreadable.
[[nodiscard]] std::optional<double> cgroup2_cpu_limit(std::string_view cpu_max);
// cgroup v1 quota and period texts (microseconds; a quota of -1 is no limit).
[[nodiscard]] std::optional<double> cgroup1_cpu_limit(std::string_view quota,
                                                      std::string_view period);
// CPUS cores of the affinity mask under an optional quota in CPUs.
[[nodiscard]] int cores_within(int cpus, std::optional<double> quota);

// Where the CPU controller's files of this process live, from the texts of
// /proc/self/cgroup and /proc/self/mountinfo: the cgroup's folder and whether
// it is a v2 hierarchy.  None when the process has no CPU controller mounted.
struct CgroupCpuFolder {
  std::string path;
  std::string mount_point;  // the folder's ancestors up to here carry limits too
  bool v2 = false;
};
[[nodiscard]] std::optional<CgroupCpuFolder> cgroup_cpu_folder(std::string_view proc_cgroup,
                                                               std::string_view mountinfo);

class ThreadPool {
 public:
  // THREADS >= 1 threads in all, the calling thread included.
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool &) = delete;
  ThreadPool &operator=(const ThreadPool &) = delete;

  [[nodiscard]] int size() const noexcept { return size_; }

  // Calls body(index, worker) for every index in [0, count), on the calling
  // thread and the pool's workers, and returns when every call has returned.
  // WORKER, in [0, size()), identifies the thread: no two calls running at
  // the same time share one, so it can select per-thread scratch.  The
  // calling thread is worker 0 unless it is itself one of the pool's workers.
  // When calls throw, every index still runs and the exception of the lowest
  // index is rethrown.  Only one thread outside the pool may call this at a
  // time; bodies may call it again (nested jobs).
  template <class Body>
  void for_each(std::int64_t count, Body &&body) {
    if (count <= 0) return;
    using Fn = std::remove_reference_t<Body>;
    run(
        count,
        [](void *b, std::int64_t index, int worker) { (*static_cast<Fn *>(b))(index, worker); },
        static_cast<void *>(&body));
  }

 private:
  struct Job {
    std::int64_t count = 0;
    std::int64_t next = 0;  // first index not yet claimed
    std::int64_t done = 0;  // indices whose call has returned
    void (*call)(void *, std::int64_t, int) = nullptr;
    void *body = nullptr;
    std::int64_t error_index = -1;
    std::exception_ptr error;
  };

  void run(std::int64_t count, void (*call)(void *, std::int64_t, int), void *body);
  void worker_loop(int worker);
  // Runs one index of JOB (lock released meanwhile) and records its end.
  void execute(Job &job, std::int64_t index, int worker, std::unique_lock<std::mutex> &lock);
  [[nodiscard]] int current_worker() const noexcept;

  int size_;
  std::mutex mutex_;
  std::condition_variable work_ready_;  // a job was posted, or the pool stops
  std::condition_variable job_done_;    // some job's last index returned
  std::vector<Job *> jobs_;             // jobs with indices left to claim, oldest first
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace korvex::engine
