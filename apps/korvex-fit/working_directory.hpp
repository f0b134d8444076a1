// The working directory of a fit.  The logistic family's E-step writes one
// line per individual and iteration to "fort.30" in the working directory
// (about 19 MB per E-step per million individuals, never emptied between
// starts); korvex-fit runs such a fit in a private directory instead, so
// that it neither leaves gigabytes behind nor shares the file with another
// fit started in the same place.
#pragma once

#include <string>

namespace korvex::cli {

class PrivateWorkingDirectory {
 public:
  // Creates the directory in `parent` (the directory a kept file of lines
  // goes to, so that it can be renamed there whole), or in $TMPDIR (or /tmp)
  // when `parent` is empty, and makes it the working directory.  With `keep`
  // the library creates "fort.30" in it; otherwise "fort.30" is a symbolic
  // link to /dev/null, so that the lines take no room.  Throws OutputError.
  PrivateWorkingDirectory(const std::string &parent, bool keep);
  // Returns to the directory korvex-fit started in and removes the private
  // one with what it holds.
  ~PrivateWorkingDirectory();
  PrivateWorkingDirectory(const PrivateWorkingDirectory &) = delete;
  PrivateWorkingDirectory &operator=(const PrivateWorkingDirectory &) = delete;

  // Absolute path of the lines file.
  [[nodiscard]] std::string lines_file() const { return path_ + "/fort.30"; }

 private:
  std::string path_;
  int home_ = -1;  // the directory korvex-fit started in
  int file_ticket_ = -1, dir_ticket_ = -1;
};

// A descriptor of the directory korvex-fit started in while a private one is
// the working directory (AT_FDCWD otherwise): user paths given relative are
// opened against it.
[[nodiscard]] int user_directory();

}  // namespace korvex::cli
