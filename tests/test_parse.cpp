// The datagram reader: a table of good and malformed datagrams with the
// message each gives (or the debug lines that drop it), then the block
// reader, the binary decoder and the hub-echo test on their own.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "datagram_table.h"
#include "debug_on.h"
#include "xPL_priv.h"

namespace {

using xpltest::command;
using xpltest::datagram;
using xpltest::hex;
using xpltest::kHeader;
using xpltest::summary;

using xpltest::DebugOn;

TEST(ParseTest, DatagramTable) {
  for (const xpltest::ParseCase& c : xpltest::parseCases()) {
    SCOPED_TRACE(c.name);
    // The capture is made outside the debug scope so it stays alive for capture.stop(), which
    // prints what was written when an ASSERT fails.
    xpltest::StderrCapture capture;
    xPL_MessagePtr m = nullptr;
    {
      // Debugging is on only around the parse, so the lines checked against the row come from the
      // reader.
      DebugOn debug;
      m = xpl::parseMessage(c.text.c_str());
    }
    if (c.expected.empty()) {
      EXPECT_EQ(m, nullptr) << summary(m);
      EXPECT_TRUE(xpltest::linesInOrder(capture.messages(), c.lines));
    } else {
      ASSERT_NE(m, nullptr) << capture.stop();
      EXPECT_TRUE(xPL_isReceivedMessage(m));
      EXPECT_EQ(summary(m), c.expected);
    }
    // Also reached for refused rows, where m is null.
    xPL_releaseMessage(m);
  }
}

TEST(ParseTest, BinaryPairKeepsItsBytesAndLength) {
  // A '!' marks a binary value. The hex text 00FF10 decodes to three bytes, one of them zero, so
  // the length is kept beside the bytes and not found by their end.
  xPL_MessagePtr m = xpl::parseMessage(command("data!00FF10\n").c_str());
  ASSERT_NE(m, nullptr);
  xPL_NameValuePairPtr pair = xPL_getNamedValuePair(xPL_getMessageBody(m), "data");
  ASSERT_NE(pair, nullptr);
  EXPECT_TRUE(pair->isBinary);
  ASSERT_EQ(pair->binaryLength, 3);
  EXPECT_EQ(hex(reinterpret_cast<const unsigned char*>(pair->itemValue), 3), "00FF10");
  // A binary value is not a text value.
  EXPECT_EQ(xPL_getMessageNamedValue(m, "data"), nullptr);
  xPL_releaseMessage(m);
}

// ---------------------------------------------------------------------------
// The block reader on its own
// ---------------------------------------------------------------------------

class BlockTest : public ::testing::Test {
 protected:
  void SetUp() override { list_ = xPL_newNamedValueList(); }
  void TearDown() override {
    xPL_FreeStr(header_);
    xPL_freeNamedValueList(list_);
  }
  // Frees the header left by the previous call and resets it to null before parsing. This lets one
  // fixture run a loop of cases and shows whether a refused block left a header.
  int parse(const char* text, Bool upper = FALSE) {
    xPL_FreeStr(header_);
    header_ = nullptr;
    return xpl::parseBlock(text, &header_, list_, upper);
  }
  String header_ = nullptr;
  xPL_NameValueListPtr list_ = nullptr;
};

TEST_F(BlockTest, AnswersTheCharactersTheBlockTook) {
  // The answer counts characters: "osd.basic\n" is 10, "{\n" brings it to 12, "x=1\n" to 16 and
  // "}\n" to 18. "next block" is left for a following call.
  EXPECT_EQ(parse("osd.basic\n{\nx=1\n}\nnext block"), 18);
  EXPECT_STREQ(header_, "osd.basic");
  ASSERT_EQ(xPL_getNamedValueCount(list_), 1);
  EXPECT_STREQ(xPL_getNamedValue(list_, "x"), "1");
}

TEST_F(BlockTest, AnswersZeroWhenThereIsNoBlock) {
  // Text holding only white space, line ends or the bytes \x85 and \xA0 counts as no block, not as
  // an error.
  for (const char* text : {"", " ", "\n\n\t \r\n", "\x85\xA0\n"}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(parse(text), 0);
    EXPECT_EQ(header_, nullptr);
  }
}

TEST_F(BlockTest, AnswersMinusTheOffendingPosition) {
  struct Case {
    const char* text;
    int answer;
  };
  // Each answer is minus the zero-based index of the offending character. Running out counts the
  // index just past the end: "h" gives -1, and the 8-character "h\n{\na=1\n" gives -8. For "b!0g"
  // the index is that of the LF after the value, 8.
  const Case cases[] = {
      {"h\nx", -2},            // wanted "{"
      {"h\n{x", -3},           // wanted LF
      {"h\n{\n}}", -5},        // wanted LF after "}"
      {"h\n{\na=1\n", -8},     // ran out: minus the text's length
      {"h", -1},               // ran out inside the header
      {"h\n{\nb!0g\n}\n", -8}, // undecodable binary: the LF ending its value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(parse(c.text), c.answer);
    // A refused block leaves no header, even when its header line was read in full.
    EXPECT_EQ(header_, nullptr);
  }
}

TEST_F(BlockTest, PairsBeforeAnErrorStayInTheList) {
  // The text ends after c=3 with no line end, so only a and b were complete when the block was
  // refused.
  EXPECT_LT(parse("h\n{\na=1\nb=2\nc=3"), 0);
  EXPECT_EQ(xPL_getNamedValueCount(list_), 2);
}

TEST_F(BlockTest, ForcedUpperCaseTurnsEveryLetter) {
  // Upper-casing covers the header, the names and the values, and the space inside the value is
  // kept.
  EXPECT_GT(parse("osd.basic\n{\nName=Value x\n}\n", TRUE), 0);
  EXPECT_STREQ(header_, "OSD.BASIC");
  xPL_NameValuePairPtr pair = xPL_getNamedValuePairAt(list_, 0);
  EXPECT_STREQ(pair->itemName, "NAME");
  EXPECT_STREQ(pair->itemValue, "VALUE X");
}

// ---------------------------------------------------------------------------
// Binary decoding
// ---------------------------------------------------------------------------

TEST(TextToBinaryTest, Table) {
  struct Case {
    const char* text;
    const char* bytes;  // as hex; null: refused
  };
  // Only upper-case hex of even length decodes, so "0a", "ff", "0", "007" and "0 " are refused.
  // The empty text is accepted as zero bytes.
  const Case cases[] = {
      {"", ""},           {"00", "00"},       {"007FFF", "007FFF"}, {"ABCDEF0123456789", "ABCDEF0123456789"},
      {"0a", nullptr},    {"0", nullptr},     {"007", nullptr},     {"G0", nullptr},
      {"0 ", nullptr},    {"ff", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // length starts at -1 so that a refusal which still wrote it would show.
    int length = -1;
    unsigned char* bytes = xpl::textToBinary(c.text, &length);
    if (c.bytes == nullptr) {
      EXPECT_EQ(bytes, nullptr);
      EXPECT_EQ(length, -1) << "length untouched on failure";
    } else {
      ASSERT_NE(bytes, nullptr) << "an empty value is 0 bytes, not a failure";
      // Two hex digits make one byte: "007FFF" gives length 3.
      EXPECT_EQ(length, static_cast<int>(std::strlen(c.bytes) / 2));
      EXPECT_EQ(hex(bytes, length), c.bytes);
    }
    std::free(bytes);
  }
}

// ---------------------------------------------------------------------------
// Hub echo
// ---------------------------------------------------------------------------

class HubEchoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saves the globals that isHubEcho compares against and sets known values. TearDown puts them
    // back so that other tests see the old ones.
    savedAddr_ = xpl::xPLInterfaceAddr;
    savedPort_ = xpl::xPLPort;
    ASSERT_EQ(inet_pton(AF_INET, "198.51.100.1", &xpl::xPLInterfaceAddr), 1);
    xpl::xPLPort = 50123;
  }
  void TearDown() override {
    xpl::xPLInterfaceAddr = savedAddr_;
    xpl::xPLPort = savedPort_;
  }
  in_addr savedAddr_{};
  int savedPort_ = 0;
};

TEST_F(HubEchoTest, OnlyTheDevicesOwnHeartbeatIsAnEcho) {
  struct Case {
    const char* name;
    const char* schema;
    const char* body;
    bool echo;
  };
  // An echo needs port to equal xPLPort and remote-ip to equal the interface address, in schema
  // class hbeat or config in any letter case. Pair order and schema type make no difference, and a
  // port written with a leading zero does not match.
  const Case cases[] = {
      {"own heartbeat", "hbeat.app", "interval=5\nport=50123\nremote-ip=198.51.100.1\n", true},
      {"own config heartbeat, class in capitals", "CONFIG.app", "port=50123\nremote-ip=198.51.100.1\n", true},
      {"own goodbye (type not looked at)", "hbeat.end", "remote-ip=198.51.100.1\nport=50123\n", true},
      {"another device on this host", "hbeat.app", "port=50124\nremote-ip=198.51.100.1\n", false},
      {"another host", "hbeat.app", "port=50123\nremote-ip=198.51.100.2\n", false},
      {"port with a leading zero", "hbeat.app", "port=050123\nremote-ip=198.51.100.1\n", false},
      {"port missing", "hbeat.app", "remote-ip=198.51.100.1\n", false},
      {"address missing", "hbeat.app", "port=50123\n", false},
      {"binary port", "hbeat.app", "port!C3CB\nremote-ip=198.51.100.1\n", false},
      {"other schema class", "osd.basic", "port=50123\nremote-ip=198.51.100.1\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xPL_MessagePtr m = xpl::parseMessage(datagram("xpl-stat", kHeader, c.schema, c.body).c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(xpl::isHubEcho(m), c.echo ? TRUE : FALSE);
    xPL_releaseMessage(m);
  }
  // A datagram with only its header block parses with an empty body, which has no port or address,
  // so it is no echo.
  xPL_MessagePtr headerOnly = xpl::parseMessage(("xpl-stat\n{\n" + kHeader + "}\n").c_str());
  ASSERT_NE(headerOnly, nullptr);
  EXPECT_FALSE(xpl::isHubEcho(headerOnly));
  xPL_releaseMessage(headerOnly);
}

}  // namespace
