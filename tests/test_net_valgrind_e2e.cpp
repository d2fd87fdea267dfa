// The daemon end to end under valgrind memcheck (scripts/valgrind-e2e): a
// first start, display requests, configuration requests and changes, SIGTERM;
// a start from the saved file, SIGINT.  No memcheck error and no definitely
// lost block may show.
#include <gtest/gtest.h>

#include <iostream>

#include "script_run.h"

#if defined(__SANITIZE_ADDRESS__)
#define XPLTEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define XPLTEST_SANITIZED 1
#endif
#endif

namespace {

TEST(ValgrindEndToEnd, NoMemcheckErrorsAndNoDefiniteLeaks) {
#ifdef XPLTEST_SANITIZED
  GTEST_SKIP() << "the programs of this build are instrumented by AddressSanitizer, which valgrind cannot run";
#endif
  const xpltest::ScriptResult run =
      xpltest::runScript({std::string(XPL_SOURCE_DIR) + "/scripts/valgrind-e2e", "--bin", XPL_BIN_DIR});
  std::cout << run.output;
  if (run.exitCode == xpltest::kScriptSkipped) GTEST_SKIP() << "no valgrind or no private network namespace here";
  EXPECT_EQ(run.exitCode, 0) << "scripts/valgrind-e2e failed; its report is above";
}

}  // namespace
