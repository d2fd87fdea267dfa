/*
 * Gives the library two clock readers through xpl::setClocksForTest. Both readers work on
 * file-wide state, so every TestClock shares one frozen flag and the same shifts.
 */
#include "test_clock.h"

#include <time.h>

#include "xPL_priv.h"

namespace xpltest {
namespace {

bool frozen = false;
long long frozenMs = 0;
long long monotonicShiftMs = 0;
time_t wallShift = 0;

long long systemMonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // tv_sec 12 and tv_nsec 345678901 give 12345 ms.
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

long long readMonotonic() { return frozen ? frozenMs : systemMonotonicMs() + monotonicShiftMs; }
time_t readWall() { return std::time(nullptr) + wallShift; }

}  // namespace

TestClock::TestClock() {
  frozen = false;
  // The shifts are reset, but frozenMs keeps its last value until freeze or setMonotonicMs.
  monotonicShiftMs = 0;
  wallShift = 0;
  xpl::setClocksForTest(readMonotonic, readWall);
}

TestClock::~TestClock() { xpl::setClocksForTest(nullptr, nullptr); }

void TestClock::freeze() {
  // The time is captured through readMonotonic, so freezing keeps any earlier shift and the clock
  // does not jump.
  frozenMs = readMonotonic();
  frozen = true;
}

void TestClock::advance(std::chrono::milliseconds step) {
  if (frozen)
    frozenMs += step.count();
  else
    monotonicShiftMs += step.count();
}

void TestClock::setMonotonicMs(long long ms) { frozenMs = ms; }

long long TestClock::monotonicMs() const { return readMonotonic(); }

void TestClock::stepWall(std::chrono::seconds step) { wallShift += static_cast<time_t>(step.count()); }

}  // namespace xpltest
