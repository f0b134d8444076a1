// Running a piece of a test in a child process of its own, for behaviour that
// belongs to a whole process: a working directory, an address-space limit, an
// abrupt end.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace korvex::testing {

// Forks, runs body in the child and ends the child with _exit(body()), so no
// stdio buffer or static destructor of the child runs.  Returns the child's
// exit status, or -1 if it did not exit normally (a crash).
inline int run_in_child(const std::function<int()> &body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Caps the child's address space so that large work arrays cannot be had.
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

}  // namespace korvex::testing
