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
#include "xPL_priv.h"

namespace {

struct DebugOn {
  DebugOn() { xPL_setDebugging(TRUE); }
  ~DebugOn() { xPL_setDebugging(FALSE); }
  DebugOn(const DebugOn&) = delete;
  DebugOn& operator=(const DebugOn&) = delete;
};

std::string hex(const unsigned char* bytes, int length) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

std::string textOf(const char* text) { return text == nullptr ? "-" : text; }

// One line that shows everything the reader put into a message.
std::string summary(xPL_MessagePtr m) {
  static const char* const types[] = {"any", "cmnd", "stat", "trig"};
  const int type = static_cast<int>(m->messageType);
  std::string out = (type >= 0 && type <= 3) ? types[type] : "?";
  out += " hop=" + std::to_string(m->hopCount);
  out += " src=" + textOf(m->sourceVendor) + "/" + textOf(m->sourceDeviceID) + "/" +
         textOf(m->sourceInstanceID);
  if (m->isBroadcastMessage) {
    out += " tgt=*";
  } else if (m->isGroupMessage) {
    out += " grp=" + textOf(m->groupName);
  } else {
    out += " tgt=" + textOf(m->targetVendor) + "/" + textOf(m->targetDeviceID) + "/" +
           textOf(m->targetInstanceID);
  }
  out += " schema=" + textOf(m->schemaClass) + "/" + textOf(m->schemaType) + " body=";
  for (int i = 0; i < xPL_getNamedValueCount(m->messageBody); ++i) {
    const xPL_NameValuePairPtr p = m->messageBody->namedValues[i];
    out += "[" + textOf(p->itemName);
    if (p->isBinary)
      out += "!" + hex(reinterpret_cast<const unsigned char*>(p->itemValue), p->binaryLength);
    else
      out += "=" + textOf(p->itemValue);
    out += "]";
  }
  return out;
}

const std::string kHeader = "hop=1\nsource=a-b.c\ntarget=*\n";

std::string datagram(const std::string& keyword, const std::string& header, const std::string& schema,
                     const std::string& body) {
  return keyword + "\n{\n" + header + "}\n" + schema + "\n{\n" + body + "}\n";
}

std::string command(const std::string& body) { return datagram("xpl-cmnd", kHeader, "c.t", body); }

std::string withHeader(const std::string& header) { return datagram("xpl-cmnd", header, "c.t", ""); }

struct ParseCase {
  const char* name;
  std::string text;
  // Accepted: the summary of the message.  Dropped: empty.
  std::string expected;
  // Debug lines that must appear, in this order (dropped datagrams).
  std::vector<std::string> lines;
};

const std::string kPlain = "cmnd hop=1 src=a/b/c tgt=* schema=c/t body=";

std::vector<ParseCase> parseCases() {
  const std::string longGroup = "abcdefghijklmnopqrst";  // 20 characters
  std::vector<ParseCase> cases = {
      // --- accepted -------------------------------------------------------
      {"display command",
       "xpl-cmnd\n{\nhop=1\nsource=acme-panel.hall\ntarget=*\n}\nosd.basic\n{\ncommand=write\ntext=Door open\n}\n",
       "cmnd hop=1 src=acme/panel/hall tgt=* schema=osd/basic body=[command=write][text=Door open]", {}},
      {"keyword in capitals", datagram("XPL-STAT", kHeader, "c.t", ""),
       "stat hop=1 src=a/b/c tgt=* schema=c/t body=", {}},
      {"keyword in mixed case", datagram("Xpl-Trig", kHeader, "c.t", ""),
       "trig hop=1 src=a/b/c tgt=* schema=c/t body=", {}},
      {"blank lines and spaces before the keyword", "\n\n \t " + command(""), kPlain, {}},
      {"header names in any case", withHeader("HOP=1\nSource=a-b.c\nTARGET=*\n"), kPlain, {}},
      {"header lines in any order", withHeader("target=*\nsource=a-b.c\nhop=1\n"), kPlain, {}},
      {"extra and repeated header lines: the first counts",
       withHeader("x-extra=1\nhop=4\nsource=a-b.c\nhop=0\ntarget=*\nsource=bad\n"),
       "cmnd hop=4 src=a/b/c tgt=* schema=c/t body=", {}},
      {"hop count 9 is kept", withHeader("hop=9\nsource=a-b.c\ntarget=*\n"),
       "cmnd hop=9 src=a/b/c tgt=* schema=c/t body=", {}},
      {"hop count with sign and leading blank", withHeader("hop= +3\nsource=a-b.c\ntarget=*\n"),
       "cmnd hop=3 src=a/b/c tgt=* schema=c/t body=", {}},
      {"instance keeps further periods and dashes", withHeader("hop=1\nsource=a-b.c.d-e\ntarget=*\n"),
       "cmnd hop=1 src=a/b/c.d-e tgt=* schema=c/t body=", {}},
      {"explicit target", withHeader("hop=1\nsource=a-b.c\ntarget=Other-Dev.x.y\n"),
       "cmnd hop=1 src=a/b/c tgt=Other/Dev/x.y schema=c/t body=", {}},
      {"group target, prefix stored in capitals", withHeader("hop=1\nsource=a-b.c\ntarget=xpl-group.lights\n"),
       "cmnd hop=1 src=a/b/c grp=XPL-GROUP.lights schema=c/t body=", {}},
      {"group part cut to 16 characters",
       withHeader("hop=1\nsource=a-b.c\ntarget=Xpl-GROUP." + longGroup + "\n"),
       "cmnd hop=1 src=a/b/c grp=XPL-GROUP.abcdefghijklmnop schema=c/t body=", {}},
      {"value may hold '=' and '!'", command("expr=a=b!c\n"), kPlain + "[expr=a=b!c]", {}},
      {"'~', braces, tab and high bytes arrive as '|'", command("v=a~b{c}d\te\x80" "f\xE9g\n"),
       kPlain + "[v=a|b|c|d|e|f|g]", {}},
      {"empty value and repeated names", command("n=\nN=2\nn=3\n"), kPlain + "[n=][N=2][n=3]", {}},
      {"binary value, even upper-case digits", command("data!007FFF\n"), kPlain + "[data!007FFF]", {}},
      {"empty binary value", command("data!\n"), kPlain + "[data!]", {}},
      {"line without '=' joins the next name with '|'", command("junk\nname=v\n"), kPlain + "[junk|name=v]", {}},
      {"'}' drops a name begun on its line", command("half}\n"), kPlain, {}},
      {"schema type keeps further periods", datagram("xpl-cmnd", kHeader, "a.b.c", ""),
       "cmnd hop=1 src=a/b/c tgt=* schema=a/b.c body=", {}},
      {"empty schema type", datagram("xpl-cmnd", kHeader, "x.", ""), "cmnd hop=1 src=a/b/c tgt=* schema=x/ body=", {}},
      {"header block only", "xpl-stat\n{\n" + kHeader + "}\n", "stat hop=1 src=a/b/c tgt=* schema=-/- body=", {}},
      {"header block and blanks", "xpl-stat\n{\n" + kHeader + "}\n \n\t\n",
       "stat hop=1 src=a/b/c tgt=* schema=-/- body=", {}},
      {"whatever follows the second block is ignored", command("a=1\n") + "garbage{\n", kPlain + "[a=1]", {}},
      {"keyword of 127 characters in the second block", datagram("xpl-cmnd", kHeader, "c." + std::string(125, 't'), ""),
       "cmnd hop=1 src=a/b/c tgt=* schema=c/" + std::string(125, 't') + " body=", {}},
      {"name of 255 characters", command(std::string(255, 'n') + "=v\n"),
       kPlain + "[" + std::string(255, 'n') + "=v]", {}},
      {"value of 1499 characters", command("v=" + std::string(1499, 'x') + "\n"),
       kPlain + "[v=" + std::string(1499, 'x') + "]", {}},

      // --- dropped --------------------------------------------------------
      {"empty datagram", "", "", {"Error parsing message header"}},
      {"white space only", "  \n\t\n \n", "", {"Error parsing message header"}},
      {"keyword followed by a space", datagram("xpl-cmnd ", kHeader, "c.t", ""), "",
       {"Unknown message header of xpl-cmnd  - bad message"}},
      {"unknown keyword", datagram("xpl-note", kHeader, "c.t", ""), "",
       {"Unknown message header of xpl-note - bad message"}},
      {"CR LF line ends", "xpl-cmnd\r\n{\r\nhop=1\r\nsource=a-b.c\r\ntarget=*\r\n}\r\nc.t\r\n{\r\n}\r\n", "",
       {"Got invalid character parsing start of block -  \r at position 11 (wanted a LF)",
        "Error parsing message header"}},
      {"no '{' after the keyword", "xpl-cmnd\nhop=1\n", "",
       {"Got invalid character parsing start of block - h at position 9 (wanted a {)", "Error parsing message header"}},
      {"'}' not followed by LF", "xpl-cmnd\n{\n" + kHeader + "}x\n", "",
       {"Got invalid character parsing end of name/value -  x at position 40 (wanted a LF)",
        "Error parsing message header"}},
      {"header block cut short", "xpl-cmnd\n{\nhop=1\n", "",
       {"Ran out of characters parsing block", "Error parsing message header"}},
      {"hop count missing", withHeader("source=a-b.c\ntarget=*\n"), "",
       {"Message missing HOP count", "Unable to parse message header"}},
      {"hop count 0", withHeader("hop=0\nsource=a-b.c\ntarget=*\n"), "",
       {"Message HOP Count invalid", "Unable to parse message header"}},
      {"hop count -1", withHeader("hop=-1\nsource=a-b.c\ntarget=*\n"), "", {"Message HOP Count invalid"}},
      {"hop count x", withHeader("hop=x\nsource=a-b.c\ntarget=*\n"), "", {"Message HOP Count invalid"}},
      {"hop count empty", withHeader("hop=\nsource=a-b.c\ntarget=*\n"), "", {"Message HOP Count invalid"}},
      {"hop count 1.5", withHeader("hop=1.5\nsource=a-b.c\ntarget=*\n"), "", {"Message HOP Count invalid"}},
      {"binary hop count", withHeader("hop!01\nsource=a-b.c\ntarget=*\n"), "", {"Message missing HOP count"}},
      {"source missing", withHeader("hop=1\ntarget=*\n"), "", {"Message missing SOURCE"}},
      {"source without device", withHeader("hop=1\nsource=abc\ntarget=*\n"), "",
       {"SOURCE Missing Device ID - abc", "Unable to parse message header"}},
      {"source without instance", withHeader("hop=1\nsource=a-bc\ntarget=*\n"), "",
       {"SOURCE Missing Instance ID - a.bc"}},
      {"target missing", withHeader("hop=1\nsource=a-b.c\n"), "", {"Message missing TARGET"}},
      {"target '**'", withHeader("hop=1\nsource=a-b.c\ntarget=**\n"), "", {"TARGET Missing Device ID - **"}},
      {"target without instance", withHeader("hop=1\nsource=a-b.c\ntarget=x-y\n"), "",
       {"TARGET Missing Instance ID - x.y"}},
      {"schema without a period", datagram("xpl-cmnd", kHeader, "osdbasic", ""), "",
       {"Malformed message block header - osdbasic"}},
      {"second block cut short", "xpl-cmnd\n{\n" + kHeader + "}\nc.t\n{\na=1\n", "",
       {"Ran out of characters parsing block", "Error parsing message block"}},
      {"binary value with lower-case digits", command("ok=1\ndata!00ff\n"), "",
       {"Unable to xlate binary value for name data", "Error parsing message block"}},
      {"binary value with an odd digit count", command("data!007\n"), "",
       {"Unable to xlate binary value for name data", "Error parsing message block"}},
      {"keyword of 128 characters", std::string(128, 'k') + "\n{\n" + kHeader + "}\n", "",
       {"Block header longer than 127 characters at position 127 - bad message", "Error parsing message header"}},
  };

  // Oversize texts in the second block; positions count from the start of
  // that block, whose body begins after "c.t\n{\n".
  constexpr int kBodyOffset = 6;
  const std::string schema128 = "c." + std::string(126, 't');
  cases.push_back({"schema keyword of 128 characters", datagram("xpl-cmnd", kHeader, schema128, ""), "",
                   {"Block header longer than 127 characters at position 127 - bad message",
                    "Error parsing message block"}});
  cases.push_back({"name of 256 characters", command(std::string(256, 'n') + "=v\n"), "",
                   {"Name longer than 255 characters at position " + std::to_string(kBodyOffset + 255) +
                        " - bad message",
                    "Error parsing message block"}});
  cases.push_back({"value of 1500 characters", command("v=" + std::string(1500, 'x') + "\n"), "",
                   {"Value for name v longer than 1499 characters at position " +
                        std::to_string(kBodyOffset + 2 + 1499) + " - bad message",
                    "Error parsing message block"}});
  return cases;
}

// The lines of `wanted` appear among `messages`, in that order.
::testing::AssertionResult linesInOrder(const std::vector<std::string>& messages,
                                        const std::vector<std::string>& wanted) {
  std::size_t next = 0;
  for (const std::string& m : messages)
    if (next < wanted.size() && m == wanted[next]) ++next;
  if (next == wanted.size()) return ::testing::AssertionSuccess();
  std::string all;
  for (const std::string& m : messages)
    if (m.rfind("STORE::", 0) != 0) all += "  " + m + "\n";
  return ::testing::AssertionFailure() << "missing line: \"" << wanted[next] << "\"\nlogged:\n" << all;
}

TEST(ParseTest, DatagramTable) {
  for (const ParseCase& c : parseCases()) {
    SCOPED_TRACE(c.name);
    xpltest::StderrCapture capture;
    xPL_MessagePtr m = nullptr;
    {
      DebugOn debug;
      m = xpl::parseMessage(c.text.c_str());
    }
    if (c.expected.empty()) {
      EXPECT_EQ(m, nullptr) << summary(m);
      EXPECT_TRUE(linesInOrder(capture.messages(), c.lines));
    } else {
      ASSERT_NE(m, nullptr) << capture.stop();
      EXPECT_TRUE(xPL_isReceivedMessage(m));
      EXPECT_EQ(summary(m), c.expected);
    }
    xPL_releaseMessage(m);
  }
}

TEST(ParseTest, BinaryPairKeepsItsBytesAndLength) {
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
  int parse(const char* text, Bool upper = FALSE) {
    xPL_FreeStr(header_);
    header_ = nullptr;
    return xpl::parseBlock(text, &header_, list_, upper);
  }
  String header_ = nullptr;
  xPL_NameValueListPtr list_ = nullptr;
};

TEST_F(BlockTest, AnswersTheCharactersTheBlockTook) {
  EXPECT_EQ(parse("osd.basic\n{\nx=1\n}\nnext block"), 18);
  EXPECT_STREQ(header_, "osd.basic");
  ASSERT_EQ(xPL_getNamedValueCount(list_), 1);
  EXPECT_STREQ(xPL_getNamedValue(list_, "x"), "1");
}

TEST_F(BlockTest, AnswersZeroWhenThereIsNoBlock) {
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
    EXPECT_EQ(header_, nullptr);
  }
}

TEST_F(BlockTest, PairsBeforeAnErrorStayInTheList) {
  EXPECT_LT(parse("h\n{\na=1\nb=2\nc=3"), 0);
  EXPECT_EQ(xPL_getNamedValueCount(list_), 2);
}

TEST_F(BlockTest, ForcedUpperCaseTurnsEveryLetter) {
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
  const Case cases[] = {
      {"", ""},           {"00", "00"},       {"007FFF", "007FFF"}, {"ABCDEF0123456789", "ABCDEF0123456789"},
      {"0a", nullptr},    {"0", nullptr},     {"007", nullptr},     {"G0", nullptr},
      {"0 ", nullptr},    {"ff", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int length = -1;
    unsigned char* bytes = xpl::textToBinary(c.text, &length);
    if (c.bytes == nullptr) {
      EXPECT_EQ(bytes, nullptr);
      EXPECT_EQ(length, -1) << "length untouched on failure";
    } else {
      ASSERT_NE(bytes, nullptr) << "an empty value is 0 bytes, not a failure";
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
  xPL_MessagePtr headerOnly = xpl::parseMessage(("xpl-stat\n{\n" + kHeader + "}\n").c_str());
  ASSERT_NE(headerOnly, nullptr);
  EXPECT_FALSE(xpl::isHubEcho(headerOnly));
  xPL_releaseMessage(headerOnly);
}

}  // namespace
