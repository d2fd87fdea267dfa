// The first hour with the programs, on a host whose only interface is the
// loopback (the test's namespace with xpl0 taken down): what each program
// says and does without a usable interface, that --interface lo is the way
// out, and that all five answer --version, --help and a bad option alike.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "program_version.h"
#include "temp_dir.h"
#include "testhub.h"

namespace {

using xpltest::binPath;
using xpltest::Child;

constexpr const char* kLoopbackHint = "only the loopback interface is up: --interface lo uses it";
// Bound of every wait for a program's line or exit.
constexpr int kWaitMs = 20000;

bool runIp(const std::string& arguments) {
  const std::string command = "ip " + arguments + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::vector<std::string> programArgs(const std::string& program, const std::vector<std::string>& rest) {
  std::vector<std::string> args{binPath(program)};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// Only the loopback is up while a test runs; the namespace's segment comes
// back afterwards.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xpltest::inTestNamespace()) GTEST_SKIP() << "run through scripts/netns-run";
    ASSERT_TRUE(runIp("link set xpl0 down"));
    down_ = true;
  }
  void TearDown() override {
    if (!down_) return;
    EXPECT_TRUE(runIp("link set xpl0 up"));
    EXPECT_TRUE(runIp("route replace default dev xpl0"));
  }

  xpltest::TempDir workDir_;  // the daemon's (-f keeps it as its working directory)

 private:
  bool down_ = false;
};

const char* const kPrograms[] = {"tarnwick", "xpl-hub", "xpl-send", "xpl-logger", "growl-listen"};

// One version for all, printed alone on standard output.
TEST_F(CliTest, EveryProgramAnswersVersionAlike) {
  for (const char* program : kPrograms) {
    SCOPED_TRACE(program);
    Child run(programArgs(program, {"--version"}), workDir_.path(), kWaitMs);
    ASSERT_TRUE(run.waitExit());
    EXPECT_EQ(run.exitCode(), 0);
    EXPECT_EQ(run.out(), std::string(program) + " " + support::kProgramVersion + "\n");
    EXPECT_EQ(run.err(), "");
  }
}

// --help starts with the usage line, names --help and --version (and the
// library's switches in their GNU spelling where the program speaks xPL)
// and ends with its exit statuses, the usage status among them.
TEST_F(CliTest, EveryHelpEndsWithItsExitStatuses) {
  for (const char* program : kPrograms) {
    SCOPED_TRACE(program);
    Child run(programArgs(program, {"--help"}), workDir_.path(), kWaitMs);
    ASSERT_TRUE(run.waitExit());
    EXPECT_EQ(run.exitCode(), 0);
    EXPECT_EQ(run.err(), "");
    const std::string& out = run.out();
    EXPECT_EQ(out.rfind(std::string("usage: ") + program, 0), 0U) << out;
    for (const char* part : {"-h, --help", "--version"}) EXPECT_NE(out.find(part), std::string::npos) << part;
    const bool speaksXpl = std::string(program) != "growl-listen";
    EXPECT_EQ(out.find("--interface NAME") != std::string::npos, speaksXpl) << out;
    EXPECT_EQ(out.find("--xpldebug") != std::string::npos, speaksXpl) << out;
    // The last paragraph is the exit statuses.
    const std::size_t last = out.rfind("\n\n");
    ASSERT_NE(last, std::string::npos) << out;
    std::string statuses = out.substr(last + 2);
    for (char& c : statuses) c = c == '\n' ? ' ' : c;
    EXPECT_EQ(statuses.rfind("Exit status: 0 ", 0), 0U) << statuses;
    EXPECT_NE(statuses.find("1 for a bad command line"), std::string::npos) << statuses;
  }
}

// A bad command line: the same one line from every program, nothing on
// standard output, the same status.
TEST_F(CliTest, EveryProgramRefusesABadOptionAlike) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const Case cases[] = {
      {{"--no-such-option"}, "unknown option '--no-such-option'"},
      {{"-Q"}, "unknown option '-Q'"},
      // getopt_long reports the option's own code here: not an unknown letter.
      {{"--help=x"}, "option '--help' takes no value"},
  };
  for (const char* program : kPrograms) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(program) + " " + c.args[0]);
      Child run(programArgs(program, c.args), workDir_.path(), kWaitMs);
      ASSERT_TRUE(run.waitExit());
      EXPECT_EQ(run.exitCode(), 1);
      EXPECT_EQ(run.out(), "");
      const std::string expectedStart = std::string(program) + ": " + c.reason;
      const std::string expectedEnd = std::string(" (see ") + program + " --help)\n";
      const std::string& err = run.err();
      EXPECT_EQ(err.rfind(expectedStart, 0), 0U) << err;
      ASSERT_GE(err.size(), expectedEnd.size()) << err;
      EXPECT_EQ(err.substr(err.size() - expectedEnd.size()), expectedEnd) << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    }
  }
}

// Without a usable interface the long-lived programs wait, saying what to
// try; the short-lived ones fail at once with the same advice.  growl-listen
// names the address it cannot have.
TEST_F(CliTest, OnlyLoopbackUpSaysWhatToTry) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int status;        // -1: waits (a long-lived program), stopped by SIGTERM
    std::string line;  // on standard error
  };
  const Case cases[] = {
      {"xpl-hub", {}, -1, std::string("xpl-hub: waiting for an IPv4 address on any interface; ") + kLoopbackHint},
      {"tarnwick", {"-f"}, -1, std::string("tarnwick: waiting for an IPv4 address on any interface; ") + kLoopbackHint},
      {"xpl-send", {"osd.basic", "text=x"}, 2,
       std::string("xpl-send: Could not find a working, non-loopback network interface\nxpl-send: ") + kLoopbackHint},
      {"xpl-logger", {}, 2,
       std::string("xpl-logger: Could not find a working, non-loopback network interface\nxpl-logger: ") +
           kLoopbackHint},
      // A named interface that is not there: a usage error of its own.
      {"xpl-send", {"--interface", "xpl9", "osd.basic"}, 1, "xpl-send: no network interface named 'xpl9'; "},
      // It speaks no xPL: the xPL switches are refused with the reason.
      {"growl-listen", {"-interface", "lo"}, 1,
       "growl-listen: unknown option '-interface': growl-listen speaks no xPL; -b chooses where it listens"},
      {"growl-listen", {"-b", "198.51.100.77", "--timeout", "30"}, 2,
       "growl-listen: cannot listen for Growl datagrams on UDP 198.51.100.77:9887: Cannot assign requested address "
       "(no interface of this host has that address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + (c.args.empty() ? "" : " " + c.args[0]));
    Child run(programArgs(c.program, c.args), workDir_.path(), kWaitMs);
    if (c.status < 0) {
      ASSERT_TRUE(run.waitErr(c.line)) << run.err();
      EXPECT_TRUE(run.running());
      run.signal(SIGTERM);
      ASSERT_TRUE(run.waitExit());
      EXPECT_EQ(run.exitCode(), 0) << run.err();
    } else {
      ASSERT_TRUE(run.waitExit());
      EXPECT_NE(run.err().find(c.line), std::string::npos) << run.err();
      EXPECT_EQ(run.exitCode(), c.status) << run.err();
    }
    EXPECT_EQ(run.out(), "");
  }
}

// The daemon that waits for an address does not ask whether a hub runs:
// nothing could have reached one.
TEST_F(CliTest, HubHintNamesTheRealReasonWithoutAnInterface) {
  Child daemon(programArgs("tarnwick", {"-f"}), workDir_.path(), kWaitMs);
  ASSERT_TRUE(daemon.waitErr("tarnwick: no xPL hub has answered after 10 seconds: nothing is sent before an IPv4 "
                             "address comes on any interface"))
      << daemon.err();
  EXPECT_EQ(daemon.err().find("is one running on this host?"), std::string::npos) << daemon.err();
}

// --interface lo (in each of its spellings) joins the programs of this
// host: the daemon attaches to the hub, and a message sent reaches the
// logger.
TEST_F(CliTest, InterfaceLoJoinsTheProgramsOfThisHost) {
  Child hub(programArgs("xpl-hub", {"--interface", "lo"}), "", kWaitMs);
  Child daemon(programArgs("tarnwick", {"-f", "--interface=lo"}), workDir_.path(), kWaitMs);
  ASSERT_TRUE(daemon.waitErr("tarnwick: attached to the xPL hub")) << daemon.err() << hub.err();
  Child logger(programArgs("xpl-logger", {"-interface", "lo", "-n", "1", "--schema", "osd.basic"}), "", kWaitMs);
  ASSERT_TRUE(logger.waitErr("xpl-logger: attached to the xPL hub")) << logger.err();
  Child send(programArgs("xpl-send", {"--interface", "lo", "osd.basic", "command=clear"}), "", kWaitMs);
  ASSERT_TRUE(send.waitExit());
  EXPECT_EQ(send.exitCode(), 0) << send.err();
  ASSERT_TRUE(logger.waitExit());
  EXPECT_EQ(logger.exitCode(), 0) << logger.err();
  EXPECT_NE(logger.out().find("osd.basic"), std::string::npos) << logger.out();
  EXPECT_NE(logger.out().find("command=clear"), std::string::npos) << logger.out();
  EXPECT_EQ(hub.err().find("waiting for an IPv4 address"), std::string::npos) << hub.err();
}

}  // namespace
