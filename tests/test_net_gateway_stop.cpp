// The daemon's stop path, in process: a stop signal only wakes the event
// loop through the self-pipe; the goodbye, the release, the shutdown and
// the exit with status 0 happen on the loop's thread.  Each case runs in a
// death-test child (it ends the process); a socket on the xPL port of the
// private namespace (no hub runs here) sees what the child broadcast.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway.h"
#include "net_segment.h"
#include "testhub.h"
#include "xPL.h"

namespace {

// Every xPL datagram broadcast in the namespace, as parsed text.
class XplSniffer : public xpltest::UdpTap {
 public:
  XplSniffer() : UdpTap(xpltest::kXplPort) {}
  std::vector<xpltest::XplText> drain() {
    std::vector<xpltest::XplText> seen;
    for (const std::string& datagram : received()) seen.push_back(xpltest::parseXplText(datagram));
    return seen;
  }
};

enum class Delivery { kBeforeTheLoop, kDuringThePoll };

struct StopCase {
  const char* name;
  int signal;
  Delivery delivery;
};

class GatewayStop : public ::testing::TestWithParam<StopCase> {};

// Child-side exit codes that name what went wrong (0 is success).
constexpr int kStartFailed = 10;
constexpr int kSignalsNotInstalled = 11;
constexpr int kStoppedInsideTheHandler = 12;
constexpr int kErrnoClobbered = 13;
constexpr int kLoopReturned = 14;

[[noreturn]] void runDaemonUntilStopped(const std::string& dir, const StopCase& c) {
  if (chdir(dir.c_str()) != 0 || !xPL_initialize(xcViaHub)) _exit(kStartFailed);
  tarnwick::growlService = tarnwick::createGatewayService();
  if (tarnwick::growlService == nullptr) _exit(kStartFailed);
  tarnwick::parseconfig(tarnwick::growlService);
  if (!tarnwick::installStopSignals()) _exit(kSignalsNotInstalled);
  xPL_setServiceEnabled(tarnwick::growlService, TRUE);

  if (c.delivery == Delivery::kBeforeTheLoop) {
    errno = EDOM;
    raise(c.signal);
    if (errno != EDOM) _exit(kErrnoClobbered);
    // The handler has run; the service and the runtime must still be up.
    if (!xPL_isServiceEnabled(tarnwick::growlService) || xPL_getFD() == -1 ||
        xPL_getServiceCount() != 1)
      _exit(kStoppedInsideTheHandler);
  } else {
    const pid_t self = getpid();
    if (fork() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      kill(self, c.signal);
      _exit(0);
    }
  }
  // Proof that the process got past the signal and into the loop.
  if (FILE* marker = std::fopen("entered-loop", "w")) std::fclose(marker);
  xPL_processMessages(-1);
  _exit(kLoopReturned);  // the stop sequence exits with 0 from inside the loop
}

TEST_P(GatewayStop, SignalWakesTheLoopWhichSaysGoodbyeOnceAndExitsZero) {
  if (!xpltest::inTestNamespace()) GTEST_SKIP() << "needs the private network namespace";
  GTEST_FLAG_SET(death_test_style, "fast");
  const StopCase& c = GetParam();
  XplSniffer sniffer;
  ASSERT_TRUE(sniffer.ok());
  char pattern[] = "/tmp/tarnwick-stop-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;

  EXPECT_EXIT(runDaemonUntilStopped(dir, c), ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(std::filesystem::exists(dir + "/entered-loop")) << "stopped before the loop ran";

  // Heartbeat first, exactly one goodbye (config.end: never configured), last.
  std::vector<xpltest::XplText> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    seen = sniffer.drain();
    if (!seen.empty() && seen.back().schema == "config.end") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  std::vector<std::string> schemas;
  for (const auto& m : seen)
    if (m.headerValue("source").rfind("quorvex-growl.", 0) == 0) schemas.push_back(m.schema);
  ASSERT_FALSE(schemas.empty());
  EXPECT_EQ(schemas.front(), "config.app");
  EXPECT_EQ(schemas.back(), "config.end");
  EXPECT_EQ(std::count(schemas.begin(), schemas.end(), "config.end"), 1);
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, GatewayStop,
    ::testing::Values(StopCase{"TermBeforeTheLoop", SIGTERM, Delivery::kBeforeTheLoop},
                      StopCase{"IntBeforeTheLoop", SIGINT, Delivery::kBeforeTheLoop},
                      StopCase{"TermDuringThePoll", SIGTERM, Delivery::kDuringThePoll},
                      StopCase{"IntDuringThePoll", SIGINT, Delivery::kDuringThePoll}),
    [](const ::testing::TestParamInfo<StopCase>& param) { return std::string(param.param.name); });

}  // namespace
