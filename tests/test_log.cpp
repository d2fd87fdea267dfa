// The log hook: every library line reaches an installed handler with its
// level; without one the lines are written as they always were; a program's
// logger leads its lines with their syslog priority when standard error is
// the journal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "debug_on.h"
#include "library_log.h"
#include "log.h"
#include "xPL_priv.h"

namespace {

using Received = std::vector<std::pair<int, std::string>>;

void record(int level, const char* text, xPL_ObjectPtr userValue) {
  static_cast<Received*>(userValue)->emplace_back(level, text);
}

// Makes the library write the hub-lost notice (only while debugging).
void loseTheHub() {
  xpl::setHubConfirmed(TRUE);
  xpl::expectHubEcho(0);
  ASSERT_TRUE(xpl::checkHubEcho(xpl::kHubEchoTimeoutMs));
}

const std::string kHubLost = "Hub lost: a heartbeat was not echoed within 3000 ms";

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* inherited = std::getenv("JOURNAL_STREAM");
    hadJournalStream_ = inherited != nullptr;
    if (hadJournalStream_) journalStream_ = inherited;
  }
  void TearDown() override {
    xPL_setLogHandler(nullptr, nullptr);
    xPL_setDebugging(FALSE);
    xpl::setHubConfirmed(FALSE);
    if (hadJournalStream_) {
      ::setenv("JOURNAL_STREAM", journalStream_.c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
    support::detail::stderrJournal = -1;
  }

 private:
  bool hadJournalStream_ = false;
  std::string journalStream_;
};

// Every level reaches the handler as the bare text, and nothing reaches
// stderr; debug lines and the hub's notices only while debugging.
TEST_F(LogTest, HandlerGetsEveryLineWithItsLevelAndNothingIsWritten) {
  Received received;
  xpltest::StderrCapture capture;
  xPL_setLogHandler(record, &received);
  xPL_Debug("hidden");
  loseTheHub();
  xPL_Error("failed %d%%", 7);
  {
    xpltest::DebugOn debug;
    xPL_Debug("%s", "100% of %s");
    loseTheHub();
    xPL_Error("two lines\n");
  }
  const std::string written = capture.stop();
  EXPECT_EQ(written, "");
  const Received expected = {{XPL_LOG_ERROR, "failed 7%"},
                             {XPL_LOG_DEBUG, "100% of %s"},
                             {XPL_LOG_NOTICE, kHubLost},
                             {XPL_LOG_ERROR, "two lines\n"}};
  EXPECT_EQ(received, expected);

  // Removed: back to stderr.
  xPL_setLogHandler(nullptr, nullptr);
  received.clear();
  xpltest::StderrCapture again;
  xPL_Error("back");
  EXPECT_TRUE(again.hasMessage("back"));
  EXPECT_TRUE(received.empty());
}

// The handler's text is at most 511 bytes, cut, never overrun.
TEST_F(LogTest, HandlerTextOfAnOverlongLineIsCut) {
  Received received;
  xPL_setLogHandler(record, &received);
  const std::string longText(2000, 'x');
  xPL_Error("%s", longText.c_str());
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].second, std::string(511, 'x'));
}

// A line the handler causes through the library goes to stderr, and the
// text the handler holds is not overwritten by it.
TEST_F(LogTest, LineCausedByTheHandlerGoesToStderr) {
  struct Seen {
    std::string before;
    std::string after;
  } seen;
  xpltest::StderrCapture capture;
  xPL_setLogHandler(
      [](int, const char* text, xPL_ObjectPtr userValue) {
        auto* s = static_cast<Seen*>(userValue);
        s->before = text;
        xPL_Error("from the handler");
        s->after = text;
      },
      &seen);
  xPL_Error("outer");
  EXPECT_EQ(seen.before, "outer");
  EXPECT_EQ(seen.after, "outer");
  EXPECT_TRUE(capture.hasMessage("from the handler")) << capture.text();
  EXPECT_EQ(capture.messages().size(), 1u) << capture.text();
}

// Without a handler: "ERROR: " and "xPL_DEBUG: " lines as ever, the hub's
// notice keeps its debug line, a notice is tagged "NOTICE: ".
TEST_F(LogTest, WithoutHandlerLinesKeepTheirTags) {
  xpltest::StderrCapture capture;
  xpltest::DebugOn debug;
  xPL_Error("shown %d", 2);
  xPL_Debug("visible %d", 3);
  loseTheHub();
  xpl::notice("now using IPv4 address %s", "198.51.100.1");
  const std::string text = capture.stop();
  const std::regex lines(
      "\\d{2}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ERROR: shown 2\n"
      "\\d{2}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} xPL_DEBUG: visible 3\n"
      "\\d{2}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} xPL_DEBUG: " +
      kHubLost +
      "\n"
      "\\d{2}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} NOTICE: now using IPv4 address 198\\.51\\.100\\.1\n");
  EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

std::string deviceAndInode(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return "";
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// A program's logger with the library's lines routed through it: with
// JOURNAL_STREAM naming standard error each line leads with its priority;
// naming anything else, or malformed, or unset, no line does.
TEST_F(LogTest, JournalPriorityOnlyWhenStderrIsTheJournal) {
  constexpr support::Logger kLog{"probe"};
  struct Case {
    const char* name;
    bool journal;
  };
  const Case cases[] = {{"stderr itself", true},  {"another file", false}, {"malformed", false},
                        {"inode only", false},    {"unset", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::detail::stderrJournal = -1;
    xpltest::StderrCapture capture;
    const std::string self = deviceAndInode(STDERR_FILENO);
    const std::string name = c.name;
    if (name == "stderr itself") {
      ::setenv("JOURNAL_STREAM", self.c_str(), 1);
    } else if (name == "another file") {
      ::setenv("JOURNAL_STREAM", deviceAndInode(STDIN_FILENO).c_str(), 1);
    } else if (name == "malformed") {
      ::setenv("JOURNAL_STREAM", (self + "x").c_str(), 1);
    } else if (name == "inode only") {
      ::setenv("JOURNAL_STREAM", self.substr(self.find(':')).c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
    support::routeLibraryLines(kLog);
    {
      xpltest::DebugOn debug;
      xPL_Error("no socket");
      loseTheHub();
      xPL_Debug("detail %d", 1);
      kLog.warning("queue %s", "full");
      kLog.line("started");
      support::debugLine(kLog, "own detail");
    }
    support::debugLine(kLog, "not while debugging is off");
    const std::string text = capture.stop();
    const std::string p3 = c.journal ? "<3>" : "";
    const std::string p4 = c.journal ? "<4>" : "";
    const std::string p5 = c.journal ? "<5>" : "";
    const std::string p7 = c.journal ? "<7>" : "";
    EXPECT_EQ(text, p3 + "probe: no socket\n" + p5 + "probe: " + kHubLost + "\n" + p7 + "probe: detail 1\n" + p4 +
                        "probe: queue full\n" + p5 + "probe: started\n" + p7 + "probe: own detail\n");
    xPL_setLogHandler(nullptr, nullptr);
  }
}

}  // namespace
