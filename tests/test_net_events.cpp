// The daemon and the hub through the network events of a long life
// (scripts/net-events --short): an address renewal, a move to another
// subnet, a default route that comes late, no address at start and a hub
// killed and started again.  Each must end with display requests delivered
// again, nothing lost outside the event's window, the daemon announcing an
// address the host has, and neither program exiting.  The bound on the
// recovery is loose on purpose ("it came back at all", under sanitizers and
// beside other tests); the figures are printed, and the goals (2 s, 3 s,
// 5 s) are judged by reading them.
#include <gtest/gtest.h>

#include <iostream>

#include "script_run.h"

namespace {

TEST(NetEvents, DaemonAndHubComeBackAfterEveryEvent) {
  const xpltest::ScriptResult run = xpltest::runScript(
      {std::string(XPL_SOURCE_DIR) + "/scripts/net-events", "--bin", XPL_BIN_DIR, "--short", "--max-recovery-ms", "30000"});
  std::cout << run.output;
  if (run.exitCode == xpltest::kScriptSkipped) GTEST_SKIP() << "no private network namespace or programs missing here";
  EXPECT_EQ(run.exitCode, 0) << "scripts/net-events failed; its report is above";
}

}  // namespace
