// stop_pipe.h -- signals turned into a readable descriptor, so that what a
// signal asks for runs on the event loop's thread, never inside a handler.
#ifndef XPL_SUPPORT_STOP_PIPE_H
#define XPL_SUPPORT_STOP_PIPE_H

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "unique_fd.h"

namespace support {

// What the handler touches: the pipe's write end and one flag per signal.
// One stop pipe per process.
inline volatile sig_atomic_t stopPipeWriteFd = -1;
inline volatile sig_atomic_t signalPending[NSIG] = {};

// Async-signal-safe by construction: a flag, one write, errno kept.  A full
// pipe (EAGAIN) already holds a pending wake-up, so it is not an error; the
// flags say what the wake-up is for.
inline void onCaughtSignal(int signalNumber) {
  const int savedErrno = errno;
  if (signalNumber > 0 && signalNumber < NSIG) signalPending[signalNumber] = 1;
  const int fd = stopPipeWriteFd;
  if (fd >= 0) {
    const char byte = 1;
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
  }
  errno = savedErrno;
}

// A self-pipe fed by the caught signals (SIGINT and SIGTERM unless told
// otherwise) and by the program's own stop requests.  Both ends
// non-blocking and close-on-exec.
class StopPipe {
 public:
  // Opens the pipe (once) and installs the handlers: `caught` wake the loop,
  // `ignored` are ignored (SIGPIPE: a closed peer is an error return, not an
  // end).  False, errno kept, on failure.
  bool open(std::initializer_list<int> caught = {SIGINT, SIGTERM},
            std::initializer_list<int> ignored = {SIGPIPE}) {
    if (!read_.valid()) {
      int fds[2];
      if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
      read_.reset(fds[0]);
      write_.reset(fds[1]);
      stopPipeWriteFd = write_.get();
    }
    struct sigaction action {};
    action.sa_handler = onCaughtSignal;
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask);
    for (const int signalNumber : caught) {
      if (::sigaction(signalNumber, &action, nullptr) != 0) return false;
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (const int signalNumber : ignored) {
      if (::sigaction(signalNumber, &ignore, nullptr) != 0) return false;
    }
    return true;
  }
  [[nodiscard]] int readFd() const noexcept { return read_.get(); }
  // Asks for a stop from the loop's own thread (same path as a signal).
  void request() noexcept { onCaughtSignal(SIGTERM); }
  void drain() noexcept {
    char buf[64];
    while (::read(read_.get(), buf, sizeof buf) > 0) {
    }
  }
  // Whether `signalNumber` arrived since the last call; clears it.
  static bool take(int signalNumber) noexcept {
    if (signalPending[signalNumber] == 0) return false;
    signalPending[signalNumber] = 0;
    return true;
  }

 private:
  Fd read_;
  Fd write_;
};

}  // namespace support

#endif  // XPL_SUPPORT_STOP_PIPE_H
