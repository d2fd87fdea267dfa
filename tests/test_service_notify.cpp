// The service manager's notifier (common/service_notify.h): the addresses
// $NOTIFY_SOCKET may name, the watchdog's rhythm, and what arrives on a
// socket standing in for the manager's.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service_notify.h"
#include "temp_dir.h"

namespace {

using svcnotify::notifyAddress;
using svcnotify::Notifier;
using svcnotify::watchdogGapMs;

struct AddressCase {
  std::string name;
  bool usable;
  bool abstract;
};

// Each name is checked against sun_path's capacity: a path needs one more byte than its characters
// for the terminating NUL, while an abstract name trades its '@' for a leading NUL byte and needs
// no terminator, so it may fill all of sun_path. The empty text, a bare '@', a relative path and a
// name with an embedded NUL are all refused.
TEST(ServiceNotify, AddressesAreAbsolutePathsOrAbstractNames) {
  // For the 30-character path below this is unused; for the long cases, a path of pathRoom - 1
  // characters plus its NUL fills sun_path exactly, and one more character overflows it.
  const std::size_t pathRoom = sizeof(sockaddr_un{}.sun_path);
  const std::vector<AddressCase> cases = {
      {"/run/systemd/notify", true, false},
      {"@/org/freedesktop/systemd1/notify/42", true, true},
      {"/" + std::string(pathRoom - 2, 'p'), true, false},   // just fits with its NUL
      {"/" + std::string(pathRoom - 1, 'p'), false, false},  // no room for the NUL
      {"@" + std::string(pathRoom - 1, 'a'), true, true},    // an abstract name needs none
      {"@" + std::string(pathRoom, 'a'), false, true},
      {"", false, false},
      {"@", false, true},
      {"relative/notify", false, false},
      {std::string("/run/a\0b", 8), false, false},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.name);
    sockaddr_un address{};
    socklen_t length = 0;
    // A refused name stops the case here; the address fields are only checked for names that were
    // accepted.
    ASSERT_EQ(notifyAddress(c.name, &address, &length), c.usable);
    if (!c.usable) continue;
    EXPECT_EQ(address.sun_family, AF_UNIX);
    // length covers sun_family plus the name, so subtracting the offset of sun_path leaves the
    // name's own bytes: 20 for "/run/systemd/notify" (19 characters and the NUL), and for an
    // abstract name exactly the text's size, the '@' having become the leading NUL.
    const std::size_t nameLength = length - offsetof(sockaddr_un, sun_path);
    if (c.abstract) {
      EXPECT_EQ(address.sun_path[0], '\0');
      EXPECT_EQ(nameLength, c.name.size());
      // Reading starts one byte in, past the NUL that stands for '@', and takes nameLength - 1
      // bytes because abstract names carry no terminator.
      EXPECT_EQ(std::string(address.sun_path + 1, nameLength - 1), c.name.substr(1));
    } else {
      EXPECT_EQ(nameLength, c.name.size() + 1);
      // Constructing from the bare pointer stops at the first NUL, so this also confirms the
      // terminator sits right after the path.
      EXPECT_EQ(std::string(address.sun_path), c.name);
    }
  }
}

// One pair of WATCHDOG_USEC and WATCHDOG_PID values, nullptr meaning the variable is unset, with
// the gap in milliseconds expected back; 0 means no watchdog pings at all.
struct WatchdogCase {
  const char* usec;
  const char* pid;  // "self": this process
  long long gapMs;
};

// The expected gap is half the microsecond value in milliseconds: 30000000 gives 15000 and one
// day, 86400000000, gives 43200000, while one microsecond more gives 0. 1000 gives 1 rather than
// 0. Zero, empty, negative, suffixed or overflowing text gives 0, as does a WATCHDOG_PID that is
// not this process.
TEST(ServiceNotify, WatchdogGapIsHalfTheTimeForThisProcessOnly) {
  const std::string self = std::to_string(getpid());
  // getpid() + 1 is never this process, so a WATCHDOG_PID naming it must turn the watchdog off.
  const std::string other = std::to_string(getpid() + 1);
  const std::vector<WatchdogCase> cases = {
      {nullptr, nullptr, 0},       {"30000000", nullptr, 15000}, {"30000000", "self", 15000},
      {"30000000", "other", 0},    {"30000000", "x", 0},         {"0", nullptr, 0},
      {"", nullptr, 0},            {"-5", nullptr, 0},           {"3s", nullptr, 0},
      {"1000", nullptr, 1},        {"86400000000", nullptr, 43200000},
      {"86400000001", nullptr, 0}, {"99999999999999999999999", nullptr, 0},
  };
  for (const WatchdogCase& c : cases) {
    SCOPED_TRACE(std::string(c.usec != nullptr ? c.usec : "(unset)") + " " + (c.pid != nullptr ? c.pid : "(unset)"));
    // Replaces the placeholders with real process ids; self and other outlive the loop, so the
    // c_str pointers stay valid for the call.
    const char* pid = c.pid == nullptr                       ? nullptr
                      : std::string(c.pid) == "self"         ? self.c_str()
                      : std::string(c.pid) == "other"        ? other.c_str()
                                                             : c.pid;
    EXPECT_EQ(watchdogGapMs(c.usec, pid, getpid()), c.gapMs);
  }
}

// A datagram socket standing in for the service manager's, at a path or
// an abstract name; NOTIFY_SOCKET names it while the object lives.
class FakeManager {
 public:
  // The socket is nonblocking so take() can empty the queue and stop when recv finds nothing,
  // instead of blocking.
  explicit FakeManager(const std::string& name) : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    socklen_t length = 0;
    // Binding through notifyAddress, the function under test, puts the socket at exactly the
    // address the notifier will send to; the checks are EXPECTs so the object is still fully
    // constructed if one fails.
    EXPECT_TRUE(notifyAddress(name, &address, &length));
    EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&address), length), 0);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
  }
  FakeManager(const FakeManager&) = delete;
  FakeManager& operator=(const FakeManager&) = delete;
  // Both variables are removed so later tests start with no manager and no watchdog.
  ~FakeManager() {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    close(fd_);
  }
  // Returns every datagram queued so far, one string each, in arrival order; recv returning -1 on
  // the empty nonblocking socket ends the loop. A datagram longer than 512 bytes would come back
  // cut short.
  std::vector<std::string> take() {
    std::vector<std::string> got;
    char buf[512];
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) >= 0;) got.emplace_back(buf, static_cast<std::size_t>(n));
    return got;
  }

 private:
  int fd_;
};

TEST(ServiceNotify, ReadyStatusAndWatchdogReachTheManager) {
  xpltest::TempDir dir;
  // Runs once with a filesystem path in the temporary directory and once with an abstract name
  // made unique by the process id.
  for (const std::string& name : {dir.file("notify"), "@xpl-test-notify-" + std::to_string(getpid())}) {
    SCOPED_TRACE(name);
    FakeManager manager(name);
    setenv("WATCHDOG_USEC", "4000000", 1);  // a gap of 2 s
    Notifier notifier;
    ASSERT_TRUE(notifier.open());
    // 4000000 microseconds halve to 2000 ms.
    EXPECT_EQ(notifier.watchdogGap(), 2000);
    notifier.status("waiting for the xPL hub");
    notifier.ready("attached to the xPL hub, listening on port 50000");
    // ready() sends READY=1 and its status in a single datagram, so exactly two arrive.
    EXPECT_EQ(manager.take(), (std::vector<std::string>{
                                  "STATUS=waiting for the xPL hub",
                                  "READY=1\nSTATUS=attached to the xPL hub, listening on port 50000"}));

    // Ticks of a little under a second each: the first tick sends, then
    // every second one, so no two messages are ever a watchdog time apart.
    std::vector<long long> sentAt;
    // Ticks fall at 0, 990, 1980 and so on up to 19800; pings expected at 0, 1980, 3960 and onward
    // are 1980 ms apart, inside the window checked below.
    for (long long now = 0; now < 20000; now += 990) {
      notifier.tick(now);
      for (const std::string& message : manager.take()) {
        EXPECT_EQ(message, "WATCHDOG=1");
        sentAt.push_back(now);
      }
    }
    ASSERT_FALSE(sentAt.empty());
    EXPECT_EQ(sentAt.front(), 0);
    for (std::size_t i = 1; i < sentAt.size(); ++i) {
      // The lower bound rules out a ping on every 990 ms tick; the upper bound is the 2000 ms gap
      // itself.
      EXPECT_GE(sentAt[i] - sentAt[i - 1], 1500);
      EXPECT_LE(sentAt[i] - sentAt[i - 1], 2000);
    }
  }
}

TEST(ServiceNotify, WithoutAManagerNothingIsSent) {
  // Clears any NOTIFY_SOCKET inherited from the environment so open() finds no manager.
  unsetenv("NOTIFY_SOCKET");
  Notifier notifier;
  EXPECT_FALSE(notifier.open());
  EXPECT_FALSE(notifier.active());
  notifier.ready("x");
  notifier.tick(0);  // no socket, no crash
  // A relative name is refused by notifyAddress, as in the address test, so open() fails for it
  // too.
  setenv("NOTIFY_SOCKET", "relative", 1);
  EXPECT_FALSE(notifier.open());
  unsetenv("NOTIFY_SOCKET");
}

}  // namespace
