// Test support: a base fixture for tests that create services, so that no
// test leaves a service registered or debugging on for the next one.
#ifndef XPL_TEST_SERVICE_FIXTURE_H
#define XPL_TEST_SERVICE_FIXTURE_H

#include <gtest/gtest.h>

#include <optional>

#include "capture.h"
#include "xPL.h"

namespace xpltest {

// Releases every service still registered.
inline void releaseAllServices() {
  while (xPL_getServiceCount() > 0) xPL_releaseService(xPL_getServiceAt(0));
}

// TearDown turns debugging off, releases every service still registered and
// ends the capture debugOn() started.  Fixtures that add their own TearDown
// call this one first.
class ServiceFixture : public ::testing::Test {
 protected:
  // Debug lines on for the rest of the test, kept off the console.
  void debugOn() {
    if (!quiet_) quiet_.emplace();
    xPL_setDebugging(TRUE);
  }
  std::optional<StderrCapture> quiet_;

  void TearDown() override {
    xPL_setDebugging(FALSE);
    releaseAllServices();
    quiet_.reset();
  }
};

}  // namespace xpltest

#endif
