// Log lines, comparisons, conversions and the library's command-line switches.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "capture.h"
#include "xPL.h"
#include "xPL_priv.h"

namespace {

// Every test starts and ends with debugging off and the interface name empty.
class UtilsTest : public ::testing::Test {
 protected:
  // Debugging and the broadcast interface are library-wide state, so both are reset before each
  // test so earlier tests cannot leak into it.
  void SetUp() override {
    xPL_setDebugging(FALSE);
    xPL_setBroadcastInterface("");
  }
  // Resetting again leaves later tests in this binary the same starting state.
  void TearDown() override {
    xPL_setDebugging(FALSE);
    xPL_setBroadcastInterface("");
  }
};

// ---------------------------------------------------------------------------
// Log lines
// ---------------------------------------------------------------------------

TEST_F(UtilsTest, DebugLinesOnlyWhileDebuggingErrorLinesAlways) {
  // The capture collects stderr until stop(). The two Debug calls made while debugging is off must
  // leave nothing, which is why the pattern below expects exactly two lines.
  xpltest::StderrCapture capture;
  xPL_Debug("hidden %d", 1);
  xPL_Error("shown %d", 2);
  xPL_setDebugging(TRUE);
  EXPECT_EQ(xPL_isDebugging(), TRUE);
  xPL_Debug("visible %d", 3);
  xPL_setDebugging(FALSE);
  xPL_Debug("hidden again");
  const std::string text = capture.stop();

  // Timestamp "%y/%m/%d %H:%M:%S ", the tag, the message, one newline.
  const std::regex lines(
      "\\d{2}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ERROR: shown 2\n"
      "\\d{2}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} xPL_DEBUG: visible 3\n");
  // regex_match must cover the whole capture, so an extra, missing or reordered line fails.
  EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

// The expanded text is written as it stands: percent signs inside it are not read as a format a
// second time. capture.messages() gives the message parts without timestamp and tag.
TEST_F(UtilsTest, ExpandedMessageIsWrittenVerbatim) {
  xpltest::StderrCapture capture;
  xPL_setDebugging(TRUE);
  xPL_Debug("%s", "100% of %s and %d");
  xPL_Error("%s", "%n%n%n");
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "100% of %s and %d");
  EXPECT_EQ(messages[1], "%n%n%n");
}

// The timestamp "yy/mm/dd hh:mm:ss " takes 18 characters (8 + 1 + 8 + 1), so substr(18) starts at
// the tag. A message already ending in a newline still gets the line's own newline, which gives
// two.
TEST_F(UtilsTest, MessageEndingInNewlineGetsItsOwnNewlineToo) {
  xpltest::StderrCapture capture;
  xPL_Error("two lines\n");
  const std::string text = capture.stop();
  ASSERT_GE(text.size(), 18u);
  EXPECT_EQ(text.substr(18), "ERROR: two lines\n\n");
}

// The line buffer holds 512 bytes: 510 characters, the newline and the NUL.
TEST_F(UtilsTest, OverlongLineIsCutAndStillEndsInNewline) {
  // With the 18-character timestamp and the 7-character "ERROR: " tag, a message of 510 - 18 - 7 =
  // 485 characters fills the line exactly. The 11-character "xPL_DEBUG: " tag leaves 481. The
  // longer messages must be cut to the same size.
  const struct {
    const char* name;
    std::size_t messageLength;
    bool debug;
  } cases[] = {
      {"error fits exactly", 510 - 18 - 7, false},
      {"error one over", 510 - 18 - 7 + 1, false},
      {"error far over", 5000, false},
      {"debug fits exactly", 510 - 18 - 11, true},
      {"debug far over", 3000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message(c.messageLength, 'm');
    xpltest::StderrCapture capture;
    xPL_setDebugging(c.debug ? TRUE : FALSE);
    if (c.debug)
      xPL_Debug("%s", message.c_str());
    else
      xPL_Error("%s", message.c_str());
    xPL_setDebugging(FALSE);
    const std::string text = capture.stop();
    const std::size_t tagLength = c.debug ? 11 : 7;
    // For a 5000-character error, min(5000, 485) = 485, so the expected text is 18 + 7 + 485 + 1 =
    // 511 bytes, with the newline kept after the cut.
    const std::size_t expectedMessage = std::min(c.messageLength, std::size_t{510} - 18 - tagLength);
    EXPECT_EQ(text.size(), 18 + tagLength + expectedMessage + 1);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // Exactly one newline means the cut neither drops the line's end nor splits it in two.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  }
}

// ---------------------------------------------------------------------------
// Comparison and case
// ---------------------------------------------------------------------------

TEST_F(UtilsTest, CompareIgnoreCaseOrdersByLengthFirst) {
  // xPL_strcmpIgnoreCase compares lengths first, so the shorter text is less whatever its letters.
  // Texts of equal length are compared byte by byte after folding a-z, and the result is always
  // -1, 0 or 1 in these cases.
  const struct {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"abc", "ABC", 0},
      {"", "", 0},
      {"Z", "aa", -1},  // the shorter text first, whatever its letters
      {"aa", "Z", 1},
      {"ab", "AC", -1},
      {"AC", "ab", 1},
      {"osd.basic", "OSD.BASIC", 0},
      {"a[", "A{", -1},          // only a-z fold: '[' (0x5B) < '{' (0x7B)
      {"\xe9", "\xc9", 1},       // bytes above 0x7F do not fold
      {"\x80", "A", -1},         // and compare as signed: 0x80 is negative
      {"abc", "abd", -1},
      {"hbeat.app", "hbeat.end", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.a + "\" vs \"" + c.b + "\"");
    EXPECT_EQ(xPL_strcmpIgnoreCase(c.a, c.b), c.expected);
  }
}

// The limited form cuts each text to maxChars and then applies the same length-first rule. At 4,
// "osd.basic" becomes "osd.", which is 4 long against "OSD" at 3, giving 1. At 3 both read "osd",
// giving 0. A limit of 0 leaves two empty texts, which are equal.
TEST_F(UtilsTest, CompareIgnoreCaseWithLimit) {
  const struct {
    const char* a;
    const char* b;
    int maxChars;
    int expected;
  } cases[] = {
      {"osd.basic", "OSD", 3, 0},
      {"osd.basic", "OSD", 4, 1},  // lengths 4 and 3
      {"OSD", "osd.basic", 4, -1},
      {"abcdef", "ABCxyz", 3, 0},
      {"abcdef", "ABCxyz", 4, -1},
      {"abc", "xyz", 0, 0},
      {"abc", "xyz", -5, 0},  // a negative limit cuts both texts to nothing
      {"abc", "ABC", 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b + " / " + std::to_string(c.maxChars));
    EXPECT_EQ(xPL_strncmpIgnoreCase(c.a, c.b, c.maxChars), c.expected);
  }
}

// Null is less than any text, the empty one included, and equals only null. The limited form
// follows the same rule.
TEST_F(UtilsTest, NullTextEqualsOnlyNullAndComesFirst) {
  EXPECT_EQ(xPL_strcmpIgnoreCase(nullptr, nullptr), 0);
  EXPECT_EQ(xPL_strcmpIgnoreCase(nullptr, ""), -1);
  EXPECT_EQ(xPL_strcmpIgnoreCase("", nullptr), 1);
  EXPECT_EQ(xPL_strncmpIgnoreCase(nullptr, "a", 1), -1);
}

// Upcase works in place and changes only a-z. Digits, punctuation, '{' and bytes above 0x7F keep
// their value, and a null pointer does nothing.
TEST_F(UtilsTest, UpcaseFoldsOnlyAsciiLetters) {
  char text[] = "osd.Basic-1_z\xe9\xff{";
  xPL_Upcase(text);
  EXPECT_STREQ(text, "OSD.BASIC-1_Z\xe9\xff{");
  xPL_Upcase(nullptr);  // ignored
}

// ---------------------------------------------------------------------------
// Numbers and text
// ---------------------------------------------------------------------------

TEST_F(UtilsTest, NibbleConversions) {
  // Over 0..15 the two conversions are inverses using uppercase digits only. Out-of-range values
  // give '*'. Lowercase letters, 'G', and the characters just beside the digit and letter ranges
  // ('/', ':', '@') give -1.
  const char* digits = "0123456789ABCDEF";
  for (int v = 0; v < 16; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(xpl::nibbleToHex(v), digits[v]);
    EXPECT_EQ(xpl::hexToNibble(digits[v]), v);
  }
  for (int v : {-1, 16, 255, INT_MIN}) EXPECT_EQ(xpl::nibbleToHex(v), '*') << v;
  for (char c : {'a', 'f', 'G', 'g', ' ', '\0', '/', ':', '@'}) EXPECT_EQ(xpl::hexToNibble(c), -1) << int(c);
}

// The expectations fit a high digit of (value / 16) % 16 and a low digit of value % 16 under C's
// truncating division. 300 gives 18 % 16 = 2 and 12, which is "2C". -16 gives -1 and 0, which is
// "*0", because a negative digit prints as '*'.
TEST_F(UtilsTest, IntToHex) {
  const struct {
    int value;
    const char* expected;
  } cases[] = {
      {0, "00"}, {10, "0A"}, {255, "FF"}, {300, "2C"}, {-1, "0*"}, {-16, "*0"}, {-17, "**"}, {16, "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_STREQ(xPL_intToHex(c.value), c.expected);
  }
}

// Only the first two characters are read, as uppercase hex, so "0A7" gives 10 and its third
// character is ignored. Lowercase letters, a single digit, an empty text, a leading space and null
// all fail.
TEST_F(UtilsTest, HexToInt) {
  const struct {
    const char* text;
    Bool ok;
    int expected;
  } cases[] = {
      {"FF", TRUE, 255}, {"00", TRUE, 0},     {"0A7", TRUE, 10}, {"7f", FALSE, 0}, {"ff", FALSE, 0},
      {"G0", FALSE, 0},  {"F", FALSE, 0},     {"", FALSE, 0},    {" 1", FALSE, 0}, {"A0", TRUE, 160},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int value = -12345;
    EXPECT_EQ(xPL_hexToInt(c.text, &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.expected : -12345);  // untouched on failure
  }
  int value = 0;
  EXPECT_EQ(xPL_hexToInt(nullptr, &value), FALSE);
}

// Leading whitespace and a sign are accepted, but anything after the digits is refused, so "0x10"
// stops at 'x' and fails. Out-of-range values clamp to INT_MAX or INT_MIN and still succeed. An
// empty text succeeds with 0, while a lone space or sign fails.
TEST_F(UtilsTest, StrToIntFollowsStrtolAndClamps) {
  const struct {
    const char* text;
    Bool ok;
    int expected;
  } cases[] = {
      {"42", TRUE, 42},
      {"-7", TRUE, -7},
      {"+5", TRUE, 5},
      {" 12", TRUE, 12},
      {"\t\n8", TRUE, 8},
      {"", TRUE, 0},
      {"007", TRUE, 7},
      {"2147483647", TRUE, INT_MAX},
      {"2147483648", TRUE, INT_MAX},
      {"99999999999999999999999", TRUE, INT_MAX},
      {"-2147483648", TRUE, INT_MIN},
      {"-2147483649", TRUE, INT_MIN},
      {"-99999999999999999999999", TRUE, INT_MIN},
      {"12a", FALSE, 0},
      {"0x10", FALSE, 0},
      {" ", FALSE, 0},
      {"-", FALSE, 0},
      {"+", FALSE, 0},
      {"12 ", FALSE, 0},
      {"1.5", FALSE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    int value = -12345;
    EXPECT_EQ(xPL_strToInt(c.text, &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.expected : -12345);
  }
}

// Both calls return the same buffer, so a later call overwrites an earlier result: decimal now
// reads "AB". A caller must copy a result before converting again. INT_MIN is written as
// -2147483647 - 1 because 2147483648 does not fit in an int.
TEST_F(UtilsTest, IntToStrAndIntToHexShareOneBuffer) {
  const String decimal = xPL_intToStr(-2147483647 - 1);
  EXPECT_STREQ(decimal, "-2147483648");
  const String hex = xPL_intToHex(171);
  EXPECT_EQ(decimal, hex);  // the same buffer
  EXPECT_STREQ(decimal, "AB");
  EXPECT_STREQ(xPL_intToStr(0), "0");
  EXPECT_STREQ(xPL_intToStr(3865), "3865");
}

// ---------------------------------------------------------------------------
// Command-line switches
// ---------------------------------------------------------------------------

struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
  // This is passed as the parse's third argument. With TRUE the debug switch still acts, but no
  // confirmation line is written.
  Bool silent;
  std::vector<std::string> kept;
  const char* interface;  // expected interface name afterwards
  bool debugging;
  int confirmationLines;  // "Ostrale debugging enabled" lines
};

// A library switch and its value are removed, later arguments slide down, and argc shrinks.
// Position 0 is never removed, yet a switch there still acts, and its value is taken away.
// "-interface" takes whatever follows, even another switch, and a trailing one with nothing after
// it is just dropped. An "=" after a single dash, a capital letter or a third dash stops a switch
// from acting.
TEST_F(UtilsTest, ParseCommonArgsRemovesTheLibrarySwitches) {
  const ArgsCase cases[] = {
      {"debug", {"prog", "-xpldebug", "-d"}, FALSE, {"prog", "-d"}, "", true, 1},
      {"debug silently", {"prog", "-xpldebug", "-d"}, TRUE, {"prog", "-d"}, "", true, 0},
      {"interface", {"prog", "-interface", "eth1", "-d", "x"}, FALSE, {"prog", "-d", "x"}, "eth1", false, 0},
      {"interface takes whatever follows", {"prog", "-interface", "-d"}, FALSE, {"prog"}, "-d", false, 0},
      {"last interface wins", {"prog", "-interface", "a", "-interface", "b"}, FALSE, {"prog"}, "b", false, 0},
      {"trailing interface dropped", {"prog", "-d", "-interface"}, FALSE, {"prog", "-d"}, "", false, 0},
      {"look-alikes kept",
       {"prog", "-interface=eth0", "-XPLDEBUG", "-Interface", "--Interface", "--interfaces", "---xpldebug"},
       FALSE,
       {"prog", "-interface=eth0", "-XPLDEBUG", "-Interface", "--Interface", "--interfaces", "---xpldebug"},
       "",
       false,
       0},
      {"double-dash spellings", {"prog", "--interface", "eth2", "x", "--xpldebug"}, FALSE, {"prog", "x"}, "eth2", true, 1},
      {"double-dash with =", {"prog", "--interface=eth3", "x"}, FALSE, {"prog", "x"}, "eth3", false, 0},
      {"spellings mixed, last wins", {"prog", "--interface=a", "-interface", "b", "--interface", "c"}, FALSE, {"prog"},
       "c", false, 0},
      {"switch at position 0 acts but stays", {"-xpldebug", "a"}, FALSE, {"-xpldebug", "a"}, "", true, 1},
      {"interface at position 0", {"-interface", "lo", "a"}, FALSE, {"-interface", "a"}, "lo", false, 0},
      {"each debug acts", {"prog", "-xpldebug", "x", "-xpldebug"}, FALSE, {"prog", "x"}, "", true, 2},
      {"nothing to remove", {"prog", "a", "b"}, FALSE, {"prog", "a", "b"}, "", false, 0},
      {"program only", {"prog"}, FALSE, {"prog"}, "", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases run in one test body and each one checks the resulting state, so debugging and the
    // interface are reset first.
    xPL_setDebugging(FALSE);
    xPL_setBroadcastInterface("");
    // storage owns the mutable strings and argv holds their data pointers, as main would receive
    // them. original keeps those pointers so entries past the new argc can be compared afterwards.
    std::vector<std::string> storage = c.args;
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    const std::vector<char*> original = argv;
    int argc = static_cast<int>(argv.size());

    xpltest::StderrCapture capture;
    EXPECT_EQ(xPL_parseCommonArgs(&argc, argv.data(), c.silent), TRUE);
    // Debugging is read before being switched off, because the reset that follows would hide the
    // parse's effect.
    const bool debuggingAfter = xPL_isDebugging() == TRUE;
    xPL_setDebugging(FALSE);
    capture.stop();

    ASSERT_EQ(argc, static_cast<int>(c.kept.size()));
    for (int i = 0; i < argc; ++i) EXPECT_STREQ(argv[static_cast<std::size_t>(i)], c.kept[static_cast<std::size_t>(i)].c_str()) << i;
    // Positions past the new count keep what they held.
    for (std::size_t i = static_cast<std::size_t>(argc); i < argv.size(); ++i) EXPECT_EQ(argv[i], original[i]) << i;
    EXPECT_STREQ(xPL_getBroadcastInterface(), c.interface);
    EXPECT_EQ(capture.countContaining("Ostrale debugging enabled"), c.confirmationLines);
    if (c.confirmationLines > 0) {
      EXPECT_TRUE(capture.hasMessage("Ostrale debugging enabled"));
    }
    // None of these switches changes the connection type, which stays xcViaHub in every case.
    EXPECT_EQ(xPL_getParsedConnectionType(), xcViaHub);
    EXPECT_EQ(debuggingAfter, c.debugging);
  }
}

TEST_F(UtilsTest, ParseCommonArgsSwitchesDebuggingOn) {
  std::string prog = "prog", debug = "-xpldebug";
  char* argv[] = {prog.data(), debug.data(), nullptr};
  int argc = 2;
  xpltest::StderrCapture capture;
  xPL_parseCommonArgs(&argc, argv, FALSE);
  EXPECT_EQ(xPL_isDebugging(), TRUE);
  xPL_setDebugging(FALSE);
  EXPECT_EQ(argc, 1);
  // The confirmation is a debug line.
  EXPECT_NE(capture.text().find("xPL_DEBUG: Ostrale debugging enabled\n"), std::string::npos);
}

// A count of 0 leaves the list alone, and a null count pointer is accepted too; both return TRUE.
TEST_F(UtilsTest, ParseCommonArgsLeavesAnEmptyListEmpty) {
  char* argv[] = {nullptr};
  int argc = 0;
  EXPECT_EQ(xPL_parseCommonArgs(&argc, argv, FALSE), TRUE);
  EXPECT_EQ(argc, 0);
  EXPECT_EQ(xPL_parseCommonArgs(nullptr, argv, FALSE), TRUE);
}

// The name is handed on as given; the network unit keeps it within the
// system's interface-name limit.
TEST_F(UtilsTest, ParseCommonArgsHandsLongInterfaceNamesOnSafely) {
  // A 200-character name is taken and removed from argv. What the library holds afterwards,
  // measured with strlen, must not exceed kMaxInterfaceNameLength.
  std::string prog = "prog", sw = "-interface", name(200, 'n');
  char* argv[] = {prog.data(), sw.data(), name.data(), nullptr};
  int argc = 3;
  xpltest::StderrCapture capture;
  xPL_parseCommonArgs(&argc, argv, FALSE);
  EXPECT_EQ(argc, 1);
  const String held = xPL_getBroadcastInterface();
  ASSERT_NE(held, nullptr);
  EXPECT_LE(std::strlen(held), static_cast<std::size_t>(xpl::kMaxInterfaceNameLength));
}

}  // namespace
