/*
 * Points descriptor 1 at an unnamed temporary file, so that text written past stdio is caught as
 * well. The constructor keeps a copy of the real descriptor; finish() puts it back, passes the
 * held text on and then looks up the file line of each entity named in it. held_ at -1 means that
 * nothing is held, which makes finish() do nothing when called again or when the redirection
 * failed.
 */
#include "library_lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "output_files.hpp"

namespace korvex::cli {
namespace {

constexpr const char *kZeroDensity = "zero mixture density for entity";

int unnamed_temporary() {
  const char *tmp = std::getenv("TMPDIR");
  const std::string dir = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Used where O_TMPFILE fails; unlinking at once leaves the file reachable through its descriptor
  // alone.
  std::string name = dir + "/.korvex-fit-lines-XXXXXX";
  fd = ::mkstemp(name.data());
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace

LibraryLines::LibraryLines(bool to_standard_error) : to_standard_error_(to_standard_error) {
  // Text already buffered belongs to the real output and must leave before the descriptor changes.
  std::fflush(stdout);
  held_ = unnamed_temporary();
  if (held_ < 0) return;  // the lines then go straight through
  // The lower bound 3 keeps the copy clear of the standard descriptors.
  saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved_ < 0 || ::dup2(held_, STDOUT_FILENO) < 0) {
    if (saved_ >= 0) ::close(saved_);
    ::close(held_);
    saved_ = held_ = -1;
  }
}

LibraryLines::~LibraryLines() {
  if (held_ >= 0) finish({}, "");
}

void LibraryLines::finish(const std::function<std::vector<std::int64_t>()> &entity_lines,
                          const std::string &where) {
  if (held_ < 0) return;
  // Lines still buffered must reach the temporary file before descriptor 1 is restored.
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  std::string text;
  char buf[65536];
  for (off_t at = 0;;) {
    // pread reads from its own offset, as the file position stands behind the last write.
    const ssize_t n = ::pread(held_, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  ::close(held_);
  held_ = saved_ = -1;
  // Failures to write here show in the final check of standard output.
  std::FILE *lines = to_standard_error_ ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), lines);
  std::fflush(lines);
  std::set<long long> named;  // the check may name an entity more than once
  std::vector<std::int64_t> entity_line;
  if (entity_lines && text.find(kZeroDensity) != std::string::npos) entity_line = entity_lines();
  for (std::size_t at = 0; (at = text.find(kZeroDensity, at)) != std::string::npos;) {
    at += std::strlen(kZeroDensity);
    const long long entity = std::strtoll(text.c_str() + at, nullptr, 10);
    // Entities count from 1, and an empty entity_line lets none through.
    if (entity >= 1 && static_cast<std::size_t>(entity) <= entity_line.size() &&
        named.insert(entity).second)
      std::fprintf(stderr, "korvex-fit: the library's entity %lld is %s line %lld\n", entity,
                   where.c_str(),
                   static_cast<long long>(entity_line[static_cast<std::size_t>(entity - 1)]));
  }
}

}  // namespace korvex::cli
