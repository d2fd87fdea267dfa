// Test support: the daemon (tarnwick) end to end in the net tests -- a fresh
// state directory, xpl-hub and tarnwick as child processes, and the
// configuration file a daemon started there reads.  Use it only inside the
// private network namespace; SetUp skips the test elsewhere.
#ifndef XPL_TEST_DAEMON_FIXTURE_H
#define XPL_TEST_DAEMON_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"

namespace xpltest {

// Bound for anything a daemon test waits on: a daemon starts, registers
// and configures itself through several programs.
inline constexpr int kDaemonWaitMs = 15000;

// The daemon's configuration file as it writes it for `instance`, with
// `extraOptions` ("option=topic", ...) after the built-in option lines and
// `valueLines` after the built-in values: a daemon started on it is
// configured already.
std::string daemonConfigText(const std::string& instance, const std::vector<std::string>& valueLines,
                             const std::vector<std::string>& extraOptions = {});
// daemonConfigText written to `dir`/tarnwick.xml, mode 0600 (as the daemon
// keeps it).
void writeDaemonConfig(const std::string& dir, const std::string& instance,
                       const std::vector<std::string>& valueLines,
                       const std::vector<std::string>& extraOptions = {});

class DaemonTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Stops what a test class runs besides the daemon and the hub; called
  // between the two (the daemon goes first, the hub last).
  virtual void stopOthers() {}

  void startHub();
  // `prefix` (a tracer, or nothing), then `tarnwick MODE EXTRA...` in the
  // state directory.  Waits for nothing: each caller says what "started"
  // means to it.
  void spawnDaemon(const std::vector<std::string>& extra = {}, const char* mode = "-d",
                   std::vector<std::string> prefix = {});
  // How often the hub has taken a daemon on as a client so far.
  int daemonJoins();

  std::string workDir_;  // the state directory, a canonical path
  std::unique_ptr<Child> hub_;
  std::unique_ptr<Child> daemon_;
};

}  // namespace xpltest

#endif
