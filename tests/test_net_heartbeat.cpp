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

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "net_segment.h"
#include "received_message.h"
#include "service_fixture.h"
#include "test_clock.h"
#include "testhub.h"
#include "xPL_priv.h"

namespace {

using namespace std::chrono_literals;
using xpltest::StderrCapture;
using xpltest::XplText;

// Sees every datagram broadcast to the xPL port inside the namespace.
class BroadcastWatcher {
 public:
  // Address reuse is set before the bind so port 3865 can be shared with other sockets bound to it
  // in the namespace; ok_ is true only if both steps succeed.
  BroadcastWatcher() { ok_ = socket_.reuseAddress() && socket_.bindTo("0.0.0.0", xpl::kXplPort); }

  bool ok() const { return ok_; }

  // Every datagram that arrives until none has come for `quiet`.  Local
  // broadcasts are queued before the sending call returns, so a short quiet
  // time is enough to see all of them.
  std::vector<XplText> collect(std::chrono::milliseconds quiet = 200ms) {
    // Each pass waits at most `quiet` for one more datagram, so the call ends only after a full
    // quiet period with nothing new: three datagrams sent together and the default 200 ms give
    // three texts after about 200 ms.
    std::vector<XplText> out;
    for (;;) {
      pollfd p{socket_.fd(), POLLIN, 0};
      // A timeout (0) and a poll error (negative) both end the collection with what was gathered
      // so far.
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
      char buffer[2048];
      // On a datagram socket each recv takes exactly one datagram; one longer than 2048 bytes is
      // cut to that size and its rest is discarded, so the parse would see a truncated text.
      const ssize_t n = ::recv(socket_.fd(), buffer, sizeof buffer, 0);
      if (n < 0) return out;
      out.push_back(xpltest::parseXplText(std::string(buffer, static_cast<size_t>(n))));
    }
  }

 private:
  xpltest::UdpSocket socket_;
  bool ok_ = false;
};

// Shared by every test in the file; created once by the environment and left null outside the
// namespace, which is why HeartbeatTest asserts it before use.
BroadcastWatcher* watcher = nullptr;

class RuntimeEnvironment : public ::testing::Environment {
 public:
  // Runs once before any test; outside the namespace it leaves both the watcher and the runtime
  // untouched, and each test then skips itself in HeartbeatTest::SetUp.
  void SetUp() override {
    if (!xpltest::inTestNamespace()) return;  // every test skips itself
    watcher = new BroadcastWatcher;
    ASSERT_TRUE(watcher->ok()) << "cannot bind 0.0.0.0:3865 in the namespace";
    ASSERT_EQ(xPL_initialize(xcViaHub), TRUE);
  }
  // Shuts the runtime down before the watcher's socket goes, then clears the global pointer so
  // nothing can use freed storage.
  void TearDown() override {
    xPL_shutdown();
    delete watcher;
    watcher = nullptr;
  }
};

// The call at namespace scope registers the environment during static initialization, before the
// tests run; Google Test takes ownership of the object, and the constant exists only to make the
// call.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

class HeartbeatTest : public xpltest::ServiceFixture {
 protected:
  // Checks the shared state each test relies on: the watcher is bound, the runtime has its socket,
  // and no service is left over from an earlier test.
  void SetUp() override {
    if (!xpltest::inTestNamespace()) GTEST_SKIP() << "run through scripts/netns-run";
    ASSERT_NE(watcher, nullptr);
    ASSERT_NE(xPL_getFD(), -1);
    ASSERT_EQ(xPL_getServiceCount(), 0);
    // Every test starts with the hub unconfirmed, which selects the three-second pre-hub schedule
    // until a test confirms the hub itself.
    xpl::setHubConfirmed(FALSE);
    // Discards leftover datagrams so that later collect() calls count only what this test caused.
    watcher->collect(50ms);
    // The schedule is driven by the test: time moves only when it says so.
    clock_.emplace();
    // With the clock frozen, heartbeat times can be predicted exactly: a send records precisely
    // the value the test set.
    clock_->freeze();
  }
  void TearDown() override {
    // The base teardown runs while the test clock still stands; the clock goes next, then the hub
    // flag is reset and any datagrams the teardown caused are drained.
    ServiceFixture::TearDown();
    clock_.reset();
    xpl::setHubConfirmed(FALSE);
    if (watcher != nullptr) watcher->collect(50ms);
  }

  // Held in an optional so a test can reset it and let the runtime use its own clocks.
  std::optional<xpltest::TestClock> clock_;

  // Enabled service whose first heartbeat has been seen and discarded.
  static xPL_ServicePtr enabledService(const char* instance) {
    // New services start disabled; enabling one broadcasts one heartbeat, which is collected here
    // so later collect() calls see only what follows.
    xPL_ServicePtr service = xPL_createService("acme", "lamp", instance);
    xPL_setServiceEnabled(service, TRUE);
    EXPECT_EQ(watcher->collect().size(), 1u) << "the first heartbeat";
    return service;
  }

  // Runs the schedule `seconds` after the service's last heartbeat.
  std::vector<XplText> scheduleAfter(xPL_ServicePtr service, long long seconds) {
    // Sets an absolute time, not a relative step: a last heartbeat at 10 000 ms and 300 seconds
    // give 310 000 ms, and two calls with 2 and then 3 seconds both count from that same heartbeat
    // unless the first one sent something.
    clock_->setMonotonicMs(xpl::heartbeatSentAtMs(service) + seconds * 1000);
    // One pass of the heartbeat check at the time just set; whatever it broadcasts is collected
    // and returned.
    xPL_sendTimelyHeartbeats();
    return watcher->collect();
  }

  // The service enabled while every send fails: it has never been heard.
  static void enableUnheard(xPL_ServicePtr service) {
    // Sending fails while the broadcast descriptor is -1, so the enable leaves no recorded
    // heartbeat (heartbeatSentAtMs stays -1); the saved descriptor is put back at once so later
    // sends work.
    const int sendingFd = xpl::xPLBroadcastFD;
    xpl::xPLBroadcastFD = -1;
    xPL_setServiceEnabled(service, TRUE);
    xpl::xPLBroadcastFD = sendingFd;
  }
};

void expectHeartbeat(const XplText& text, const std::string& schema, const std::string& source,
                     const std::string& interval) {
  // ASSERT_TRUE here returns only from this helper; the test goes on, but the checks below would
  // compare fields of an invalid text.
  ASSERT_TRUE(text.valid);
  EXPECT_EQ(text.type, "xpl-stat");
  EXPECT_EQ(text.headerValue("hop"), "1");
  EXPECT_EQ(text.headerValue("source"), source);
  EXPECT_EQ(text.headerValue("target"), "*");
  EXPECT_EQ(text.schema, schema);
  EXPECT_EQ(text.bodyValue("interval"), interval);
  // Port and remote-ip must match the runtime's own listener, which is what other xPL devices will
  // reply to.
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
  // Waits a longer quiet time so a late announcement from creation would still be seen.
  EXPECT_TRUE(watcher->collect(100ms).empty()) << "creation announces nothing";

  const time_t before = time(nullptr);
  xPL_setServiceEnabled(service, TRUE);
  auto seen = watcher->collect();
  ASSERT_EQ(seen.size(), 1u);
  expectHeartbeat(seen[0], "hbeat.app", "acme-lamp.hall", "5");
  // The body must hold exactly these three names, in this order.
  EXPECT_EQ(seen[0].bodyNames(), (std::vector<std::string>{"interval", "port", "remote-ip"}))
      << "no version item without a version";
  EXPECT_GE(service->lastHeartbeatAt, before);
  EXPECT_TRUE(capture.hasMessage("Sent Heatbeat message"));

  // Enabling twice must not repeat the announcement; only the change from disabled to enabled
  // sends.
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
  // Set directly on the service: configurable but not yet configured, which selects the config.*
  // schemas with an interval of 1 minute.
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
  // The service is also gone from the registry, so index 0 holds nothing.
  EXPECT_EQ(xPL_getServiceCount(), 0);
  EXPECT_EQ(xPL_getServiceAt(0), nullptr);
}

TEST_F(HeartbeatTest, DisableAllServicesSaysGoodbyeForEachEnabledOne) {
  enabledService("one");
  // Never enabled, so it sends no goodbye: two datagrams, not three.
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
  // Each setter sends its own goodbye and hello pair: two changes give four datagrams, the second
  // pair starting from the identity the first one left.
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
  // These differ from the current values only in letter case, so nothing is announced, and the
  // stored vendor keeps its original lower case.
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
  xPL_createService("acme", "lamp", "off");  // never heard, but disabled services send nothing

  // Nothing at 2 s, so the last heartbeat time is still the one from enabling, and the next call
  // also counts from it.
  EXPECT_TRUE(scheduleAfter(service, 2).empty()) << "2 s after the last heartbeat";
  const long long firstAt = xpl::heartbeatSentAtMs(service);
  const auto seen = scheduleAfter(service, 3);
  ASSERT_EQ(seen.size(), 1u) << "3 s after the last heartbeat";
  expectHeartbeat(seen[0], "hbeat.app", "acme-lamp.fast", "5");
  // The clock is frozen at the moment set, so the new heartbeat is recorded at exactly firstAt +
  // 3000.
  EXPECT_EQ(xpl::heartbeatSentAtMs(service), firstAt + 3000) << "measured from this heartbeat on";
}

TEST_F(HeartbeatTest, OnceTheHubIsConfirmedHeartbeatsFollowTheInterval) {
  xPL_ServicePtr service = enabledService("slow");
  xpl::setHubConfirmed(TRUE);
  ASSERT_EQ(xPL_getHeartbeatInterval(service), 300);

  // At 3 s nothing goes out any more: after confirmation only the 300-second interval counts.
  EXPECT_TRUE(scheduleAfter(service, 3).empty());
  EXPECT_TRUE(scheduleAfter(service, 299).empty());
  EXPECT_EQ(scheduleAfter(service, 300).size(), 1u);

  // A service whose heartbeats never went out gets one at the first check.
  xPL_ServicePtr unheard = xPL_createService("acme", "lamp", "unheard");
  // Enabling with sends failing leaves heartbeatSentAtMs at -1, and the check that follows sends
  // at once instead of waiting for an interval.
  enableUnheard(unheard);
  EXPECT_TRUE(watcher->collect().empty());
  EXPECT_EQ(xpl::heartbeatSentAtMs(unheard), -1);
  xPL_sendTimelyHeartbeats();
  const auto seen = watcher->collect();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headerValue("source"), "acme-lamp.unheard");
}

TEST_F(HeartbeatTest, OnceTheHubIsConfirmedAServiceWaitingForConfigurationBeatsEveryMinute) {
  xPL_ServicePtr service = xPL_createService("acme", "lamp", "conf");
  service->configurableService = TRUE;
  xPL_setServiceEnabled(service, TRUE);
  watcher->collect();
  // After confirmation a service awaiting configuration uses 60 seconds, not the 300 of a
  // configured one.
  xpl::setHubConfirmed(TRUE);
  EXPECT_TRUE(scheduleAfter(service, 59).empty());
  const auto seen = scheduleAfter(service, 60);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].schema, "config.app");
}

// Counts runs of the one-second timeout handler; reset at the start of each case.
int gTimeoutRuns = 0;
void countTimeoutRun(int, xPL_ObjectPtr) { ++gTimeoutRuns; }

// The wall clock set back (a daemon started before the time was synchronised)
// or forward must neither pause the tick, the heartbeats and the timers for
// as long as it moved, nor make them all fire at once: only the monotonic
// clock times them.  650 ticks a second apart: heartbeats at 300 s and 600 s.
TEST_F(HeartbeatTest, WallClockStepsNeitherPauseNorHurryTheTick) {
  const struct {
    const char* name;
    std::chrono::seconds step;
  } cases[] = {
      {"set back one hour", -3600s},
      {"set forward one hour", 3600s},
      {"set back a day", -86400s},
  };
  // Each case creates, confirms and later releases its own service and timer, and undoes its wall
  // step, so one case does not affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xPL_ServicePtr service = enabledService("clock");
    xpl::setHubConfirmed(TRUE);
    xpl::resetTickGates();
    gTimeoutRuns = 0;
    xPL_addTimeoutHandler(countTimeoutRun, 1, nullptr);
    // 650 ticks of 1000 ms make 650 s of monotonic time; with the 300-second interval that gives
    // heartbeats at 300 s and 600 s, and the timer runs once per tick.
    for (int tick = 1; tick <= 650; ++tick) {
      // The wall step comes at tick 100, well before the first scheduled heartbeat, so a schedule
      // driven by wall time would show it in the counts.
      if (tick == 100) clock_->stepWall(c.step);
      clock_->advance(1000ms);
      xpl::doTimeouts();
      // No hub here: stand in for one that echoes every heartbeat at once.
      xpl::setHubConfirmed(TRUE);
    }
    EXPECT_EQ(watcher->collect().size(), 2u) << "heartbeats";
    EXPECT_EQ(gTimeoutRuns, 650) << "a one-second timer runs at every tick";
    EXPECT_EQ(xPL_removeTimeoutHandler(countTimeoutRun), TRUE);
    // Releasing sends a goodbye, collected and discarded on the next line so it is not counted by
    // the next case.
    xPL_releaseService(service);
    watcher->collect();
    clock_->stepWall(-c.step);
  }
}

TEST_F(HeartbeatTest, ChangedIntervalTimesTheScheduleButIsAnnouncedOnlyAfterReEnabling) {
  xPL_ServicePtr service = enabledService("interval");
  xpl::setHubConfirmed(TRUE);
  // The interval is kept in seconds and announced in minutes: 600 s is sent as "10", the old 300 s
  // as "5".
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
  // The message is created for the first service but sent through the second, whose identity
  // becomes the source.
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
  // Finds the first debug line starting with the prefix (rfind at position 0 tests a prefix) and
  // reads the milliseconds that follow; -1 if none was logged, which happens unless debugOn() was
  // called.
  const std::string prefix = "Sending heartbeat in response to discovery request after a ";
  for (const std::string& line : capture.messages()) {
    if (line.rfind(prefix, 0) == 0) return std::atoi(line.c_str() + prefix.size());
  }
  return -1;
}

xpltest::MessageHolder discoveryRequest() {
  // A command from a console to every device; the schema is given in mixed case, and the tests
  // below rely on it being recognised as a discovery request all the same.
  return xpltest::makeReceivedMessage(xPL_MESSAGE_COMMAND, "mgr-console.x", "*", "HBEAT.Request");
}

// The answer is scheduled, not waited for: the router returns at once, and
// the heartbeat goes out when the loop finds it due, 0.5 to 2.5 s later.
TEST_F(HeartbeatTest, DiscoveryRequestSchedulesTheAnswerHalfASecondToTwoAndAHalfLater) {
  // Debug output is needed for loggedDelay to find the chosen delay.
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

  auto request = discoveryRequest();
  xpltest::StderrCapture capture;
  // With the clock frozen, the due time is exactly this value plus the logged delay.
  const long long receivedAt = clock_->monotonicMs();
  xPL_handleServiceMessage(request.get(), nullptr);
  capture.stop();

  const int delay = loggedDelay(capture);
  EXPECT_GE(delay, 500);
  EXPECT_LE(delay, 2500);
  EXPECT_EQ(xpl::discoveryAnswerDueAtMs(service), receivedAt + delay);
  EXPECT_EQ(xpl::nextDiscoveryAnswerAtMs(), receivedAt + delay);
  EXPECT_TRUE(watcher->collect(50ms).empty()) << "nothing goes out before the delay";

  // One millisecond before the due time nothing is sent; at the due time the single answer goes
  // out.
  xpl::sendDueDiscoveryAnswers(receivedAt + delay - 1);
  EXPECT_TRUE(watcher->collect(50ms).empty()) << "1 ms early";
  xpl::sendDueDiscoveryAnswers(receivedAt + delay);
  const auto seen = watcher->collect();
  ASSERT_EQ(seen.size(), 1u);
  expectHeartbeat(seen[0], "hbeat.app", "acme-lamp.disc", "5");
  EXPECT_EQ(xpl::nextDiscoveryAnswerAtMs(), -1) << "answered once";
  // After the answer, even a much later check finds nothing pending.
  xpl::sendDueDiscoveryAnswers(receivedAt + 10000);
  EXPECT_TRUE(watcher->collect(50ms).empty());
  EXPECT_EQ(calls, 0) << "the filters still drop the request";
}

// A train of requests costs one answer per pending delay, not one each.
TEST_F(HeartbeatTest, RequestsWhileAnAnswerIsPendingAreFoldedIntoIt) {
  debugOn();
  xPL_ServicePtr service = enabledService("fold");
  auto request = discoveryRequest();
  xpltest::StderrCapture capture;
  xPL_handleServiceMessage(request.get(), nullptr);
  const long long dueAt = xpl::discoveryAnswerDueAtMs(service);
  // 40 requests 10 ms apart span 400 ms, less than the shortest 500 ms delay, so every one arrives
  // while the first answer is still pending and is folded into it.
  for (int i = 0; i < 40; ++i) {
    clock_->advance(10ms);
    xPL_handleServiceMessage(request.get(), nullptr);
  }
  capture.stop();
  EXPECT_EQ(capture.countContaining("in response to discovery request"), 1);
  EXPECT_EQ(capture.countContaining("folded into the heartbeat already scheduled"), 40);
  EXPECT_EQ(xpl::discoveryAnswerDueAtMs(service), dueAt) << "the first request's delay stands";

  xpl::sendDueDiscoveryAnswers(dueAt);
  EXPECT_EQ(watcher->collect().size(), 1u);

  // Answered: the next request is scheduled afresh.
  clock_->setMonotonicMs(dueAt + 1);
  xPL_handleServiceMessage(request.get(), nullptr);
  EXPECT_GE(xpl::discoveryAnswerDueAtMs(service), dueAt + 1 + 500);
}

TEST_F(HeartbeatTest, EachServiceAnswersADiscoveryRequestAfterItsOwnDelay) {
  debugOn();
  xPL_ServicePtr older = enabledService("older");
  xPL_ServicePtr newer = enabledService("newer");
  auto request = discoveryRequest();
  xpltest::StderrCapture capture;
  xPL_handleServiceMessage(request.get(), nullptr);
  capture.stop();
  EXPECT_EQ(capture.countContaining("in response to discovery request"), 2);
  // Both delays are drawn separately; the earlier one is what the loop waits for next.
  const long long olderAt = xpl::discoveryAnswerDueAtMs(older);
  const long long newerAt = xpl::discoveryAnswerDueAtMs(newer);
  ASSERT_NE(olderAt, -1);
  ASSERT_NE(newerAt, -1);
  EXPECT_EQ(xpl::nextDiscoveryAnswerAtMs(), std::min(olderAt, newerAt));

  xpl::sendDueDiscoveryAnswers(std::min(olderAt, newerAt));
  auto seen = watcher->collect();
  // If the two delays happen to be equal, both answers go out at once and none remains for the
  // second check.
  ASSERT_EQ(seen.size(), olderAt == newerAt ? 2u : 1u);
  EXPECT_EQ(seen[0].headerValue("source"), olderAt < newerAt ? "acme-lamp.older" : "acme-lamp.newer");
  xpl::sendDueDiscoveryAnswers(std::max(olderAt, newerAt));
  seen = watcher->collect();
  EXPECT_EQ(seen.size(), olderAt == newerAt ? 0u : 1u);
}

// A service that leaves before its answer is due sends nothing more: no
// heartbeat after its goodbye, and nothing fires into freed storage.
TEST_F(HeartbeatTest, DisablingReleasingOrShuttingDownDropsThePendingAnswer) {
  enum class Leave { kDisable, kRelease, kShutdown };
  const struct {
    const char* name;
    Leave how;
  } cases[] = {{"disabled", Leave::kDisable}, {"released", Leave::kRelease}, {"shut down", Leave::kShutdown}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a pending answer and then leaves one way; the goodbye must be the only
    // datagram and nothing may stay scheduled.
    xPL_ServicePtr service = enabledService("leaving");
    auto request = discoveryRequest();
    xPL_handleServiceMessage(request.get(), nullptr);
    const long long dueAt = xpl::discoveryAnswerDueAtMs(service);
    ASSERT_NE(dueAt, -1);
    switch (c.how) {
      case Leave::kDisable: xPL_setServiceEnabled(service, FALSE); break;
      case Leave::kRelease: xPL_releaseService(service); break;
      case Leave::kShutdown: {
        ASSERT_EQ(xPL_shutdown(), TRUE);
        break;
      }
    }
    const auto goodbye = watcher->collect();
    ASSERT_EQ(goodbye.size(), 1u);
    EXPECT_EQ(goodbye[0].schema, "hbeat.end");
    EXPECT_EQ(xpl::nextDiscoveryAnswerAtMs(), -1);
    if (c.how == Leave::kShutdown) {
      // After a shutdown the runtime is started again so the following check and later tests have
      // one.
      ASSERT_EQ(xPL_initialize(xcViaHub), TRUE);
    }
    xpl::sendDueDiscoveryAnswers(dueAt + 10000);
    EXPECT_TRUE(watcher->collect(100ms).empty()) << "an answer after the goodbye";
    // Releases whatever services the case left, so the next case and the fixture start with an
    // empty registry.
    xpltest::releaseAllServices();
  }
}

// The real loop wakes for the answer on its own, however long its slices.
TEST_F(HeartbeatTest, TheEventLoopSendsTheAnswerWhenItFallsDue) {
  // Without the test clock, the loop and the scheduled answer use real time.
  clock_.reset();  // the loop's own time
  xPL_ServicePtr service = enabledService("loop");
  xpl::setHubConfirmed(TRUE);
  auto request = discoveryRequest();
  xPL_handleServiceMessage(request.get(), nullptr);
  // The answer is pending before the loop runs; the loop's 3000 ms is longer than the largest 2500
  // ms delay.
  ASSERT_NE(xpl::discoveryAnswerDueAtMs(service), -1);
  (void)xPL_processMessages(3000);  // longer than any delay; nothing else to do
  const auto seen = watcher->collect();
  ASSERT_EQ(seen.size(), 1u);
  expectHeartbeat(seen[0], "hbeat.app", "acme-lamp.loop", "5");
  EXPECT_EQ(xpl::discoveryAnswerDueAtMs(service), -1);
}

// Devices started at the same moment must not all answer at the same moment:
// each process seeds its own generator.
TEST_F(HeartbeatTest, ProcessesStartedTogetherDrawDifferentDelays) {
  // Each child is a copy of the parent after fork, including any random generator state the parent
  // holds, so a generator seeded only once before the fork would give every child the same draw.
  constexpr int kProcesses = 4;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child draws a delay, writes it as a raw int into the pipe and leaves with _exit, which
    // skips the exit handlers and so runs none of the test framework's cleanup in the child.
    if (child == 0) {
      ::close(pipeFds[0]);
      xPL_ServicePtr service = xPL_createService("acme", "lamp", "child");
      auto request = discoveryRequest();
      xPL_handleServiceMessage(request.get(), nullptr);
      // The delay is measured against the same clock that set the due time.
      const long long delay = xpl::discoveryAnswerDueAtMs(service) - xpl::monotonicMs();
      const int written = static_cast<int>(delay);
      [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &written, sizeof written);
      ::_exit(0);
    }
  }
  ::close(pipeFds[1]);
  std::vector<int> delays;
  int delay = 0;
  while (::read(pipeFds[0], &delay, sizeof delay) == static_cast<ssize_t>(sizeof delay)) delays.push_back(delay);
  ::close(pipeFds[0]);
  for (int i = 0; i < kProcesses; ++i) ::wait(nullptr);
  ASSERT_EQ(delays.size(), static_cast<std::size_t>(kProcesses));
  std::sort(delays.begin(), delays.end());
  // After sorting, any difference between the smallest and the largest delay passes; all four
  // being equal fails.
  EXPECT_NE(delays.front(), delays.back()) << "every process drew the same delay";
}

}  // namespace
