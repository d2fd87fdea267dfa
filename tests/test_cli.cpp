// The command line every program shares: the library's switches in both
// spellings, checked by the programs exactly where the library takes them,
// and the manual pages agreeing with --version.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "command_line.h"
#include "program_version.h"
#include "xPL.h"

namespace {

struct SwitchCase {
  const char* what;
  std::vector<std::string> args;  // after the program's name
  support::InterfaceAbsence absence;
  std::string reason;               // fragment of the check's reason; "" when usable
  const char* interface;            // what the library holds after taking them (when usable)
  std::vector<std::string> kept;    // what the library leaves (when usable)
};

// A name the check lets through is the very name the library takes, in
// every spelling, and every spelling the library takes is checked: a
// spelling checked but not taken (or taken unchecked) would leave the
// library to start on an interface of its own choosing.
TEST(CommandLine, InterfaceSwitchesAreCheckedWhereTheLibraryTakesThem) {
  using support::InterfaceAbsence;
  const std::string tooLong(support::kMaxInterfaceName + 1, 'e');
  const SwitchCase cases[] = {
      {"old spelling", {"-interface", "lo", "x"}, InterfaceAbsence::kRefused, "", "lo", {"x"}},
      {"GNU spelling", {"x", "--interface", "lo"}, InterfaceAbsence::kRefused, "", "lo", {"x"}},
      {"GNU spelling with =", {"--interface=lo", "x"}, InterfaceAbsence::kRefused, "", "lo", {"x"}},
      {"debug in both spellings", {"--xpldebug", "-xpldebug", "x"}, InterfaceAbsence::kRefused, "", "", {"x"}},
      {"missing name, GNU", {"x", "--interface"}, InterfaceAbsence::kWaitedFor, "--interface needs an interface name",
       "", {}},
      {"empty name after =", {"--interface=", "x"}, InterfaceAbsence::kWaitedFor,
       "--interface needs an interface name", "", {}},
      {"empty name, old", {"-interface", "", "x"}, InterfaceAbsence::kWaitedFor, "-interface needs an interface name",
       "", {}},
      {"over-long after =", {"--interface=" + tooLong}, InterfaceAbsence::kWaitedFor, "is longer than 15 characters",
       "", {}},
      // A one-shot tool refuses a name that is not there, and says where to look.
      {"absent, refused", {"--interface=nosuch0"}, InterfaceAbsence::kRefused,
       "no network interface named 'nosuch0'; `ip link` lists those there are", "", {}},
      {"absent, waited for", {"--interface", "nosuch0"}, InterfaceAbsence::kWaitedFor, "", "nosuch0", {}},
      {"every switch checked, not only the first", {"-interface", "lo", "--interface=nosuch0"},
       InterfaceAbsence::kRefused, "no network interface named 'nosuch0'", "", {}},
      // Not the library's: left for the program's own parser to refuse.
      {"look-alikes", {"--interfaces", "x", "--Interface=lo"}, InterfaceAbsence::kRefused, "", "",
       {"--interfaces", "x", "--Interface=lo"}},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> storage{"prog"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage.size());

    const std::string reason = support::checkInterfaceSwitches(argc, argv.data(), c.absence);
    if (!c.reason.empty()) {
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
      EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
      continue;
    }
    EXPECT_EQ(reason, "");
    xPL_setBroadcastInterface("");
    xpltest::StderrCapture quiet;  // the debug switch's own line
    xPL_parseCommonArgs(&argc, argv.data(), TRUE);
    quiet.stop();
    xPL_setDebugging(FALSE);
    EXPECT_STREQ(xPL_getBroadcastInterface(), c.interface);
    std::vector<std::string> kept(argv.begin() + 1, argv.begin() + argc);
    EXPECT_EQ(kept, c.kept);
  }
  xPL_setBroadcastInterface("");
}

// The help text of the library's switches names both spellings, and every
// help's last lines before the exit statuses are --help and --version.
TEST(CommandLine, SharedHelpNamesBothSpellings) {
  const std::string common = support::kCommonSwitchesHelp;
  for (const char* part : {"--interface NAME", "--xpldebug", "-interface and -xpldebug"})
    EXPECT_NE(common.find(part), std::string::npos) << part;
  const std::string helpVersion = support::kHelpVersionHelp;
  EXPECT_NE(helpVersion.find("-h, --help"), std::string::npos);
  EXPECT_NE(helpVersion.find("--version"), std::string::npos);
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The manual pages' footers name the version --version prints, all of them
// the same date; their OPTIONS name the GNU spellings and --version, and
// every page has its EXIT STATUS.
TEST(CommandLine, ManualPagesAgreeWithTheVersion) {
  struct Page {
    const char* file;
    bool speaksXpl;
  };
  const Page pages[] = {{"tarnwick.8", true},
                        {"xpl-hub.8", true},
                        {"xpl-send.1", true},
                        {"xpl-logger.1", true},
                        {"growl-listen.1", false}};
  const std::regex footer(R"re(^\.TH (\S+) ([18]) "([^"]+)" "tarnwick ([^"]+)" "[^"]+"$)re");
  std::string firstDate;
  for (const Page& page : pages) {
    SCOPED_TRACE(page.file);
    const std::string text = readText(std::string(XPL_SOURCE_DIR) + "/packaging/man/" + page.file);
    ASSERT_FALSE(text.empty());
    const std::string first = text.substr(0, text.find('\n'));
    std::smatch match;
    ASSERT_TRUE(std::regex_match(first, match, footer)) << first;
    EXPECT_EQ(match[4].str(), support::kProgramVersion);
    if (firstDate.empty()) firstDate = match[3].str();
    EXPECT_EQ(match[3].str(), firstDate);

    const std::size_t options = text.find("\n.SH OPTIONS\n");
    ASSERT_NE(options, std::string::npos);
    const std::size_t next = text.find("\n.SH ", options + 1);
    const std::string optionsText = text.substr(options, next - options);
    EXPECT_NE(optionsText.find("\\-\\-version"), std::string::npos);
    EXPECT_NE(optionsText.find("\\-\\-help"), std::string::npos);
    if (page.speaksXpl) {
      EXPECT_NE(optionsText.find("\\-\\-interface"), std::string::npos);
      EXPECT_NE(optionsText.find("\\-\\-xpldebug"), std::string::npos);
    }
    EXPECT_NE(text.find("\n.SH EXIT STATUS\n"), std::string::npos);
  }
}

}  // namespace
