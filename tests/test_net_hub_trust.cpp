// xpl-hub against a hostile host on its LAN.  Heartbeats are words anybody
// can write; the hub must believe only those whose datagrams come from this
// host.  The hostile host is real: a second network namespace holding the
// other end of the veth pair (xpl1 = 198.51.100.2), from which the test
// sends through sockets it opened there -- so its datagrams cross the wire
// exactly as another machine's would.
//
// Attacks, each of which worked while the hub judged heartbeats by their
// contents alone:
//   - lock-out: a full client table of forged, long-lived clients;
//   - cut-off: forged goodbyes, a forged rename of a client's port, a forged
//     interval of 0, all for a real client's port and source;
//   - relay into loopback services: a forged client port that some local
//     service listens on (127.0.0.1 only), which then receives every xPL
//     datagram, written by whoever sent it.
// And the ways in that must keep working: a client announcing itself from
// 127.0.0.1 or from the interface's address, and one on an address added
// while the hub runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "testhub.h"

namespace {

constexpr const char* kInterface = "xpl0";
constexpr const char* kLocalAddress = "198.51.100.1";
constexpr const char* kHostileAddress = "198.51.100.2";
constexpr const char* kAddedAddress = "198.51.100.7";
constexpr const char* kBroadcastAddress = "198.51.100.255";
constexpr int kXplPort = 3865;

using xpltest::binPath;
using xpltest::Child;
using xpltest::eventually;

// Runs a command to completion; true when it exited 0.
bool run(const std::vector<std::string>& args) {
  Child command(args);
  return command.waitExit() && command.exitCode() == 0;
}

bool runIp(const std::string& words) {
  std::vector<std::string> args{"/usr/sbin/ip"};
  std::string word;
  for (const char c : words + " ") {
    if (c != ' ') {
      word += c;
    } else if (!word.empty()) {
      args.push_back(std::move(word));
      word.clear();
    }
  }
  return run(args);
}

class Socket {
 public:
  explicit Socket(int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  [[nodiscard]] int fd() const { return fd_; }

  bool bindTo(const char* address, int port) const {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &local.sin_addr);
    return bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  }
  [[nodiscard]] int port() const {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    return ntohs(bound.sin_port);
  }
  bool sendTo(const char* address, int port, const std::string& datagram) const {
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    return sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(datagram.size());
  }
  // Every datagram waiting, appended to `into`.
  void drainInto(std::vector<std::string>& into) const {
    char buffer[4096];
    for (;;) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0) return;
      into.emplace_back(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

std::string heartbeat(const std::string& schema, int port, const std::string& source,
                      const std::string& remoteIp = kLocalAddress, const std::string& interval = "5") {
  return "xpl-stat\n{\nhop=1\nsource=" + source + "\ntarget=*\n}\n" + schema + "\n{\ninterval=" + interval +
         "\nport=" + std::to_string(port) + "\nremote-ip=" + remoteIp + "\n}\n";
}

std::string displayRequest(const std::string& seq) {
  return "xpl-cmnd\n{\nhop=1\nsource=acme-panel.hall\ntarget=*\n}\nosd.basic\n{\ncommand=write\ntext=" + seq +
         "\n}\n";
}

// A hub client made by hand, on this host: it listens on a port of all the
// host's addresses (the hub relays to 127.0.0.1) and announces that port
// from another socket, bound to `address`, with remote-ip `address` -- as
// xPL applications that send from a socket other than their listening one
// do.
class LocalClient {
 public:
  LocalClient(std::string source, const char* address = kLocalAddress)
      : source_(std::move(source)), address_(address) {
    EXPECT_TRUE(socket_.bindTo("0.0.0.0", 0)) << std::strerror(errno);
    EXPECT_TRUE(sender_.bindTo(address, 0)) << std::strerror(errno);
  }
  [[nodiscard]] int port() const { return socket_.port(); }
  [[nodiscard]] const std::string& source() const { return source_; }
  // Loopback clients tell the hub directly; the others broadcast, as xPL
  // applications do.
  void say(const std::string& schema) const {
    const bool loopback = address_ == "127.0.0.1";
    EXPECT_TRUE(sender_.sendTo(loopback ? "127.0.0.1" : kBroadcastAddress, kXplPort,
                               heartbeat(schema, port(), source_, address_)));
  }
  int countContaining(const std::string& text) {
    socket_.drainInto(received_);
    int count = 0;
    for (const std::string& datagram : received_) count += datagram.find(text) != std::string::npos ? 1 : 0;
    return count;
  }
  bool waitFor(const std::string& text) {
    return eventually([&] { return countContaining(text) > 0; });
  }

 private:
  Socket socket_;
  Socket sender_;
  std::string source_;
  std::string address_;
  std::vector<std::string> received_;
};

// The other end of the veth pair, moved into a network namespace of its
// own: a second host on the segment.  Made once per test program and kept
// (the namespace ending would take the veth pair, xpl0 included, with it).
class HostileHost {
 public:
  static HostileHost* get() {
    static HostileHost* host = [] {
      auto* made = new HostileHost;
      if (!made->ready_) {
        delete made;
        return static_cast<HostileHost*>(nullptr);
      }
      return made;
    }();
    return host;
  }

  // A UDP socket opened inside the hostile namespace (a socket stays in the
  // namespace it was made in), bound to the hostile address.
  std::unique_ptr<Socket> openSocket() const {
    const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0) return nullptr;
    std::unique_ptr<Socket> made;
    if (setns(nsFd_, CLONE_NEWNET) == 0) {
      made = std::make_unique<Socket>();
      if (!made->bindTo(kHostileAddress, 0)) made.reset();
      if (setns(home, CLONE_NEWNET) != 0) std::abort();  // the test cannot go on in the wrong namespace
    }
    close(home);
    return made;
  }

 private:
  HostileHost() : holder_({"/usr/bin/unshare", "-n", "/bin/sleep", "3600"}) {
    const std::string nsPath = "/proc/" + std::to_string(holder_.pid()) + "/ns/net";
    char self[64] = {};
    char theirs[64] = {};
    const bool unshared = eventually([&] {
      return readlink("/proc/self/ns/net", self, sizeof self - 1) > 0 &&
             readlink(nsPath.c_str(), theirs, sizeof theirs - 1) > 0 && std::strcmp(self, theirs) != 0;
    });
    if (!unshared) return;
    ready_ = runIp("link set xpl1 netns " + std::to_string(holder_.pid())) &&
             run({"/usr/bin/nsenter", "-t", std::to_string(holder_.pid()), "-n", "/usr/sbin/ip", "addr", "add",
                  std::string(kHostileAddress) + "/24", "dev", "xpl1"}) &&
             run({"/usr/bin/nsenter", "-t", std::to_string(holder_.pid()), "-n", "/usr/sbin/ip", "link", "set",
                  "xpl1", "up"}) &&
             run({"/usr/bin/nsenter", "-t", std::to_string(holder_.pid()), "-n", "/usr/sbin/ip", "link", "set", "lo",
                  "up"});
    nsFd_ = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    ready_ = ready_ && nsFd_ >= 0;
  }

  Child holder_;
  int nsFd_ = -1;
  bool ready_ = false;
};

// True once some socket holds the xPL port, read from /proc/net/udp (a
// probe bound to the port would keep the hub from starting).
bool xplPortHeld() {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // column titles
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", kXplPort);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
  }
  return false;
}

class Hub : public Child {
 public:
  explicit Hub(std::vector<std::string> options = {}) : Child(args(std::move(options))) {
    EXPECT_TRUE(eventually(xplPortHeld)) << "the hub did not bind port 3865: " << err();
  }
  bool attach(const LocalClient& client) {
    client.say("hbeat.app");
    return waitErr("client joined: port " + std::to_string(client.port()) + " (" + client.source() + ")");
  }

 private:
  static std::vector<std::string> args(std::vector<std::string> options) {
    std::vector<std::string> all{binPath("xpl-hub"), "-interface", kInterface};
    all.insert(all.end(), options.begin(), options.end());
    return all;
  }
};

class HubTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xpltest::inTestNamespace()) GTEST_SKIP() << "run through scripts/netns-run (needs xpl0 = 198.51.100.1)";
    hostile_ = HostileHost::get();
    if (hostile_ == nullptr) GTEST_SKIP() << "cannot make a second network namespace here";
    attacker_ = hostile_->openSocket();
    ASSERT_NE(attacker_, nullptr);
  }

  // A display request from this host, then a wait until `client` has it.
  static void expectDelivered(LocalClient& client, const std::string& seq) {
    Socket panel;
    ASSERT_TRUE(panel.sendTo(kBroadcastAddress, kXplPort, displayRequest(seq)));
    EXPECT_TRUE(client.waitFor("text=" + seq + "\n")) << "the display request " << seq << " did not arrive";
  }

  void forge(const std::string& datagram) const { EXPECT_TRUE(attacker_->sendTo(kBroadcastAddress, kXplPort, datagram)); }

  HostileHost* hostile_ = nullptr;
  std::unique_ptr<Socket> attacker_;
};

TEST_F(HubTrustTest, ForgedClientsFromTheLanCannotFillTheTable) {
  Hub hub({"--max-clients", "16", "-xpldebug"});
  for (int i = 0; i < 16; ++i)
    forge(heartbeat("hbeat.app", 40000 + i, "evil-x.n" + std::to_string(i), kLocalAddress, "2880"));
  // The last forgery handled, either way.
  ASSERT_TRUE(eventually([&] {
    return hub.errContains("heartbeat sent from 198.51.100.2, not from this host: ignored") ||
           hub.errContains("(evil-x.n15)");
  }));

  LocalClient real("acme-real.one");
  ASSERT_TRUE(hub.attach(real)) << hub.err();
  expectDelivered(real, "after-lockout");
  EXPECT_FALSE(hub.errContains("(evil-x.")) << hub.err();
}

// Every forgery names the real client's port and source, which its own
// heartbeats broadcast to anyone listening.
TEST_F(HubTrustTest, ForgedGoodbyesRenamesAndIntervalsCannotCutAClientOff) {
  Hub hub({"--minute", "1"});  // interval 0 would expire after one second
  LocalClient real("acme-real.one");
  ASSERT_TRUE(hub.attach(real));
  const int port = real.port();

  forge(heartbeat("hbeat.end", port, real.source()));
  forge(heartbeat("config.end", port, real.source()));
  forge(heartbeat("hbeat.app", port, "evil-x.rename"));
  forge(heartbeat("hbeat.end", port, "evil-x.rename"));
  forge(heartbeat("hbeat.app", port, real.source(), kLocalAddress, "0"));
  expectDelivered(real, "after-forgeries");
  // Longer than a forged interval of 0 would have let the client live.
  usleep(2500 * 1000);
  expectDelivered(real, "later");
  EXPECT_FALSE(hub.errContains("client left")) << hub.err();
  EXPECT_FALSE(hub.errContains("client changed")) << hub.err();
  EXPECT_FALSE(hub.errContains("client expired")) << hub.err();

  // The client's own goodbye still counts, for the port it names only.
  LocalClient other("acme-real.two");
  ASSERT_TRUE(hub.attach(other));
  real.say("hbeat.end");
  ASSERT_TRUE(hub.waitErr("client left: port " + std::to_string(port) + " (acme-real.one)"));
  expectDelivered(other, "after-goodbye");
  EXPECT_EQ(real.countContaining("text=after-goodbye\n"), 0);
}

TEST_F(HubTrustTest, NoForgedClientTurnsTheRelayOnALoopbackService) {
  Hub hub;
  LocalClient real("acme-real.one");
  ASSERT_TRUE(hub.attach(real));

  // A service bound to the loopback address only, as a syslog daemon is.
  Socket service;
  ASSERT_TRUE(service.bindTo("127.0.0.1", 0));
  forge(heartbeat("hbeat.app", service.port(), "evil-x.syslog"));
  // Not even a local program can make a system port a client.
  Socket privileged;
  ASSERT_TRUE(privileged.bindTo("127.0.0.1", 514)) << std::strerror(errno);
  ASSERT_TRUE(Socket().sendTo(kBroadcastAddress, kXplPort, heartbeat("hbeat.app", 514, "acme-local.low")));
  ASSERT_TRUE(hub.waitErr("client refused: port 514 (acme-local.low): ports below 1024 are never clients"));

  forge(displayRequest("<13>sshd[1]: Accepted password for root"));
  ASSERT_TRUE(real.waitFor("Accepted password")) << "the hub should still relay the LAN's xPL traffic";
  std::vector<std::string> leaked;
  service.drainInto(leaked);
  privileged.drainInto(leaked);
  EXPECT_TRUE(leaked.empty()) << leaked.size() << " datagrams reached a loopback service, the first: " << leaked[0];
}

TEST_F(HubTrustTest, LocalClientsJoinFromLoopbackTheInterfaceAndANewAddress) {
  Hub hub;
  LocalClient onLoopback("acme-local.lo", "127.0.0.1");
  LocalClient onInterface("acme-local.if", kLocalAddress);
  ASSERT_TRUE(hub.attach(onLoopback)) << hub.err();
  ASSERT_TRUE(hub.attach(onInterface)) << hub.err();

  // An address the host gains while the hub runs is its own at once.
  ASSERT_TRUE(runIp(std::string("addr add ") + kAddedAddress + "/24 dev xpl0"));
  {
    LocalClient onNewAddress("acme-local.new", kAddedAddress);
    ASSERT_TRUE(hub.attach(onNewAddress)) << hub.err();
    expectDelivered(onNewAddress, "to-new-address");
    onNewAddress.say("hbeat.end");
    ASSERT_TRUE(hub.waitErr("client left: port " + std::to_string(onNewAddress.port())));
  }
  // ... and not once it is gone: a remote-ip naming it is another host's.
  ASSERT_TRUE(runIp(std::string("addr del ") + kAddedAddress + "/24 dev xpl0"));
  LocalClient stale("acme-local.stale");
  ASSERT_TRUE(Socket().sendTo(kBroadcastAddress, kXplPort,
                              heartbeat("hbeat.app", stale.port(), "acme-local.stale", kAddedAddress)));
  expectDelivered(onInterface, "after-removal");
  EXPECT_FALSE(hub.errContains("(acme-local.stale)")) << hub.err();

  expectDelivered(onLoopback, "to-both");
  EXPECT_EQ(onInterface.countContaining("text=to-both\n"), 1);
}

}  // namespace
