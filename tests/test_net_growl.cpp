// The Growl sender on a real socket, inside the private network namespace:
// what growlSetup and growlNotify put on the wire at port 9887.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "growl.h"
#include "growl_packet.h"
#include "testhub.h"

namespace {

// Collects the datagrams that reach the Growl port.
std::vector<std::string> receiveGrowl(int fd, std::size_t count) {
  std::vector<std::string> got;
  char buffer[2048];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n >= 0)
      got.emplace_back(buffer, n);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return got;
}

TEST(GrowlSocket, SetupReplacesTheSocketAndRegistersEachTime) {
  if (!xpltest::inTestNamespace()) GTEST_SKIP() << "needs the private network namespace";
  const int tap = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(tarnwick::kGrowlPort);
  ASSERT_EQ(bind(tap, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);

  tarnwick::appname = "first";
  tarnwick::notename = "osd.basic";
  tarnwick::password = "";
  tarnwick::growlSetup();
  const int firstFd = tarnwick::growlfd;
  ASSERT_GE(firstFd, 0);
  EXPECT_EQ(fcntl(firstFd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  tarnwick::appname = "second";
  tarnwick::password = "pw";
  tarnwick::growlSetup();
  // The old descriptor was closed before the new socket was made, so the
  // lowest free number -- the old one -- came back.
  EXPECT_EQ(tarnwick::growlfd, firstFd);
  EXPECT_EQ(tarnwick::growlport, 9887);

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
  close(tap);
}

}  // namespace
