// The Growl sender on a real socket, inside the private network namespace:
// what growlSetup and growlNotify put on the wire at port 9887, batched or
// not, and across route and address changes of the namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "child_process.h"
#include "growl.h"
#include "growl_packet.h"
#include "net_segment.h"
#include "testhub.h"

namespace {

// A socket bound to the Growl port of every interface, without address
// reuse, with room queued for a batch.
class GrowlTap : public xpltest::UdpSocket {
 public:
  GrowlTap() {
    const int bufferSize = 4 << 20;
    setsockopt(fd(), SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    ok_ = bindTo("0.0.0.0", tarnwick::kGrowlPort);
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// Collects the datagrams that reach the Growl port.
std::vector<std::string> receiveGrowl(const xpltest::UdpSocket& tap, std::size_t count) {
  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    const std::size_t before = got.size();
    tap.drainInto(got);
    if (got.size() == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return got;
}

// Whatever is queued at `tap` now (plus what arrives within 50 ms).
std::vector<std::string> drain(const xpltest::UdpSocket& tap) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::string> out;
  tap.drainInto(out);
  return out;
}

std::string notification(const std::string& app, const std::string& password, const std::string& text) {
  tarnwick::growl::PacketBuffer data;
  const auto built = tarnwick::growl::buildNotification(data, app, "osd.basic", password, text);
  return std::string(reinterpret_cast<const char*>(data.data()), built.length);
}

std::string registration(const std::string& app, const std::string& password) {
  tarnwick::growl::PacketBuffer data;
  const auto built = tarnwick::growl::buildRegistration(data, app, "osd.basic", password);
  return std::string(reinterpret_cast<const char*>(data.data()), built.length);
}

using xpltest::runIp;

TEST(GrowlSocket, SetupReplacesTheSocketAndRegistersEachTime) {
  if (!xpltest::inTestNamespace()) GTEST_SKIP() << "needs the private network namespace";
  const xpltest::UdpSocket tap;
  ASSERT_TRUE(tap.bindTo("0.0.0.0", tarnwick::kGrowlPort));

  tarnwick::growlUseSettings({"first", "osd.basic", ""});
  tarnwick::growlSetup();
  const int firstFd = tarnwick::growlfd;
  ASSERT_GE(firstFd, 0);
  EXPECT_EQ(fcntl(firstFd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  tarnwick::growlUseSettings({"second", "osd.basic", "pw"});
  tarnwick::growlSetup();
  // The old descriptor was closed before the new socket was made, so the
  // lowest free number -- the old one -- came back.
  EXPECT_EQ(tarnwick::growlfd, firstFd);

  tarnwick::growlNotify("hello");
  const std::vector<std::string> got = receiveGrowl(tap, 3);
  ASSERT_EQ(got.size(), 3u);
  struct Expected {
    std::uint8_t type;
    const char* app;
    const char* password;
  };
  const Expected expected[] = {{tarnwick::growl::kTypeRegistration, "first", ""},
                               {tarnwick::growl::kTypeRegistration, "second", "pw"},
                               {tarnwick::growl::kTypeNotification, "second", "pw"}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i));
    const auto packet = tarnwick::growl::decodePacket(
        {reinterpret_cast<const std::uint8_t*>(got[i].data()), got[i].size()}, expected[i].password);
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->type, expected[i].type);
    EXPECT_EQ(packet->appname, expected[i].app);
    EXPECT_EQ(packet->length, got[i].size()) << "nothing is sent after the checksum";
    EXPECT_TRUE(packet->checksumOk);
  }
  tarnwick::growlClose();
}

// A batch gathers its packets and sends them, in order and byte for byte as
// one by one, at the flush; more than a batch holds goes out early, nothing
// is lost; outside a batch every packet goes out at once.
TEST(GrowlSocket, BatchSendsEverythingInOrderAtTheFlush) {
  if (!xpltest::inTestNamespace()) GTEST_SKIP() << "needs the private network namespace";
  const GrowlTap tap;
  ASSERT_TRUE(tap.ok());
  tarnwick::growlUseSettings({"tarnwick", "osd.basic", "secret"});
  tarnwick::growlSetup();
  EXPECT_EQ(drain(tap), std::vector<std::string>{registration("tarnwick", "secret")});

  tarnwick::growlNotify("alone");
  EXPECT_EQ(drain(tap), std::vector<std::string>{notification("tarnwick", "secret", "alone")})
      << "outside a batch: at once";

  // A full batch and some: the first kGrowlBatchPackets leave when the batch
  // is full, the rest at the flush.
  const std::size_t total = tarnwick::kGrowlBatchPackets + 6;
  std::vector<std::string> expected{registration("tarnwick", "secret")};
  tarnwick::growlBeginBatch();
  tarnwick::growlRegister();
  EXPECT_TRUE(drain(tap).empty()) << "gathered, not sent";
  for (std::size_t i = 1; i < total; ++i) {
    const std::string text = "n" + std::to_string(i);
    tarnwick::growlNotify(text.c_str());
    expected.push_back(notification("tarnwick", "secret", text));
  }
  std::vector<std::string> seen = drain(tap);
  EXPECT_EQ(seen.size(), tarnwick::kGrowlBatchPackets) << "a full batch leaves at once, the rest waits";
  tarnwick::growlFlush();
  for (std::string& datagram : drain(tap)) seen.push_back(std::move(datagram));
  EXPECT_EQ(seen, expected);

  // The flush ends the batch.
  tarnwick::growlNotify("after");
  EXPECT_EQ(drain(tap), std::vector<std::string>{notification("tarnwick", "secret", "after")});

  // Large packets fill the batch's 16 KiB before its packet count: the
  // gathered ones leave first, in order, and the rest at the flush.
  expected.clear();
  tarnwick::growlBeginBatch();
  for (int i = 0; i < 12; ++i) {
    const std::string text = std::to_string(i) + std::string(1400, 'x');
    tarnwick::growlNotify(text.c_str());
    expected.push_back(notification("tarnwick", "secret", text));
  }
  seen = drain(tap);
  EXPECT_EQ(seen.size(), 11u) << "16 KiB hold 11 packets of 1440 bytes";
  tarnwick::growlFlush();
  for (std::string& datagram : drain(tap)) seen.push_back(std::move(datagram));
  EXPECT_EQ(seen, expected);

  tarnwick::growlClose();
}

// Puts the namespace back as scripts/netns-run made it: 198.51.100.1/24 on
// xpl0 and the default route on xpl0.
struct NamespaceRestore {
  ~NamespaceRestore() {
    runIp("addr add 198.51.100.1/24 dev xpl0");
    runIp("addr del 198.51.100.7/24 dev xpl0");
    runIp("route replace default dev xpl0");
  }
};

// Started with no route to the broadcast address, the sender says so once
// and keeps trying: once the route exists the next request delivers the
// registration it owes and the notification.  After the interface's
// address changes the next request goes out; a descriptor closed under the
// sender is reported once and replaced.
TEST(GrowlSocket, SurvivesRouteAndAddressChangesAndADeadDescriptor) {
  if (!xpltest::inTestNamespace()) GTEST_SKIP() << "needs the private network namespace";
  const NamespaceRestore restore;
  const GrowlTap tap;
  ASSERT_TRUE(tap.ok());
  tarnwick::growlUseSettings({"tarnwick", "osd.basic", ""});

  ASSERT_TRUE(runIp("route del default dev xpl0"));
  std::string lines;
  {
    xpltest::StderrCapture capture;
    tarnwick::growlSetup();
    tarnwick::growlNotify("unrouted");
    tarnwick::growlNotify("unrouted again");
    lines = capture.stop();
  }
  EXPECT_EQ(lines, "tarnwick: Growl registration to 255.255.255.255:9887 not sent: Network is unreachable\n")
      << "one line for the destination and reason, however many packets fail";
  EXPECT_TRUE(drain(tap).empty());

  ASSERT_TRUE(runIp("route add default dev xpl0"));
  tarnwick::growlNotify("routed");
  EXPECT_EQ(drain(tap), (std::vector<std::string>{registration("tarnwick", ""), notification("tarnwick", "", "routed")}))
      << "the owed registration first";

  // A new address in the same subnet, the old one removed (the new one is
  // promoted, so the route stays).
  ASSERT_TRUE(std::system("echo 1 > /proc/sys/net/ipv4/conf/xpl0/promote_secondaries") == 0);
  ASSERT_TRUE(runIp("addr add 198.51.100.7/24 dev xpl0"));
  ASSERT_TRUE(runIp("addr del 198.51.100.1/24 dev xpl0"));
  tarnwick::growlNotify("moved");
  EXPECT_EQ(drain(tap), std::vector<std::string>{notification("tarnwick", "", "moved")});

  close(tarnwick::growlfd);  // closed under the sender
  {
    xpltest::StderrCapture capture;
    tarnwick::growlNotify("into the void");
    lines = capture.stop();
  }
  EXPECT_EQ(lines, "tarnwick: Growl notification to 255.255.255.255:9887 not sent: Bad file descriptor\n");
  tarnwick::growlNotify("reopened");
  EXPECT_EQ(drain(tap), std::vector<std::string>{notification("tarnwick", "", "reopened")});
  EXPECT_GE(tarnwick::growlfd, 0);

  tarnwick::growlClose();
}

// Whether /proc/net/udp shows a socket bound to `port` with nothing queued
// (all it held read).
bool udpBoundAndEmpty(std::uint16_t port) {
  std::ifstream table("/proc/net/udp");
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local.size() < 5 || local.compare(local.size() - 5, 5, wanted) != 0) continue;
    return queues.substr(queues.find(':') + 1) == "00000000";
  }
  return false;
}

// A flood growl-listen cannot keep up with (stopped while it arrives, so the
// socket's receive buffer fills): the datagrams it read and those its socket
// dropped, in its closing line, add up to what was sent.  The datagram sent
// after the flood carries the running count; the ones dropped at the end of
// a flood are counted too.
TEST(GrowlListen, CountsWhatItsSocketDropped) {
  if (!xpltest::inTestNamespace()) GTEST_SKIP() << "needs the private network namespace (scripts/netns-run)";
  constexpr std::uint16_t kPort = 19887;
  xpltest::Child listen({xpltest::binPath("growl-listen"), "-p", std::to_string(kPort), "-t", "120"}, "", 15000);
  ASSERT_TRUE(xpltest::eventually([] { return udpBoundAndEmpty(kPort); }, 10000)) << listen.err();
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto sendOne = [&](const std::string& text) {
    const std::string packet = notification("Flood", "", text);
    return sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(packet.size());
  };
  constexpr int kFlood = 5000;
  const auto round = [&](const std::string& tag) {
    listen.signal(SIGSTOP);
    for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(sendOne(tag + std::to_string(i)));
    listen.signal(SIGCONT);
    ASSERT_TRUE(xpltest::eventually([] { return udpBoundAndEmpty(kPort); }, 10000));
  };
  ASSERT_NO_FATAL_FAILURE(round("a"));
  ASSERT_TRUE(sendOne("between"));
  ASSERT_TRUE(listen.waitOut("between", 10000)) << listen.err();
  ASSERT_NO_FATAL_FAILURE(round("b"));
  close(fd);
  listen.signal(SIGTERM);
  ASSERT_TRUE(listen.waitExit(10000));
  EXPECT_EQ(listen.exitCode(), 0);

  const std::size_t printed = listen.outLines().size();
  std::smatch match;
  const std::string err = listen.err();
  ASSERT_TRUE(std::regex_search(err, match, std::regex("growl-listen: datagrams read: ([0-9]+); dropped by the socket: ([0-9]+)\n")))
      << err;
  const unsigned long read = std::stoul(match[1]);
  const unsigned long dropped = std::stoul(match[2]);
  EXPECT_EQ(read, printed);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(read + dropped, 2u * kFlood + 1) << err;
}

}  // namespace
