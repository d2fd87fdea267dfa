/*
 * Supports end-to-end daemon tests: writes the daemon's configuration file into a fresh state
 * directory and runs xpl-hub and tarnwick as Child processes under the longer kDaemonWaitMs bound.
 * TearDown stops the daemon first, then whatever stopOthers() stops, then the hub, and removes the
 * directory only after all of them.
 */
#include "daemon_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testhub.h"

namespace xpltest {

// Order: built-in option lines, extraOptions, built-in values, then valueLines. For example,
// instance "x" with valueLines {"host=h"} ends in
// "newconf=x\ninterval=5\nfilter=\ngroup=\nhost=h\n".
std::string daemonConfigText(const std::string& instance, const std::vector<std::string>& valueLines,
                             const std::vector<std::string>& extraOptions) {
  std::string text =
      "[quorvex-growl]\nreconf=newconf\nreconf=interval\noption=group[255]\noption=filter[255]\n"
      "option=appname\noption=notename\noption=password\noption=protocol\noption=host[4]\n";
  for (const std::string& option : extraOptions) text += option + "\n";
  text += "newconf=" + instance + "\ninterval=5\nfilter=\ngroup=\n";
  for (const std::string& line : valueLines) text += line + "\n";
  return text;
}

void writeDaemonConfig(const std::string& dir, const std::string& instance, const std::vector<std::string>& valueLines,
                       const std::vector<std::string>& extraOptions) {
  const std::string path = dir + "/tarnwick.xml";
  // The temporary stream is flushed and closed at the end of this statement, so chmod applies to
  // the finished file.
  std::ofstream(path) << daemonConfigText(instance, valueLines, extraOptions);
  ::chmod(path.c_str(), 0600);
}

void DaemonTest::SetUp() {
  if (!inTestNamespace()) GTEST_SKIP() << "needs the private network namespace (run through scripts/netns-run)";
  char pattern[] = "/tmp/tarnwick-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  workDir_ = std::filesystem::canonical(pattern).string();
}

void DaemonTest::TearDown() {
  daemon_.reset();
  stopOthers();
  hub_.reset();
  if (!workDir_.empty()) std::filesystem::remove_all(workDir_);
}

void DaemonTest::startHub() {
  hub_ = std::make_unique<Child>(std::vector<std::string>{binPath("xpl-hub")}, "", kDaemonWaitMs);
}

// prefix {"T","-f"} with extra {"-v"} runs "T -f BIN/tarnwick -d -v" with workDir_ as the working
// directory.
void DaemonTest::spawnDaemon(const std::vector<std::string>& extra, const char* mode,
                             std::vector<std::string> prefix) {
  prefix.push_back(binPath("tarnwick"));
  prefix.push_back(mode);
  prefix.insert(prefix.end(), extra.begin(), extra.end());
  daemon_ = std::make_unique<Child>(prefix, workDir_, kDaemonWaitMs);
}

// Counts every hub stderr line so far that holds both markers; hub_ must have been started.
int DaemonTest::daemonJoins() {
  int count = 0;
  std::istringstream lines(hub_->err());
  for (std::string line; std::getline(lines, line);)
    if (line.find("client joined") != std::string::npos && line.find("(quorvex-growl.") != std::string::npos)
      ++count;
  return count;
}

}  // namespace xpltest
