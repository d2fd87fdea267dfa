// Smoke run of the relay benchmark (bench/relay-bench.sh --short): the daemon
// and the hub each relay a small stream beside the bare reference relay, and
// the script prints its summary.  Only that it ran is checked; the figures
// are printed, never judged (they belong to the benchmark, not to a test).
//
// Skipped where a program is missing (builds without bench/, such as the
// sanitizer build) or there is no private network namespace.
#include <gtest/gtest.h>

#include <iostream>

#include "script_run.h"

namespace {

TEST(RelayBench, ShortRunRelaysThroughEveryProgramAndPrintsItsSummary) {
  const xpltest::ScriptResult run =
      xpltest::runScript({std::string(XPL_SOURCE_DIR) + "/bench/relay-bench.sh", "--bin", XPL_BIN_DIR, "--short"});
  std::cout << run.output;
  if (run.exitCode == xpltest::kScriptSkipped) GTEST_SKIP() << "no private network namespace or programs missing here";
  ASSERT_EQ(run.exitCode, 0) << "bench/relay-bench.sh failed; its report is above";
  EXPECT_NE(run.output.find("relay-bench summary"), std::string::npos);
  // One summary per program and load shape, each with its same-run ratio.
  for (const char* section : {"daemon flat", "daemon rate", "hub 1c-flat", "hub 1c-rate"}) {
    EXPECT_NE(run.output.find(section), std::string::npos) << section;
  }
  EXPECT_EQ(run.output.find("ratio=n/a"), std::string::npos) << "a pass delivered nothing";
}

}  // namespace
