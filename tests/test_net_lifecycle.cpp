// The life of a service on the wire, against the test hub, inside the
// private namespace of scripts/netns-run: heartbeats and their schedule,
// hub confirmation, discovery, goodbyes and shutdown.
#include <gtest/gtest.h>
#include <strings.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_clock.h"
#include "testhub.h"
#include "xPL_priv.h"

namespace {

using Clock = std::chrono::steady_clock;
using xpltest::HubDatagram;
using xpltest::TestHub;

long long msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

bool schemaStarts(const HubDatagram& d, const char* prefix) {
  return strncasecmp(d.parsed.schema.c_str(), prefix, std::strlen(prefix)) == 0;
}

bool isHeartbeatFrom(const HubDatagram& d, const std::string& source) {
  return d.parsed.valid && d.parsed.headerValue("source") == source &&
         (schemaStarts(d, "hbeat.") || schemaStarts(d, "config."));
}

// Datagrams of `source` with schema `schema` ("hbeat.app", ...); any schema
// of a heartbeat when `schema` is empty.
std::vector<HubDatagram> heartbeats(const TestHub& hub, const std::string& source,
                                    const std::string& schema = "") {
  std::vector<HubDatagram> found;
  for (const HubDatagram& d : hub.received())
    if (isHeartbeatFrom(d, source) && (schema.empty() || d.parsed.schema == schema)) found.push_back(d);
  return found;
}

// Runs the event loop in short calls until `done` holds or `limitMs` passes.
bool runLoopUntil(const std::function<bool()>& done, long long limitMs) {
  const auto start = Clock::now();
  while (!done()) {
    if (msBetween(start, Clock::now()) >= limitMs) return false;
    (void)xPL_processMessages(100);
  }
  return true;
}

void runLoopFor(long long ms) { (void)runLoopUntil([] { return false; }, ms); }

// Waits without running the loop (the hub has its own thread).
bool waitFor(const std::function<bool()>& done, long long limitMs) {
  const auto start = Clock::now();
  while (!done()) {
    if (msBetween(start, Clock::now()) >= limitMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string sourceOf(xPL_ServicePtr service) {
  return std::string(service->serviceVendor) + "-" + service->serviceDeviceID + "." +
         service->serviceInstanceID;
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xpltest::inTestNamespace()) GTEST_SKIP() << "run through scripts/netns-run";
    hub_ = std::make_unique<TestHub>();
    ASSERT_TRUE(hub_->ok()) << hub_->error();
    xPL_setBroadcastInterface("");
    xpl::setHubConfirmed(FALSE);
    xpl::resetTickGates();
    ASSERT_EQ(xPL_initialize(xcViaHub), TRUE);
  }

  void TearDown() override {
    for (xPL_ServicePtr service : services_) xPL_releaseService(service);
    services_.clear();
    (void)xPL_shutdown();
    hub_.reset();
    xpl::setHubConfirmed(FALSE);
  }

  xPL_ServicePtr makeService(const char* device, const char* instance, const char* version) {
    xPL_ServicePtr service = xPL_createService("acme", device, instance);
    EXPECT_NE(service, nullptr);
    if (version != nullptr) xPL_setServiceVersion(service, version);
    services_.push_back(service);
    return service;
  }

  // Enables and waits until the hub has learned the client from its heartbeat.
  void enableAndWaitForHub(xPL_ServicePtr service) {
    xPL_setServiceEnabled(service, TRUE);
    const int port = xPL_getPort();
    ASSERT_TRUE(waitFor(
        [&] {
          for (const int p : hub_->clientPorts())
            if (p == port) return true;
          return false;
        },
        3000))
        << "the hub never learned the client";
  }

  std::unique_ptr<TestHub> hub_;
  std::vector<xPL_ServicePtr> services_;
};

// ---------------------------------------------------------------------------
// Heartbeat content
// ---------------------------------------------------------------------------

TEST_F(LifecycleTest, HeartbeatAndGoodbyeCarryTheExactBodyItems) {
  struct Case {
    const char* name;
    bool configurable;
    const char* version;
    int interval;  // seconds; 0 keeps the default
    const char* heartbeatSchema;
    const char* goodbyeSchema;
    const char* announcedInterval;  // minutes
  };
  const Case cases[] = {
      {"plain, default interval, version", false, "1.0", 0, "hbeat.app", "hbeat.end", "5"},
      {"plain, 90 s, no version", false, nullptr, 90, "hbeat.app", "hbeat.end", "1"},
      {"plain, 30 s", false, nullptr, 30, "hbeat.app", "hbeat.end", "0"},
      {"waiting for configuration", true, "2.1", 0, "config.app", "config.end", "1"},
  };
  const std::string port = std::to_string(xPL_getPort());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->clearReceived();
    xPL_ServicePtr service = c.configurable ? xPL_createConfigurableService("acme", "cfg", nullptr)
                                            : xPL_createService("acme", "lamp", "one");
    ASSERT_NE(service, nullptr);
    if (c.version != nullptr) xPL_setServiceVersion(service, c.version);
    if (c.interval != 0) xPL_setHeartbeatInterval(service, c.interval);
    const std::string source = sourceOf(service);

    std::vector<std::string> expectedNames = {"interval", "port", "remote-ip"};
    if (c.version != nullptr) expectedNames.push_back("version");

    xPL_setServiceEnabled(service, TRUE);
    xPL_setServiceEnabled(service, TRUE);  // already enabled: sends nothing
    xPL_setServiceEnabled(service, FALSE);
    xPL_setServiceEnabled(service, FALSE);  // already disabled: sends nothing
    ASSERT_TRUE(waitFor([&] { return heartbeats(*hub_, source).size() >= 2; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // anything more would show by now
    xPL_releaseService(service);

    const std::vector<HubDatagram> seen = heartbeats(*hub_, source);
    ASSERT_EQ(seen.size(), 2u);
    const std::string schemas[] = {c.heartbeatSchema, c.goodbyeSchema};
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(schemas[i]);
      const xpltest::XplText& text = seen[static_cast<std::size_t>(i)].parsed;
      EXPECT_EQ(text.type, "xpl-stat");
      EXPECT_EQ(text.schema, schemas[i]);
      EXPECT_EQ(text.headerValue("hop"), "1");
      EXPECT_EQ(text.headerValue("target"), "*");
      EXPECT_EQ(text.bodyNames(), expectedNames);
      EXPECT_EQ(text.bodyValue("interval"), c.announcedInterval);
      EXPECT_EQ(text.bodyValue("port"), port);
      EXPECT_EQ(text.bodyValue("remote-ip"), "198.51.100.1");
      if (c.version != nullptr) {
        EXPECT_EQ(text.bodyValue("version"), c.version);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Schedule
// ---------------------------------------------------------------------------

TEST_F(LifecycleTest, FastHeartbeatsUntilTheEchoThenTheSlowSchedule) {
  hub_->setForwarding(false);  // no echo yet
  xPL_ServicePtr service = makeService("lamp", "sched", "1.0");
  const std::string source = sourceOf(service);
  enableAndWaitForHub(service);

  // Unconfirmed: a heartbeat every 3 seconds (whole seconds, so 2 to 4 s
  // of real time apart), driven by the loop's tick.
  runLoopFor(7500);
  EXPECT_EQ(xPL_isHubConfirmed(), FALSE);
  const std::vector<HubDatagram> fast = heartbeats(*hub_, source, "hbeat.app");
  ASSERT_GE(fast.size(), 3u) << "expected the first heartbeat and two more within 7.5 s";
  for (std::size_t i = 1; i < fast.size(); ++i) {
    const long long gap = msBetween(fast[i - 1].receivedAt, fast[i].receivedAt);
    EXPECT_GE(gap, 2000) << "heartbeat " << i;
    EXPECT_LE(gap, 6000) << "heartbeat " << i;
  }

  // The hub echoes the next heartbeat; the device confirms it.
  hub_->setForwarding(true);
  ASSERT_TRUE(runLoopUntil([] { return xPL_isHubConfirmed() == TRUE; }, 8000)) << "no echo confirmed";

  // Confirmed, interval 300 s: nothing more for a while.
  const std::size_t afterConfirmation = heartbeats(*hub_, source).size();
  runLoopFor(4000);
  EXPECT_EQ(heartbeats(*hub_, source).size(), afterConfirmation) << "fast heartbeats after the echo";

  // The schedule runs on the monotonic clock: the test moves it forward.
  xpltest::TestClock clock;
  const auto setElapsedSinceHeartbeat = [&](long long seconds) {
    const long long target = xpl::heartbeatSentAtMs(service) + seconds * 1000 + 100;
    clock.advance(std::chrono::milliseconds(target - clock.monotonicMs()));
  };

  // Due once the interval has passed since the last heartbeat: the next
  // check sends.  The gates are reset so the check runs at this tick.
  setElapsedSinceHeartbeat(300);
  xpl::resetTickGates();
  (void)xPL_processMessages(0);
  ASSERT_TRUE(waitFor([&] { return heartbeats(*hub_, source).size() == afterConfirmation + 1; }, 2000))
      << "a due heartbeat was not sent";

  // Not yet due: no heartbeat.
  setElapsedSinceHeartbeat(290);
  xpl::resetTickGates();
  (void)xPL_processMessages(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(heartbeats(*hub_, source).size(), afterConfirmation + 1) << "sent before it was due";

  // Once confirmed, the check runs at most once in 5 seconds: a heartbeat
  // that falls due a second after a check waits for the gate.
  setElapsedSinceHeartbeat(299);
  xpl::resetTickGates();
  (void)xPL_processMessages(0);  // the check runs here (nothing due)
  setElapsedSinceHeartbeat(300);
  (void)xPL_processMessages(0);  // gated
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(heartbeats(*hub_, source).size(), afterConfirmation + 1) << "heartbeat check not gated";
  ASSERT_TRUE(runLoopUntil([&] { return heartbeats(*hub_, source).size() == afterConfirmation + 2; }, 8000))
      << "the gated check never ran again";
}

// Every heartbeat expects its echo.  A hub that stops answering (stopped,
// or restarted without knowing its clients) counts as lost 3 to 4 s after
// the unanswered heartbeat; heartbeats then come every 3 seconds until the
// hub echoes one, and the slow schedule resumes.
TEST_F(LifecycleTest, AnUnechoedHeartbeatLosesTheHubUntilOneIsEchoedAgain) {
  xPL_ServicePtr service = makeService("lamp", "echo", nullptr);
  const std::string source = sourceOf(service);
  enableAndWaitForHub(service);
  ASSERT_TRUE(runLoopUntil([] { return xPL_isHubConfirmed() == TRUE; }, 8000)) << "no echo confirmed";

  // An echoed heartbeat keeps the hub, and nothing else is sent.
  ASSERT_EQ(xPL_sendHeartbeat(service), TRUE);
  const std::size_t echoed = heartbeats(*hub_, source).size();
  runLoopFor(4500);
  EXPECT_EQ(xPL_isHubConfirmed(), TRUE) << "an echoed heartbeat lost the hub";
  EXPECT_EQ(heartbeats(*hub_, source).size(), echoed);

  // The hub goes silent: the next heartbeat is not echoed.
  hub_->setForwarding(false);
  ASSERT_EQ(xPL_sendHeartbeat(service), TRUE);
  const auto unansweredAt = Clock::now();
  const std::size_t unanswered = heartbeats(*hub_, source).size();
  ASSERT_TRUE(runLoopUntil([] { return xPL_isHubConfirmed() == FALSE; }, 8000)) << "the silence went unnoticed";
  EXPECT_GE(msBetween(unansweredAt, Clock::now()), xpl::kHubEchoTimeoutMs) << "lost before the echo was due";

  // Lost: the start-up rhythm, the first of it at once.
  runLoopFor(7500);
  const std::vector<HubDatagram> fast = heartbeats(*hub_, source, "hbeat.app");
  ASSERT_GE(fast.size(), unanswered + 3) << "expected one at the loss and two more within 7.5 s";
  for (std::size_t i = unanswered; i < fast.size(); ++i) {
    const long long gap = msBetween(fast[i - 1].receivedAt, fast[i].receivedAt);
    EXPECT_GE(gap, 2000) << "heartbeat " << i;
    EXPECT_LE(gap, 6000) << "heartbeat " << i;
  }
  EXPECT_EQ(xPL_isHubConfirmed(), FALSE);

  // The hub answers again: the next heartbeat is echoed and the fast
  // heartbeats stop.
  hub_->setForwarding(true);
  ASSERT_TRUE(runLoopUntil([] { return xPL_isHubConfirmed() == TRUE; }, 8000)) << "the hub was not found again";
  const std::size_t found = heartbeats(*hub_, source).size();
  runLoopFor(4500);
  EXPECT_EQ(heartbeats(*hub_, source).size(), found) << "fast heartbeats after the hub answered";
  EXPECT_EQ(xPL_isHubConfirmed(), TRUE);
}

// A goodbye expects no echo: the hub drops the leaving device, and that
// must not read as a lost hub.
TEST_F(LifecycleTest, AGoodbyeAwaitsNoEcho) {
  xPL_ServicePtr service = makeService("lamp", "bye", nullptr);
  enableAndWaitForHub(service);
  ASSERT_TRUE(runLoopUntil([] { return xPL_isHubConfirmed() == TRUE; }, 8000)) << "no echo confirmed";
  hub_->setForwarding(false);
  ASSERT_EQ(xPL_sendHeartbeat(service), TRUE);  // unanswered...
  xPL_setServiceEnabled(service, FALSE);          // ...and followed by the goodbye
  runLoopFor(4500);
  EXPECT_EQ(xPL_isHubConfirmed(), TRUE);
}

// ---------------------------------------------------------------------------
// Discovery, goodbyes, shutdown
// ---------------------------------------------------------------------------

const char kDiscoveryRequest[] =
    "xpl-cmnd\n{\nhop=1\nsource=test-hub.probe\ntarget=*\n}\nhbeat.request\n{\ncommand=request\n}\n";

TEST_F(LifecycleTest, DiscoveryRequestIsAnsweredAfterHalfASecondToTwoAndAHalf) {
  xPL_ServicePtr service = makeService("lamp", "disco", nullptr);
  const std::string source = sourceOf(service);
  enableAndWaitForHub(service);
  xpl::setHubConfirmed(TRUE);  // no regular heartbeat due for 300 s

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::size_t before = heartbeats(*hub_, source).size();
    const auto injectedAt = Clock::now();
    ASSERT_EQ(hub_->inject(kDiscoveryRequest), 1);
    ASSERT_TRUE(runLoopUntil([&] { return heartbeats(*hub_, source).size() > before; }, 6000))
        << "discovery not answered";
    const HubDatagram answer = heartbeats(*hub_, source).back();
    EXPECT_EQ(answer.parsed.schema, "hbeat.app");
    const long long delay = msBetween(injectedAt, answer.receivedAt);
    EXPECT_GE(delay, 500);
    EXPECT_LE(delay, 2500 + 1500) << "allowing for a loaded machine";
  }
}

std::size_t gProbeHeartbeatsSeen = 0;
bool gProbeSeen = false;
const TestHub* gProbeHub = nullptr;
std::string gProbeSource;

void probeListener(xPL_MessagePtr theMessage, xPL_ObjectPtr) {
  if (theMessage->schemaClass == nullptr || strcasecmp(theMessage->schemaClass, "test") != 0) return;
  gProbeSeen = true;
  gProbeHeartbeatsSeen = heartbeats(*gProbeHub, gProbeSource).size();
}

// While an answer waits for its delay the loop goes on receiving: a message
// that follows a train of discovery requests is delivered before any answer
// goes out, and the whole train costs one answer.
TEST_F(LifecycleTest, DiscoveryRequestsDoNotHoldBackTheMessagesBehindThem) {
  xPL_ServicePtr service = makeService("lamp", "busy", nullptr);
  const std::string source = sourceOf(service);
  enableAndWaitForHub(service);
  xpl::setHubConfirmed(TRUE);  // no regular heartbeat due for 300 s
  gProbeHub = hub_.get();
  gProbeSource = source;
  gProbeSeen = false;
  xPL_addMessageListener(probeListener, nullptr);

  const std::size_t before = heartbeats(*hub_, source).size();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(hub_->inject(kDiscoveryRequest), 1);
  ASSERT_EQ(hub_->inject("xpl-cmnd\n{\nhop=1\nsource=test-hub.probe\ntarget=*\n}\ntest.probe\n{\n}\n"), 1);
  EXPECT_TRUE(runLoopUntil([] { return gProbeSeen; }, 5000)) << "the probe was never delivered";
  EXPECT_EQ(gProbeHeartbeatsSeen, before) << "the probe waited for discovery answers";

  EXPECT_TRUE(runLoopUntil([&] { return heartbeats(*hub_, source).size() > before; }, 5000))
      << "discovery not answered";
  runLoopFor(3000);
  EXPECT_EQ(heartbeats(*hub_, source).size(), before + 1) << "one answer for the whole train";
  EXPECT_EQ(xPL_removeMessageListener(probeListener), TRUE);
}

TEST_F(LifecycleTest, ShutdownSaysGoodbyeOncePerEnabledService) {
  xPL_ServicePtr first = makeService("lamp", "first", nullptr);
  xPL_ServicePtr second = makeService("lamp", "second", nullptr);
  xPL_ServicePtr idle = makeService("lamp", "idle", nullptr);
  enableAndWaitForHub(first);
  xPL_setServiceEnabled(second, TRUE);

  ASSERT_EQ(xPL_shutdown(), TRUE);
  EXPECT_EQ(xPL_getFD(), -1);
  ASSERT_TRUE(waitFor([&] { return !heartbeats(*hub_, sourceOf(second), "hbeat.end").empty(); }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(heartbeats(*hub_, sourceOf(first), "hbeat.end").size(), 1u);
  EXPECT_EQ(heartbeats(*hub_, sourceOf(second), "hbeat.end").size(), 1u);
  EXPECT_TRUE(heartbeats(*hub_, sourceOf(idle)).empty());
  EXPECT_EQ(xPL_isServiceEnabled(first), FALSE);
  EXPECT_EQ(xPL_isServiceEnabled(second), FALSE);
}

bool gGuardFired = false;
bool gStopSeen = false;

void stopListener(xPL_MessagePtr theMessage, xPL_ObjectPtr) {
  if (theMessage->schemaClass == nullptr || strcasecmp(theMessage->schemaClass, "test") != 0) return;
  gStopSeen = true;
  (void)xPL_shutdown();
}

void guardTimeout(int, xPL_ObjectPtr) {
  gGuardFired = true;
  (void)xPL_shutdown();
}

TEST_F(LifecycleTest, ShutdownFromAListenerEndsAnUnlimitedLoop) {
  xPL_ServicePtr service = makeService("lamp", "stopper", nullptr);
  const std::string source = sourceOf(service);
  enableAndWaitForHub(service);
  xpl::setHubConfirmed(TRUE);
  xPL_addMessageListener(stopListener, nullptr);
  xPL_addTimeoutHandler(guardTimeout, 10, nullptr);  // ends the loop should the listener not
  gGuardFired = false;
  gStopSeen = false;

  std::thread injector([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    hub_->inject("xpl-cmnd\n{\nhop=1\nsource=test-hub.probe\ntarget=*\n}\ntest.stop\n{\n}\n");
  });
  EXPECT_EQ(xPL_processMessages(-1), FALSE);
  injector.join();

  EXPECT_TRUE(gStopSeen);
  EXPECT_FALSE(gGuardFired);
  EXPECT_EQ(xPL_getFD(), -1);
  ASSERT_TRUE(waitFor([&] { return !heartbeats(*hub_, source, "hbeat.end").empty(); }, 3000));
  EXPECT_EQ(heartbeats(*hub_, source, "hbeat.end").size(), 1u);

  EXPECT_EQ(xPL_removeMessageListener(stopListener), TRUE);
  EXPECT_EQ(xPL_removeTimeoutHandler(guardTimeout), TRUE);
}

}  // namespace
