// Running a piece of a test in a forked process of its own that reports back
// what it computed and what it wrote to standard output; optionally in another
// working directory and with a limit on its address space, ending with _exit
// right after the work is done.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace korvex::test {

struct ChildOptions {
  std::string workdir;             // chdir here first when not empty
  long long address_headroom = 0;  // bytes of address space above the current size, 0 = no limit
};

struct ChildResult {
  int exit_status = -1;        // -1 when the child did not exit normally
  std::string out;             // what the child wrote to standard output
  std::vector<double> values;  // what the body returned
};

// A fresh directory under the system's temporary folder.
inline std::string fresh_temp_dir() {
  char name[] = "/tmp/korvex-test-XXXXXX";
  const char *dir = ::mkdtemp(name);
  return dir ? std::string(dir) : std::string();
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline long long current_address_space() {
  std::ifstream statm("/proc/self/statm");
  long long pages = 0;
  statm >> pages;
  return pages * ::sysconf(_SC_PAGESIZE);
}

inline ChildResult run_capturing_child(const std::function<std::vector<double>()> &body,
                                       const ChildOptions &options = {}) {
  ChildResult result;
  char out_name[] = "/tmp/korvex-stdout-XXXXXX";
  const int out_fd = ::mkstemp(out_name);
  int pipe_fd[2];
  if (out_fd < 0 || ::pipe(pipe_fd) != 0) return result;
  std::fflush(stdout);  // the child must not repeat the parent's buffered output
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fd[0]);
    ::dup2(out_fd, 1);
    if (!options.workdir.empty() && ::chdir(options.workdir.c_str()) != 0) ::_exit(90);
    if (options.address_headroom > 0) {
      const rlim_t limit = static_cast<rlim_t>(current_address_space() + options.address_headroom);
      const rlimit r{limit, limit};
      if (::setrlimit(RLIMIT_AS, &r) != 0) ::_exit(91);
    }
    const std::vector<double> values = body();
    std::fflush(stdout);
    const char *p = reinterpret_cast<const char *>(values.data());
    std::size_t n = values.size() * sizeof(double);
    while (n > 0) {
      const ssize_t w = ::write(pipe_fd[1], p, n);
      if (w <= 0) ::_exit(92);
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    ::_exit(0);
  }
  ::close(pipe_fd[1]);
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t r = ::read(pipe_fd[0], buf, sizeof buf);
    if (r <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(r));
  }
  ::close(pipe_fd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  result.values.resize(bytes.size() / sizeof(double));
  for (std::size_t j = 0; j < result.values.size(); ++j)
    std::memcpy(&result.values[j], bytes.data() + j * sizeof(double), sizeof(double));
  ::close(out_fd);
  result.out = read_file(out_name);
  ::unlink(out_name);
  return result;
}

// Whether a failed allocation can be observed in this build: under
// ThreadSanitizer the allocator ends the process when memory runs out instead
// of returning null, so tests that limit the address space are skipped there.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kAllocationFailureObservable = false;
#else
inline constexpr bool kAllocationFailureObservable = true;
#endif

// The diagnostic line the library writes when it cannot obtain its work arrays.
inline std::string work_array_failure_line(const std::string &routine) {
  return " work array could not be obtained in " + routine + "\n";
}

}  // namespace korvex::test
