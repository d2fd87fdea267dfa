// Following the host's network while the runtime runs: address changes,
// lost and returning addresses, links going down, routes, and start-up
// before any address.  Inside the private namespace of scripts/netns-run
// (xpl0 = 198.51.100.1/24, default route on xpl0); every test puts that
// back when it ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "capture.h"
#include "child_process.h"
#include "testhub.h"
#include "xPL_priv.h"

namespace {

using xpltest::StderrCapture;
using Clock = std::chrono::steady_clock;

using xpltest::runIp;

// Runs the loop until `done` holds or `limitMs` have passed; answers
// whether it held.  The limit only bounds a failing test.
bool loopUntil(const std::function<bool()>& done, int limitMs = 5000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    (void)xPL_processMessages(50);
  }
  return true;
}

class NetFollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xpltest::inTestNamespace()) GTEST_SKIP() << "run through scripts/netns-run";
    xPL_setBroadcastInterface("");
    xPL_setWaitForNetwork(FALSE);
    hub_ = std::make_unique<xpltest::TestHub>();  // only inside the namespace
    ASSERT_TRUE(hub_->ok()) << hub_->error();
  }
  void TearDown() override {
    if (service_ != nullptr) {
      xPL_setServiceEnabled(service_, FALSE);
      xPL_releaseService(service_);
    }
    (void)xPL_shutdown();
    xPL_setBroadcastInterface("");
    xPL_setWaitForNetwork(FALSE);
    runIp("link del xpltest1");
    runIp("link set xpl0 up");
    runIp("addr flush dev xpl0");
    runIp("addr add 198.51.100.1/24 dev xpl0");
    runIp("route replace default dev xpl0");
  }

  void startWithService(xPL_ConnectType type = xcViaHub) {
    ASSERT_EQ(xPL_initialize(type), TRUE);
    service_ = xPL_createService("tarnwick", "follow", "test");
    ASSERT_NE(service_, nullptr);
    xPL_setServiceEnabled(service_, TRUE);
  }

  // A heartbeat of ours with this remote-ip reached the hub.
  bool hubHeardRemoteIp(const std::string& address) const {
    for (const xpltest::HubDatagram& datagram : hub_->received()) {
      if (datagram.parsed.schema.rfind("hbeat.", 0) != 0 && datagram.parsed.schema.rfind("config.", 0) != 0)
        continue;
      if (datagram.parsed.bodyValue("remote-ip") == address) return true;
    }
    return false;
  }

  std::unique_ptr<xpltest::TestHub> hub_;
  xPL_ServicePtr service_ = nullptr;
};

// The address changes (within the subnet, or to another one): the listener
// and broadcast addresses follow and the hub hears the new remote-ip at
// once, without waiting for the next scheduled heartbeat.
TEST_F(NetFollowTest, AddressChangesAreFollowedAndAnnounced) {
  struct Case {
    const char* newAddress;  // with prefix length
    const char* listener;
    const char* broadcast;
  };
  const Case cases[] = {
      {"198.51.100.7/24", "198.51.100.7", "198.51.100.255"},  // a renewal within the subnet
      {"10.1.2.3/16", "10.1.2.3", "10.1.255.255"},          // moved to another subnet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newAddress);
    startWithService();
    ASSERT_TRUE(loopUntil([] { return xPL_isHubConfirmed() != FALSE; })) << "the hub never echoed";
    hub_->clearReceived();
    StderrCapture capture;
    ASSERT_TRUE(runIp("addr del 198.51.100.1/24 dev xpl0"));
    ASSERT_TRUE(runIp(std::string("addr add ") + c.newAddress + " dev xpl0"));
    const bool followed = loopUntil([&] { return hubHeardRemoteIp(c.listener); }, 3000);
    capture.stop();
    EXPECT_TRUE(followed) << capture.text();
    EXPECT_STREQ(xPL_getListenerIPAddr(), c.listener);
    EXPECT_STREQ(xPL_getBroadcastIPAddr(), c.broadcast);
    EXPECT_EQ(xPL_isNetworkAttached(), TRUE);
    EXPECT_EQ(capture.countContaining("sending paused"), 0) << "both changes are read in one batch";
    TearDown();
    service_ = nullptr;
  }
}

// No address: sending pauses with one line and heartbeats stop; when the
// address comes back sending resumes with one line and a heartbeat at once.
TEST_F(NetFollowTest, LostAddressPausesSendingUntilItComesBack) {
  startWithService();
  StderrCapture capture;
  ASSERT_TRUE(runIp("addr del 198.51.100.1/24 dev xpl0"));
  ASSERT_TRUE(loopUntil([] { return xPL_isNetworkAttached() == FALSE; }));
  EXPECT_STREQ(xPL_getListenerIPAddr(), "0.0.0.0");
  EXPECT_EQ(xPL_sendRawMessage("x", 1), FALSE);
  hub_->clearReceived();
  (void)xPL_processMessages(3500);  // a start-up-rhythm heartbeat would be due in this time
  EXPECT_EQ(hub_->receivedCount(), 0u) << "sent while paused";

  ASSERT_TRUE(runIp("addr add 198.51.100.1/24 dev xpl0"));
  EXPECT_TRUE(loopUntil([&] { return hubHeardRemoteIp("198.51.100.1"); }, 2000));
  capture.stop();
  EXPECT_EQ(capture.countContaining("no IPv4 address on any interface: sending paused"), 1) << capture.text();
  EXPECT_EQ(capture.countContaining("sending again from IPv4 address 198.51.100.1 on xpl0"), 1)
      << capture.text();
  // Paused is trouble (an error line as ever); sending again is a notice.
  EXPECT_NE(capture.text().find("ERROR: no IPv4 address on any interface: sending paused\n"), std::string::npos);
  EXPECT_NE(capture.text().find("NOTICE: sending again from IPv4 address 198.51.100.1 on xpl0"), std::string::npos);
}

// A named interface going down pauses sending (its address stays, but
// nothing leaves through it); up again resumes.  A named interface is never
// swapped for another one.
TEST_F(NetFollowTest, NamedInterfaceDownAndUp) {
  if (!runIp("link add xpltest1 type veth peer name xpltest2") || !runIp("addr add 10.0.0.7/8 dev xpltest1") ||
      !runIp("link set xpltest1 up") || !runIp("link set xpltest2 up"))
    GTEST_SKIP() << "cannot make a further interface here";
  xPL_setBroadcastInterface("xpl0");
  startWithService();
  StderrCapture capture;
  ASSERT_TRUE(runIp("link set xpl0 down"));
  ASSERT_TRUE(loopUntil([] { return xPL_isNetworkAttached() == FALSE; }));
  EXPECT_STREQ(xPL_getBroadcastInterface(), "xpl0");
  ASSERT_TRUE(runIp("link set xpl0 up"));
  EXPECT_TRUE(loopUntil([] { return xPL_isNetworkAttached() != FALSE; }, 2000));
  capture.stop();
  EXPECT_STREQ(xPL_getListenerIPAddr(), "198.51.100.1");
  EXPECT_EQ(capture.countContaining("no IPv4 address on xpl0: sending paused"), 1) << capture.text();
}

// With no interface named, the chosen one losing its address makes the
// library choose again by the start-up rule.
TEST_F(NetFollowTest, ChosenInterfaceIsChosenAgain) {
  if (!runIp("link add xpltest1 type veth peer name xpltest2") || !runIp("addr add 10.0.0.7/8 dev xpltest1") ||
      !runIp("link set xpltest1 up") || !runIp("link set xpltest2 up"))
    GTEST_SKIP() << "cannot make a further interface here";
  startWithService();
  ASSERT_STREQ(xPL_getBroadcastInterface(), "xpl0");
  ASSERT_TRUE(runIp("addr del 198.51.100.1/24 dev xpl0"));
  EXPECT_TRUE(loopUntil([] { return std::string(xPL_getListenerIPAddr()) == "10.0.0.7"; }, 2000));
  EXPECT_STREQ(xPL_getBroadcastInterface(), "xpltest1");
  EXPECT_STREQ(xPL_getBroadcastIPAddr(), "10.255.255.255");
  EXPECT_EQ(xPL_isNetworkAttached(), TRUE);
}

// Routes do not change the attachment: without the default route and with
// it back the library stays attached and keeps sending to its subnet.
TEST_F(NetFollowTest, DefaultRouteRemovedAndBack) {
  startWithService();
  ASSERT_TRUE(runIp("route del default dev xpl0"));
  (void)xPL_processMessages(200);
  EXPECT_EQ(xPL_isNetworkAttached(), TRUE);
  EXPECT_EQ(xPL_sendRawMessage("x", 1), TRUE);
  ASSERT_TRUE(runIp("route add default dev xpl0"));
  (void)xPL_processMessages(200);
  EXPECT_EQ(xPL_isNetworkAttached(), TRUE);
  EXPECT_STREQ(xPL_getListenerIPAddr(), "198.51.100.1");
}

// Opted in, start-up without an address succeeds in a waiting state (one
// line) and attaches when the address comes: for any interface, and for a
// named interface that does not exist yet.
TEST_F(NetFollowTest, StartWithoutAnAddressWaitsForOne) {
  struct Case {
    const char* named;  // "" = none
    const char* waitingLine;
  };
  const Case cases[] = {
      {"", "waiting for an IPv4 address on any interface"},
      {"xpltest1", "waiting for an IPv4 address on xpltest1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waitingLine);
    ASSERT_TRUE(runIp("addr del 198.51.100.1/24 dev xpl0"));
    xPL_setBroadcastInterface(c.named);
    xPL_setWaitForNetwork(TRUE);
    StderrCapture capture;
    startWithService();
    (void)xPL_processMessages(300);
    EXPECT_EQ(xPL_isNetworkAttached(), FALSE);
    EXPECT_EQ(xpl::isFollowingNetwork(), true);
    EXPECT_STREQ(xPL_getListenerIPAddr(), "0.0.0.0");
    if (c.named[0] == '\0') {
      ASSERT_TRUE(runIp("addr add 198.51.100.1/24 dev xpl0"));
    } else {
      ASSERT_TRUE(runIp("link add xpltest1 type veth peer name xpltest2"));
      ASSERT_TRUE(runIp("addr add 198.51.100.9/24 dev xpltest1"));
      ASSERT_TRUE(runIp("link set xpltest2 up"));
      ASSERT_TRUE(runIp("link set xpltest1 up"));
    }
    const std::string expected = c.named[0] == '\0' ? "198.51.100.1" : "198.51.100.9";
    EXPECT_TRUE(loopUntil([&] { return hubHeardRemoteIp(expected); }, 3000));
    capture.stop();
    EXPECT_EQ(capture.countContaining(c.waitingLine), 1) << capture.text();
    // Waiting is a notice, not a failure.
    EXPECT_NE(capture.text().find(std::string("NOTICE: ") + c.waitingLine + "\n"), std::string::npos)
        << capture.text();
    EXPECT_EQ(xPL_isNetworkAttached(), TRUE);
    TearDown();
    service_ = nullptr;
  }
}

}  // namespace

namespace {

// The application's listeners hear of an address added or removed on any
// interface, not only the followed one, and none after it is removed;
// xPL_isLocalAddress knows an address announced behind the datagram being
// handled (a miss takes the waiting announcements first).
TEST_F(NetFollowTest, AddressChangeListenersAndLocalAddressesFollowEveryInterface) {
  startWithService();
  static int heard = 0;
  static int one = 1;  // the user value passed back
  heard = 0;
  const xPL_AddressChangeListener listener = [](xPL_ObjectPtr user) { heard += *static_cast<int*>(user); };
  xPL_addAddressChangeListener(listener, &one);
  in_addr added{};
  ASSERT_EQ(inet_pton(AF_INET, "10.0.0.7", &added), 1);
  EXPECT_FALSE(xPL_isLocalAddress(added.s_addr));
  ASSERT_TRUE(runIp("link add xpltest1 type veth peer name xpltest2"));
  ASSERT_TRUE(runIp("addr add 10.0.0.7/8 dev xpltest1"));
  // Asked without the loop: as a listener handling a datagram would.
  EXPECT_TRUE(xPL_isLocalAddress(added.s_addr)) << "an address added on another interface is not known";
  EXPECT_GE(heard, 1) << "an address on another interface went unheard";

  heard = 0;
  ASSERT_TRUE(runIp("addr del 10.0.0.7/8 dev xpltest1"));
  EXPECT_TRUE(loopUntil([] { return heard > 0; })) << "a removed address went unheard";
  EXPECT_FALSE(xPL_isLocalAddress(added.s_addr)) << "a removed address is still known";

  EXPECT_TRUE(xPL_removeAddressChangeListener(listener));
  EXPECT_FALSE(xPL_removeAddressChangeListener(listener));
  heard = 0;
  in_addr other{};
  ASSERT_EQ(inet_pton(AF_INET, "10.0.0.8", &other), 1);
  ASSERT_TRUE(runIp("addr add 10.0.0.8/8 dev xpltest1"));
  EXPECT_TRUE(xPL_isLocalAddress(other.s_addr));
  EXPECT_EQ(heard, 0) << "a removed listener was still called";
  in_addr loopback{};
  ASSERT_EQ(inet_pton(AF_INET, "127.0.0.1", &loopback), 1);
  EXPECT_TRUE(xPL_isLocalAddress(loopback.s_addr));
  ASSERT_EQ(inet_pton(AF_INET, "127.0.0.2", &loopback), 1);
  EXPECT_FALSE(xPL_isLocalAddress(loopback.s_addr));
}

}  // namespace
