// Paths removed when SIGINT, SIGTERM, SIGHUP or SIGPIPE ends the program, so
// that an interrupted run leaves no temporary file or directory behind.
#pragma once

#include <signal.h>

#include <string>

namespace korvex::cli {

// Installs the handler: it unlinks every registered file, then removes every
// registered directory, restores the signal's default action and raises it
// again, so the program still ends by the signal.
void install_signal_cleanup();

// Registers `path` (absolute) for removal; returns a ticket for
// forget_removal, or -1 when the table is full (the path then stays behind
// on a signal, as before).
int remove_on_signal(const std::string &path, bool directory = false);

// The path was renamed or removed by the program itself.
void forget_removal(int ticket);

// Holds the cleanup signals back while it lives, so that a path can be
// created and registered with no signal in between.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld &) = delete;
  SignalsHeld &operator=(const SignalsHeld &) = delete;

 private:
  sigset_t old_;
};

}  // namespace korvex::cli
