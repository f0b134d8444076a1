/*
 * Finds how many cores the process may use and runs indexed jobs on a pool of threads. For the
 * cores, two /proc texts give the cgroup's folder, the quotas from there up to the mount point
 * give the smallest limit, and that limit caps the affinity count. In the pool, each job lives on
 * the stack of the thread inside run, and the job list holds only pointers to it. One mutex guards
 * the list, the jobs' counters and the stop flag; it is released only around a body's call and
 * while waiting.
 */
#include "engine/thread_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

namespace korvex::engine {
namespace {

// The worker a pool thread is, set once when it starts.
thread_local const ThreadPool *tl_pool = nullptr;
// Counts only while tl_pool is the pool being asked: a worker of one pool that posts to another is
// worker 0 there.
thread_local int tl_worker = 0;

// Empty pieces are kept: "a,,b" gives three and an empty text gives one. The pieces are views, so
// the text behind s must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = s.find(sep, from);
    out.push_back(
        s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Blanks and the file's final newline must go first, since from_chars skips none. The test of end
// then refuses trailing text such as "100x", and a value beyond 64 bits gives none through ec.
std::optional<std::int64_t> parse_integer(std::string_view s) {
  s = trim(s);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Mount points in mountinfo escape blanks and backslashes as \ooo.
std::string unescape_octal(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs three characters after the backslash, else it is copied as it stands. "\040" becomes 0
    // * 64 + 4 * 8 + 0 = 32, a blank.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view d = s.substr(i + 1, 3);
      if (std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Compares whole items, so "cpu" is found in "cpu,cpuacct" but not in "cpuset".
bool has_item(std::string_view list, std::string_view item) {
  for (std::string_view x : split(list, ','))
    if (x == item) return true;
  return false;
}

std::optional<std::string> read_file(const std::string &path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's mask is larger than cpu_set_t; hardware_concurrency then
  // stands in, and its 0 means unknown.
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
  }
  return std::max(1, CPU_COUNT(&set));
}

// The smallest quota from the cgroup's folder up to its hierarchy's root.
std::optional<double> cgroup_quota(const CgroupCpuFolder &f) {
  std::optional<double> limit;
  std::string dir = f.path;
  // An ancestor's quota binds its descendants too, so every level is read. A level whose files are
  // absent or without a limit leaves `here` empty and the walk goes on.
  for (;;) {
    std::optional<double> here;
    if (f.v2) {
      if (auto text = read_file(dir + "/cpu.max")) here = cgroup2_cpu_limit(*text);
    } else {
      auto quota = read_file(dir + "/cpu.cfs_quota_us");
      auto period = read_file(dir + "/cpu.cfs_period_us");
      if (quota && period) here = cgroup1_cpu_limit(*quota, *period);
    }
    if (here && (!limit || *here < *limit)) limit = here;
    // Tested after the read, so the mount point's own quota counts. From /sys/fs/cgroup/a/b the
    // walk reads that folder, then /sys/fs/cgroup/a, then /sys/fs/cgroup, and ends.
    if (dir.size() <= f.mount_point.size()) return limit;
    const std::size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos || slash < f.mount_point.size()) return limit;
    dir.resize(std::max(slash, f.mount_point.size()));
  }
}

}  // namespace

std::optional<double> cgroup2_cpu_limit(std::string_view cpu_max) {
  const std::vector<std::string_view> f = split(trim(cpu_max), ' ');
  if (f.size() != 2 || f[0] == "max") return std::nullopt;
  const auto quota = parse_integer(f[0]), period = parse_integer(f[1]);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// A quota of -1 parses well and is turned away by the sign test; the same test on the period
// prevents a division by zero.
std::optional<double> cgroup1_cpu_limit(std::string_view quota, std::string_view period) {
  const auto q = parse_integer(quota), p = parse_integer(period);
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  return static_cast<double>(*q) / static_cast<double>(*p);
}

int cores_within(int cpus, std::optional<double> quota) {
  int n = std::max(1, cpus);
  if (quota) {
    // A quota of 1.5 CPUs keeps two threads busy for three quarters of the time.
    const double c = std::ceil(*quota);
    // Compared as doubles before the cast, so a huge quota never overflows int. With 8 CPUs a
    // quota of 1.5 gives 2, and one of 12 leaves 8.
    if (c < n) n = std::max(1, static_cast<int>(c));
  }
  return n;
}

std::optional<CgroupCpuFolder> cgroup_cpu_folder(std::string_view proc_cgroup,
                                                 std::string_view mountinfo) {
  // The process's cgroup in each hierarchy: "id:controllers:path".
  std::optional<std::string_view> v1_path, v2_path;
  for (std::string_view line : split(proc_cgroup, '\n')) {
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
    const std::string_view path = line.substr(b + 1);
    // A v2 line reads "0::/a", with no controllers; a v1 line reads like "4:cpu,cpuacct:/a". The
    // path is all that follows the second colon, so it may hold colons itself.
    if (id == "0" && controllers.empty())
      v2_path = path;
    else if (has_item(controllers, "cpu"))
      v1_path = path;
  }
  // Mounts: "id parent dev root mount_point options [optional...] - type source super_options".
  for (int want_v2 = 0; want_v2 < 2; ++want_v2) {
    // A v1 CPU controller, when there is one, is the one in force.
    const std::optional<std::string_view> &path = want_v2 ? v2_path : v1_path;
    if (!path) continue;
    for (std::string_view line : split(mountinfo, '\n')) {
      // The number of optional fields varies, so the fields after them are counted from the dash
      // and not from the start of the line.
      const std::size_t dash = line.find(" - ");
      if (dash == std::string_view::npos) continue;
      const std::vector<std::string_view> pre = split(line.substr(0, dash), ' ');
      const std::vector<std::string_view> post = split(line.substr(dash + 3), ' ');
      if (pre.size() < 5 || post.size() < 3) continue;
      const bool match =
          want_v2 ? post[0] == "cgroup2" : post[0] == "cgroup" && has_item(trim(post[2]), "cpu");
      if (!match) continue;
      const std::string root = unescape_octal(pre[3]);
      CgroupCpuFolder f;
      f.mount_point = unescape_octal(pre[4]);
      f.v2 = want_v2 != 0;
      // The process's path is relative to the hierarchy's root; the mount
      // shows the part below the mount's own root.  A path outside it (a
      // cgroup namespace) leaves the mount point itself.
      std::string rel(*path);
      // With root "/a" the path "/a/b" becomes "/b". The test of the next character keeps "/ab"
      // from being cut to "b".
      if (root != "/") {
        if (rel.compare(0, root.size(), root) == 0 &&
            (rel.size() == root.size() || rel[root.size()] == '/'))
          rel.erase(0, root.size());
        else
          rel.clear();
      }
      while (!rel.empty() && rel.back() == '/') rel.pop_back();
      // With trailing slashes gone, a path of "/" yields exactly the mount point, where
      // cgroup_quota reads one level and stops.
      f.path = f.mount_point + rel;
      return f;
    }
  }
  return std::nullopt;
}

// When either text cannot be read the quota stays empty and the affinity mask alone decides.
int available_cores() {
  std::optional<double> quota;
  const auto cgroup = read_file("/proc/self/cgroup");
  const auto mounts = read_file("/proc/self/mountinfo");
  if (cgroup && mounts)
    if (const auto folder = cgroup_cpu_folder(*cgroup, *mounts)) quota = cgroup_quota(*folder);
  return cores_within(affinity_cpus(), quota);
}

ThreadPool::ThreadPool(int threads) : size_(std::max(1, threads)) {
  workers_.reserve(static_cast<std::size_t>(size_ - 1));
  try {
    // Workers are numbered from 1, as 0 is left to the calling thread. If a start throws, the
    // destructor will not run, so the threads already started are stopped and joined here;
    // destroying a joinable std::thread would end the process.
    for (int w = 1; w < size_; ++w) workers_.emplace_back([this, w] { worker_loop(w); });
  } catch (const std::exception &e) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread &t : workers_) t.join();
    // A machine that cannot start the threads asked for: an internal error,
    // said in one line with the count that failed.
    throw std::runtime_error("cannot start " + std::to_string(size_) + " threads (" +
                             std::to_string(workers_.size() + 1) + " started): " + e.what());
  }
}

ThreadPool::~ThreadPool() {
  {
    // The flag is set under the mutex, so a worker cannot test it, miss the notification and then
    // sleep for good.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread &t : workers_) t.join();
}

int ThreadPool::current_worker() const noexcept { return tl_pool == this ? tl_worker : 0; }

// Entered and left with the lock held, for an index the caller has already claimed. An exception
// from the body is kept in the job, so it neither ends a worker nor skips the count below.
void ThreadPool::execute(Job &job, std::int64_t index, int worker,
                         std::unique_lock<std::mutex> &lock) {
  lock.unlock();
  std::exception_ptr error;
  try {
    job.call(job.body, index, worker);
  } catch (...) {
    error = std::current_exception();
  }
  lock.lock();
  // Calls end in any order: if index 5 throws and then index 2, the error of 2 replaces that of 5.
  if (error && (job.error_index < 0 || index < job.error_index)) {
    job.error_index = index;
    job.error = error;
  }
  // Wakes all waiters because nested jobs share this condition and each poster tests its own job.
  // The job must not be touched after the lock is released, as its poster may then return.
  if (++job.done == job.count) job_done_.notify_all();
}

void ThreadPool::run(std::int64_t count, void (*call)(void *, std::int64_t, int), void *body) {
  const int worker = current_worker();
  Job job;
  job.count = count;
  job.call = call;
  job.body = body;
  if (size_ == 1) {
    // No workers: the calling thread runs every index, in order.
    std::unique_lock lock(mutex_);
    for (std::int64_t i = 0; i < count; ++i) execute(job, i, worker, lock);
  } else {
    std::unique_lock lock(mutex_);
    // The pointer is to a local, valid because run does not return before every call has ended. A
    // single index wakes nobody, since the poster takes it itself.
    jobs_.push_back(&job);
    if (count > 1) work_ready_.notify_all();
    while (job.next < job.count) execute(job, job.next++, worker, lock);
    // Every index is claimed: no worker can find the job any more.
    jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
    // Workers may still be inside calls that use job and body, so both must stay alive until the
    // last one is counted.
    job_done_.wait(lock, [&] { return job.done == job.count; });
  }
  if (job.error) std::rethrow_exception(job.error);
}

void ThreadPool::worker_loop(int worker) {
  tl_pool = this;
  tl_worker = worker;
  std::unique_lock lock(mutex_);
  for (;;) {
    Job *job = nullptr;
    // Claimable indices are looked for before the stop flag, so a job pointer left null means that
    // the pool stops and nothing is left to claim.
    work_ready_.wait(lock, [&] {
      for (Job *j : jobs_)
        if (j->next < j->count) {
          job = j;
          return true;
        }
      return stopping_;
    });
    if (job == nullptr) return;
    // The argument next++ is evaluated before execute releases the lock, so no two threads claim
    // the same index.
    execute(*job, job->next++, worker, lock);
  }
}

}  // namespace korvex::engine
