// korvex-fit's output files: resolved and checked before the fit, written
// whole after it.
//
// Rules.  "-" is standard output.  A symbolic link is followed to the file
// it names.  A regular file, or a new name, is replaced whole: the content
// goes to a temporary file beside the target, synced to disk, and only when
// every output is written are the temporaries renamed onto their targets
// (then the directories are synced); the replaced file keeps its mode (and,
// for root, its owner, setuid and setgid bits); a new file gets the mode the
// umask leaves of 0666.  A failure at any rename or sync, or in the report
// after them, puts every replaced file back.
// Anything else that can be opened for writing (a device, a FIFO, standard
// output under another name) is written directly.  A directory is refused.
// An output that is the input or another output (the same resolved path,
// or the same device and inode; standard input by the file it reads, when
// it is a regular file) is refused, and so is a name too long for the
// temporary beside it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace korvex::cli {

struct OutputFile {
  enum class Kind { standard_output, direct, replace };
  std::string option;  // the option that names it, for messages ("--json")
  std::string name;    // as the user gave it
  Kind kind = Kind::replace;
  std::string path;       // absolute: the file written or replaced
  std::string directory;  // absolute directory of `path`
  bool exists = false;
  mode_t mode = 0;  // of the file replaced
  uid_t owner = 0;
  gid_t group = 0;
};

// Resolves every (option, name) against the working directory and checks it
// can be written, refusing collisions with each other and with `inputs`
// (files read; "-" is standard input).  Throws OutputError with one line.
[[nodiscard]] std::vector<OutputFile> plan_outputs(
    const std::vector<std::pair<std::string, std::string>> &outputs,
    const std::vector<std::string> &inputs);

// What goes to an output: a text, or the file at `move_from` (renamed onto
// a replaced output when it lies on the same file system, copied otherwise,
// and removed).
struct OutputContent {
  std::string text;
  std::string move_from;
};

// The files one write_outputs replaced, each old one still held by a hard
// link beside it until keep(); destroyed without keep() (a run that failed
// after its outputs were written), it puts the old files back and removes
// the new ones that replaced nothing.
class Replacements {
 public:
  Replacements() = default;
  Replacements(Replacements &&) = default;
  Replacements &operator=(Replacements &&) = default;
  Replacements(const Replacements &) = delete;
  Replacements &operator=(const Replacements &) = delete;
  ~Replacements();
  // The run is over: the old files go.
  void keep();
  // Puts every old file back (and removes new names), then throws
  // OutputError with `message` and, when a file could not be put back, its
  // name: "...; new despite the failure: \"a.json\"".  An empty message
  // throws nothing.
  void undo_and_throw(const std::string &message);

 private:
  friend Replacements write_outputs(const std::vector<OutputFile> &,
                                    const std::vector<OutputContent> &);
  struct Entry {
    std::string name, path;  // as given, and the file replaced
    std::string old;         // the hard link to the replaced file ("" for a new name)
    int ticket = -1;
    bool renamed = true;  // the new content is at `path`
  };
  std::vector<Entry> pending_;
  std::vector<std::string> moved_;  // copied files removed by keep()
};

// Writes contents[j] to outputs[j] by the rules above: every replaced
// output or none.  On a failure no temporary is left, every old file is put
// back and OutputError names the file (and any output that is new all the
// same).
[[nodiscard]] Replacements write_outputs(const std::vector<OutputFile> &outputs,
                                         const std::vector<OutputContent> &contents);

// The outputs of one run, by option.
class Outputs {
 public:
  // Plans the outputs (plan_outputs); an empty list plans nothing.
  void plan(const std::vector<std::pair<std::string, std::string>> &outputs,
            const std::vector<std::string> &inputs);
  [[nodiscard]] bool has(const std::string &option) const;
  [[nodiscard]] const OutputFile &file(const std::string &option) const;
  // Whether an output goes to standard output (the report then goes to
  // standard error).
  [[nodiscard]] bool to_standard_output() const;
  void set_text(const std::string &option, std::string text);
  void set_file(const std::string &option, std::string path);
  // write_outputs of everything planned; an output given no content is
  // written empty.  The replaced files come back unless keep() follows.
  void write();
  // The run succeeded: the replaced files go for good.
  void keep() { replaced_.keep(); }
  // Puts the replaced files back and throws OutputError with `message`.
  [[noreturn]] void undo_and_throw(const std::string &message);

 private:
  [[nodiscard]] std::size_t at(const std::string &option) const;
  std::vector<OutputFile> files_;
  std::vector<OutputContent> contents_;
  Replacements replaced_;
};

// Writes the report to standard output, or to standard error when an output
// goes to standard output, and checks that it got there (flushed, no stream
// error).  Throws OutputError.
void print_report(const std::string &text, const Outputs &outputs);

// Writes all of `text` to `fd`; false with errno set on a failure.
[[nodiscard]] bool write_all(int fd, const char *text, std::size_t size);

}  // namespace korvex::cli
