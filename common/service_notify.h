// service_notify.h -- tells the service manager how a program is doing,
// for the daemon and the hub alike.  Header-only, no library behind it.
//
// A service manager that starts a program as Type=notify names a datagram
// socket in $NOTIFY_SOCKET (a path, or an abstract-namespace name written
// with a leading '@'); each datagram sent there is one or more lines
// "READY=1", "STATUS=<text>", "WATCHDOG=1".  With WatchdogSec= it also sets
// $WATCHDOG_USEC (and $WATCHDOG_PID, the process it is meant for) and
// restarts the program when no WATCHDOG=1 arrives within that time.
//
// Without $NOTIFY_SOCKET (a run from a shell, -d/-f by hand) every call does
// nothing.  Nothing here waits: the socket is non-blocking and a datagram
// the manager cannot take now is dropped (the next status or watchdog
// message says what holds then).
#ifndef XPL_SERVICE_NOTIFY_H
#define XPL_SERVICE_NOTIFY_H

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace svcnotify {

// How much earlier than its period a loop's tick may come: a message is
// sent at the tick that comes this close to the gap, so ticks of a period
// just under the gap do not skip one each and leave a whole watchdog time.
inline constexpr std::int64_t kTickJitterMs = 500;

// Microseconds of $WATCHDOG_USEC accepted: up to a day (the manager's own
// limit is far above any WatchdogSec= a unit of ours sets).
inline constexpr std::int64_t kMaxWatchdogUsec = 86400LL * 1000 * 1000;

// Where to send: the socket address of `name` as $NOTIFY_SOCKET writes it;
// false for anything that is neither an absolute path nor '@' and a name,
// or does not fit.  `*length` is the address's length (an abstract name is
// not NUL-terminated: its length says where it ends).
inline bool notifyAddress(std::string_view name, sockaddr_un* address, socklen_t* length) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (name.size() < 2 || (name[0] != '/' && name[0] != '@')) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  const bool abstract = name[0] == '@';
  // A path keeps its terminating NUL; an abstract name does not need one.
  if (name.size() + (abstract ? 0 : 1) > sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, name.data(), name.size());
  if (abstract) address->sun_path[0] = '\0';
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  return true;
}

// The gap, in milliseconds, between two WATCHDOG=1 messages the manager
// asks for: half its watchdog time, so one late tick does not trip it.
// 0 when no watchdog is asked of this process (`pid`).
inline std::int64_t watchdogGapMs(const char* usecText, const char* pidText, pid_t pid) {
  if (usecText == nullptr) return 0;
  const auto number = [](const char* text, std::int64_t high, std::int64_t* value) {
    if (*text == '\0') return false;
    std::int64_t result = 0;
    for (const char* c = text; *c != '\0'; ++c) {
      if (*c < '0' || *c > '9' || result > high / 10) return false;
      result = result * 10 + (*c - '0');
    }
    *value = result;
    return result <= high;
  };
  std::int64_t usec = 0;
  if (!number(usecText, kMaxWatchdogUsec, &usec) || usec == 0) return 0;
  if (pidText != nullptr) {
    std::int64_t forPid = 0;
    if (!number(pidText, INT32_MAX, &forPid) || forPid != pid) return 0;
  }
  return usec / 2000 > 0 ? usec / 2000 : 1;
}

// One program's line to its service manager.
// Invariants: fd_ >= 0 exactly when a usable $NOTIFY_SOCKET was found;
// watchdogGapMs_ > 0 only then.
class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads the environment; call once, in the process that will send (after
  // any fork).  False when there is no manager to tell.
  bool open() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || !notifyAddress(name, &address_, &addressLength_)) return false;
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    watchdogGapMs_ = watchdogGapMs(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid());
    return true;
  }
  [[nodiscard]] bool active() const { return fd_ >= 0; }
  [[nodiscard]] std::int64_t watchdogGap() const { return watchdogGapMs_; }

  // Sends `lines` ("NAME=value" lines, '\n' between them) as one datagram.
  void send(std::string_view lines) const {
    if (fd_ < 0) return;
    // MSG_NOSIGNAL: a manager gone away is no reason to die.
    [[maybe_unused]] const ssize_t sent = ::sendto(fd_, lines.data(), lines.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                                   reinterpret_cast<const sockaddr*>(&address_), addressLength_);
  }
  // A status line for `systemctl status`; `text` is one line.
  void status(std::string_view text) const {
    if (fd_ >= 0) send("STATUS=" + std::string(text));
  }
  // Start-up is over, with the status that holds now.
  void ready(std::string_view text) const {
    if (fd_ >= 0) send("READY=1\nSTATUS=" + std::string(text));
  }
  // From the loop's tick (`nowMs`: a monotonic clock): WATCHDOG=1 once the
  // gap has (nearly) passed since the last one; the first tick sends at
  // once.  A loop that hangs stops the ticks, and so these messages.
  void tick(std::int64_t nowMs) {
    if (watchdogGapMs_ <= 0) return;
    if (watchdogSent_ && nowMs - lastWatchdogMs_ + kTickJitterMs < watchdogGapMs_) return;
    watchdogSent_ = true;
    lastWatchdogMs_ = nowMs;
    send("WATCHDOG=1");
  }

 private:
  int fd_ = -1;
  sockaddr_un address_{};
  socklen_t addressLength_ = 0;
  std::int64_t watchdogGapMs_ = 0;
  bool watchdogSent_ = false;
  std::int64_t lastWatchdogMs_ = 0;
};

}  // namespace svcnotify

#endif  // XPL_SERVICE_NOTIFY_H
