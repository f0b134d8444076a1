/*
 * Turns a list of named outputs into files on disk so that the regular files among them change
 * together or stay as they were. plan_outputs follows each name to a target, picks how it is
 * written and refuses clashes. write_outputs then fills temporaries, writes devices and standard
 * output directly, and renames last, handing back a Replacements that can still undo the renames.
 * Outputs ties this to one run: plan first, then set_text or set_file, then write, and finally
 * keep; without keep, destruction restores the old files.
 */
#include "output_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "engine/error.hpp"
#include "signal_cleanup.hpp"

namespace korvex::cli {
using engine::OutputError;
using engine::quoted;
namespace {

// The error number arrives by value, so building the message cannot disturb it. Callers pass the
// name as the user gave it, not the resolved path.
[[noreturn]] void cannot_write(const std::string &name, int err) {
  throw OutputError("cannot write " + quoted(name) + ": " + std::strerror(err));
}

// Needs a path with a slash in it, which resolve ensures by making names absolute first. "/a/b"
// gives "/a"; "/a" has its slash at 0 and gives "/" instead of an empty string.
std::string directory_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string base_of(const std::string &path) { return path.substr(path.rfind('/') + 1); }

std::string real_directory(const std::string &dir, const std::string &name) {
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf) == nullptr) cannot_write(name, errno);
  return buf;
}

// Follows symbolic links from `name` to the file an output goes to.
void resolve(OutputFile &out) {
  // The name must not be empty, because back() and front() are called on it; plan_outputs rejects
  // empty names before it gets here.
  const std::string &name = out.name;
  if (name.back() == '/') cannot_write(name, EISDIR);
  std::string p = name;
  if (p.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) cannot_write(name, errno);
    p = std::string(cwd) + "/" + p;
  }
  // Each pass either follows one link or finishes, so a loop of links ends in ELOOP. A chain of 39
  // links still resolves on the last pass; one of 40 uses up every pass before its target is
  // looked at.
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    const bool found = ::lstat(p.c_str(), &st) == 0;
    // ENOENT is no error here, since the output may be a new name. If it is the parent directory
    // that is missing, real_directory fails below and reports that.
    if (!found && errno != ENOENT) cannot_write(name, errno);
    if (found && S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      // readlink adds no terminator, so one byte is held back for the one stored below.
      const ssize_t n = ::readlink(p.c_str(), target, sizeof target - 1);
      if (n < 0) cannot_write(name, errno);
      target[n] = '\0';
      // A relative target counts from the directory of the link, not from the working directory:
      // "/a/l" pointing to "../b" becomes "/a/../b", and real_directory later removes the "..".
      p = target[0] == '/' ? std::string(target) : directory_of(p) + "/" + target;
      continue;
    }
    // A new name, or the file itself: its directory without links.
    out.directory = real_directory(directory_of(p), name);
    const std::string base = base_of(p);
    out.path = out.directory == "/" ? "/" + base : out.directory + "/" + base;
    if (found) {
      if (S_ISDIR(st.st_mode)) cannot_write(name, EISDIR);
      out.exists = true;
      // Keeps the permission bits together with setuid, setgid and sticky, and drops the file type
      // bits.
      out.mode = st.st_mode & 07777;
      out.owner = st.st_uid;
      out.group = st.st_gid;
      out.kind = S_ISREG(st.st_mode) ? OutputFile::Kind::replace : OutputFile::Kind::direct;
      struct stat so {};
      // The shell may have redirected standard output to this very file. Renaming a new file over
      // it would leave the descriptor writing to the old inode, so the output goes through the
      // descriptor instead.
      if (::fstat(STDOUT_FILENO, &so) == 0 && so.st_dev == st.st_dev && so.st_ino == st.st_ino)
        out.kind = OutputFile::Kind::standard_output;
    }
    return;
  }
  cannot_write(name, ELOOP);
}

// AT_EACCESS tests with the effective user and group, the ones a later open or rename is judged
// by; plain access would use the real ones.
bool can_write(const std::string &path, int mode) {
  return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

// Two ways to recognise a file: the path serves names that do not exist yet, while device and
// inode catch hard links, whose paths differ.
struct Identity {
  std::string path;
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

Identity identity_of(const std::string &path) {
  Identity id;
  id.path = path;
  char buf[PATH_MAX];
  // realpath fails for a name that does not exist; the path then stays as given and `exists` stays
  // false, so `same` can match it by path only.
  if (::realpath(path.c_str(), buf) != nullptr) id.path = buf;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  }
  return id;
}

bool same(const Identity &a, const Identity &b) {
  return a.path == b.path || (a.exists && b.exists && a.dev == b.dev && a.ino == b.ino);
}

// Whether descriptor `fd` reads the regular file `id` names.
bool reads_from(const Identity &id, int fd) {
  // Only regular files count: a terminal is often both standard input and standard output, with
  // the same device and inode, and that must not be refused as a clash.
  struct stat st {};
  return id.exists && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == id.dev &&
         st.st_ino == id.ino;
}

mode_t new_file_mode() {
  // umask can only be read by setting it, so it is set to 0 and put back at once. A mask of 022
  // gives 0666 & ~022 = 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Copies the file at `from` to `fd`; false with errno set on a failure.
bool copy_file(const std::string &from, int fd) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  for (;;) {
    const ssize_t n = ::read(in, buf.get(), 1 << 20);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close may overwrite errno, so the value from read is saved around it; the caller reports
      // it when n is negative. End of file, n == 0, is success.
      const int err = errno;
      ::close(in);
      errno = err;
      return n == 0;
    }
    if (!write_all(fd, buf.get(), static_cast<std::size_t>(n))) {
      const int err = errno;
      ::close(in);
      errno = err;
      return false;
    }
  }
}

// The suffixes of an output's temporary file and of the hard link that
// keeps a replaced file until the run is over; both have the same length.
constexpr const char *kTemporarySuffix = ".tmp-XXXXXX";
constexpr const char *kOldSuffix = ".old-";
// ".tmp-XXXXXX" is 5 + 6 bytes, and ".old-" plus the six letters keep_old adds is 11 as well.
// plan_outputs checks name lengths with this number, so it must change along with the suffixes.
constexpr std::size_t kSuffixLength = 11;

// A hard link to the file `out` replaces, beside it under a fresh name.
std::string keep_old(const OutputFile &out) {
  // link gives the old inode a second name, so its content survives the rename over `path`. It
  // refuses a name that is taken, which makes EEXIST a reason to try the next name; other errors
  // end the run.
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uint64_t state = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ULL ^
                        static_cast<std::uint64_t>(::time(nullptr));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = out.path + kOldSuffix;
    for (int c = 0; c < 6; ++c) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // The low bits of such a generator repeat quickly, so the upper 31 are used. The letters
      // number 62; the -1 leaves out the terminating null.
      name += kLetters[(state >> 33) % (sizeof kLetters - 1)];
    }
    if (::link(out.path.c_str(), name.c_str()) == 0) return name;
    if (errno != EEXIST) cannot_write(out.name, errno);
  }
  cannot_write(out.name, EEXIST);
}

// An empty path means there is nothing to remove: no temporary was made, or it has already been
// renamed onto its target.
struct Temporary {
  std::string path;
  int ticket = -1;
};

void remove_all(std::vector<Temporary> &temps) {
  for (Temporary &t : temps) {
    if (t.path.empty()) continue;
    ::unlink(t.path.c_str());
    // The name is unlinked before its ticket is given up, so it stays registered for as long as
    // the file exists.
    forget_removal(t.ticket);
    t.path.clear();
  }
}

}  // namespace

bool write_all(int fd, const char *text, std::size_t size) {
  while (size > 0) {
    const ssize_t w = ::write(fd, text, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that takes nothing sets no errno and would make this loop spin forever, so it is
    // turned into EIO.
    if (w == 0) {
      errno = EIO;
      return false;
    }
    text += w;
    size -= static_cast<std::size_t>(w);
  }
  return true;
}

std::vector<OutputFile> plan_outputs(
    const std::vector<std::pair<std::string, std::string>> &outputs,
    const std::vector<std::string> &inputs) {
  std::vector<OutputFile> plan;
  std::vector<Identity> ids;
  for (const auto &[option, name] : outputs) {
    OutputFile out;
    out.option = option;
    out.name = name;
    if (name.empty()) throw OutputError(option + " needs a file name");
    if (name == "-") {
      out.kind = OutputFile::Kind::standard_output;
    } else {
      resolve(out);
      if (out.kind == OutputFile::Kind::replace) {
        // The temporary beside the file must be a name the directory takes.
        const long longest = ::pathconf(out.directory.c_str(), _PC_NAME_MAX);
        // For "/a/out.json" this is 11 - 2 - 1 = 8 bytes. With a limit of 255 the longest name
        // accepted is 244, as 244 + 11 = 255. A pathconf result that is not positive means no
        // known limit, and that half of the test is skipped.
        const std::size_t base = out.path.size() - out.path.rfind('/') - 1;
        if ((longest > 0 && base + kSuffixLength > static_cast<std::size_t>(longest)) ||
            out.path.size() + kSuffixLength >= PATH_MAX)
          throw OutputError("cannot write " + quoted(name) + ": " + std::strerror(ENAMETOOLONG) +
                            " (with the " + std::to_string(kSuffixLength) +
                            " bytes its temporary file adds)");
      }
      // Replacing is a rename, which needs write and search permission on the directory and none
      // on the file, so a read-only file can be replaced. A direct output needs write permission
      // on itself.
      const bool ok =
          out.kind == OutputFile::Kind::replace
              ? can_write(out.directory, W_OK | X_OK)
              : out.kind == OutputFile::Kind::standard_output || can_write(out.path, W_OK);
      if (!ok) cannot_write(name, errno);
    }
    Identity id;
    if (out.kind == OutputFile::Kind::standard_output) {
      // The path "-" makes two outputs to standard output clash even if fstat fails; the device
      // and inode also catch an input file that standard output is redirected to.
      id.path = "-";
      struct stat so {};
      if (::fstat(STDOUT_FILENO, &so) == 0)
        id.exists = true, id.dev = so.st_dev, id.ino = so.st_ino;
    } else {
      id = identity_of(out.path);
      id.path = out.path;
    }
    for (const std::string &input : inputs) {
      if (input != "-" ? same(id, identity_of(input)) : reads_from(id, STDIN_FILENO))
        throw OutputError(option + " " + quoted(name) + " is the input file " +
                          (input == "-" ? std::string("(standard input)") : quoted(input)));
    }
    for (std::size_t j = 0; j < plan.size(); ++j)
      if (same(id, ids[j]))
        throw OutputError(plan[j].option + " " + quoted(plan[j].name) + " and " + option + " " +
                          quoted(name) + " are the same file");
    // ids[j] belongs to plan[j], so both grow together, and each output is compared with those
    // before it.
    plan.push_back(out);
    ids.push_back(id);
  }
  return plan;
}

Replacements write_outputs(const std::vector<OutputFile> &outputs,
                           const std::vector<OutputContent> &given) {
  // A file to move that was never made holds nothing.
  std::vector<OutputContent> contents = given;
  for (OutputContent &c : contents)
    if (!c.move_from.empty() && ::access(c.move_from.c_str(), F_OK) != 0) c.move_from.clear();
  const mode_t fresh = new_file_mode();
  // `temps`, `rename_source` and `contents` are all indexed like `outputs`, so `given` must hold
  // an entry for each output.
  std::vector<Temporary> temps(outputs.size());
  std::vector<bool> rename_source(outputs.size(), false);  // move_from renamed as it is
  Replacements done;
  try {
    // Every replaced output to a temporary file beside it, synced.
    for (std::size_t j = 0; j < outputs.size(); ++j) {
      const OutputFile &out = outputs[j];
      const OutputContent &content = contents[j];
      if (out.kind != OutputFile::Kind::replace) continue;
      if (!content.move_from.empty()) {
        struct stat a {
        }, b{};
        if (::stat(content.move_from.c_str(), &a) != 0) cannot_write(out.name, errno);
        // rename works only within one file system, hence the comparison of devices. If the
        // directory cannot be examined, the copy below is used.
        if (::stat(out.directory.c_str(), &b) == 0 && a.st_dev == b.st_dev) {
          // No temporary is recorded for this output, so remove_all leaves the caller's file alone
          // if a later step fails.
          rename_source[j] = true;
          if (::chmod(content.move_from.c_str(), out.exists ? out.mode : fresh) != 0)
            cannot_write(out.name, errno);
          continue;
        }
      }
      std::string name = out.path + kTemporarySuffix;
      int fd = -1;
      {
        // Creation and registration share this scope, so that a signal does not fall between them
        // and leave a file nobody removes.
        const SignalsHeld held;
        // mkstemp writes the chosen letters over the X's in `name`, which is the real file name
        // from here on.
        fd = ::mkstemp(name.data());
        if (fd >= 0) temps[j].ticket = remove_on_signal(name);
      }
      if (fd < 0) cannot_write(out.name, errno);
      temps[j].path = name;
      bool ok = content.move_from.empty() ? write_all(fd, content.text.data(), content.text.size())
                                          : copy_file(content.move_from, fd);
      // Owner first: a change of owner clears the setuid and setgid bits,
      // even for root, which the mode then sets again.
      if (ok && out.exists && ::geteuid() == 0) ok = ::fchown(fd, out.owner, out.group) == 0;
      // mkstemp creates the file with mode 0600, so new files need this step as much as replaced
      // ones.
      ok = ok && ::fchmod(fd, out.exists ? out.mode : fresh) == 0;
      ok = ok && ::fsync(fd) == 0;
      // The first failure is the one to report: an error from close counts only if all went well
      // before it, otherwise the saved errno is restored.
      const int err = errno;
      if (::close(fd) != 0 && ok)
        ok = false;
      else
        errno = err;
      if (!ok) cannot_write(out.name, errno);
    }
    // Devices, FIFOs and standard output are written as they are.
    std::fflush(stdout);
    // What is written here cannot be taken back, so it comes after the temporaries are complete,
    // and before the renames, so that a failure here leaves the regular files untouched.
    for (std::size_t j = 0; j < outputs.size(); ++j) {
      const OutputFile &out = outputs[j];
      if (out.kind == OutputFile::Kind::replace) continue;
      const bool standard = out.kind == OutputFile::Kind::standard_output;
      // The target was found to exist during planning, so O_CREAT is not used. O_NOCTTY stops a
      // terminal from becoming the controlling one.
      const int fd =
          standard ? STDOUT_FILENO : ::open(out.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) cannot_write(out.name, errno);
      bool ok = contents[j].move_from.empty()
                    ? write_all(fd, contents[j].text.data(), contents[j].text.size())
                    : copy_file(contents[j].move_from, fd);
      const int err = errno;
      if (!standard && ::close(fd) != 0 && ok)
        ok = false;
      else
        errno = err;
      if (!ok) cannot_write(out.name, errno);
    }
    // Every output is written: only now is anything replaced.  A file
    // replaced stays reachable by a hard link until the run is over, so that
    // a later failure can put it back.
    for (std::size_t j = 0; j < outputs.size(); ++j) {
      const OutputFile &out = outputs[j];
      if (out.kind != OutputFile::Kind::replace) continue;
      Replacements::Entry entry;
      entry.name = out.name;
      entry.path = out.path;
      if (out.exists) {
        // If keep_old throws, the entries already in `done` are put back by its destructor as the
        // exception leaves this function.
        entry.old = keep_old(out);
        entry.ticket = remove_on_signal(entry.old);
      }
      const std::string &from = rename_source[j] ? contents[j].move_from : temps[j].path;
      if (::rename(from.c_str(), out.path.c_str()) != 0) {
        const int err = errno;
        done.pending_.push_back(entry);
        // The entry is recorded even though its rename failed, so that undo removes its hard link
        // but does not touch `path`.
        done.pending_.back().renamed = false;
        done.undo_and_throw("cannot write " + quoted(out.name) + ": " + std::strerror(err));
      }
      forget_removal(temps[j].ticket);
      // The temporary's name is gone after the rename; clearing it keeps remove_all from unlinking
      // that name.
      temps[j].path.clear();
      done.pending_.push_back(entry);
    }
    for (std::size_t j = 0; j < outputs.size(); ++j) {
      if (outputs[j].kind != OutputFile::Kind::replace) continue;
      // A rename is an entry in the directory, and syncing the file does not cover it; the
      // directory must be synced for the new name to survive a crash.
      const int dir = ::open(outputs[j].directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const bool ok = dir >= 0 && ::fsync(dir) == 0;
      const int err = errno;
      if (dir >= 0) ::close(dir);
      if (!ok)
        done.undo_and_throw("cannot write " + quoted(outputs[j].name) + ": " + std::strerror(err));
    }
  } catch (...) {
    remove_all(temps);
    throw;
  }
  // Sources that were copied are only noted here and deleted in keep(), so they still exist if the
  // run fails after this point.
  for (std::size_t j = 0; j < outputs.size(); ++j)
    if (!contents[j].move_from.empty() && !rename_source[j])
      done.moved_.push_back(contents[j].move_from);
  return done;
}

Replacements::~Replacements() {
  if (pending_.empty()) return;
  try {
    // With an empty message the undo returns normally. The catch is for exceptions such as a
    // failed allocation, which must not leave a destructor.
    undo_and_throw("");
  } catch (...) {  // nothing to tell on the way out of a failed run
  }
}

void Replacements::keep() {
  for (Entry &e : pending_)
    if (!e.old.empty()) {
      ::unlink(e.old.c_str());
      forget_removal(e.ticket);
    }
  // With no entries left, the destructor has nothing to undo.
  pending_.clear();
  for (const std::string &m : moved_) ::unlink(m.c_str());
  moved_.clear();
}

void Replacements::undo_and_throw(const std::string &message) {
  std::string stuck;  // outputs that could not be put back
  // Goes from the last rename to the first. If a.json was renamed and b.json failed, b.json loses
  // only its extra link, then the old a.json is renamed back over the new one.
  for (auto e = pending_.rbegin(); e != pending_.rend(); ++e) {
    bool back = true;
    if (!e->old.empty()) {
      back = !e->renamed || ::rename(e->old.c_str(), e->path.c_str()) == 0;
      // `old` and `path` are still the same inode here, and rename between two links to one file
      // does nothing and leaves both names, so the extra link is unlinked instead.
      if (!e->renamed) ::unlink(e->old.c_str());
      // The ticket is dropped even when the rename back failed: the old content then exists only
      // under `old`, which the message names for the user.
      forget_removal(e->ticket);
    } else if (e->renamed) {
      back = ::unlink(e->path.c_str()) == 0;
    }
    if (!back)
      stuck += (stuck.empty() ? "" : ", ") + quoted(e->name) +
               (e->old.empty() ? "" : " (the old one is " + quoted(e->old) + ")");
  }
  const bool any = !pending_.empty();
  // Cleared before any throw so that the destructor does not undo a second time. The sources in
  // `moved_` are forgotten, not deleted.
  pending_.clear();
  moved_.clear();
  if (message.empty()) return;
  if (!any) throw OutputError(message);
  throw OutputError(stuck.empty() ? message + "; no output was replaced"
                                  : message + "; new despite the failure: " + stuck);
}

void Outputs::plan(const std::vector<std::pair<std::string, std::string>> &outputs,
                   const std::vector<std::string> &inputs) {
  files_ = plan_outputs(outputs, inputs);
  // Gives every planned output an empty content at the same index and discards whatever an earlier
  // plan was given.
  contents_.assign(files_.size(), OutputContent{});
}

std::size_t Outputs::at(const std::string &option) const {
  for (std::size_t j = 0; j < files_.size(); ++j)
    if (files_[j].option == option) return j;
  // The size stands for "not found": has() compares against it, and file() passes it to
  // vector::at, which throws std::out_of_range for an option that was not planned.
  return files_.size();
}

bool Outputs::has(const std::string &option) const { return at(option) < files_.size(); }

const OutputFile &Outputs::file(const std::string &option) const { return files_.at(at(option)); }

bool Outputs::to_standard_output() const {
  for (const OutputFile &f : files_)
    if (f.kind == OutputFile::Kind::standard_output) return true;
  return false;
}

void Outputs::set_text(const std::string &option, std::string text) {
  // An option that was not planned is ignored, so callers need not ask has() first. Both members
  // are assigned, so the last of set_text and set_file wins.
  if (has(option)) contents_[at(option)] = {std::move(text), {}};
}

void Outputs::set_file(const std::string &option, std::string path) {
  if (has(option)) contents_[at(option)] = {{}, std::move(path)};
}

void Outputs::write() { replaced_ = write_outputs(files_, contents_); }

void Outputs::undo_and_throw(const std::string &message) {
  replaced_.undo_and_throw(message);
  // Reached only when `message` is empty, since the call above then returns; this throw keeps the
  // [[noreturn]] promise.
  throw OutputError(message);
}

void print_report(const std::string &text, const Outputs &outputs) {
  std::FILE *stream = outputs.to_standard_output() ? stderr : stdout;
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stream);
  // The result of fwrite is not needed: a failed write sets the stream's error flag, which ferror
  // still sees even if this flush has nothing left to write.
  if (std::fflush(stream) != 0 || std::ferror(stream) != 0)
    throw OutputError(std::string("cannot write the report to ") +
                      (stream == stdout ? "standard output: " : "standard error: ") +
                      std::strerror(errno));
}

}  // namespace korvex::cli
