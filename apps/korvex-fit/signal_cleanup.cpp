#include "signal_cleanup.hpp"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace korvex::cli {
namespace {

// The handler may only touch memory that needs no allocation: a fixed table
// of paths, each published by its flag once written.
struct Slot {
  std::atomic<bool> used{false};
  std::atomic<bool> live{false};
  bool directory = false;
  char path[PATH_MAX] = {};
};

constexpr int kSlots = 16;
Slot g_slots[kSlots];

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void remove_and_reraise(int sig) {
  const int saved = errno;
  for (int pass = 0; pass < 2; ++pass)  // files first, then their directories
    for (Slot &s : g_slots)
      if (s.live.load() && s.directory == (pass == 1)) {
        if (s.directory)
          ::rmdir(s.path);
        else
          ::unlink(s.path);
      }
  errno = saved;
  // SA_RESETHAND restored the default action; SA_NODEFER lets it act now.
  ::raise(sig);
}

}  // namespace

void install_signal_cleanup() {
  struct sigaction sa {};
  sa.sa_handler = remove_and_reraise;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) sigaddset(&sa.sa_mask, sig);
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int sig : kSignals) {
    struct sigaction old {};
    // A signal the caller of korvex-fit chose to ignore stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

int remove_on_signal(const std::string &path, bool directory) {
  if (path.size() >= PATH_MAX) return -1;
  for (int j = 0; j < kSlots; ++j) {
    bool expected = false;
    if (!g_slots[j].used.compare_exchange_strong(expected, true)) continue;
    std::memcpy(g_slots[j].path, path.c_str(), path.size() + 1);
    g_slots[j].directory = directory;
    g_slots[j].live.store(true);
    return j;
  }
  return -1;
}

void forget_removal(int ticket) {
  if (ticket < 0 || ticket >= kSlots) return;
  g_slots[ticket].live.store(false);
  g_slots[ticket].used.store(false);
}

SignalsHeld::SignalsHeld() {
  sigset_t held;
  sigemptyset(&held);
  for (int sig : kSignals) sigaddset(&held, sig);
  ::pthread_sigmask(SIG_BLOCK, &held, &old_);
}

SignalsHeld::~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace korvex::cli
