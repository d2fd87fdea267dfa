// Heartbeats on the wire: enabling, disabling, the schedule, identity
// changes, release and discovery answers.  Runs only inside the private
// network namespace of scripts/netns-run: the runtime is started as a hub
// client, and a plain socket of the test bound to 0.0.0.0:3865 sees what
// the library broadcasts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "received_message.h"
#include "service_fixture.h"
#include "testhub.h"
#include "xPL_priv.h"

namespace {

using namespace std::chrono_literals;
using xpltest::StderrCapture;
using xpltest::XplText;

// Sees every datagram broadcast to the xPL port inside the namespace.
class BroadcastWatcher {
 public:
  BroadcastWatcher() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(xpl::kXplPort);
    ok_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  }
  ~BroadcastWatcher() {
    if (fd_ >= 0) ::close(fd_);
  }
  BroadcastWatcher(const BroadcastWatcher&) = delete;
  BroadcastWatcher& operator=(const BroadcastWatcher&) = delete;

  bool ok() const { return ok_; }

  // Every datagram that arrives until none has come for `quiet`.  Local
  // broadcasts are queued before the sending call returns, so a short quiet
  // time is enough to see all of them.
  std::vector<XplText> collect(std::chrono::milliseconds quiet = 200ms) {
    std::vector<XplText> out;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
      char buffer[2048];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0) return out;
      out.push_back(xpltest::parseXplText(std::string(buffer, static_cast<size_t>(n))));
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

BroadcastWatcher* watcher = nullptr;

class RuntimeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!xpltest::inTestNamespace()) return;  // every test skips itself
    watcher = new BroadcastWatcher;
    ASSERT_TRUE(watcher->ok()) << "cannot bind 0.0.0.0:3865 in the namespace";
    ASSERT_EQ(xPL_initialize(xcViaHub), TRUE);
  }
  void TearDown() override {
    xPL_shutdown();
    delete watcher;
    watcher = nullptr;
  }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

class HeartbeatTest : public xpltest::ServiceFixture {
 protected:
  void SetUp() override {
    if (!xpltest::inTestNamespace()) GTEST_SKIP() << "run through scripts/netns-run";
    ASSERT_NE(watcher, nullptr);
    ASSERT_NE(xPL_getFD(), -1);
    ASSERT_EQ(xPL_getServiceCount(), 0);
    xpl::setHubConfirmed(FALSE);
    watcher->collect(50ms);
  }
  void TearDown() override {
    ServiceFixture::TearDown();
    xpl::setHubConfirmed(FALSE);
    if (watcher != nullptr) watcher->collect(50ms);
  }

  // Enabled service whose first heartbeat has been seen and discarded.
  static xPL_ServicePtr enabledService(const char* instance) {
    xPL_ServicePtr service = xPL_createService("acme", "lamp", instance);
    xPL_setServiceEnabled(service, TRUE);
    EXPECT_EQ(watcher->collect().size(), 1u) << "the first heartbeat";
    return service;
  }

  // Waits for the wall clock to start a new second, so that a few calls
  // made right after it all read the same time().
  static time_t startOfNextSecond() {
    const time_t start = time(nullptr);
    time_t now;
    while ((now = time(nullptr)) == start) std::this_thread::sleep_for(1ms);
    return now;
  }

  // Sets the last heartbeat `secondsAgo` seconds back and runs the schedule.
  static std::vector<XplText> scheduleAfter(xPL_ServicePtr service, time_t secondsAgo) {
    const time_t now = startOfNextSecond();
    service->lastHeartbeatAt = now - secondsAgo;
    xPL_sendTimelyHeartbeats();
    return watcher->collect();
  }
};

void expectHeartbeat(const XplText& text, const std::string& schema, const std::string& source,
                     const std::string& interval) {
  ASSERT_TRUE(text.valid);
  EXPECT_EQ(text.type, "xpl-stat");
  EXPECT_EQ(text.headerValue("hop"), "1");
  EXPECT_EQ(text.headerValue("source"), source);
  EXPECT_EQ(text.headerValue("target"), "*");
  EXPECT_EQ(text.schema, schema);
  EXPECT_EQ(text.bodyValue("interval"), interval);
  EXPECT_EQ(text.bodyValue("port"), std::to_string(xPL_getPort()));
  EXPECT_EQ(text.bodyValue("remote-ip"), std::string(xPL_getListenerIPAddr()));
}

// ---------------------------------------------------------------------------
// Enabling and disabling
// ---------------------------------------------------------------------------

TEST_F(HeartbeatTest, EnablingSendsAHeartbeatAtOnceAndDisablingAGoodbye) {
  debugOn();
  xpltest::StderrCapture capture;
  xPL_ServicePtr service = xPL_createService("acme", "lamp", "hall");
  EXPECT_TRUE(watcher->collect(100ms).empty()) << "creation announces nothing";

  const time_t before = time(nullptr);
  xPL_setServiceEnabled(service, TRUE);
  auto seen = watcher->collect();
  ASSERT_EQ(seen.size(), 1u);
  expectHeartbeat(seen[0], "hbeat.app", "acme-lamp.hall", "5");
  EXPECT_EQ(seen[0].bodyNames(), (std::vector<std::string>{"interval", "port", "remote-ip"}))
      << "no version item without a version";
  EXPECT_GE(service->lastHeartbeatAt, before);
  EXPECT_TRUE(capture.hasMessage("Sent Heatbeat message"));

  xPL_setServiceEnabled(service, TRUE);
  EXPECT_TRUE(watcher->collect().empty()) << "enabling an enabled service sends nothing";

  xPL_setServiceEnabled(service, FALSE);
  seen = watcher->collect();
  ASSERT_EQ(seen.size(), 1u);
  expectHeartbeat(seen[0], "hbeat.end", "acme-lamp.hall", "5");
  EXPECT_TRUE(capture.hasMessage("Sent Goodbye Heatbeat"));

  xPL_setServiceEnabled(service, FALSE);
  EXPECT_TRUE(watcher->collect().empty()) << "disabling a disabled service sends nothing";
}

TEST_F(HeartbeatTest, ServiceWaitingForConfigurationSendsConfigHeartbeats) {
  xPL_ServicePtr service = xPL_createService("acme", "lamp", "conf");
  service->configurableService = TRUE;
  xPL_setServiceVersion(service, "1.0");
  xPL_setServiceEnabled(service, TRUE);
  auto seen = watcher->collect();
  ASSERT_EQ(seen.size(), 1u);
  expectHeartbeat(seen[0], "config.app", "acme-lamp.conf", "1");
  EXPECT_EQ(seen[0].bodyValue("version"), "1.0");

  xPL_setServiceEnabled(service, FALSE);
  seen = watcher->collect();
  ASSERT_EQ(seen.size(), 1u);
  expectHeartbeat(seen[0], "config.end", "acme-lamp.conf", "1");

  // Configured and enabled again: a fresh, normal heartbeat.
  service->serviceConfigured = TRUE;
  xPL_setServiceEnabled(service, TRUE);
  seen = watcher->collect();
  ASSERT_EQ(seen.size(), 1u);
  expectHeartbeat(seen[0], "hbeat.app", "acme-lamp.conf", "5");
}

TEST_F(HeartbeatTest, ReleasingAnEnabledServiceSendsExactlyOneGoodbye) {
  xPL_ServicePtr service = enabledService("gone");
  xPL_releaseService(service);
  const auto seen = watcher->collect();
  ASSERT_EQ(seen.size(), 1u);
  expectHeartbeat(seen[0], "hbeat.end", "acme-lamp.gone", "5");
  EXPECT_EQ(xPL_getServiceCount(), 0);
  EXPECT_EQ(xPL_getServiceAt(0), nullptr);
}

TEST_F(HeartbeatTest, DisableAllServicesSaysGoodbyeForEachEnabledOne) {
  enabledService("one");
  xPL_createService("acme", "lamp", "quiet");
  enabledService("two");
  xPL_disableAllServices();
  const auto seen = watcher->collect();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headerValue("source"), "acme-lamp.one") << "registry order";
  EXPECT_EQ(seen[1].headerValue("source"), "acme-lamp.two");
}

// ---------------------------------------------------------------------------
// Identity changes
// ---------------------------------------------------------------------------

TEST_F(HeartbeatTest, InstanceChangeSaysGoodbyeUnderTheOldIdentityThenAnnouncesTheNew) {
  xPL_ServicePtr service = enabledService("old");
  xPL_setServiceInstanceID(service, "new");
  const auto seen = watcher->collect();
  ASSERT_EQ(seen.size(), 2u);
  expectHeartbeat(seen[0], "hbeat.end", "acme-lamp.old", "5");
  expectHeartbeat(seen[1], "hbeat.app", "acme-lamp.new", "5");

  // The cached heartbeat now carries the new identity.
  xpl::setHubConfirmed(TRUE);
  const auto next = scheduleAfter(service, 300);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].headerValue("source"), "acme-lamp.new");
}

TEST_F(HeartbeatTest, VendorAndDeviceChangesAreAnnouncedTheSameWay) {
  xPL_ServicePtr service = enabledService("hall");
  xPL_setServiceVendor(service, "bright");
  xPL_setServiceDeviceID(service, "dimmer");
  const auto seen = watcher->collect();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].headerValue("source"), "acme-lamp.hall");
  EXPECT_EQ(seen[0].schema, "hbeat.end");
  EXPECT_EQ(seen[1].headerValue("source"), "bright-lamp.hall");
  EXPECT_EQ(seen[1].schema, "hbeat.app");
  EXPECT_EQ(seen[2].headerValue("source"), "bright-lamp.hall");
  EXPECT_EQ(seen[2].schema, "hbeat.end");
  EXPECT_EQ(seen[3].headerValue("source"), "bright-dimmer.hall");
  EXPECT_EQ(seen[3].schema, "hbeat.app");
}

TEST_F(HeartbeatTest, LetterCaseOnlyIdentityChangeAnnouncesNothing) {
  xPL_ServicePtr service = enabledService("hall");
  xPL_setServiceVendor(service, "ACME");
  xPL_setServiceDeviceID(service, "Lamp");
  xPL_setServiceInstanceID(service, "HALL");
  EXPECT_TRUE(watcher->collect().empty());
  EXPECT_STREQ(xPL_getServiceVendor(service), "acme");
}

// ---------------------------------------------------------------------------
// Schedule
// ---------------------------------------------------------------------------

TEST_F(HeartbeatTest, BeforeTheHubIsConfirmedAHeartbeatGoesOutThreeSecondsAfterTheLast) {
  xPL_ServicePtr service = enabledService("fast");
  xPL_ServicePtr disabled = xPL_createService("acme", "lamp", "off");
  disabled->lastHeartbeatAt = 1;  // long ago, but disabled services send nothing

  EXPECT_TRUE(scheduleAfter(service, 2).empty()) << "2 s after the last heartbeat";
  const time_t sentAt = startOfNextSecond();
  service->lastHeartbeatAt = sentAt - 3;
  xPL_sendTimelyHeartbeats();
  const auto seen = watcher->collect();
  ASSERT_EQ(seen.size(), 1u) << "3 s after the last heartbeat";
  expectHeartbeat(seen[0], "hbeat.app", "acme-lamp.fast", "5");
  EXPECT_GE(service->lastHeartbeatAt, sentAt) << "measured from this heartbeat on";
}

TEST_F(HeartbeatTest, OnceTheHubIsConfirmedHeartbeatsFollowTheInterval) {
  xPL_ServicePtr service = enabledService("slow");
  xpl::setHubConfirmed(TRUE);
  ASSERT_EQ(xPL_getHeartbeatInterval(service), 300);

  EXPECT_TRUE(scheduleAfter(service, 3).empty());
  EXPECT_TRUE(scheduleAfter(service, 299).empty());
  EXPECT_EQ(scheduleAfter(service, 300).size(), 1u);

  service->lastHeartbeatAt = 0;  // never sent successfully
  xPL_sendTimelyHeartbeats();
  EXPECT_EQ(watcher->collect().size(), 1u);
}

TEST_F(HeartbeatTest, OnceTheHubIsConfirmedAServiceWaitingForConfigurationBeatsEveryMinute) {
  xPL_ServicePtr service = xPL_createService("acme", "lamp", "conf");
  service->configurableService = TRUE;
  xPL_setServiceEnabled(service, TRUE);
  watcher->collect();
  xpl::setHubConfirmed(TRUE);
  EXPECT_TRUE(scheduleAfter(service, 59).empty());
  const auto seen = scheduleAfter(service, 60);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].schema, "config.app");
}

TEST_F(HeartbeatTest, ClockSetBackBeforeTheLastHeartbeatDoesNotSilenceTheService) {
  xPL_ServicePtr service = enabledService("clock");
  xpl::setHubConfirmed(TRUE);
  // Looks like a heartbeat from an hour in the future: the clock went back.
  EXPECT_EQ(scheduleAfter(service, -3600).size(), 1u);
  EXPECT_TRUE(scheduleAfter(service, 0).empty()) << "and the schedule is back to normal";
}

TEST_F(HeartbeatTest, ChangedIntervalTimesTheScheduleButIsAnnouncedOnlyAfterReEnabling) {
  xPL_ServicePtr service = enabledService("interval");
  xpl::setHubConfirmed(TRUE);
  xPL_setHeartbeatInterval(service, 600);

  EXPECT_TRUE(scheduleAfter(service, 300).empty()) << "the new interval times the schedule";
  auto seen = scheduleAfter(service, 600);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bodyValue("interval"), "5") << "the cached heartbeat still says 5 minutes";

  xPL_setServiceEnabled(service, FALSE);
  seen = watcher->collect();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bodyValue("interval"), "10") << "goodbyes are built afresh";
  xPL_setServiceEnabled(service, TRUE);
  seen = watcher->collect();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bodyValue("interval"), "10");
}

// ---------------------------------------------------------------------------
// Sending under a service's identity
// ---------------------------------------------------------------------------

TEST_F(HeartbeatTest, SendServiceMessageSendsWithTheServiceAsSource) {
  xPL_ServicePtr first = xPL_createService("acme", "lamp", "first");
  xPL_ServicePtr second = xPL_createService("acme", "dimmer", "second");
  xPL_MessagePtr message = xPL_createTargetedMessage(first, xPL_MESSAGE_COMMAND, "bright", "tv", "den");
  xPL_setSchema(message, "osd", "basic");
  xPL_addMessageNamedValue(message, "text", "hello");
  EXPECT_EQ(xPL_sendServiceMessage(second, message), TRUE);
  const auto seen = watcher->collect();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, "xpl-cmnd");
  EXPECT_EQ(seen[0].headerValue("source"), "acme-dimmer.second");
  EXPECT_EQ(seen[0].headerValue("target"), "bright-tv.den");
  EXPECT_EQ(seen[0].bodyValue("text"), "hello");
  xPL_releaseMessage(message);
}

// ---------------------------------------------------------------------------
// Discovery requests
// ---------------------------------------------------------------------------

int loggedDelay(const xpltest::StderrCapture& capture) {
  const std::string prefix = "Sending heartbeat in response to discovery request after a ";
  for (const std::string& line : capture.messages()) {
    if (line.rfind(prefix, 0) == 0) return std::atoi(line.c_str() + prefix.size());
  }
  return -1;
}

TEST_F(HeartbeatTest, DiscoveryRequestIsAnsweredAfterAHalfToTwoAndAHalfSecondDelay) {
  debugOn();
  int calls = 0;
  xPL_ServicePtr service = enabledService("disc");
  // Filters that reject the request itself: it is answered all the same,
  // but not delivered.
  ASSERT_TRUE(xpl::ensureRoom(service->messageFilterList, service->filterCount, service->filterAllocCount,
                              xpl::kFilterGrowBy));
  service->messageFilterList[service->filterCount++].matchOnSchemaClass = xPL_StrDup("nothing");
  xPL_addServiceListener(
      service, [](xPL_ServicePtr, xPL_MessagePtr, xPL_ObjectPtr uv) { ++*static_cast<int*>(uv); },
      xPL_MESSAGE_ANY, nullptr, nullptr, &calls);

  // The delay comes from random(): predict it from a known seed.
  srandom(20261216);
  const long r = random();
  const int expectedDelay = 500 + static_cast<int>(static_cast<double>(r) / 2147483647.0 * 2000);
  srandom(20261216);

  auto request = xpltest::makeReceivedMessage(xPL_MESSAGE_COMMAND, "mgr-console.x", "*", "HBEAT.Request");
  xpltest::StderrCapture capture;
  const auto start = std::chrono::steady_clock::now();
  xPL_handleServiceMessage(request.get(), nullptr);
  const auto took = std::chrono::steady_clock::now() - start;

  const int delay = loggedDelay(capture);
  EXPECT_EQ(delay, expectedDelay);
  EXPECT_GE(delay, 500);
  EXPECT_LE(delay, 2500);
  EXPECT_GE(took, std::chrono::milliseconds(delay)) << "the answer waits out the whole delay";
  const auto seen = watcher->collect();
  ASSERT_EQ(seen.size(), 1u);
  expectHeartbeat(seen[0], "hbeat.app", "acme-lamp.disc", "5");
  EXPECT_EQ(calls, 0) << "the filters still drop the request";
}

TEST_F(HeartbeatTest, EachServiceAnswersADiscoveryRequestAfterItsOwnDelay) {
  debugOn();
  enabledService("older");
  enabledService("newer");
  auto request = xpltest::makeReceivedMessage(xPL_MESSAGE_COMMAND, "mgr-console.x", "*", "hbeat.request");
  xpltest::StderrCapture capture;
  xPL_handleServiceMessage(request.get(), nullptr);
  EXPECT_EQ(capture.countContaining("in response to discovery request"), 2);
  const auto seen = watcher->collect();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headerValue("source"), "acme-lamp.newer");
  EXPECT_EQ(seen[1].headerValue("source"), "acme-lamp.older");
}

}  // namespace
