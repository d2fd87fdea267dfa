// The daemon under the project's hub across the host's network events,
// inside the private namespace of scripts/netns-run: start-up before any
// address, the address changing within its subnet and to another one, the
// default route removed and put back, and a stop request while waiting.
// Each event prints the time from the event to the first display request
// delivered to a Growl UDP receiver (a socket on port 9887); the bounds
// below only keep a failing test from hanging.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "daemon_fixture.h"
#include "net_segment.h"
#include "testhub.h"

namespace {

using xpltest::binPath;
using xpltest::Child;
using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 15000;
constexpr int kGrowlPort = 9887;
constexpr const char* kWaitingAny = "waiting for an IPv4 address on any interface";

using xpltest::runIp;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class NetworkEventsTest : public xpltest::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    xpltest::writeDaemonConfig(workDir_, "events", {});
    ASSERT_TRUE(tap_.bindTo("0.0.0.0", kGrowlPort));
  }
  void TearDown() override {
    DaemonTest::TearDown();
    if (!xpltest::inTestNamespace()) return;  // never the machine's own interfaces
    runIp("addr flush dev xpl0");
    runIp("addr add 198.51.100.1/24 dev xpl0");
    runIp("route replace default dev xpl0");
  }

  void startHubAndDaemon(const std::vector<std::string>& daemonArgs = {}) {
    startHub();
    spawnDaemon(daemonArgs, "-f");
  }

  // Growl datagrams that arrived since the last call.
  int takeGrowl() {
    std::vector<std::string> arrived;
    tap_.drainInto(arrived);
    return static_cast<int>(arrived.size());
  }

  // Sends display requests every 200 ms until a notification reaches the
  // receiver; answers the milliseconds from `event`, or -1.
  long long firstDeliveryAfter(Clock::time_point event) {
    takeGrowl();
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    for (int n = 0; Clock::now() < deadline; ++n) {
      Child send({binPath("xpl-send"), "osd.basic", "command=write", "text=event " + std::to_string(n)}, "", kWaitMs);
      send.waitExit();
      const auto sentAt = Clock::now();
      while (msSince(sentAt) < 200) {
        if (takeGrowl() > 0) return msSince(event);
        usleep(10000);
      }
    }
    return -1;
  }

  void expectBothRunning() {
    EXPECT_TRUE(hub_->running()) << hub_->err();
    EXPECT_TRUE(daemon_->running()) << daemon_->err();
  }

  xpltest::UdpSocket tap_;  // on the Growl port, no address reuse
};

// Booted before DHCP: hub and daemon wait with one line each, and serve
// once the address comes.
TEST_F(NetworkEventsTest, StartWithoutAnAddressThenOneComes) {
  ASSERT_TRUE(runIp("addr del 198.51.100.1/24 dev xpl0"));
  startHubAndDaemon();
  ASSERT_TRUE(hub_->waitErr(kWaitingAny)) << hub_->err();
  ASSERT_TRUE(daemon_->waitErr(kWaitingAny)) << daemon_->err();
  usleep(500000);
  expectBothRunning();

  const auto event = Clock::now();
  ASSERT_TRUE(runIp("addr add 198.51.100.1/24 dev xpl0"));
  ASSERT_TRUE(runIp("route replace default dev xpl0"));
  const long long delivered = firstDeliveryAfter(event);
  std::printf("event: address appears at start -> first display request delivered after %lld ms\n", delivered);
  EXPECT_GE(delivered, 0) << daemon_->err();
  expectBothRunning();
}

// While serving: each event, then requests until one is delivered.
TEST_F(NetworkEventsTest, AddressAndRouteChangesWhileServing) {
  startHubAndDaemon();
  ASSERT_TRUE(daemon_->waitErr("tarnwick: attached to the xPL hub")) << daemon_->err();
  ASSERT_GE(firstDeliveryAfter(Clock::now()), 0) << daemon_->err();

  struct Event {
    const char* what;
    std::vector<std::string> ipCommands;
  };
  const std::vector<Event> events = {
      {"address changes within the subnet",
       {"addr del 198.51.100.1/24 dev xpl0", "addr add 198.51.100.7/24 dev xpl0", "route replace default dev xpl0"}},
      {"address moves to another subnet",
       {"addr del 198.51.100.7/24 dev xpl0", "addr add 10.1.2.3/16 dev xpl0", "route replace default dev xpl0"}},
      {"default route removed", {"route del default dev xpl0"}},
      {"default route back", {"route add default dev xpl0"}},
  };
  for (const Event& e : events) {
    SCOPED_TRACE(e.what);
    for (const std::string& command : e.ipCommands) ASSERT_TRUE(runIp(command)) << command;
    const auto event = Clock::now();
    if (std::string(e.what) == "default route removed") {
      usleep(1000000);  // nothing can be delivered to 255.255.255.255 without it
      continue;
    }
    const long long delivered = firstDeliveryAfter(event);
    std::printf("event: %s -> first display request delivered after %lld ms\n", e.what, delivered);
    EXPECT_GE(delivered, 0) << daemon_->err();
    expectBothRunning();
  }
}

// A stop request ends a waiting hub and daemon promptly with status 0; a
// named interface that does not exist yet is waited for as well.
TEST_F(NetworkEventsTest, StopWhileWaiting) {
  ASSERT_TRUE(runIp("addr del 198.51.100.1/24 dev xpl0"));
  startHubAndDaemon({"-interface", "xplnew0"});
  ASSERT_TRUE(hub_->waitErr(kWaitingAny)) << hub_->err();
  ASSERT_TRUE(daemon_->waitErr("waiting for an IPv4 address on xplnew0")) << daemon_->err();
  usleep(300000);
  expectBothRunning();
  for (Child* child : {daemon_.get(), hub_.get()}) {
    const auto asked = Clock::now();
    child->signal(SIGTERM);
    ASSERT_TRUE(child->waitExit()) << child->err();
    std::printf("stop while waiting: exited %d after %lld ms\n", child->exitCode(), msSince(asked));
    EXPECT_EQ(child->exitCode(), 0) << child->err();
  }
}

}  // namespace
