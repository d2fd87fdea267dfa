// The daemon and its state directory, inside the private network namespace
// made by scripts/netns-run: one daemon per directory, a bad entry of the
// file dropped alone at start-up, and a refused value that never reaches
// the disk (traced).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "daemon_fixture.h"
#include "net_segment.h"
#include "temp_dir.h"
#include "testhub.h"

namespace {

using xpltest::binPath;
using xpltest::Child;

constexpr int kWaitMs = xpltest::kDaemonWaitMs;
constexpr const char* kTarget = "quorvex-growl.statetest";

using xpltest::readFile;
using xpltest::tcpListening;

class StateDirTest : public xpltest::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    startHub();
  }

  // tarnwick.xml with instance "statetest" and these value lines.
  void writeConfigFile(const std::vector<std::string>& valueLines) {
    xpltest::writeDaemonConfig(workDir_, "statetest", valueLines);
  }

  // `prefix` (a tracer) then tarnwick -d, in the state directory; waits
  // until it is attached to the hub.
  void startDaemon(const std::vector<std::string>& prefix = {}) {
    spawnDaemon({}, "-d", prefix);
    ASSERT_TRUE(daemon_->waitErr("tarnwick: attached to the xPL hub")) << daemon_->err();
  }

  void configure(const std::vector<std::string>& values) {
    std::vector<std::string> args{binPath("xpl-send"), "--target", kTarget, "config.response", "newconf=statetest"};
    args.insert(args.end(), values.begin(), values.end());
    Child send(args, "", kWaitMs);
    ASSERT_TRUE(send.waitExit());
    ASSERT_EQ(send.exitCode(), 0) << send.err();
  }
};

// A second daemon on the same directory exits at once with status 1 and
// says which directory is in use; once the first is gone another starts.
TEST_F(StateDirTest, SecondDaemonOnOneDirectoryExitsAtOnce) {
  writeConfigFile({"appname=first"});
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  for (const char* mode : {"-f", "-d"}) {
    SCOPED_TRACE(mode);
    Child second({binPath("tarnwick"), mode}, workDir_, kWaitMs);
    ASSERT_TRUE(second.waitExit());
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_EQ(second.err(), "tarnwick: the state directory " + workDir_ +
                                " is in use by another tarnwick (tarnwick.lock is locked); exiting\n");
  }
  EXPECT_TRUE(daemon_->running());
  daemon_->signal(SIGTERM);
  ASSERT_TRUE(daemon_->waitExit());
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  EXPECT_EQ(daemon_->err().find("in use"), std::string::npos) << daemon_->err();
}

// A file holding a good and a bad host keeps the good one: the daemon
// registers there and never says it has no host.
TEST_F(StateDirTest, BadHostOfTheFileIsDroppedAloneAtStartUp) {
  Child listener({binPath("growl-listen"), "--gntp", "--gntp-port", "23111", "-p", "23111", "-t", "60"}, "", kWaitMs);
  writeConfigFile({"appname=tarnwick", "notename=osd.basic", "password=", "protocol=gntp", "host=127.0.0.1:23111",
                   "host=bad:99999"});
  ASSERT_TRUE(xpltest::eventually([] { return tcpListening(23111); }, kWaitMs)) << listener.err();
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_TRUE(listener.waitOut("gntp-register")) << daemon_->err();
  EXPECT_NE(daemon_->err().find("tarnwick: refused host=bad:99999: a host is NAME-OR-IPV4[:PORT] with a port of 1 "
                                "to 65535; dropping it from tarnwick.xml\n"),
            std::string::npos)
      << daemon_->err();
  EXPECT_EQ(daemon_->err().find("needs at least one host"), std::string::npos) << daemon_->err();
}

// Traced: no write of the daemon other than to standard error ever holds
// the refused text, while the accepted rest of a later response is saved.
TEST_F(StateDirTest, RefusedValueIsNeverWrittenToAnyFile) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  writeConfigFile({"appname=tarnwick", "protocol=udp"});
  const std::string trace = workDir_ + "/../" + std::filesystem::path(workDir_).filename().string() + ".trace";
  ASSERT_NO_FATAL_FAILURE(startDaemon({"/usr/bin/strace", "-f", "-qq", "-s", "4096", "-e",
                                       "trace=write,writev,pwrite64,rename,renameat,renameat2", "-o", trace}));
  configure({"appname=Hall", "protocol=gntp", "host=127.0.0.1:23100", "host=desk:99999"});
  ASSERT_TRUE(daemon_->waitErr("tarnwick: refused host=desk:99999")) << daemon_->err();
  configure({"appname=After", "protocol=udp"});
  ASSERT_TRUE(xpltest::eventually([&] { return readFile(workDir_ + "/tarnwick.xml").find("\nappname=After\n") !=
                                               std::string::npos; },
                                  kWaitMs));
  // The tracer's child is the daemon; the tracer ends with it.
  std::istringstream children(readFile("/proc/" + std::to_string(daemon_->pid()) + "/task/" +
                                       std::to_string(daemon_->pid()) + "/children"));
  pid_t traced_pid = 0;
  ASSERT_TRUE(children >> traced_pid);
  ASSERT_EQ(::kill(traced_pid, SIGTERM), 0);
  ASSERT_TRUE(daemon_->waitExit());

  const std::string traced = readFile(trace);
  std::filesystem::remove(trace);
  ASSERT_NE(traced.find("appname=After"), std::string::npos) << "the trace saw the saves";
  const std::regex toStandardError(R"(^\d+\s+write\(2,)");
  std::istringstream lines(traced);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("desk:99999") == std::string::npos) continue;
    EXPECT_TRUE(std::regex_search(line, toStandardError)) << line;
  }
  EXPECT_EQ(readFile(workDir_ + "/tarnwick.xml").find("desk"), std::string::npos);
}

}  // namespace
