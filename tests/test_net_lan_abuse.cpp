// The daemon on a hostile LAN (scripts/lan-abuse --short): while display
// requests stream through the hub, a train of discovery requests, a flood on
// the daemon's port, two out-of-range config.responses (interval 3000, a
// 1420-character newconf), forged goodbyes, and SIGTERM during a flood.  No
// request outside the flood may be lost, the daemon must keep its identity,
// stay a hub client, and stop promptly with its goodbye.
//
// Timing limits here are loose on purpose (this runs beside other tests, and
// under the sanitizers): a request may take up to 400 ms and the stop up to
// 2 s, which still catches the faults they guard against -- a discovery
// answer that blocks the loop 0.5 to 2.5 s, a flood that holds the stop back
// until it ends (4 s here).  The figures themselves are printed; the strict
// run is `scripts/lan-abuse` (100 ms, 1 s).
#include <gtest/gtest.h>

#include <iostream>

#include "script_run.h"

namespace {

TEST(LanAbuse, DaemonKeepsRelayingKeepsItsIdentityAndStopsPromptly) {
  const xpltest::ScriptResult run =
      xpltest::runScript({std::string(XPL_SOURCE_DIR) + "/scripts/lan-abuse", "--bin", XPL_BIN_DIR, "--short",
                          "--rate", "500", "--max-delay-ms", "400", "--max-stop-ms", "2000"});
  std::cout << run.output;
  if (run.exitCode == xpltest::kScriptSkipped) GTEST_SKIP() << "no private network namespace or programs missing here";
  EXPECT_EQ(run.exitCode, 0) << "scripts/lan-abuse failed; its report is above";
}

}  // namespace
