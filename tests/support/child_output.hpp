// A child process whose standard output is captured through a pipe, for
// behaviour that only a whole process shows: an abrupt end, an address-space
// limit, a working directory of its own.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace korvex::testing {

struct ChildResult {
  int status = -1;                 // raw wait status
  std::vector<std::string> lines;  // the child's standard output, by line
  [[nodiscard]] bool exited(int code) const {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
  }
  [[nodiscard]] bool killed_by(int sig) const {
    return WIFSIGNALED(status) && WTERMSIG(status) == sig;
  }
};

// Runs body in a child with its standard output on a pipe.  The body ends the
// child itself (by _exit or a signal); returning from it ends the child with
// _exit and the returned value, without any stdio clean-up.
inline ChildResult run_child_capturing_stdout(const std::function<int()> &body) {
  ChildResult r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    _exit(body());
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (pid < 0 || waitpid(pid, &r.status, 0) != pid) r.status = -1;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      r.lines.push_back("<torn>" + text.substr(pos));
      break;
    }
    r.lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return r;
}

// Caps the calling (child) process's address space so that large work arrays
// cannot be had.
inline void limit_address_space(rlim_t bytes) {
  const rlimit lim{bytes, bytes};
  setrlimit(RLIMIT_AS, &lim);
}

// Sanitizer runtimes reserve huge address ranges and cannot run under a cap.
inline constexpr bool kAddressSpaceCapUsable =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#else
    true;
#endif

inline std::string fresh_directory() {
  char templ[] = "/tmp/korvex-reliab-XXXXXX";
  const char *dir = mkdtemp(templ);
  return dir ? dir : "";
}

}  // namespace korvex::testing
