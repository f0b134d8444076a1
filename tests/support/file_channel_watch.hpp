// What the logistic-expert E-step appends to its file, "fort.30" in the
// working directory, from a point in time on.  The file is emptied by the
// process's first line; after that it only grows, so a watch started later
// reads from the size the file had when it started.
#pragma once

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace korvex::testing {

inline std::string file_channel_path() {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return "fort.30";
  return std::string(cwd) + "/fort.30";
}

// Whether this process already holds the channel's file open.
inline bool file_channel_open_here() {
  const std::string want = file_channel_path();
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent *e = readdir(d)) {
    char link[PATH_MAX];
    const std::string fd = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(fd.c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    if (want == link) found = true;
  }
  closedir(d);
  return found;
}

class FileChannelWatch {
 public:
  FileChannelWatch() {
    struct stat st {};
    was_open_ = file_channel_open_here();
    if (was_open_ && stat(file_channel_path().c_str(), &st) == 0) start_ = st.st_size;
  }

  // Whether the process had the file open already when the watch started
  // (a child forked from it then writes to that same open file).
  [[nodiscard]] bool was_open() const { return was_open_; }

  // The lines appended since the watch started, without their line feeds;
  // a final line without a line feed is reported as "<torn>...".
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // A file this process has not opened yet is someone else's (an earlier run's).
    if (!was_open_ && !file_channel_open_here()) return out;
    std::ifstream in(file_channel_path(), std::ios::binary);
    if (!in) return out;
    in.seekg(start_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) {
        out.push_back("<torn>" + text.substr(pos));
        break;
      }
      out.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }

 private:
  std::streamoff start_ = 0;
  bool was_open_ = false;
};

}  // namespace korvex::testing
