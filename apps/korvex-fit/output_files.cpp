#include "output_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/error.hpp"

namespace korvex::engine {
namespace {

struct Temp {
  std::string path;
  std::string target;
};

void remove_all(const std::vector<Temp> &temps) {
  for (const Temp &t : temps) ::unlink(t.path.c_str());
}

}  // namespace

void write_files(const std::vector<std::pair<std::string, std::string>> &files) {
  std::vector<Temp> temps;
  for (const auto &[path, content] : files) {
    std::string name = path + ".tmp-XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
      const int err = errno;
      remove_all(temps);
      throw OutputError("cannot write " + quoted(path) + ": " + std::strerror(err));
    }
    temps.push_back({name, path});
    const char *p = content.data();
    std::size_t left = content.size();
    int err = 0;
    while (left > 0) {
      const ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    // mkstemp creates the file for its owner only; an output file gets the
    // usual permissions.
    if (err == 0) {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      if (::fchmod(fd, 0666 & ~mask) != 0) err = errno;
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
      remove_all(temps);
      throw OutputError("cannot write " + quoted(path) + ": " + std::strerror(err));
    }
  }
  for (std::size_t j = 0; j < temps.size(); ++j) {
    if (std::rename(temps[j].path.c_str(), temps[j].target.c_str()) != 0) {
      const int err = errno;
      remove_all(std::vector<Temp>(temps.begin() + static_cast<std::ptrdiff_t>(j), temps.end()));
      throw OutputError("cannot write " + quoted(temps[j].target) + ": " + std::strerror(err));
    }
  }
}

}  // namespace korvex::engine
