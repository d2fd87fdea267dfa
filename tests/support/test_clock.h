// Test support: the library's clocks under a test's control.
//
// While a TestClock lives, the library reads its monotonic and wall clocks
// from here: the system's clocks shifted by amounts the test sets, or, once
// frozen, a monotonic time that moves only when the test moves it.  The
// destructor gives the library the system's clocks back.
#ifndef XPL_TEST_TEST_CLOCK_H
#define XPL_TEST_TEST_CLOCK_H

#include <chrono>
#include <ctime>

namespace xpltest {

class TestClock {
 public:
  TestClock();
  ~TestClock();
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  // Monotonic time stops where it is and moves only by the calls below.
  void freeze();
  void advance(std::chrono::milliseconds step);
  // Frozen clocks only: puts the monotonic time at `ms`.
  void setMonotonicMs(long long ms);
  long long monotonicMs() const;
  // Steps the wall clock alone, as an administrator or NTP would.
  void stepWall(std::chrono::seconds step);
};

}  // namespace xpltest

#endif
