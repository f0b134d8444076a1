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
  FileChannelBatch() noexcept = default;
  ~FileChannelBatch() { flush(); }
  FileChannelBatch(const FileChannelBatch &) = delete;
  FileChannelBatch &operator=(const FileChannelBatch &) = delete;

  void add(DiagLine &line) noexcept;
  // A finished line (from a NumberedLine).
  void add(std::string_view text) noexcept {
    if (len_ + text.size() > kCapacity) flush();
    if (text.size() > kCapacity) return;
    std::memcpy(buf_ + len_, text.data(), text.size());
    len_ += text.size();
  }
  // The line `line` gives for v; most of a progress line's cost is here.
  void add(NumberedLine &line, std::int32_t v) noexcept {
    if (len_ + line.padded_size() > kCapacity) flush();
    len_ += line.write_with(v, buf_ + len_);
  }
  // The lines `line` gives for first .. first+count-1.
  void add_run(NumberedLine &line, std::int32_t first, std::int32_t count) noexcept {
    const std::size_t size = line.size(), pad = line.padded_size();
    while (count > 0) {
      if (len_ + pad > kCapacity) flush();
      const std::size_t fit = (kCapacity - len_ - pad) / size + 1;
      const std::int32_t m = fit < static_cast<std::size_t>(count) ? static_cast<std::int32_t>(fit) : count;
      len_ += line.write_run(first, m, buf_ + len_);
      first += m;
      count -= m;
    }
  }
  void flush() noexcept;

 private:
  static constexpr std::size_t kCapacity = 32 * 1024;
  char buf_[kCapacity];
  std::size_t len_ = 0;
};

// Unit number and name pattern of the file channel.
inline constexpr int kFileChannelUnit = 30;
inline constexpr const char *kFileChannelPattern = "fort.%d";

}  // namespace korvex
