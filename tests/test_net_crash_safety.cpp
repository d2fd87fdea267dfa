// The configuration file against SIGKILL: scripts/crash-safety kills a
// running `tarnwick -d` at random moments around the save of a
// config.response and checks that tarnwick.xml is always the old or the new
// configuration byte for byte, loads on the next start, and that no
// temporary file stays behind.  A short run here; the long one is
// `scripts/crash-safety` (300 rounds).
#include <gtest/gtest.h>

#include <iostream>

#include "script_run.h"

namespace {

constexpr const char* kRounds = "20";

TEST(CrashSafety, ConfigurationFileSurvivesKillsDuringSaves) {
  const xpltest::ScriptResult run = xpltest::runScript(
      {std::string(XPL_SOURCE_DIR) + "/scripts/crash-safety", "--bin", XPL_BIN_DIR, kRounds});
  std::cout << run.output;
  if (run.exitCode == xpltest::kScriptSkipped) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(run.exitCode, 0) << "scripts/crash-safety failed; its report is above";
}

}  // namespace
