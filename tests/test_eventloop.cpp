// The event loop: I/O device and timeout handler tables, the scan of a pass,
// the slices of xPL_processMessages and its tick.  No network: eventfds stand
// in for devices, and the public xPLFD (the "runtime is up" flag) is pointed
// at an eventfd of the test's own while the loop must run.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "alloc_interposer.h"
#include "capture.h"
#include "xPL_priv.h"

namespace {

using Clock = std::chrono::steady_clock;
using xpltest::StderrCapture;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// An eventfd that can be made readable; always writable.
class EventFd {
 public:
  EventFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventFd() {
    if (fd_ >= 0) close(fd_);
  }
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  int fd() const { return fd_; }
  void signal() const {
    const std::uint64_t one = 1;
    ASSERT_EQ(write(fd_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }

 private:
  int fd_;
};

void drain(int fd) {
  std::uint64_t value = 0;
  [[maybe_unused]] const ssize_t got = read(fd, &value, sizeof value);
}

// Device handler calls, in order: user values and returned events.
std::vector<int> gCalls;
std::vector<int> gEvents;

void recordingHandler(int theFD, int thePollInfo, int userValue) {
  drain(theFD);
  gCalls.push_back(userValue);
  gEvents.push_back(thePollInfo);
}

class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    baseDevices_ = xpl::ioDeviceCount();
    baseTimeouts_ = xpl::timeoutHandlerCount();
    gCalls.clear();
    gEvents.clear();
    xpl::resetTickGates();
  }

  void TearDown() override {
    stopFakeRuntime();
    xpl::limitTableSlotsForTest(-1);
    xPL_setDebugging(FALSE);
    EXPECT_EQ(xpl::ioDeviceCount(), baseDevices_) << "a test left devices registered";
    EXPECT_EQ(xpl::timeoutHandlerCount(), baseTimeouts_) << "a test left timeout handlers";
  }

  // The loop runs while xPLFD is not -1; any descriptor will do.
  static void startFakeRuntime() { xPLFD = eventfd(0, EFD_CLOEXEC); }
  static void stopFakeRuntime() {
    if (xPLFD != -1) close(xPLFD);
    xPLFD = -1;
  }

  int baseDevices_ = 0;
  int baseTimeouts_ = 0;
};

// ---------------------------------------------------------------------------
// Device table
// ---------------------------------------------------------------------------

TEST_F(EventLoopTest, AllWatchFlagsFalseIsRefusedSilently) {
  xPL_setDebugging(TRUE);
  EventFd dev;
  StderrCapture capture;
  EXPECT_EQ(xPL_addIODevice(recordingHandler, 1, dev.fd(), FALSE, FALSE, FALSE), FALSE);
  capture.stop();
  EXPECT_EQ(xpl::ioDeviceCount(), baseDevices_);
  EXPECT_TRUE(capture.messages().empty()) << capture.text();
}

TEST_F(EventLoopTest, NullHandlersAreRefused) {
  EventFd dev;
  EXPECT_EQ(xPL_addIODevice(nullptr, 1, dev.fd(), TRUE, FALSE, FALSE), FALSE);
  EXPECT_EQ(xpl::ioDeviceCount(), baseDevices_);
  xPL_addTimeoutHandler(nullptr, 0, nullptr);
  EXPECT_EQ(xpl::timeoutHandlerCount(), baseTimeouts_);
  xpl::checkAllTimeoutHandlers();  // would call through null had it been added
}

// Records the call and unregisters its own device, so that an always-ready
// device is served exactly once.
void recordAndRemoveSelf(int theFD, int thePollInfo, int userValue) {
  recordingHandler(theFD, thePollInfo, userValue);
  (void)xPL_removeIODevice(theFD);
}

TEST_F(EventLoopTest, WatchFlagsChooseTheEventsPolled) {
  struct Case {
    const char* name;
    Bool read, write, error;
    int expectedEvents;  // for a readable and writable eventfd; 0: never served
  };
  const Case cases[] = {
      {"read only", TRUE, FALSE, FALSE, POLLIN},
      {"write only", FALSE, TRUE, FALSE, POLLOUT},
      {"read and write", TRUE, TRUE, FALSE, POLLIN | POLLOUT},
      {"error only", FALSE, FALSE, TRUE, 0},
  };
  startFakeRuntime();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gCalls.clear();
    gEvents.clear();
    EventFd dev;
    dev.signal();
    ASSERT_EQ(xPL_addIODevice(recordAndRemoveSelf, 7, dev.fd(), c.read, c.write, c.error), TRUE);
    EXPECT_EQ(xPL_processMessages(0), FALSE);
    if (c.expectedEvents == 0) {
      EXPECT_TRUE(gCalls.empty());
      EXPECT_EQ(xPL_removeIODevice(dev.fd()), TRUE);
    } else {
      ASSERT_EQ(gCalls, std::vector<int>{7});
      EXPECT_EQ(gEvents[0], c.expectedEvents);
    }
  }
}

// Growth happens only when the table is full, by 32 entries at a time, and
// every entry (descriptor, handler, user value) survives it.
TEST_F(EventLoopTest, DeviceTableGrowsBy32KeepingEveryEntry) {
  std::vector<std::unique_ptr<EventFd>> devices;
  int growths = 0;
  while (growths == 0 || xpl::ioDeviceCount() - baseDevices_ < 33) {
    const int countBefore = xpl::ioDeviceCount();
    const int allocBefore = xpl::ioDeviceAlloc();
    devices.push_back(std::make_unique<EventFd>());
    const int userValue = static_cast<int>(devices.size()) - 1;
    ASSERT_EQ(xPL_addIODevice(recordingHandler, userValue, devices.back()->fd(), TRUE, FALSE, FALSE), TRUE);
    ASSERT_EQ(xpl::ioDeviceCount(), countBefore + 1);
    if (countBefore == allocBefore) {
      ++growths;
      EXPECT_EQ(xpl::ioDeviceAlloc(), allocBefore + 32) << "at count " << countBefore;
      if (allocBefore == 0) {
        EXPECT_EQ(xpl::ioDeviceAlloc(), 32);
      }
    } else {
      EXPECT_EQ(xpl::ioDeviceAlloc(), allocBefore) << "grew before it was full";
    }
  }

  for (const auto& dev : devices) dev->signal();
  startFakeRuntime();
  EXPECT_EQ(xPL_processMessages(0), FALSE);
  // Every entry served once, newest first, with its own user value.
  std::vector<int> expected;
  for (int i = static_cast<int>(devices.size()) - 1; i >= 0; --i) expected.push_back(i);
  EXPECT_EQ(gCalls, expected);

  for (const auto& dev : devices) EXPECT_EQ(xPL_removeIODevice(dev->fd()), TRUE);
}

TEST_F(EventLoopTest, RemovingTheMiddleDeviceKeepsTheOrder) {
  xPL_setDebugging(TRUE);
  EventFd a, b, c;
  ASSERT_EQ(xPL_addIODevice(recordingHandler, 0, a.fd(), TRUE, FALSE, FALSE), TRUE);
  ASSERT_EQ(xPL_addIODevice(recordingHandler, 1, b.fd(), TRUE, FALSE, FALSE), TRUE);
  ASSERT_EQ(xPL_addIODevice(recordingHandler, 2, c.fd(), TRUE, FALSE, FALSE), TRUE);

  StderrCapture capture;
  EXPECT_EQ(xPL_removeIODevice(b.fd()), TRUE);
  EXPECT_EQ(xPL_removeIODevice(b.fd()), FALSE);
  capture.stop();
  EXPECT_TRUE(capture.hasMessage("Removed managed IO device, now " +
                                 std::to_string(baseDevices_ + 2) + " devices"))
      << capture.text();
  EXPECT_TRUE(capture.hasMessage("Unable to remove managed IO device, fd=" + std::to_string(b.fd()) +
                                 " not found"))
      << capture.text();

  a.signal();
  b.signal();
  c.signal();
  startFakeRuntime();
  (void)xPL_processMessages(0);
  EXPECT_EQ(gCalls, (std::vector<int>{2, 0}));

  EXPECT_EQ(xPL_removeIODevice(a.fd()), TRUE);
  EXPECT_EQ(xPL_removeIODevice(c.fd()), TRUE);
}

TEST_F(EventLoopTest, AddAndRemoveWriteTheirDebugLines) {
  xPL_setDebugging(TRUE);
  EventFd dev;
  StderrCapture capture;
  ASSERT_EQ(xPL_addIODevice(recordingHandler, 0, dev.fd(), TRUE, FALSE, FALSE), TRUE);
  ASSERT_EQ(xPL_removeIODevice(dev.fd()), TRUE);
  capture.stop();
  const std::vector<std::string> expected = {
      "Added managed IO device, now " + std::to_string(baseDevices_ + 1) + " devices",
      "Removed managed IO device, now " + std::to_string(baseDevices_) + " devices"};
  EXPECT_EQ(capture.messages(), expected);
}

// Fills the device table up to its allocated size with readable devices.
std::vector<std::unique_ptr<EventFd>> fillDeviceTable(int firstUserValue) {
  std::vector<std::unique_ptr<EventFd>> devices;
  if (xpl::ioDeviceCount() == xpl::ioDeviceAlloc()) {  // make sure a block exists
    devices.push_back(std::make_unique<EventFd>());
    EXPECT_EQ(xPL_addIODevice(recordingHandler, firstUserValue, devices.back()->fd(), TRUE, FALSE, FALSE), TRUE);
  }
  while (xpl::ioDeviceCount() < xpl::ioDeviceAlloc()) {
    devices.push_back(std::make_unique<EventFd>());
    const int userValue = firstUserValue + static_cast<int>(devices.size()) - 1;
    EXPECT_EQ(xPL_addIODevice(recordingHandler, userValue, devices.back()->fd(), TRUE, FALSE, FALSE), TRUE);
  }
  return devices;
}

TEST_F(EventLoopTest, FullDeviceTableThatCannotGrowRefusesAndStaysUsable) {
  auto devices = fillDeviceTable(100);
  const int fullCount = xpl::ioDeviceCount();
  const int alloc = xpl::ioDeviceAlloc();
  xpl::limitTableSlotsForTest(alloc);

  EventFd extra;
  {
    StderrCapture capture;
    EXPECT_EQ(xPL_addIODevice(recordingHandler, 999, extra.fd(), TRUE, FALSE, FALSE), FALSE);
    capture.stop();
    EXPECT_TRUE(capture.hasMessage("Unable to add managed IO device fd=" + std::to_string(extra.fd()) +
                                   " - the device table cannot grow"))
        << capture.text();
  }
  EXPECT_EQ(xpl::ioDeviceCount(), fullCount);
  EXPECT_EQ(xpl::ioDeviceAlloc(), alloc);

  // Still usable: every registered device is served, and freeing a slot
  // lets the refused registration through.
  for (const auto& dev : devices) dev->signal();
  startFakeRuntime();
  (void)xPL_processMessages(0);
  EXPECT_EQ(gCalls.size(), devices.size());
  ASSERT_EQ(xPL_removeIODevice(devices.back()->fd()), TRUE);
  devices.pop_back();
  EXPECT_EQ(xPL_addIODevice(recordingHandler, 999, extra.fd(), TRUE, FALSE, FALSE), TRUE);

  gCalls.clear();
  extra.signal();
  (void)xPL_processMessages(0);
  EXPECT_EQ(gCalls, std::vector<int>{999});

  EXPECT_EQ(xPL_removeIODevice(extra.fd()), TRUE);
  for (const auto& dev : devices) EXPECT_EQ(xPL_removeIODevice(dev->fd()), TRUE);
}

// The heap refusing the first or the second of the two parallel arrays: the
// registration is refused, nothing is written past either array, and the
// table grows normally once the heap gives again.
TEST_F(EventLoopTest, HeapRefusalWhileGrowingEitherArray) {
  if (!xpltest::kAllocInterposed) GTEST_SKIP() << "the sanitizer owns the heap";
  for (long allowedBefore : {0L, 1L}) {
    SCOPED_TRACE(allowedBefore == 0 ? "first array refused" : "second array refused");
    gCalls.clear();
    auto devices = fillDeviceTable(0);
    const int alloc = xpl::ioDeviceAlloc();
    EventFd extra;
    Bool added = TRUE;
    bool refused = false;
    {
      StderrCapture capture;
      {
        xpltest::RefuseAllocation refuse(allowedBefore);
        added = xPL_addIODevice(recordingHandler, 999, extra.fd(), TRUE, FALSE, FALSE);
        refused = refuse.happened();
      }
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(added, FALSE);
    EXPECT_EQ(xpl::ioDeviceAlloc(), alloc);

    ASSERT_EQ(xPL_addIODevice(recordingHandler, 999, extra.fd(), TRUE, FALSE, FALSE), TRUE);
    EXPECT_EQ(xpl::ioDeviceAlloc(), alloc + 32);
    for (const auto& dev : devices) dev->signal();
    extra.signal();
    startFakeRuntime();
    (void)xPL_processMessages(0);
    stopFakeRuntime();
    EXPECT_EQ(gCalls.size(), devices.size() + 1);
    EXPECT_EQ(gCalls.front(), 999);

    EXPECT_EQ(xPL_removeIODevice(extra.fd()), TRUE);
    for (const auto& dev : devices) EXPECT_EQ(xPL_removeIODevice(dev->fd()), TRUE);
  }
}

// ---------------------------------------------------------------------------
// A handler that changes the device table during a pass
// ---------------------------------------------------------------------------

struct PassAction {
  int actor = -1;                 // user value of the device whose handler acts
  std::vector<int> removeDevices; // user values of devices it removes
  bool addReadyDevice = false;    // registers a further, already ready, device
};
PassAction gPassAction;
std::vector<EventFd*> gPassDevices;  // by user value
std::unique_ptr<EventFd> gAddedDevice;

void actingHandler(int theFD, int thePollInfo, int userValue) {
  recordingHandler(theFD, thePollInfo, userValue);
  if (userValue != gPassAction.actor) return;
  for (const int victim : gPassAction.removeDevices)
    EXPECT_EQ(xPL_removeIODevice(gPassDevices[static_cast<std::size_t>(victim)]->fd()), TRUE);
  if (gPassAction.addReadyDevice) {
    gAddedDevice = std::make_unique<EventFd>();
    gAddedDevice->signal();
    EXPECT_EQ(xPL_addIODevice(recordingHandler, 50, gAddedDevice->fd(), TRUE, FALSE, FALSE), TRUE);
  }
}

TEST_F(EventLoopTest, HandlerChangingTheTableNeverRevisitsOrCallsARemovedEntry) {
  struct Case {
    const char* name;
    PassAction action;
    std::vector<int> expectedCalls;  // devices 0, 1, 2 registered in that order, all ready
  };
  const Case cases[] = {
      {"newest removes oldest", {2, {0}, false}, {2, 1}},
      {"newest removes middle", {2, {1}, false}, {2, 0}},
      {"newest removes both others", {2, {1, 0}, false}, {2}},
      {"newest removes itself", {2, {2}, false}, {2, 1, 0}},
      {"newest removes itself and oldest", {2, {2, 0}, false}, {2, 1}},
      {"middle removes newest (already served)", {1, {2}, false}, {2, 1, 0}},
      {"middle removes oldest", {1, {0}, false}, {2, 1}},
      {"newest adds a ready device", {2, {}, true}, {2, 1, 0}},
  };
  startFakeRuntime();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gCalls.clear();
    EventFd d0, d1, d2;
    gPassDevices = {&d0, &d1, &d2};
    gPassAction = c.action;
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(xPL_addIODevice(actingHandler, i, gPassDevices[static_cast<std::size_t>(i)]->fd(), TRUE,
                                FALSE, FALSE),
                TRUE);
    for (EventFd* dev : gPassDevices) dev->signal();
    (void)xPL_processMessages(0);
    // The added device is ready, so processMessages(0) serves it in a
    // later pass of the same call; it is never part of the first pass.
    std::vector<int> firstPass = gCalls;
    if (c.action.addReadyDevice) {
      ASSERT_FALSE(firstPass.empty());
      EXPECT_EQ(firstPass.back(), 50) << "the added device is served after the pass";
      firstPass.pop_back();
    }
    EXPECT_EQ(firstPass, c.expectedCalls);

    gPassAction = PassAction{};
    for (EventFd* dev : gPassDevices) (void)xPL_removeIODevice(dev->fd());
    if (gAddedDevice) {
      EXPECT_EQ(xPL_removeIODevice(gAddedDevice->fd()), TRUE);
      gAddedDevice.reset();
    }
  }
  gPassDevices.clear();
}

// ---------------------------------------------------------------------------
// Timeout handlers
// ---------------------------------------------------------------------------

struct TimeoutLog {
  std::vector<int> order;    // tags, in call order
  std::vector<int> elapsed;  // elapsed seconds given, in call order
};
TimeoutLog gTimeouts;

struct Tagged {
  int tag;
};

void loggingTimeout(int elapsedSeconds, xPL_ObjectPtr userValue) {
  gTimeouts.order.push_back(static_cast<Tagged*>(userValue)->tag);
  gTimeouts.elapsed.push_back(elapsedSeconds);
}

TEST_F(EventLoopTest, DueTimeoutHandlersRunNewestFirst) {
  gTimeouts = {};
  Tagged first{1}, second{2};
  xPL_addTimeoutHandler(loggingTimeout, 0, &first);
  xPL_addTimeoutHandler(loggingTimeout, 0, &second);
  xpl::checkAllTimeoutHandlers();
  EXPECT_EQ(gTimeouts.order, (std::vector<int>{2, 1}));
  for (const int e : gTimeouts.elapsed) EXPECT_GE(e, 0);

  // Removal takes the first registration of the function, whatever its
  // user value: the later one stays.
  EXPECT_EQ(xPL_removeTimeoutHandler(loggingTimeout), TRUE);
  gTimeouts = {};
  xpl::checkAllTimeoutHandlers();
  EXPECT_EQ(gTimeouts.order, std::vector<int>{2});
  EXPECT_EQ(xPL_removeTimeoutHandler(loggingTimeout), TRUE);
  EXPECT_EQ(xPL_removeTimeoutHandler(loggingTimeout), FALSE);
}

TEST_F(EventLoopTest, TimeoutHandlerRunsOnceItsIntervalHasPassed) {
  gTimeouts = {};
  Tagged tag{5};
  const auto registeredAt = Clock::now();
  xPL_addTimeoutHandler(loggingTimeout, 2, &tag);
  xpl::checkAllTimeoutHandlers();
  EXPECT_TRUE(gTimeouts.order.empty()) << "ran before its interval";

  while (gTimeouts.order.empty() && msSince(registeredAt) < 6000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    xpl::checkAllTimeoutHandlers();
  }
  ASSERT_EQ(gTimeouts.order, std::vector<int>{5});
  EXPECT_GE(gTimeouts.elapsed[0], 2);
  // Whole seconds: due two wall-clock seconds after registration, which is
  // more than one second of real time.
  EXPECT_GE(msSince(registeredAt), 1000);

  // The next run is measured from this run.
  xpl::checkAllTimeoutHandlers();
  EXPECT_EQ(gTimeouts.order.size(), 1u);
  EXPECT_EQ(xPL_removeTimeoutHandler(loggingTimeout), TRUE);
}

// Distinct functions, so that removal by function picks one handler.
struct TimeoutPassAction {
  int actor = -1;
  std::vector<int> remove;   // tags 0, 1, 2 of the handlers to remove
  bool addOne = false;
};
TimeoutPassAction gTimeoutAction;
void lateTimeout(int, xPL_ObjectPtr) { gTimeouts.order.push_back(50); }

template <int Tag>
void actingTimeout(int elapsedSeconds, xPL_ObjectPtr) {
  gTimeouts.order.push_back(Tag);
  gTimeouts.elapsed.push_back(elapsedSeconds);
  if (Tag != gTimeoutAction.actor) return;
  static constexpr xPL_TimeoutHandler kHandlers[] = {actingTimeout<0>, actingTimeout<1>, actingTimeout<2>};
  for (const int victim : gTimeoutAction.remove)
    EXPECT_EQ(xPL_removeTimeoutHandler(kHandlers[victim]), TRUE);
  if (gTimeoutAction.addOne) xPL_addTimeoutHandler(lateTimeout, 0, nullptr);
}

TEST_F(EventLoopTest, TimeoutHandlerChangingTheTableNeverRevisitsOrCallsARemovedEntry) {
  struct Case {
    const char* name;
    TimeoutPassAction action;
    std::vector<int> expectedCalls;  // handlers 0, 1, 2 registered in that order, all due
  };
  const Case cases[] = {
      {"newest removes oldest", {2, {0}, false}, {2, 1}},
      {"newest removes middle", {2, {1}, false}, {2, 0}},
      {"newest removes both others", {2, {1, 0}, false}, {2}},
      {"newest removes itself", {2, {2}, false}, {2, 1, 0}},
      {"newest removes itself and oldest", {2, {2, 0}, false}, {2, 1}},
      {"middle removes newest (already run)", {1, {2}, false}, {2, 1, 0}},
      {"newest adds a handler", {2, {}, true}, {2, 1, 0}},
  };
  const xPL_TimeoutHandler handlers[] = {actingTimeout<0>, actingTimeout<1>, actingTimeout<2>};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gTimeouts = {};
    gTimeoutAction = TimeoutPassAction{};
    for (const auto handler : handlers) xPL_addTimeoutHandler(handler, 0, nullptr);
    gTimeoutAction = c.action;
    xpl::checkAllTimeoutHandlers();
    EXPECT_EQ(gTimeouts.order, c.expectedCalls);

    gTimeoutAction = TimeoutPassAction{};
    for (const auto handler : handlers) (void)xPL_removeTimeoutHandler(handler);
    if (c.action.addOne) {
      gTimeouts = {};
      xpl::checkAllTimeoutHandlers();  // the added handler runs at the next check
      EXPECT_EQ(gTimeouts.order, std::vector<int>{50});
      EXPECT_EQ(xPL_removeTimeoutHandler(lateTimeout), TRUE);
    }
  }
}

TEST_F(EventLoopTest, FullTimeoutTableThatCannotGrowRefusesAndStaysUsable) {
  gTimeouts = {};
  std::vector<std::unique_ptr<Tagged>> tags;
  auto addTagged = [&] {
    tags.push_back(std::make_unique<Tagged>(Tagged{static_cast<int>(tags.size())}));
    xPL_addTimeoutHandler(loggingTimeout, 0, tags.back().get());
  };
  addTagged();
  while (xpl::timeoutHandlerCount() % 4 != 0) addTagged();
  const int fullCount = xpl::timeoutHandlerCount();
  xpl::limitTableSlotsForTest(fullCount);

  Tagged refused{999};
  {
    StderrCapture capture;
    xPL_addTimeoutHandler(loggingTimeout, 0, &refused);
    capture.stop();
    EXPECT_TRUE(capture.hasMessage("Unable to add timeout handler - the timeout table cannot grow"))
        << capture.text();
  }
  EXPECT_EQ(xpl::timeoutHandlerCount(), fullCount);

  xpl::checkAllTimeoutHandlers();
  EXPECT_EQ(gTimeouts.order.size(), tags.size());
  for (const int tag : gTimeouts.order) EXPECT_NE(tag, 999);

  ASSERT_EQ(xPL_removeTimeoutHandler(loggingTimeout), TRUE);
  xPL_addTimeoutHandler(loggingTimeout, 0, &refused);
  EXPECT_EQ(xpl::timeoutHandlerCount(), fullCount);
  gTimeouts = {};
  xpl::checkAllTimeoutHandlers();
  ASSERT_FALSE(gTimeouts.order.empty());
  EXPECT_EQ(gTimeouts.order.front(), 999);

  while (xPL_removeTimeoutHandler(loggingTimeout)) {
  }
}

// ---------------------------------------------------------------------------
// xPL_processMessages
// ---------------------------------------------------------------------------

int gTicks = 0;
void countingTimeout(int, xPL_ObjectPtr) { ++gTicks; }

TEST_F(EventLoopTest, SlicesAndTimersWithNothingReady) {
  struct Case {
    const char* name;
    bool runtimeUp;
    int timeout;
    long long minMs, maxMs;
    int ticks;  // runs of an interval-0 timeout handler
  };
  const Case cases[] = {
      {"0 returns at once", true, 0, 0, 900, 1},
      {"other negative values act as 0", true, -5, 0, 900, 1},
      {"1000 polls 1000 then 0", true, 1000, 900, 3000, 1},
      {"2500 polls 1000, 1000, 500", true, 2500, 2400, 5000, 2},
      {"runtime down: nothing polled", false, -1, 0, 900, 1},
  };
  xPL_addTimeoutHandler(countingTimeout, 0, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xpl::resetTickGates();
    gTicks = 0;
    if (c.runtimeUp) startFakeRuntime();
    const auto start = Clock::now();
    EXPECT_EQ(xPL_processMessages(c.timeout), FALSE);
    const long long took = msSince(start);
    stopFakeRuntime();
    EXPECT_GE(took, c.minMs);
    EXPECT_LE(took, c.maxMs);
    EXPECT_EQ(gTicks, c.ticks);
  }
  EXPECT_EQ(xPL_removeTimeoutHandler(countingTimeout), TRUE);
}

TEST_F(EventLoopTest, PollFailureEndsTheLoopAndKeepsRegistrations) {
  xPL_setDebugging(TRUE);
  // poll() refuses more entries than the descriptor limit allows; entries
  // with descriptor -1 take room in the table without being polled.
  constexpr int kEntries = 24;
  for (int i = 0; i < kEntries; ++i)
    ASSERT_EQ(xPL_addIODevice(recordingHandler, i, -1, TRUE, FALSE, FALSE), TRUE);
  xPL_addTimeoutHandler(countingTimeout, 0, nullptr);
  gTicks = 0;
  startFakeRuntime();

  StderrCapture capture;  // opens its descriptors before the limit drops
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = 8;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto start = Clock::now();
  const Bool result = xPL_processMessages(-1);
  capture.stop();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(result, FALSE);
  EXPECT_LT(msSince(start), 900) << "returned only after polling";
  EXPECT_TRUE(capture.hasMessage("Error while polling devices - Invalid argument (22) - terminating"))
      << capture.text();
  EXPECT_EQ(gTicks, 0) << "timers ran after a poll failure";
  EXPECT_EQ(xpl::ioDeviceCount(), baseDevices_ + kEntries);

  for (int i = 0; i < kEntries; ++i) EXPECT_EQ(xPL_removeIODevice(-1), TRUE);
  EXPECT_EQ(xPL_removeTimeoutHandler(countingTimeout), TRUE);
}

Bool gShutdownResult = FALSE;
bool gGuardFired = false;

void shuttingDownHandler(int theFD, int thePollInfo, int userValue) {
  recordingHandler(theFD, thePollInfo, userValue);
  gShutdownResult = xPL_shutdown();
}

void guardTimeout(int, xPL_ObjectPtr) {
  gGuardFired = true;
  xPLFD = -1;  // ends the loop should the shutdown not have
}

TEST_F(EventLoopTest, ShutdownFromAHandlerEndsTheLoopWithinThePass) {
  EventFd older, newer;
  ASSERT_EQ(xPL_addIODevice(recordingHandler, 0, older.fd(), TRUE, FALSE, FALSE), TRUE);
  ASSERT_EQ(xPL_addIODevice(shuttingDownHandler, 1, newer.fd(), TRUE, FALSE, FALSE), TRUE);
  xPL_addTimeoutHandler(guardTimeout, 3, nullptr);
  older.signal();
  newer.signal();
  gGuardFired = false;
  gShutdownResult = FALSE;
  startFakeRuntime();  // xPL_shutdown closes it

  EXPECT_EQ(xPL_processMessages(-1), FALSE);
  EXPECT_FALSE(gGuardFired);
  EXPECT_EQ(gShutdownResult, TRUE);
  EXPECT_EQ(xPLFD, -1);
  EXPECT_EQ(gCalls, std::vector<int>{1}) << "a handler ran after the shutdown";

  EXPECT_EQ(xPL_removeIODevice(older.fd()), TRUE);
  EXPECT_EQ(xPL_removeIODevice(newer.fd()), TRUE);
  EXPECT_EQ(xPL_removeTimeoutHandler(guardTimeout), TRUE);
}

// A device that becomes ready every 200 ms never lets a whole idle second
// pass; the timers must still run about once a second.
Clock::time_point gTrickleStart;
std::vector<long long> gTimerRunsAtMs;

void trickleHandler(int theFD, int, int) {
  drain(theFD);
  if (msSince(gTrickleStart) >= 4000) xPLFD = -1;  // ends the loop; the fixture closes nothing twice
}

void trickleTimer(int, xPL_ObjectPtr) { gTimerRunsAtMs.push_back(msSince(gTrickleStart)); }

TEST_F(EventLoopTest, SteadyTrickleDoesNotStarveTheTimers) {
  EventFd trickle;
  ASSERT_EQ(xPL_addIODevice(trickleHandler, 0, trickle.fd(), TRUE, FALSE, FALSE), TRUE);
  xPL_addTimeoutHandler(trickleTimer, 1, nullptr);
  gTimerRunsAtMs.clear();

  std::atomic<bool> stop{false};
  gTrickleStart = Clock::now();
  std::thread writer([&] {
    // Bounded: 6 seconds at most, whatever the loop does.
    while (!stop && msSince(gTrickleStart) < 6000) {
      trickle.signal();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const int runtimeFd = eventfd(0, EFD_CLOEXEC);
  xPLFD = runtimeFd;
  (void)xPL_processMessages(-1);
  stop = true;
  writer.join();
  close(runtimeFd);
  xPLFD = -1;

  // Runs while the trickle went on (the end-of-call tick does not count).
  int runsDuringTrickle = 0;
  for (const long long at : gTimerRunsAtMs)
    if (at < 4000) ++runsDuringTrickle;
  EXPECT_GE(runsDuringTrickle, 2) << "timers starved by a device ready every 200 ms";

  EXPECT_EQ(xPL_removeIODevice(trickle.fd()), TRUE);
  EXPECT_EQ(xPL_removeTimeoutHandler(trickleTimer), TRUE);
}

// A signal handler that shuts the runtime down while the loop polls: the
// interrupted poll is not repeated, so the loop returns without waiting for
// another slice.
void shutdownOnSignal(int) {
  const int savedErrno = errno;
  close(xPLFD);
  xPLFD = -1;
  errno = savedErrno;
}

TEST_F(EventLoopTest, ShutdownFromASignalHandlerEndsThePollAtOnce) {
  struct sigaction action{};
  action.sa_handler = shutdownOnSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction saved{};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
  startFakeRuntime();

  const pthread_t loopThread = pthread_self();
  const auto start = Clock::now();
  std::thread signaller([loopThread] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    pthread_kill(loopThread, SIGUSR1);
  });
  EXPECT_EQ(xPL_processMessages(-1), FALSE);
  const long long took = msSince(start);
  signaller.join();
  sigaction(SIGUSR1, &saved, nullptr);

  EXPECT_EQ(xPLFD, -1);
  // A repeated poll would have waited for a further 1000 ms slice.
  EXPECT_LT(took, 1250);
}

}  // namespace
