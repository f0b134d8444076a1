#include "frame/channels.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "frame/diag_text.hpp"

namespace korvex {
namespace {

std::mutex &stdout_lock() {
  static std::mutex lock;
  return lock;
}

// The open file of channel 30; -1 until the first line reaches it.
struct FileChannel {
  std::mutex lock;
  int fd = -1;
};

FileChannel &file_channel() {
  static FileChannel channel;
  return channel;
}

// Writes all n bytes or gives up on the first error other than an interrupt.
// A write that makes no progress (possible on some special files) also gives
// up: retrying it would spin forever with the channel's lock held.
void write_all(int fd, const char *p, std::size_t n) noexcept {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (w == 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

void write_stdout_line(DiagLine &line) noexcept {
  const std::string_view text = line.finished();
  const std::lock_guard<std::mutex> guard(stdout_lock());
  // Through stdio, so the line keeps its place among the host's own output.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void report_work_array_failure(std::string_view routine) noexcept {
  DiagLine line;
  line.text(diag_text::kWorkArrayFailure).text(routine);
  write_stdout_line(line);
}

FileChannelBatch::FileChannelBatch(std::size_t expected) noexcept {
  if (expected <= kSmall) return;
  const std::size_t size = expected < kLarge ? expected : kLarge;
  if (auto *block = static_cast<char *>(std::malloc(size))) {
    buf_ = block;
    capacity_ = size;
  }
}

FileChannelBatch::~FileChannelBatch() {
  flush();
  if (buf_ != small_) std::free(buf_);
}

void FileChannelBatch::add(DiagLine &line) noexcept { add(line.finished()); }

void FileChannelBatch::flush() noexcept {
  if (len_ == 0) return;
  FileChannel &channel = file_channel();
  {
    const std::lock_guard<std::mutex> guard(channel.lock);
    if (channel.fd < 0) {
      char name[32];
      std::snprintf(name, sizeof name, kFileChannelPattern, kFileChannelUnit);
      channel.fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    if (channel.fd >= 0) write_all(channel.fd, buf_, len_);
  }
  len_ = 0;
}

}  // namespace korvex
