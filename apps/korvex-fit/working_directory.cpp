/*
 * Moves the process into a fresh private directory for an object's lifetime and back afterwards.
 * The constructor registers its paths for signal cleanup, then publishes the starting directory's
 * descriptor, which user_directory() returns until the destructor resets it. That descriptor and
 * the working directory are process-wide, so two such objects must not overlap.
 */
#include "working_directory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/error.hpp"
#include "signal_cleanup.hpp"

namespace korvex::cli {
using engine::OutputError;
using engine::quoted;
namespace {

int g_user_directory = AT_FDCWD;

[[noreturn]] void fail(const std::string &what, int err) {
  throw OutputError(what + ": " + std::strerror(err));
}

}  // namespace

int user_directory() { return g_user_directory; }

PrivateWorkingDirectory::PrivateWorkingDirectory(const std::string &parent, bool keep) {
  std::string base = parent;
  if (base.empty()) {
    const char *tmp = std::getenv("TMPDIR");
    // A relative TMPDIR gives way to /tmp, since the path must still resolve after the chdir.
    base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  }
  std::string name = base + (base.back() == '/' ? "" : "/") + ".korvex-fit-XXXXXX";
  {
    const SignalsHeld held;
    if (::mkdtemp(name.data()) == nullptr)
      fail("cannot make a working directory in " + quoted(base), errno);
    dir_ticket_ = remove_on_signal(name, true);
  }
  // lines_file() builds on path_, so this precedes its first use.
  path_ = name;
  file_ticket_ = remove_on_signal(lines_file());
  if (!keep && ::symlink("/dev/null", lines_file().c_str()) != 0) {
    // Saved first, as the cleanup may overwrite errno.
    const int err = errno;
    ::rmdir(path_.c_str());
    fail("cannot make " + quoted(lines_file()), err);
  }
  home_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home_ < 0 || ::chdir(path_.c_str()) != 0) {
    const int err = errno;
    if (home_ >= 0) ::close(home_);
    ::unlink(lines_file().c_str());
    ::rmdir(path_.c_str());
    fail("cannot enter " + quoted(path_), err);
  }
  g_user_directory = home_;
}

PrivateWorkingDirectory::~PrivateWorkingDirectory() {
  // Reset before home_ is closed, so user_directory() never returns a closed descriptor.
  g_user_directory = AT_FDCWD;
  (void)::fchdir(home_);
  ::close(home_);
  ::unlink(lines_file().c_str());
  ::rmdir(path_.c_str());
  forget_removal(file_ticket_);
  forget_removal(dir_ticket_);
}

}  // namespace korvex::cli
