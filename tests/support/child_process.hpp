// A piece of a test run in a forked process of its own, for behaviour that
// only a whole process shows (an abrupt end, an address-space limit, a working
// directory of its own, a floating-point trap).  The parent gets the child's
// wait status, what it wrote to standard output (through a file, so that
// nothing is lost when the child dies) and, from run_capturing_child, the
// values its body returned.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace korvex::testing {

struct ChildOptions {
  std::string workdir;             // chdir here first when not empty
  long long address_headroom = 0;  // bytes of address space above the current size, 0 = no limit
};

struct ChildResult {
  int status = -1;                 // raw wait status, -1 when there is none
  int exit_status = -1;            // the exit code, -1 when the child did not exit normally
  std::string out;                 // what the child wrote to standard output
  std::vector<std::string> lines;  // the same by line; a last line without its end as "<torn>..."
  std::vector<double> values;      // what run_capturing_child's body returned
  [[nodiscard]] bool exited(int code) const {
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code;
  }
  [[nodiscard]] bool killed_by(int sig) const {
    return status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == sig;
  }
};

inline long long current_address_space() {
  std::ifstream statm("/proc/self/statm");
  long long pages = 0;
  statm >> pages;
  return pages * ::sysconf(_SC_PAGESIZE);
}

// Caps the calling (child) process's address space so that large work arrays
// cannot be had.
inline void limit_address_space(rlim_t bytes) {
  const rlimit lim{bytes, bytes};
  ::setrlimit(RLIMIT_AS, &lim);
}

namespace child_detail {

inline std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      lines.push_back("<torn>" + text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// Runs body in a child whose standard output goes to a file; the child ends
// with _exit(body(values_fd)) (no stdio clean-up) unless the body ends it
// itself.  The parent reads values_fd's other end until it closes.
inline ChildResult run(const std::function<int(int)> &body, const ChildOptions &options) {
  ChildResult result;
  char out_name[] = "/tmp/korvex-stdout-XXXXXX";
  const int out_fd = ::mkstemp(out_name);
  int pipe_fd[2];
  if (out_fd < 0 || ::pipe(pipe_fd) != 0) return result;
  std::fflush(nullptr);  // the child must not repeat the parent's buffered output
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fd[0]);
    ::dup2(out_fd, STDOUT_FILENO);
    if (!options.workdir.empty() && ::chdir(options.workdir.c_str()) != 0) ::_exit(90);
    if (options.address_headroom > 0)
      limit_address_space(static_cast<rlim_t>(current_address_space() + options.address_headroom));
    ::_exit(body(pipe_fd[1]));
  }
  ::close(pipe_fd[1]);
  std::string bytes;
  char buf[4096];
  for (ssize_t r; (r = ::read(pipe_fd[0], buf, sizeof buf)) > 0;)
    bytes.append(buf, static_cast<std::size_t>(r));
  ::close(pipe_fd[0]);
  if (pid < 0 || ::waitpid(pid, &result.status, 0) != pid) result.status = -1;
  if (result.status >= 0 && WIFEXITED(result.status))
    result.exit_status = WEXITSTATUS(result.status);
  result.values.resize(bytes.size() / sizeof(double));
  if (!result.values.empty()) std::memcpy(result.values.data(), bytes.data(), bytes.size());
  ::close(out_fd);
  result.out = read_file(out_name);
  ::unlink(out_name);
  result.lines = split_lines(result.out);
  return result;
}

}  // namespace child_detail

// body returns the child's exit code, or ends the child itself (by _exit or
// a signal).
inline ChildResult run_child_capturing_stdout(const std::function<int()> &body,
                                              const ChildOptions &options = {}) {
  return child_detail::run([&](int) { return body(); }, options);
}

// body returns values for the parent; the child then exits with 0 (92 when
// the values cannot be handed over).
inline ChildResult run_capturing_child(const std::function<std::vector<double>()> &body,
                                       const ChildOptions &options = {}) {
  return child_detail::run(
      [&](int fd) {
        const std::vector<double> values = body();
        std::fflush(stdout);
        const char *p = reinterpret_cast<const char *>(values.data());
        std::size_t n = values.size() * sizeof(double);
        while (n > 0) {
          const ssize_t w = ::write(fd, p, n);
          if (w <= 0) return 92;
          p += w;
          n -= static_cast<std::size_t>(w);
        }
        return 0;
      },
      options);
}

// Sanitizer runtimes reserve huge address ranges and cannot run under a cap.
inline constexpr bool kAddressSpaceCapUsable =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#else
    true;
#endif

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

}  // namespace korvex::testing
