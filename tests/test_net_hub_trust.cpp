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
//   - a heartbeat forged from an address of 127.0.0.0/8 other than
//     127.0.0.1, which the kernel takes from the wire where route_localnet
//     is set (kube-proxy, Docker).
// A local user is a hostile too, as far as the other users go: heartbeats
// for ports nobody holds, or for more ports than its share, kept across a
// restart by the hub's record, must not lock the others out.
// And the ways in that must keep working: a client announcing itself from
// 127.0.0.1 or from the interface's address, one on an address added
// while the hub runs, and one whose socket is bound to its address alone
// (served there, through the address's going and coming).
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "net_segment.h"
#include "temp_dir.h"
#include "testhub.h"
#include "xpl_datagram.h"

namespace {

constexpr const char* kHostileAddress = "198.51.100.2";
constexpr const char* kAddedAddress = "198.51.100.7";
constexpr const char* kMovedAddress = "198.51.100.8";

using xpltest::Child;
using xpltest::eventually;
using xpltest::kTestAddress;
using xpltest::kTestBroadcast;
using xpltest::kTestInterface;
using xpltest::kXplPort;
using xpltest::runIp;
using Socket = xpltest::UdpSocket;

// Runs a command to completion; true when it exited 0.
bool run(const std::vector<std::string>& args) { return xpltest::runToEnd(args) == 0; }

std::string heartbeat(const std::string& schema, int port, const std::string& source,
                      const std::string& remoteIp = kTestAddress, const std::string& interval = "5") {
  return xpltest::heartbeatDatagram(schema, port, source, interval, remoteIp);
}

std::string displayRequest(const std::string& seq) { return xpltest::displayRequest(seq, "acme-panel.hall"); }

// A hub client made by hand, on this host: it listens on a port of all the
// host's addresses (the hub relays to 127.0.0.1) and announces that port
// from another socket, bound to `address`, with remote-ip `address` -- as
// xPL applications that send from a socket other than their listening one
// do.
class LocalClient : public xpltest::UdpReceiver {
 public:
  LocalClient(std::string source, const char* address = kTestAddress)
      : source_(std::move(source)), address_(address) {
    EXPECT_TRUE(socket_.bindTo("0.0.0.0", 0)) << std::strerror(errno);
    EXPECT_TRUE(sender_.bindTo(address, 0)) << std::strerror(errno);
  }
  [[nodiscard]] const std::string& source() const { return source_; }
  // Loopback clients tell the hub directly; the others broadcast, as xPL
  // applications do.
  void say(const std::string& schema) const {
    const bool loopback = address_ == "127.0.0.1";
    EXPECT_TRUE(sender_.sendTo(loopback ? "127.0.0.1" : kTestBroadcast, kXplPort,
                               heartbeat(schema, port(), source_, address_)));
  }

 private:
  Socket sender_;
  std::string source_;
  std::string address_;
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
  // namespace it was made in), bound to `address`:`port`.
  std::unique_ptr<Socket> openSocket(const char* address = kHostileAddress, int port = 0) const {
    std::unique_ptr<Socket> made;
    inside([&] {
      made = std::make_unique<Socket>();
      if (!made->bindTo(address, port)) made.reset();
    });
    return made;
  }

  // A raw IPv4 socket of the hostile namespace: it writes the IP header
  // itself, source address included.
  std::unique_ptr<Socket> openRawSocket() const {
    std::unique_ptr<Socket> made;
    inside([&] { made = std::make_unique<Socket>(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)); });
    if (made != nullptr && made->fd() < 0) made.reset();
    return made;
  }

  // `ip WORDS` run in the hostile namespace.
  [[nodiscard]] bool ip(const std::vector<std::string>& words) const {
    std::vector<std::string> args{"/usr/bin/nsenter", "-t", std::to_string(holder_.pid()), "-n", "/usr/sbin/ip"};
    args.insert(args.end(), words.begin(), words.end());
    return run(args);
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

  template <class Work>
  void inside(Work work) const {
    const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0) return;
    if (setns(nsFd_, CLONE_NEWNET) == 0) {
      work();
      if (setns(home, CLONE_NEWNET) != 0) std::abort();  // the test cannot go on in the wrong namespace
    }
    close(home);
  }

  Child holder_;
  int nsFd_ = -1;
  bool ready_ = false;
};

// A setting of /proc/sys in the test's namespace for the length of a test;
// the old value is put back after.
class SysctlSetting {
 public:
  SysctlSetting(const std::string& name, const std::string& value)
      : path_("/proc/sys/" + name), before_(xpltest::readFile(path_)) {
    xpltest::writeFile(path_, value + "\n");
    ok_ = !before_.empty() && xpltest::readFile(path_) == value + "\n";
  }
  SysctlSetting(const SysctlSetting&) = delete;
  SysctlSetting& operator=(const SysctlSetting&) = delete;
  ~SysctlSetting() {
    if (!before_.empty()) xpltest::writeFile(path_, before_);
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  std::string path_;
  std::string before_;
  bool ok_ = false;
};

// A UDP datagram to the xPL port as a raw socket sends it, IP header first,
// with any source address: the kernel fills in the header's checksum and
// the identification; a UDP checksum of 0 means none.
std::string udpPacket(const char* source, const char* destination, const std::string& payload) {
  iphdr ip{};
  ip.version = 4;
  ip.ihl = sizeof ip / 4;
  ip.ttl = 64;
  ip.protocol = IPPROTO_UDP;
  ip.tot_len = htons(static_cast<uint16_t>(sizeof ip + sizeof(udphdr) + payload.size()));
  inet_pton(AF_INET, source, &ip.saddr);
  inet_pton(AF_INET, destination, &ip.daddr);
  udphdr udp{};
  udp.source = htons(kXplPort);
  udp.dest = htons(kXplPort);
  udp.len = htons(static_cast<uint16_t>(sizeof udp + payload.size()));
  std::string packet(reinterpret_cast<const char*>(&ip), sizeof ip);
  packet.append(reinterpret_cast<const char*>(&udp), sizeof udp);
  return packet + payload;
}

// A process of user nobody (65534, no groups) that runs `work` and then
// keeps whatever it opened until the test ends it.  Forked, not started
// through setpriv: the work is the test's own code, and the test program
// has no other thread.
class NobodyProcess {
 public:
  static constexpr uid_t kNobody = 65534;

  template <class Work>
  explicit NobodyProcess(Work work) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      const bool dropped = setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
                           setresuid(kNobody, kNobody, kNobody) == 0;
      if (dropped) work();
      const char said = dropped ? 'y' : 'n';
      if (write(ready[1], &said, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char said = 'n';
    ok_ = pid_ > 0 && read(ready[0], &said, 1) == 1 && said == 'y';
    close(ready[0]);
  }
  NobodyProcess(const NobodyProcess&) = delete;
  NobodyProcess& operator=(const NobodyProcess&) = delete;
  ~NobodyProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The user could be taken and the work ran.
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// How many of `text`'s lines contain both `a` and `b`.
int linesWith(const std::string& text, const std::string& a, const std::string& b) {
  std::istringstream lines(text);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) ++count;
  }
  return count;
}

class Hub : public xpltest::HubProcess {
 public:
  using HubProcess::HubProcess;
  bool attach(const LocalClient& client) {
    client.say("hbeat.app");
    return waitErr("client joined: port " + std::to_string(client.port()) + " (" + client.source() + ")");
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
    ASSERT_TRUE(panel.sendTo(kTestBroadcast, kXplPort, displayRequest(seq)));
    EXPECT_TRUE(client.waitFor("text=" + seq + "\n")) << "the display request " << seq << " did not arrive";
  }

  void forge(const std::string& datagram) const { EXPECT_TRUE(attacker_->sendTo(kTestBroadcast, kXplPort, datagram)); }

  // A display request from this host, and whatever arrived on `socket`
  // since into `seen`, until one holds it.
  static bool deliveredTo(const Socket& socket, std::vector<std::string>& seen, const std::string& seq) {
    Socket panel;
    if (!panel.sendTo(kTestBroadcast, kXplPort, displayRequest(seq))) return false;
    return arrives(socket, seen, "text=" + seq + "\n");
  }
  static bool arrives(const Socket& socket, std::vector<std::string>& seen, const std::string& text) {
    return eventually([&] {
      socket.drainInto(seen);
      return std::any_of(seen.begin(), seen.end(), [&](const std::string& d) { return d.find(text) != std::string::npos; });
    });
  }

  HostileHost* hostile_ = nullptr;
  std::unique_ptr<Socket> attacker_;
};

TEST_F(HubTrustTest, ForgedClientsFromTheLanCannotFillTheTable) {
  Hub hub({"--max-clients", "16", "-xpldebug"});
  for (int i = 0; i < 16; ++i)
    forge(heartbeat("hbeat.app", 40000 + i, "evil-x.n" + std::to_string(i), kTestAddress, "2880"));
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
  forge(heartbeat("hbeat.app", port, real.source(), kTestAddress, "0"));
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
  ASSERT_TRUE(Socket().sendTo(kTestBroadcast, kXplPort, heartbeat("hbeat.app", 514, "acme-local.low")));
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
  LocalClient onInterface("acme-local.if", kTestAddress);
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
  ASSERT_TRUE(Socket().sendTo(kTestBroadcast, kXplPort,
                              heartbeat("hbeat.app", stale.port(), "acme-local.stale", kAddedAddress)));
  expectDelivered(onInterface, "after-removal");
  EXPECT_FALSE(hub.errContains("(acme-local.stale)")) << hub.err();

  expectDelivered(onLoopback, "to-both");
  EXPECT_EQ(onInterface.countContaining("text=to-both\n"), 1);
}

// Where the kernel takes 127.0.0.0/8 sources from the wire (route_localnet,
// set by kube-proxy on every interface and by Docker on its bridge) and
// checks no reverse path (rp_filter 0), another host can send from
// 127.0.0.2: an address inside the loopback network but not configured on
// this host, so not dropped as one of its own.  Such a heartbeat is not
// this host's, though its port is bound here.
TEST_F(HubTrustTest, HeartbeatsForgedFromOtherLoopbackAddressesDoNotJoin) {
  std::vector<std::unique_ptr<SysctlSetting>> settings;
  for (const char* scope : {"all", kTestInterface}) {
    settings.push_back(std::make_unique<SysctlSetting>(std::string("net/ipv4/conf/") + scope + "/route_localnet", "1"));
    settings.push_back(std::make_unique<SysctlSetting>(std::string("net/ipv4/conf/") + scope + "/rp_filter", "0"));
  }
  for (const auto& setting : settings) ASSERT_TRUE(setting->ok()) << "cannot set the namespace's sysctls";
  const std::unique_ptr<Socket> raw = hostile_->openRawSocket();
  ASSERT_NE(raw, nullptr) << std::strerror(errno);

  Hub hub({"-xpldebug"});
  LocalClient real("acme-real.one");
  ASSERT_TRUE(hub.attach(real)) << hub.err();
  Socket victim;  // a port really bound here: only the source address tells the forgery
  ASSERT_TRUE(victim.bindTo("0.0.0.0", 0));
  for (const char* source : {"127.0.0.2", "127.255.255.254"}) {
    SCOPED_TRACE(source);
    const std::string forged = heartbeat("hbeat.app", victim.port(), "evil-x.lo", kTestAddress, "2880");
    ASSERT_TRUE(raw->sendTo(kTestBroadcast, 0, udpPacket(source, kTestBroadcast, forged))) << std::strerror(errno);
    ASSERT_TRUE(eventually([&] {
      return hub.errContains(std::string("heartbeat sent from ") + source + ", not from this host: ignored") ||
             hub.errContains("(evil-x.lo)");
    })) << hub.err();
  }
  expectDelivered(real, "after-loopback-forgeries");
  EXPECT_FALSE(hub.errContains("(evil-x.lo)")) << hub.err();
  std::vector<std::string> leaked;
  victim.drainInto(leaked);
  EXPECT_TRUE(leaked.empty()) << leaked.size() << " datagrams relayed to the forged client";
}

// The lock-out a local user could make: heartbeats for ports nobody binds,
// and for more ports than its share, all with the longest interval, kept
// across a restart by the record.  Another user's client still joins
// before and after the restart, and the flood's restored entries, which
// do not answer the hub's request, are dropped.
TEST_F(HubTrustTest, ALocalUserCannotLockTheOthersOutAcrossARestart) {
  constexpr int kTable = 16;
  xpltest::TempDir state;
  const std::vector<std::string> options{"--state-dir", state.path(), "--max-clients", std::to_string(kTable)};
  auto hub = std::make_unique<Hub>(options);

  NobodyProcess flood([] {
    for (int i = 0; i < kTable; ++i) {
      auto* held = new Socket;  // held until the process ends
      held->bindTo("0.0.0.0", 0);
      held->sendTo("127.0.0.1", kXplPort,
                   heartbeat("hbeat.app", held->port(), "evil-nobody.b" + std::to_string(i), kTestAddress, "2880"));
      usleep(2000);  // within the hub's receive queue
    }
    for (int i = 0; i < kTable; ++i) {
      Socket().sendTo("127.0.0.1", kXplPort,
                      heartbeat("hbeat.app", 20000 + i, "evil-nobody.u" + std::to_string(i), kTestAddress, "2880"));
      usleep(2000);
    }
  });
  if (!flood.ok()) GTEST_SKIP() << "cannot run a process as user 65534 here";
  // Heartbeats are handled in order: once a later client has joined, the
  // whole flood has been.
  LocalClient real("acme-real.one");
  ASSERT_TRUE(hub->attach(real)) << hub->err();
  EXPECT_EQ(linesWith(hub->err(), "client joined: port ", "(evil-nobody.b"), kTable / 2) << hub->err();
  EXPECT_FALSE(hub->errContains("(evil-nobody.u")) << hub->err();
  EXPECT_TRUE(hub->errContains("its user holds half the client table")) << hub->err();

  // Killed and started again, with a record that also holds what an older
  // hub recorded of the unbound ports.
  hub->signal(SIGKILL);
  ASSERT_TRUE(hub->waitExit());
  hub.reset();
  {
    std::ofstream record(state.file("clients"), std::ios::app);
    record << "20000 2880 " << time(nullptr) << " evil-nobody.u0\n";
  }
  hub = std::make_unique<Hub>(options);
  ASSERT_TRUE(hub->waitErr("client restored: port " + std::to_string(real.port()) + " (acme-real.one)")) << hub->err();
  EXPECT_EQ(linesWith(hub->err(), "client restored: port ", "(evil-nobody.b"), kTable / 2) << hub->err();
  EXPECT_TRUE(hub->errContains(": its port is not bound\n")) << hub->err();
  LocalClient later("acme-real.two");
  ASSERT_TRUE(hub->attach(later)) << hub->err();
  ASSERT_TRUE(real.waitFor("\nhbeat.request\n"));
  real.say("hbeat.app");

  // Restored entries that do not answer go within seconds, not after their
  // two days; the one that answered stays.
  EXPECT_TRUE(eventually(
      [&] { return linesWith(hub->err(), "did not answer the heartbeat request", "(evil-nobody.b") == kTable / 2; },
      30000))
      << hub->err();
  EXPECT_FALSE(hub->errContains("client expired: port " + std::to_string(real.port()) + " (")) << hub->err();
  expectDelivered(real, "after-restart");
  expectDelivered(later, "after-restart-2");
}

// A client whose one socket is bound to its address alone, as some xPL
// implementations make it, is served at the remote-ip it announced.  When
// that address leaves this host -- here for the other host on the segment
// -- nothing is relayed to it any more; the client is served again once it
// announces an address of this host, and a restarted hub asks it for a
// heartbeat there too.
TEST_F(HubTrustTest, ClientBoundToItsAddressIsServedThereAsItsAddressComesAndGoes) {
  xpltest::TempDir state;
  auto hub = std::make_unique<Hub>(std::vector<std::string>{"--state-dir", state.path()});
  LocalClient watcher("acme-local.watch", "127.0.0.1");
  ASSERT_TRUE(hub->attach(watcher)) << hub->err();

  Socket onInterface;
  ASSERT_TRUE(onInterface.bindTo(kTestAddress, 0)) << std::strerror(errno);
  const int port = onInterface.port();
  const std::string portText = std::to_string(port);
  const auto announce = [&](const Socket& from, const char* address) {
    EXPECT_TRUE(from.sendTo(kTestBroadcast, kXplPort, heartbeat("hbeat.app", port, "acme-bound.one", address)));
  };
  std::vector<std::string> seenOnInterface;
  std::vector<std::string> seenOnMoved;
  announce(onInterface, kTestAddress);
  ASSERT_TRUE(hub->waitErr("client joined: port " + portText + " (acme-bound.one)")) << hub->err();
  ASSERT_TRUE(arrives(onInterface, seenOnInterface, "\nport=" + portText + "\n")) << "its own heartbeat";
  ASSERT_TRUE(deliveredTo(onInterface, seenOnInterface, "at-interface"));

  // On an address the host gains: served there.
  ASSERT_TRUE(runIp(std::string("addr add ") + kMovedAddress + "/24 dev xpl0"));
  Socket onMoved;
  ASSERT_TRUE(onMoved.bindTo(kMovedAddress, port)) << std::strerror(errno);
  announce(onMoved, kMovedAddress);
  ASSERT_TRUE(hub->waitErr("client changed: port " + portText + " (acme-bound.one), interval 5 -> 5 min, new address"))
      << hub->err();
  ASSERT_TRUE(deliveredTo(onMoved, seenOnMoved, "at-moved"));

  // The address goes to the other host: nothing goes there from now on.
  ASSERT_TRUE(runIp(std::string("addr del ") + kMovedAddress + "/24 dev xpl0"));
  ASSERT_TRUE(hostile_->ip({"addr", "add", std::string(kMovedAddress) + "/24", "dev", "xpl1"}));
  struct Handback {
    HostileHost* host;
    ~Handback() { (void)host->ip({"addr", "del", std::string(kMovedAddress) + "/24", "dev", "xpl1"}); }
  } handback{hostile_};
  const std::unique_ptr<Socket> elsewhere = hostile_->openSocket(kMovedAddress, port);
  ASSERT_NE(elsewhere, nullptr);
  expectDelivered(watcher, "after-move");
  // Sent after the hub relayed, on the same way out: once it has arrived,
  // anything the hub sent to the departed address has too.
  ASSERT_TRUE(Socket().sendTo(kMovedAddress, port, "probe"));
  std::vector<std::string> seenElsewhere;
  ASSERT_TRUE(arrives(*elsewhere, seenElsewhere, "probe"));
  EXPECT_EQ(seenElsewhere.size(), 1U) << "relayed to the departed address: " << seenElsewhere[0];

  // Back on an address of this host, and so across a restart.
  announce(onInterface, kTestAddress);
  ASSERT_TRUE(deliveredTo(onInterface, seenOnInterface, "back-at-interface"));
  hub->signal(SIGKILL);
  ASSERT_TRUE(hub->waitExit());
  hub.reset();
  const std::string record = xpltest::readFile(state.file("clients"));
  EXPECT_NE(record.find("\n" + portText + " 5 "), std::string::npos) << record;
  EXPECT_NE(record.find(" acme-bound.one " + std::string(kTestAddress) + "\n"), std::string::npos) << record;
  hub = std::make_unique<Hub>(std::vector<std::string>{"--state-dir", state.path()});
  ASSERT_TRUE(arrives(onInterface, seenOnInterface, "\nhbeat.request\n")) << hub->err();
}

// A record names each client's remote-ip (entries without one announced
// 127.0.0.1).  A restarted hub asks a client at its recorded address while
// that is this host's, else at 127.0.0.1; an entry whose address does not
// read is refused.
TEST_F(HubTrustTest, RecordedAddressesAreAskedWhileTheyAreThisHosts) {
  xpltest::TempDir state;
  Socket onInterface;
  Socket onLoopback;
  ASSERT_TRUE(onInterface.bindTo(kTestAddress, 0));
  ASSERT_TRUE(onLoopback.bindTo("127.0.0.1", 0));
  const std::string now = std::to_string(time(nullptr));
  const std::string interfacePort = std::to_string(onInterface.port());
  const std::string loopbackPort = std::to_string(onLoopback.port());
  const std::string record = xpltest::kHubRecordHeader + interfacePort + " 5 " + now + " acme-rec.if " + kTestAddress +
                             "\n" + loopbackPort + " 5 " + now + " acme-rec.gone 198.51.100.99\n" + "2001 5 " + now +
                             " acme-rec.short 198.51.100\n" + "2002 5 " + now + " acme-rec.more 198.51.100.1 x\n";
  ASSERT_NO_FATAL_FAILURE(xpltest::writeHubRecord(state, record));

  Hub hub({"--state-dir", state.path()});
  std::vector<std::string> seenOnInterface;
  std::vector<std::string> seenOnLoopback;
  EXPECT_TRUE(arrives(onInterface, seenOnInterface, "\nhbeat.request\n")) << hub.err();
  EXPECT_TRUE(arrives(onLoopback, seenOnLoopback, "\nhbeat.request\n")) << hub.err();
  EXPECT_TRUE(hub.errContains("recorded client refused: line 4: not an address\n")) << hub.err();
  EXPECT_TRUE(hub.errContains("recorded client refused: line 5: not an address\n")) << hub.err();
  // The announced address is kept for when it comes back.
  EXPECT_NE(xpltest::readFile(state.file("clients")).find(" acme-rec.gone 198.51.100.99\n"), std::string::npos);
}

}  // namespace
