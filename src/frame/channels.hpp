// The two output channels of diagnostic lines.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "frame/diag_line.hpp"

namespace korvex {

// Standard output: each line is written whole under the channel's lock and
// flushed at once, so it survives an abrupt end of the host process.  A line
// that cannot be written is dropped; the routine carries on.
void write_stdout_line(DiagLine &line) noexcept;

// Reports, on standard output, that a routine could not obtain its work arrays.
void report_work_array_failure(std::string_view routine) noexcept;

// Whether a routine obtained every one of its work arrays (anything with
// ok()); if not, reports it as report_work_array_failure does.
template <class... Arrays>
[[nodiscard]] bool obtained_or_reported(std::string_view routine,
                                        const Arrays &...arrays) noexcept {
  if ((arrays.ok() && ...)) return true;
  report_work_array_failure(routine);
  return false;
}

// The file channel of the logistic-expert E-step: channel 30, the file
// "fort.30" in the working directory.  The file is created (or emptied) when
// the process writes its first line to it and stays open until the process
// ends.  A routine collects its lines in a batch, which hands whole lines to
// the file in large blocks (one system call per block, under the channel's
// lock) and flushes what is left when it goes out of scope, so every line of a
// call is in the file when the call returns.  A file that cannot be created
// or written costs the caller nothing: its lines are dropped and the next
// batch tries again.
class FileChannelBatch {
 public:
  // `expected` is about how many bytes the routine will add: a batch for a
  // few lines keeps them in its own small buffer; a large one takes a block
  // of up to a mebibyte from the heap.  Each write(2) of a file updates its
  // times and journal whatever its size, so on a journalling file system a
  // million progress lines cost about half as much in 1 MiB blocks as in
  // 32 KiB ones.  A block that cannot be obtained leaves the small buffer.
  explicit FileChannelBatch(std::size_t expected = 0) noexcept;
  ~FileChannelBatch();
  FileChannelBatch(const FileChannelBatch &) = delete;
  FileChannelBatch &operator=(const FileChannelBatch &) = delete;

  void add(DiagLine &line) noexcept;
  // A finished line (from a NumberedLine).
  void add(std::string_view text) noexcept {
    if (len_ + text.size() > capacity_) flush();
    if (text.size() > capacity_) return;
    std::memcpy(buf_ + len_, text.data(), text.size());
    len_ += text.size();
  }
  // The lines `line` gives for first .. first+count-1; most of a progress
  // line's cost is here.
  void add_run(NumberedLine &line, std::int32_t first, std::int32_t count) noexcept {
    const std::size_t size = line.size(), pad = line.padded_size();
    while (count > 0) {
      if (len_ + pad > capacity_) flush();
      const std::size_t fit = (capacity_ - len_ - pad) / size + 1;
      const std::int32_t m =
          fit < static_cast<std::size_t>(count) ? static_cast<std::int32_t>(fit) : count;
      len_ += line.write_run(first, m, buf_ + len_);
      first += m;
      count -= m;
    }
  }
  void flush() noexcept;

 private:
  static constexpr std::size_t kSmall = 4096, kLarge = std::size_t{1} << 20;
  char small_[kSmall];
  char *buf_ = small_;
  std::size_t capacity_ = kSmall, len_ = 0;
};

// Unit number and name pattern of the file channel.
inline constexpr int kFileChannelUnit = 30;
inline constexpr const char *kFileChannelPattern = "fort.%d";

}  // namespace korvex
