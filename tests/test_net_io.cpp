// Network attachment and runtime start-up/shutdown, inside the private
// namespace of scripts/netns-run (xpl0 = 198.51.100.1/24, lo up).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "child_process.h"
#include "net_segment.h"
#include "testhub.h"
#include "xPL_priv.h"

namespace {

using xpltest::StderrCapture;

// Sockets this process holds (the capture of stderr opens and closes
// files of its own, so only sockets are counted).
int openSocketCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      const std::string path = std::string("/proc/self/fd/") + entry->d_name;
      char target[64] = "";
      // readlink does not add a terminating zero, so the returned length bounds the string, and
      // reading at most sizeof target - 1 bytes keeps the buffer's last zero byte. A longer target
      // is cut short, but that still leaves the "socket:" prefix to test. Entries such as "." and
      // ".." fail readlink and are not counted.
      const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
      // rfind from position 0 can only match at the start, so this is a prefix test; if
      // /proc/self/fd cannot be opened the count stays 0.
      if (length > 0 && std::string(target, static_cast<std::size_t>(length)).rfind("socket:", 0) == 0)
        ++count;
    }
    closedir(dir);
  }
  return count;
}

// Reads an interface's kernel flags through a throwaway datagram socket and returns -1 when the
// ioctl fails, as for an unknown name; the test compares the result with the flags the runtime
// prints in its debug lines.
int interfaceFlags(const std::string& name) {
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  // snprintf cuts the name to fit ifr_name and always terminates it.
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name.c_str());
  const int result = ioctl(sock, SIOCGIFFLAGS, &req);
  close(sock);
  return result == 0 ? req.ifr_flags : -1;
}

// Returns the local port of a bound socket in host byte order, or -1 if getsockname fails, so the
// port the runtime reports can be checked against its real socket.
int boundPort(int fd) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) < 0) return -1;
  return ntohs(bound.sin_port);
}

// A UDP socket on port 3865 of every address, with or without address reuse.
class PortHolder : public xpltest::UdpSocket {
 public:
  // With reuse, the address option has to succeed before the bind, and if it fails the && skips
  // the bind and bound_ stays false. Without reuse the port is held exclusively, so a later bind
  // to 3865 by the runtime gets "Address already in use".
  explicit PortHolder(bool reuse) { bound_ = (!reuse || reuseAddress()) && bindTo("0.0.0.0", xpltest::kXplPort); }
  [[nodiscard]] bool bound() const { return bound_; }

 private:
  bool bound_ = false;
};

using xpltest::runIp;

// Each test starts and ends with the runtime stopped, no interface chosen, debugging off and the
// device table unlimited.
class NetIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected addresses and interfaces exist only inside the namespace, so the tests skip
    // rather than fail outside it.
    if (!xpltest::inTestNamespace()) GTEST_SKIP() << "run through scripts/netns-run";
    // The device count before any start is the baseline: TearDown checks that everything a test
    // registered is gone, and the runtime's own devices are counted as baseDevices_ + 2.
    baseDevices_ = xpl::ioDeviceCount();
    xPL_setBroadcastInterface("");
  }
  // Shutdown comes first and its result is ignored, since many tests have already shut down or
  // never started; the later checks then see the stopped state.
  void TearDown() override {
    (void)xPL_shutdown();
    // -1 lifts any cap a test put on the device table, so the next test can start the runtime.
    xpl::limitTableSlotsForTest(-1);
    xPL_setBroadcastInterface("");
    xPL_setDebugging(FALSE);
    EXPECT_EQ(xpl::ioDeviceCount(), baseDevices_);
    // A hub-mode start uses another port, but after shutdown the reported port is 3865 again.
    EXPECT_EQ(xPL_getPort(), 3865);
  }
  int baseDevices_ = 0;
};

// ---------------------------------------------------------------------------
// Start-up in hub mode
// ---------------------------------------------------------------------------

TEST_F(NetIoTest, HubModeOnTheDefaultInterface) {
  // Debugging must be on before the capture starts, or the interface and address lines checked
  // below are never written.
  xPL_setDebugging(TRUE);
  StderrCapture capture;
  // The captured text is attached to a failure so the reason for a failed start can be read.
  ASSERT_EQ(xPL_initialize(xcViaHub), TRUE) << capture.text();
  capture.stop();

  // One line per interface examined, in the system's order, up to xpl0.
  std::vector<std::string> checked;
  // Only the lines that start with the check prefix are kept. The expected list holds lo then xpl0
  // and nothing after, so no interface may be examined once xpl0 has been chosen.
  for (const std::string& line : capture.messages())
    if (line.rfind("Checking if interface ", 0) == 0) checked.push_back(line);
  const std::vector<std::string> expectedChecks = {
      "Checking if interface lo is valid w/flags " + std::to_string(interfaceFlags("lo")),
      "Checking if interface xpl0 is valid w/flags " + std::to_string(interfaceFlags("xpl0"))};
  EXPECT_EQ(checked, expectedChecks);
  EXPECT_TRUE(capture.hasMessage("Choose interface xpl0 as default interface"));
  EXPECT_TRUE(capture.hasMessage("Auto-assigning IP address of 198.51.100.1"));
  EXPECT_TRUE(capture.hasMessage("Assigned xPL Broadcast address of 198.51.100.255, port 3865"));
  EXPECT_TRUE(capture.hasMessage("Attempting hub based xPL"));
  // xcViaHub must not mention a standalone attempt at any point.
  EXPECT_EQ(capture.countContaining("standalone"), 0);

  EXPECT_STREQ(xPL_getBroadcastInterface(), "xpl0");
  EXPECT_STREQ(xPL_getBroadcastIPAddr(), "198.51.100.255");
  EXPECT_STREQ(xPL_getListenerIPAddr(), "198.51.100.1");
  EXPECT_EQ(xPL_getConnectType(), xcViaHub);
  const int port = xPL_getPort();
  // In hub mode the listener must take some positive port other than 3865, and its socket must
  // really be bound to the port that xPL_getPort reports.
  EXPECT_NE(port, 3865);
  EXPECT_GT(port, 0);
  EXPECT_EQ(boundPort(xPL_getFD()), port);
  EXPECT_TRUE(capture.hasMessage("xPL Starting in Hub mode on port " + std::to_string(port)));
  EXPECT_EQ(xPLPID, static_cast<int>(getpid()));
  // Both the receiving and the broadcast sockets must be non-blocking, so a read or send cannot
  // stall the event loop.
  EXPECT_NE(fcntl(xPL_getFD(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(xpl::xPLBroadcastFD, F_GETFL) & O_NONBLOCK, 0);
  // The xPL socket and the watch of the kernel's address announcements.
  EXPECT_TRUE(xpl::isFollowingNetwork());
  EXPECT_EQ(xpl::ioDeviceCount(), baseDevices_ + 2);

  // A datagram on the xPL socket reaches the receiver through the loop.
  const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Sent to loopback at the listener's port; the test expects it to arrive even though the
  // announced listener address is 198.51.100.1.
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  const std::string junk = "not an xPL message";
  ASSERT_EQ(sendto(sender, junk.data(), junk.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(junk.size()));
  close(sender);
  // The loop's result is not checked; only the debug line written while it runs matters.
  StderrCapture received;
  (void)xPL_processMessages(200);
  received.stop();
  // The read is logged although the payload is not valid xPL, which shows that the datagram
  // reached the receive path.
  EXPECT_TRUE(received.hasMessage("Just read " + std::to_string(junk.size()) + " bytes as packet [" + junk +
                                  "]"))
      << received.text();

  // Shutdown reports TRUE only when something was running: the second call finds nothing and
  // returns FALSE.
  EXPECT_EQ(xPL_shutdown(), TRUE);
  EXPECT_EQ(xPL_getFD(), -1);
  EXPECT_EQ(xpl::xPLBroadcastFD, -1);
  EXPECT_EQ(xPL_getPort(), 3865);
  EXPECT_EQ(xPL_shutdown(), FALSE);
}

// Listeners learn where the datagram they are handling came from (the hub
// judges heartbeats by it); outside a dispatch there is nothing to learn.
TEST_F(NetIoTest, ListenersLearnEachDatagramsSender) {
  ASSERT_EQ(xPL_initialize(xcViaHub), TRUE);
  struct Seen {
    Bool known;
    unsigned int address;
    int port;
  };
  // A lambda without captures converts to the plain xPL_rawListener pointer, so what it records
  // must live in a static. It is cleared first because the static outlives a single run of the
  // test.
  static std::vector<Seen> seen;
  seen.clear();
  const xPL_rawListener record = [](String, int, xPL_ObjectPtr) {
    Seen s{};
    // Called during dispatch, so the sender of the datagram being handled must be known.
    s.known = xPL_getReceivedFrom(&s.address, &s.port);
    seen.push_back(s);
  };
  xPL_addRawListener(record, nullptr);

  std::vector<int> senderPorts;
  // One datagram from each of two source addresses, each sent to its own address at the runtime's
  // port, so the listener must tell two different senders apart.
  for (const char* from : {"127.0.0.1", "198.51.100.1"}) {
    const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, from, &local.sin_addr), 1);
    // The port is left at zero, so the kernel picks one; getsockname below reads it back as the
    // port the listener must report.
    ASSERT_EQ(bind(sender, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = local.sin_addr;
    to.sin_port = htons(static_cast<uint16_t>(xPL_getPort()));
    ASSERT_EQ(sendto(sender, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(sender, reinterpret_cast<sockaddr*>(&bound), &length);
    senderPorts.push_back(ntohs(bound.sin_port));
    close(sender);
  }
  // Up to 20 runs of 50 ms, stopping as soon as both datagrams have been seen.
  for (int pass = 0; pass < 20 && seen.size() < 2; ++pass) (void)xPL_processMessages(50);
  xPL_removeRawListener(record);

  ASSERT_EQ(seen.size(), 2U);
  // Both addresses are in network byte order, as htonl and inet_addr give them, and the test
  // expects xPL_getReceivedFrom to fill them that way.
  const unsigned int expected[] = {htonl(INADDR_LOOPBACK), inet_addr("198.51.100.1")};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].known, TRUE);
    EXPECT_EQ(seen[i].address, expected[i]);
    EXPECT_EQ(seen[i].port, senderPorts[i]);
  }
  // Outside a dispatch the call must return FALSE and leave its out-parameters alone, so both
  // values of 7 must survive.
  unsigned int address = 7;
  int port = 7;
  EXPECT_EQ(xPL_getReceivedFrom(&address, &port), FALSE);
  EXPECT_EQ(address, 7U);
  EXPECT_EQ(port, 7);
}

TEST_F(NetIoTest, SecondInitializeIsRefusedAndChangesNothing) {
  ASSERT_EQ(xPL_initialize(xcViaHub), TRUE);
  const int fd = xPL_getFD();
  const int sendFd = xpl::xPLBroadcastFD;
  const int port = xPL_getPort();
  const int devices = xpl::ioDeviceCount();
  const int listeners = xpl::messageListenerCount();
  // Counting sockets catches a refused start that opens a socket and forgets it while leaving the
  // runtime's own descriptors untouched.
  const int sockets = openSocketCount();

  // Every connect type is refused while running, including the two the runtime was not started
  // with.
  for (const xPL_ConnectType type : {xcViaHub, xcStandAlone, xcAuto}) {
    SCOPED_TRACE(static_cast<int>(type));
    EXPECT_EQ(xPL_initialize(type), FALSE);
    EXPECT_EQ(xPL_getFD(), fd);
    EXPECT_EQ(xpl::xPLBroadcastFD, sendFd);
    EXPECT_EQ(xPL_getPort(), port);
    EXPECT_EQ(xpl::ioDeviceCount(), devices);
    EXPECT_EQ(xpl::messageListenerCount(), listeners);
    EXPECT_EQ(openSocketCount(), sockets);
  }
}

// The router is registered once per process however often the runtime
// restarts, and a shutdown gives the xPL port back for a standalone start.
TEST_F(NetIoTest, RestartsRegisterTheRouterOnceAndStandaloneGetsThePortBack) {
  ASSERT_EQ(xPL_initialize(xcViaHub), TRUE);
  const int listeners = xpl::messageListenerCount();
  // The first start registers at least one message listener, and later starts must not add more.
  EXPECT_GE(listeners, 1);
  const int hubPort = xPL_getPort();
  // The hub-mode port differs from 3865, so the standalone start below proves that shutdown really
  // released the port.
  ASSERT_NE(hubPort, 3865);
  ASSERT_EQ(xPL_shutdown(), TRUE);
  EXPECT_EQ(xPL_getPort(), 3865);

  ASSERT_EQ(xPL_initialize(xcStandAlone), TRUE);
  EXPECT_EQ(xPL_getConnectType(), xcStandAlone);
  EXPECT_EQ(xPL_getPort(), 3865);
  // In standalone mode the runtime binds the xPL port itself.
  EXPECT_EQ(boundPort(xPL_getFD()), 3865);
  EXPECT_EQ(xpl::messageListenerCount(), listeners);
  // The xPL socket and the address watch, once each.
  EXPECT_EQ(xpl::ioDeviceCount(), baseDevices_ + 2);
  ASSERT_EQ(xPL_shutdown(), TRUE);

  ASSERT_EQ(xPL_initialize(xcViaHub), TRUE);
  EXPECT_EQ(xpl::messageListenerCount(), listeners);
  // The xPL socket and the address watch, once each.
  EXPECT_EQ(xpl::ioDeviceCount(), baseDevices_ + 2);
}

// ---------------------------------------------------------------------------
// Modes when the xPL port is taken
// ---------------------------------------------------------------------------

TEST_F(NetIoTest, AutoFallsBackToTheHubWhenThePortIsTaken) {
  // The holder takes 3865 without reuse, so the standalone attempt inside xcAuto must fail to
  // bind.
  PortHolder holder(false);
  ASSERT_TRUE(holder.bound());
  xPL_setDebugging(TRUE);
  StderrCapture capture;
  ASSERT_EQ(xPL_initialize(xcAuto), TRUE);
  capture.stop();

  const std::vector<std::string> lines = capture.messages();
  // Returns the index of the first line equal to the text, or -1.
  auto indexOf = [&](const std::string& text) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i] == text) return static_cast<int>(i);
    return -1;
  };
  const int attempt = indexOf("Attemping standalone xPL");
  const int bindFailed = indexOf("Unable to bind listener socket to port 3865, Address already in use (98)");
  // Each comparison below also fails when a later line is missing, because -1 is below any index
  // that was found; together they require attempt, bind failure, failure report, then hub attempt,
  // in that order.
  const int failed = indexOf("Standalong connect failed - 2 0");
  const int hub = indexOf("Attempting hub based xPL");
  EXPECT_GE(attempt, 0) << capture.text();
  EXPECT_GT(bindFailed, attempt);
  EXPECT_GT(failed, bindFailed);
  EXPECT_GT(hub, failed);
  EXPECT_EQ(xPL_getConnectType(), xcViaHub);
  EXPECT_NE(xPL_getPort(), 3865);
}

TEST_F(NetIoTest, StandaloneFailsWhenThePortIsTakenWithoutTryingTheHub) {
  PortHolder holder(false);
  ASSERT_TRUE(holder.bound());
  xPL_setDebugging(TRUE);
  // A failed start must leave the connect type as it was before the attempt.
  const xPL_ConnectType typeBefore = xPL_getConnectType();
  StderrCapture capture;
  const int sockets = openSocketCount();
  EXPECT_EQ(xPL_initialize(xcStandAlone), FALSE);
  capture.stop();
  EXPECT_TRUE(capture.hasMessage("Standalong connect failed - 0 0")) << capture.text();
  // Any line containing "hub" means a fallback was tried, and xcStandAlone must not try one.
  EXPECT_EQ(capture.countContaining("hub"), 0) << capture.text();
  EXPECT_EQ(xPL_getFD(), -1);
  EXPECT_EQ(xpl::xPLBroadcastFD, -1) << "the sending socket stays open after a failed start";
  EXPECT_EQ(openSocketCount(), sockets);
  EXPECT_EQ(xPL_getConnectType(), typeBefore);
  EXPECT_EQ(xPL_getPort(), 3865);

  // Repeated attempts leak nothing either.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(xPL_initialize(xcStandAlone), FALSE);
  // Five more failed starts must each close everything they opened.
  EXPECT_EQ(openSocketCount(), sockets);
}

TEST_F(NetIoTest, StandaloneSharesThePortWithAHubThatAllowsReuse) {
  // The holder allows reuse, and the test expects xcAuto to succeed in standalone mode on 3865
  // beside it.
  PortHolder hub(true);
  ASSERT_TRUE(hub.bound());
  xPL_setDebugging(TRUE);
  StderrCapture capture;
  ASSERT_EQ(xPL_initialize(xcAuto), TRUE);
  capture.stop();
  EXPECT_TRUE(capture.hasMessage("xPL Started in standalone mode")) << capture.text();
  EXPECT_EQ(xPL_getConnectType(), xcStandAlone);
  EXPECT_EQ(xPL_getPort(), 3865);
}

// ---------------------------------------------------------------------------
// Interface choice and failures of the sending side
// ---------------------------------------------------------------------------

TEST_F(NetIoTest, MissingInterfaceFailsWithoutFallback) {
  // The name is stored before start-up. The checks below expect start-up to fail on it, open
  // nothing, and keep the name instead of choosing another interface.
  xPL_setBroadcastInterface("nosuch0");
  StderrCapture capture;
  const int sockets = openSocketCount();
  EXPECT_EQ(xPL_initialize(xcViaHub), FALSE);
  capture.stop();
  EXPECT_TRUE(capture.hasMessage("Unable to get IP addr for interface nosuch0")) << capture.text();
  EXPECT_EQ(xPL_getFD(), -1);
  EXPECT_EQ(xpl::xPLBroadcastFD, -1);
  EXPECT_EQ(openSocketCount(), sockets);
  EXPECT_STREQ(xPL_getBroadcastInterface(), "nosuch0");
}

TEST_F(NetIoTest, OnlyLoopbackUpFindsNoInterface) {
  // With xpl0 down only lo is up, and loopback is not accepted. The link and the default route are
  // restored before any expectation is checked, so a failure here cannot leave the namespace
  // broken for later tests.
  ASSERT_TRUE(runIp("link set xpl0 down"));
  StderrCapture capture;
  const int sockets = openSocketCount();
  const Bool started = xPL_initialize(xcViaHub);
  capture.stop();
  ASSERT_TRUE(runIp("link set xpl0 up"));
  // Taking the link down removes the routes through it; replace adds the default route back
  // whether or not one exists.
  ASSERT_TRUE(runIp("route replace default dev xpl0"));
  EXPECT_EQ(started, FALSE);
  EXPECT_TRUE(capture.hasMessage("Could not find a working, non-loopback network interface"))
      << capture.text();
  EXPECT_EQ(xPL_getFD(), -1);
  EXPECT_EQ(openSocketCount(), sockets);
  // Nothing usable was found, so no interface name is recorded.
  EXPECT_STREQ(xPL_getBroadcastInterface(), "");
}

TEST_F(NetIoTest, BroadcastAddressFollowsTheNetmask) {
  if (!runIp("link add xpltest1 type veth peer name xpltest2") ||
      !runIp("addr add 10.0.0.7/8 dev xpltest1"))
    GTEST_SKIP() << "cannot make a further interface here";
  xPL_setBroadcastInterface("xpltest1");
  // The results are read before shutdown and link deletion and checked only afterwards, so a
  // failing expectation cannot leave the veth pair behind; deleting one end of a veth pair removes
  // its peer as well.
  const Bool started = xPL_initialize(xcViaHub);
  const std::string broadcast = xPL_getBroadcastIPAddr();
  const std::string listener = xPL_getListenerIPAddr();
  (void)xPL_shutdown();
  runIp("link del xpltest1");
  EXPECT_EQ(started, TRUE);
  EXPECT_EQ(broadcast, "10.255.255.255");
  EXPECT_EQ(listener, "10.0.0.7");
}

TEST_F(NetIoTest, InterfaceNameLimits) {
  struct Case {
    std::string name;
    bool accepted;
  };
  // Fifteen characters plus the terminator fill the 16-byte name field. The empty name is accepted
  // and clears the choice, so start-up picks an interface itself.
  const Case cases[] = {
      {"eth0", true},
      {"abcdefghijklmno", true},  // 15 characters: the system's limit
      {"abcdefghijklmnop", false},
      {std::string(200, 'x'), false},
      {"", true},
  };
  // A non-empty starting name, so the test can show that a refused name leaves it unchanged.
  xPL_setBroadcastInterface("kept0");
  for (const Case& c : cases) {
    // The trace gives the length rather than the name, so the 200-character case does not swamp
    // the output.
    SCOPED_TRACE("name of " + std::to_string(c.name.size()) + " characters");
    const std::string before = xPL_getBroadcastInterface();
    StderrCapture capture;
    xPL_setBroadcastInterface(c.name.c_str());
    capture.stop();
    if (c.accepted) {
      EXPECT_EQ(std::string(xPL_getBroadcastInterface()), c.name);
      EXPECT_TRUE(capture.messages().empty()) << capture.text();
    } else {
      EXPECT_EQ(std::string(xPL_getBroadcastInterface()), before);
      // The refusal message shows only the first 15 characters followed by "...", so there is one
      // possible text for each of the two overlong names.
      EXPECT_TRUE(capture.hasMessage("Interface name abcdefghijklmno... is longer than 15 characters - refused") ||
                  capture.hasMessage("Interface name xxxxxxxxxxxxxxx... is longer than 15 characters - refused"))
          << capture.text();
    }
  }

  // A refused name ends start-up, like a name that does not exist, until a
  // usable one is given: the runtime never falls back to another interface.
  xPL_setBroadcastInterface("abcdefghijklmnop");
  {
    StderrCapture capture;
    // The stored name is still the last accepted one, yet start-up must fail and open neither
    // socket.
    EXPECT_EQ(xPL_initialize(xcViaHub), FALSE);
    capture.stop();
    EXPECT_TRUE(capture.hasMessage("No interface chosen in place of the refused interface name")) << capture.text();
  }
  EXPECT_EQ(xPL_getFD(), -1);
  EXPECT_EQ(xpl::xPLBroadcastFD, -1);
  // The choice is cleared so the next start can pick the default interface.
  xPL_setBroadcastInterface("");

  // While the runtime runs the name cannot change, whatever its length.
  ASSERT_EQ(xPL_initialize(xcViaHub), TRUE);
  const std::string running = xPL_getBroadcastInterface();
  // Both a valid name and an overlong one are ignored while the runtime runs.
  xPL_setBroadcastInterface("eth1");
  xPL_setBroadcastInterface("abcdefghijklmnop");
  EXPECT_EQ(std::string(xPL_getBroadcastInterface()), running);
}

// ---------------------------------------------------------------------------
// Receiving under a flood
// ---------------------------------------------------------------------------

struct Flood {
  // The socket the raw listener sends from to keep the flood going.
  int senderFd = -1;
  // The runtime's port on loopback, set by each test.
  sockaddr_in to{};
  int wakeFd = -1;        // written once the flood is under way (a stop signal)
  long received = 0;      // datagrams the raw listener saw
  // Stays -1 until stopOnWake runs, so a stop that never happened fails the check that it is at
  // least 10.
  long receivedAtStop = -1;
  // A limit of 0 turns refeeding off altogether.
  long limit = 100000;    // the flood ends here whatever happens
};
// A global, because the raw listener and the device callback are plain function pointers with no
// captures; each test resets it with Flood{}.
Flood gFlood;

// Every datagram read brings another: the socket is never empty.
void refloodOnRaw(String, int, xPL_ObjectPtr) {
  ++gFlood.received;
  // At the tenth datagram one byte is written, which makes the wake device readable while the
  // socket still has datagrams queued.
  if (gFlood.received == 10 && gFlood.wakeFd >= 0) {
    const char byte = 1;
    EXPECT_EQ(write(gFlood.wakeFd, &byte, 1), 1);
  }
  // Each handled datagram sends another, so the four sent at the start keep the socket from ever
  // emptying until the limit is reached.
  if (gFlood.received < gFlood.limit)
    sendto(gFlood.senderFd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&gFlood.to), sizeof gFlood.to);
}

// Device callback on the pipe's read end. It records how many datagrams had been handled when the
// stop was served, then shuts down, which must end the unlimited loop; the byte in the pipe is
// never read.
void stopOnWake(int, int, int) {
  gFlood.receivedAtStop = gFlood.received;
  (void)xPL_shutdown();
}

// A stop request that arrives while datagrams keep coming is served after at
// most one bounded read, not when the flood ends.
TEST_F(NetIoTest, AFloodDoesNotHoldBackTheOtherDevices) {
  ASSERT_EQ(xPL_initialize(xcViaHub), TRUE);
  gFlood = Flood{};
  gFlood.senderFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  gFlood.to.sin_family = AF_INET;
  gFlood.to.sin_port = htons(static_cast<std::uint16_t>(xPL_getPort()));
  gFlood.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int wake[2];
  // The pipe is non-blocking, so the write inside the listener cannot stall the loop.
  ASSERT_EQ(pipe2(wake, O_NONBLOCK | O_CLOEXEC), 0);
  gFlood.wakeFd = wake[1];
  ASSERT_EQ(xPL_addIODevice(stopOnWake, 0, wake[0], TRUE, FALSE, FALSE), TRUE);
  xPL_addRawListener(refloodOnRaw, nullptr);
  // Four datagrams in flight keep the socket non-empty between reads.
  for (int i = 0; i < 4; ++i)
    sendto(gFlood.senderFd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&gFlood.to), sizeof gFlood.to);

  (void)xPL_processMessages(-1);

  // The wake byte is written at the tenth datagram, so at least 10 have been handled. At most one
  // more bounded batch may be read before the device is served.
  EXPECT_GE(gFlood.receivedAtStop, 10);
  EXPECT_LT(gFlood.receivedAtStop, gFlood.limit) << "the stop waited for the flood to end";
  EXPECT_LE(gFlood.receivedAtStop, 10 + xpl::kMaxDatagramsPerReceive);
  // Shutdown already ran inside stopOnWake; removing the listener and the device is still expected
  // to succeed, so TearDown finds nothing left.
  EXPECT_EQ(xPL_removeRawListener(refloodOnRaw), TRUE);
  // The device is removed before its descriptor is closed, so the table never holds a closed
  // descriptor.
  EXPECT_EQ(xPL_removeIODevice(wake[0]), TRUE);
  close(wake[0]);
  close(wake[1]);
  close(gFlood.senderFd);
}

// Whatever one call leaves in the socket is read by the next: nothing is
// dropped by the bound.
TEST_F(NetIoTest, OneReceiveCallReadsABoundedBatchAndLeavesTheRest) {
  ASSERT_EQ(xPL_initialize(xcViaHub), TRUE);
  gFlood = Flood{};
  gFlood.limit = 0;  // no refeeding
  const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(xPL_getPort()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr int kSent = 100;
  // All 100 datagrams are queued before the listener exists, so the batches below see a full
  // socket.
  for (int i = 0; i < kSent; ++i)
    ASSERT_EQ(sendto(sender, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
  xPL_addRawListener(refloodOnRaw, nullptr);
  // Each step expects one more bounded batch, capped at the total: with a batch of 40, for
  // example, the totals would be 40, 80, then 100.
  for (long expected = 0; expected < kSent;) {
    expected = std::min<long>(kSent, expected + xpl::kMaxDatagramsPerReceive);
    // The receive handler is called directly on the listener socket, outside the loop, so exactly
    // one call's work is measured.
    xPL_receiveMessage(xPLFD, POLLIN, 0);
    ASSERT_EQ(gFlood.received, expected) << "one call reads one batch";
  }
  // The socket is non-blocking, so a read on the empty socket returns at once instead of waiting.
  xPL_receiveMessage(xPLFD, POLLIN, 0);  // nothing left: returns at once
  EXPECT_EQ(gFlood.received, kSent);
  EXPECT_EQ(xPL_removeRawListener(refloodOnRaw), TRUE);
  close(sender);
}

// ---------------------------------------------------------------------------
// Raw sends
// ---------------------------------------------------------------------------

TEST_F(NetIoTest, SendRawMessage) {
  xPL_setDebugging(TRUE);
  const std::string data(200, 'd');
  {
    StderrCapture capture;
    // Before start-up there is no sending socket, so the send reports FALSE with "Bad file
    // descriptor".
    EXPECT_EQ(xPL_sendRawMessage(data.c_str(), 200), FALSE);
    capture.stop();
    EXPECT_TRUE(capture.hasMessage("Unable to broadcast message, Bad file descriptor (9)")) << capture.text();
  }

  PortHolder listener(true);  // sees what goes to the broadcast address
  ASSERT_TRUE(listener.bound());
  ASSERT_EQ(xPL_initialize(xcViaHub), TRUE);
  {
    StderrCapture capture;
    EXPECT_EQ(xPL_sendRawMessage(data.c_str(), 200), TRUE);
    // A negative length must be refused with "Invalid argument", not sent.
    EXPECT_EQ(xPL_sendRawMessage(data.c_str(), -1), FALSE);
    capture.stop();
    EXPECT_TRUE(capture.hasMessage("Broadcasted 200 bytes (of 200 attempted)")) << capture.text();
    EXPECT_TRUE(capture.hasMessage("Unable to broadcast message, Invalid argument (22)")) << capture.text();
  }
  // The 200-byte broadcast must reach the holder within 2 s and arrive as one datagram of 200
  // bytes; the 512-byte buffer has room for it.
  pollfd watched{listener.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&watched, 1, 2000), 1) << "nothing reached port 3865";
  char buffer[512];
  EXPECT_EQ(recv(listener.fd(), buffer, sizeof buffer, 0), 200);
}

// ---------------------------------------------------------------------------
// Start-up when the event loop cannot take the socket
// ---------------------------------------------------------------------------

TEST_F(NetIoTest, FullDeviceTableFailsStartUpCleanly) {
  std::vector<int> fillers;
  // Fills every allocated slot with eventfd devices. When the table starts exactly full, one
  // device is added anyway, so there is always at least one filler and the cap below is set on the
  // size that results.
  if (xpl::ioDeviceCount() == xpl::ioDeviceAlloc()) {
    fillers.push_back(eventfd(0, EFD_CLOEXEC));
    ASSERT_EQ(xPL_addIODevice([](int, int, int) {}, 0, fillers.back(), TRUE, FALSE, FALSE), TRUE);
  }
  while (xpl::ioDeviceCount() < xpl::ioDeviceAlloc()) {
    fillers.push_back(eventfd(0, EFD_CLOEXEC));
    ASSERT_EQ(xPL_addIODevice([](int, int, int) {}, 0, fillers.back(), TRUE, FALSE, FALSE), TRUE);
  }
  // Caps the table at its current size, so start-up has no slot left for its socket; TearDown
  // lifts the cap.
  xpl::limitTableSlotsForTest(xpl::ioDeviceAlloc());
  const int sockets = openSocketCount();

  // Start-up must fail rather than run without receiving, close what it opened, and leave the port
  // at its default.
  EXPECT_EQ(xPL_initialize(xcViaHub), FALSE) << "up, but deaf";
  EXPECT_EQ(xPL_getFD(), -1);
  EXPECT_EQ(xpl::xPLBroadcastFD, -1);
  EXPECT_EQ(xPL_getPort(), 3865);
  EXPECT_EQ(openSocketCount(), sockets);

  xpl::limitTableSlotsForTest(-1);
  // The fillers are removed before they are closed; with room in the table again, the next start
  // must succeed, and TearDown shuts it down.
  for (const int fd : fillers) {
    EXPECT_EQ(xPL_removeIODevice(fd), TRUE);
    close(fd);
  }
  EXPECT_EQ(xPL_initialize(xcViaHub), TRUE) << "a later start-up works";
}

// ---------------------------------------------------------------------------
// Socket helpers
// ---------------------------------------------------------------------------

TEST_F(NetIoTest, ReceiveBufferIsRaisedOnASocket) {
  xPL_setDebugging(TRUE);
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int before = 0;
  socklen_t length = sizeof before;
  ASSERT_EQ(getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &before, &length), 0);
  StderrCapture capture;
  // The helper logs the size before and after; the test expects TRUE only when the size read back
  // with getsockopt grew.
  const Bool raised = xpl::maximizeReceiveBufferSize(sock);
  capture.stop();
  int after = 0;
  ASSERT_EQ(getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &after, &length), 0);
  close(sock);
  EXPECT_TRUE(capture.hasMessage("Initial receive socket buffer size is " + std::to_string(before) + " bytes"))
      << capture.text();
  EXPECT_TRUE(capture.hasMessage("Actual receive socket buffer size is " + std::to_string(after) + " bytes"))
      << capture.text();
  // Whether the size can grow depends on the system's limits, so the test checks that the result
  // matches the size read back, not that it grew.
  EXPECT_EQ(raised, after > before ? TRUE : FALSE);
}

// When the size cannot be read the start size is 0: every goal from the top
// down is tried, 64000 bytes apart, and the failure is reported.
TEST_F(NetIoTest, ReceiveBufferOnADescriptorWithoutOne) {
  xPL_setDebugging(TRUE);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  StderrCapture capture;
  // getsockopt on a pipe fails with "Socket operation on non-socket".
  EXPECT_EQ(xpl::maximizeReceiveBufferSize(pipeFds[0]), FALSE);
  capture.stop();
  close(pipeFds[0]);
  close(pipeFds[1]);

  std::vector<std::string> expected = {"Unable to read receive socket buffer size - Socket operation on non-socket (88)"};
  // The goals step down from 1024000 by 64000 (1024000, 960000, … 64000), which is 16 attempts,
  // and stop before reaching 0.
  for (int goal = 1024000; goal > 0; goal -= 64000)
    expected.push_back("Not able to set receive buffer to " + std::to_string(goal) + " bytes - retrying");
  expected.push_back("Unable to increase receive buffer size - dang!");
  EXPECT_EQ(capture.messages(), expected);
}

TEST_F(NetIoTest, MarkNonblocking) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  EXPECT_EQ(xpl::markNonblocking(pipeFds[0]), TRUE);
  // Only the given descriptor becomes non-blocking; the other end of the pipe stays blocking.
  EXPECT_NE(fcntl(pipeFds[0], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(fcntl(pipeFds[1], F_GETFL) & O_NONBLOCK, 0);
  close(pipeFds[0]);
  close(pipeFds[1]);
  // Once the descriptor is closed, marking it reports FALSE.
  EXPECT_EQ(xpl::markNonblocking(pipeFds[0]), FALSE);
}

}  // namespace
