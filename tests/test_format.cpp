// The wire-format writer: exact bytes, target lines, binary values, the size
// limit, refusals of incomplete messages, and send's result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "capture.h"
#include "debug_on.h"
#include "xPL_priv.h"

namespace {

using xpltest::DebugOn;

// The formatted text with its recorded length; "(refused)" for null.  The
// counted length (xPL_getFormattedLength) must be the written one.
std::string format(xPL_MessagePtr m) {
  // Counted before formatting so the length comes from the counting pass alone; in SizeLimitTest
  // this count is 1500 even where formatting refuses and returns "(refused)".
  const int counted = xPL_getFormattedLength(m);
  const char* text = xPL_formatMessage(m);
  if (text == nullptr) return "(refused)";
  // strlen and the recorded length agree only if the written text has no NUL before its recorded
  // end.
  EXPECT_EQ(static_cast<int>(std::strlen(text)), xpl::formattedLength());
  EXPECT_EQ(counted, xpl::formattedLength());
  // Built from the recorded length rather than from strlen, so any mismatch also shows up in the
  // compared text.
  return std::string(text, static_cast<std::size_t>(xpl::formattedLength()));
}

class FormatTest : public ::testing::Test {
 protected:
  // Every message made in these fixtures takes acme-panel.hall from this service, which is why
  // each expected text carries that source line.
  void SetUp() override { service_ = xPL_createService("acme", "panel", "hall"); }
  void TearDown() override { xPL_releaseService(service_); }
  xPL_ServicePtr service_ = nullptr;
};

TEST_F(FormatTest, DisplayCommandToEveryDevice) {
  xPL_MessagePtr m = xPL_createBroadcastMessage(service_, xPL_MESSAGE_COMMAND);
  xPL_setSchema(m, "osd", "basic");
  // Name/value pairs end with a null pointer, cast to char* so that it passes through the variadic
  // list as a pointer.
  xPL_setMessageNamedValues(m, "command", "write", "text", "Door open", static_cast<char*>(nullptr));
  // A new message is written with hop=1, and a broadcast with target=*.
  EXPECT_EQ(format(m),
            "xpl-cmnd\n{\nhop=1\nsource=acme-panel.hall\ntarget=*\n}\n"
            "osd.basic\n{\ncommand=write\ntext=Door open\n}\n");
  xPL_releaseMessage(m);
}

TEST_F(FormatTest, TypesTargetsAndValues) {
  // Each case starts from a message targeted at x-y.z with schema c.t; build changes its
  // addressing or body, and expected is the whole written text.
  struct Case {
    const char* name;
    xPL_MessageType type;
    void (*build)(xPL_MessagePtr);
    const char* expected;
  };
  const Case cases[] = {
      {"status broadcast, empty body", xPL_MESSAGE_STATUS, [](xPL_MessagePtr m) { xPL_setBroadcastMessage(m, TRUE); },
       "xpl-stat\n{\nhop=1\nsource=acme-panel.hall\ntarget=*\n}\nc.t\n{\n}\n"},
      {"trigger to a device, texts in their own case", xPL_MESSAGE_TRIGGER,
       [](xPL_MessagePtr m) {
         // Vendor, device and instance keep their letter case, and dots in the instance are
         // written unchanged.
         xPL_setTarget(m, "Other", "Dev", "Inst.2");
         // Only the first '=' on the line separates name from value, so "a=b" is written as the
         // value as it stands.
         xPL_addMessageNamedValue(m, "Name", "a=b");
       },
       "xpl-trig\n{\nhop=1\nsource=acme-panel.hall\ntarget=Other-Dev.Inst.2\n}\nc.t\n{\nName=a=b\n}\n"},
      {"group part gets the prefix", xPL_MESSAGE_COMMAND, [](xPL_MessagePtr m) { xPL_setTargetGroup(m, "lights"); },
       "xpl-cmnd\n{\nhop=1\nsource=acme-panel.hall\ntarget=XPL-GROUP.lights\n}\nc.t\n{\n}\n"},
      {"broadcast wins over a group", xPL_MESSAGE_COMMAND,
       [](xPL_MessagePtr m) {
         // The group is set first and broadcast second; the expected target=* shows that broadcast
         // is chosen when both are set.
         xPL_setTargetGroup(m, "lights");
         xPL_setBroadcastMessage(m, TRUE);
       },
       "xpl-cmnd\n{\nhop=1\nsource=acme-panel.hall\ntarget=*\n}\nc.t\n{\n}\n"},
      {"pair without a value", xPL_MESSAGE_COMMAND,
       [](xPL_MessagePtr m) {
         xPL_setBroadcastMessage(m, TRUE);
         // A null value and an empty value both write "flag=", and the same name added twice keeps
         // two lines in order.
         xPL_addMessageNamedValue(m, "flag", nullptr);
         xPL_addMessageNamedValue(m, "flag", "");
       },
       "xpl-cmnd\n{\nhop=1\nsource=acme-panel.hall\ntarget=*\n}\nc.t\n{\nflag=\nflag=\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xPL_MessagePtr m = xPL_createTargetedMessage(service_, c.type, "x", "y", "z");
    xPL_setSchema(m, "c", "t");
    c.build(m);
    EXPECT_EQ(format(m), c.expected);
    xPL_releaseMessage(m);
  }
}

TEST_F(FormatTest, BinaryValueIsWrittenAsUpperCaseHex) {
  xPL_MessagePtr m = xPL_createBroadcastMessage(service_, xPL_MESSAGE_TRIGGER);
  xPL_setSchema(m, "c", "t");
  // Added with a null value only to create the pair; its value is then replaced by raw bytes.
  xPL_addMessageNamedValue(m, "bin", nullptr);
  xPL_NameValuePairPtr pair = xPL_getNamedValuePairAt(xPL_getMessageBody(m), 0);
  auto* bytes = static_cast<unsigned char*>(std::malloc(3));
  // Bytes from the bottom, middle and top of the range, each written as two upper-case hex digits:
  // 00 7F FF gives 007FFF.
  bytes[0] = 0x00;
  bytes[1] = 0x7F;
  bytes[2] = 0xFF;
  // With isBinary set, the writer takes the length from binaryLength, so the leading zero byte
  // does not end the value.
  pair->isBinary = TRUE;
  pair->itemValue = reinterpret_cast<String>(bytes);
  pair->binaryLength = 3;
  EXPECT_EQ(format(m), "xpl-trig\n{\nhop=1\nsource=acme-panel.hall\ntarget=*\n}\nc.t\n{\nbin=007FFF\n}\n");
  xPL_releaseMessage(m);
}

// A received message sent again: hop=1 whatever was read, and a group
// address read from the wire is not prefixed a second time.
TEST_F(FormatTest, ReceivedMessageIsWrittenWithHopOneAndItsOwnGroupAddress) {
  // "bin!0A" is read as a binary value and written back as "bin=0A"; the lower-case group word
  // comes out as XPL-GROUP.
  xPL_MessagePtr m = xpl::parseMessage(
      "xpl-trig\n{\nhop=3\nsource=a-b.c\ntarget=xpl-group.lights\n}\nsensor.basic\n{\nbin!0A\n}\n");
  ASSERT_NE(m, nullptr);
  // The parsed hop count stays in the record; only the written text resets it to 1.
  EXPECT_EQ(xPL_getHopCount(m), 3);
  EXPECT_EQ(format(m),
            "xpl-trig\n{\nhop=1\nsource=a-b.c\ntarget=XPL-GROUP.lights\n}\nsensor.basic\n{\nbin=0A\n}\n");
  xPL_releaseMessage(m);
}

// Canonical texts come back byte for byte through parse and format.
TEST_F(FormatTest, ParsedMessagesRoundTrip) {
  // Each text is already in the writer's form. Round trips cover dotted instances, '-' in names,
  // an empty value, a value containing '=', and a schema written as "x.".
  const char* texts[] = {
      "xpl-cmnd\n{\nhop=1\nsource=acme-panel.hall\ntarget=*\n}\nosd.basic\n{\ncommand=write\ntext=Door open\n}\n",
      "xpl-stat\n{\nhop=1\nsource=Vendor-Dev.inst.with.dots\ntarget=other-dev.x-y\n}\nHBEAT.app\n{\n"
      "interval=5\nport=50000\nremote-ip=198.51.100.1\nempty=\nexpr=a=b\n}\n",
      "xpl-trig\n{\nhop=1\nsource=a-b.c\ntarget=XPL-GROUP.lights\n}\nx.\n{\n}\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    xPL_MessagePtr m = xpl::parseMessage(text);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(format(m), text);
    xPL_releaseMessage(m);
  }
}

class SizeLimitTest : public FormatTest {
 protected:
  // A broadcast whose formatted text is exactly `total` bytes.
  xPL_MessagePtr messageOfLength(int total) {
    xPL_MessagePtr m = xPL_createBroadcastMessage(service_, xPL_MESSAGE_COMMAND);
    xPL_setSchema(m, "osd", "basic");
    xPL_setMessageNamedValue(m, "text", "");
    // base is the length with an empty value, so a value of total - base characters gives exactly
    // total bytes. This needs total >= base.
    const int base = static_cast<int>(std::strlen(xPL_formatMessage(m)));
    // Sets the same "text" pair again, so the body keeps a single line.
    xPL_setMessageNamedValue(m, "text", std::string(static_cast<std::size_t>(total - base), 'x').c_str());
    return m;
  }
};

TEST_F(SizeLimitTest, FourteenNinetyNineBytesIsTheLargestMessage) {
  xPL_MessagePtr m = messageOfLength(1499);
  xpltest::StderrCapture capture;
  DebugOn debug;
  const std::string text = format(m);
  EXPECT_EQ(text.size(), 1499u);
  EXPECT_EQ(text.substr(text.size() - 4), "x\n}\n");
  // DebugOn makes the library's debug lines reach the captured stderr; at 1499 bytes no limit line
  // appears.
  EXPECT_EQ(capture.countContaining("MSG_MAX_SIZE"), 0);
  xPL_releaseMessage(m);
}

TEST_F(SizeLimitTest, FifteenHundredBytesIsRefusedWithTwoDebugLines) {
  xPL_MessagePtr m = messageOfLength(1500);
  // Counting ignores the limit, so it reports 1500 even though formatting refuses the message.
  EXPECT_EQ(xPL_getFormattedLength(m), 1500) << "counted without the limit";
  {
    xpltest::StderrCapture capture;
    DebugOn debug;
    // Formatting and sending each try once, which is why each debug line below is counted twice.
    EXPECT_EQ(xPL_formatMessage(m), nullptr);
    EXPECT_FALSE(xPL_sendMessage(m));
    // Once per attempt, at the first piece that does not fit.
    EXPECT_EQ(capture.countContaining("Message exceeds MSG_MAX_SIZE (1500) -- not sent!"), 2);
    EXPECT_EQ(capture.countContaining("** Too Long Message is, to date [xpl-cmnd"), 2);
    // The send stops before it reaches the broadcast step.
    EXPECT_EQ(capture.countContaining("About to broadcast"), 0);
  }
  // The record is unchanged and usable: shortened by one byte it fits.
  const std::string value = xPL_getMessageNamedValue(m, "text");
  // Dropping one character gives 1499 bytes, which shows that the refused record was left as it
  // was.
  xPL_setMessageNamedValue(m, "text", value.substr(1).c_str());
  EXPECT_EQ(format(m).size(), 1499u);
  xPL_releaseMessage(m);
}

TEST_F(SizeLimitTest, OversizeBinaryValueIsRefused) {
  // A 1400-byte message leaves 100 bytes of room, less than the 203 bytes the binary line needs.
  xPL_MessagePtr m = messageOfLength(1400);
  xPL_NameValuePairPtr pair = xPL_newNamedValuePair(xPL_getMessageBody(m), "b");
  pair->isBinary = TRUE;
  pair->binaryLength = 100;  // 200 hex digits: past the limit
  // 100 zero bytes, written as 200 '0' digits.
  pair->itemValue = static_cast<String>(std::calloc(100, 1));
  // The count is 2 for "b=", plus 200 digits, plus 1 line end.
  EXPECT_EQ(xPL_getFormattedLength(m), 1400 + 203) << "b=, 200 hex digits, line end";
  xpltest::StderrCapture capture;
  DebugOn debug;
  EXPECT_EQ(xPL_formatMessage(m), nullptr);
  // Only formatting is tried here, so the limit line appears once.
  EXPECT_EQ(capture.countContaining("Message exceeds MSG_MAX_SIZE (1500) -- not sent!"), 1);
  xPL_releaseMessage(m);
}

// Numbers outside the enumeration, as a C caller may pass them, are tried by
// c_api_test (in C++ the call itself would load an invalid enum value).
TEST(MessageTypeWord, IsTheWordThatOpensTheMessage) {
  EXPECT_STREQ(xPL_getMessageTypeWord(xPL_MESSAGE_COMMAND), "xpl-cmnd");
  EXPECT_STREQ(xPL_getMessageTypeWord(xPL_MESSAGE_STATUS), "xpl-stat");
  EXPECT_STREQ(xPL_getMessageTypeWord(xPL_MESSAGE_TRIGGER), "xpl-trig");
  // ANY has no opening word. A null message counts as -1.
  EXPECT_EQ(xPL_getMessageTypeWord(xPL_MESSAGE_ANY), nullptr);
  EXPECT_EQ(xPL_getFormattedLength(nullptr), -1);
}

TEST_F(FormatTest, MessageTypeMustBeCommandStatusOrTrigger) {
  // The writer accepts none of these numbers; each debug line shows the number as it was stored.
  for (int type : {0, 4, -1}) {
    SCOPED_TRACE(type);
    xPL_MessagePtr m = xPL_createBroadcastMessage(service_, xPL_MESSAGE_COMMAND);
    // As a C program may store it: any int, in or out of the enumeration.
    std::memcpy(&m->messageType, &type, sizeof type);
    xPL_setSchema(m, "c", "t");
    EXPECT_EQ(xPL_getFormattedLength(m), -1);
    xpltest::StderrCapture capture;
    DebugOn debug;
    EXPECT_EQ(xPL_formatMessage(m), nullptr);
    EXPECT_FALSE(xPL_sendMessage(m));
    // Two lines: one from formatMessage and one from sendMessage.
    EXPECT_EQ(capture.countContaining("Unable to format message -- invalid/unknown message type " +
                                      std::to_string(type)),
              2);
    xPL_releaseMessage(m);
  }
}

// A message lacking a part the writer needs is refused whole, never written
// with a hole or a "(null)".
TEST_F(FormatTest, IncompleteMessagesAreRefused) {
  struct Case {
    const char* missing;
    xPL_MessagePtr (*build)(xPL_ServicePtr);
  };
  const Case cases[] = {
      {"source vendor",
       [](xPL_ServicePtr) {
         // A received-message record has no service source, so the source vendor is the first part
         // missing.
         xPL_MessagePtr m = xpl::createReceivedMessage(xPL_MESSAGE_COMMAND);
         xPL_setBroadcastMessage(m, TRUE);
         xPL_setSchema(m, "c", "t");
         return m;
       }},
      {"source instance",
       [](xPL_ServicePtr) {
         xPL_MessagePtr m = xpl::createReceivedMessage(xPL_MESSAGE_COMMAND);
         // Vendor and device are set, but the instance is left unset.
         xPL_setSourceVendor(m, "v");
         xPL_setSourceDeviceID(m, "d");
         xPL_setBroadcastMessage(m, TRUE);
         xPL_setSchema(m, "c", "t");
         return m;
       }},
      {"target instance",
       [](xPL_ServicePtr s) {
         // A null instance leaves the target incomplete.
         xPL_MessagePtr m = xPL_createTargetedMessage(s, xPL_MESSAGE_COMMAND, "v", "d", nullptr);
         xPL_setSchema(m, "c", "t");
         return m;
       }},
      {"target vendor",
       [](xPL_ServicePtr s) {
         // Neither broadcast nor group nor target.
         xPL_MessagePtr m = xPL_createBroadcastMessage(s, xPL_MESSAGE_COMMAND);
         // Clearing broadcast leaves no target at all, because none was set.
         xPL_setBroadcastMessage(m, FALSE);
         xPL_setSchema(m, "c", "t");
         return m;
       }},
      {"target group",
       [](xPL_ServicePtr s) {
         xPL_MessagePtr m = xPL_createBroadcastMessage(s, xPL_MESSAGE_COMMAND);
         xPL_setBroadcastMessage(m, FALSE);
         // The group flag is set directly with no group name, so the group part is missing.
         m->isGroupMessage = TRUE;
         xPL_setSchema(m, "c", "t");
         return m;
       }},
      {"schema class",
       [](xPL_ServicePtr s) { return xPL_createBroadcastMessage(s, xPL_MESSAGE_COMMAND); }},
      {"schema type",
       [](xPL_ServicePtr s) {
         xPL_MessagePtr m = xPL_createBroadcastMessage(s, xPL_MESSAGE_COMMAND);
         // The class is set but the type is not.
         xPL_setSchemaClass(m, "c");
         return m;
       }},
      {"body item name",
       [](xPL_ServicePtr s) {
         xPL_MessagePtr m = xPL_createBroadcastMessage(s, xPL_MESSAGE_COMMAND);
         xPL_setSchema(m, "c", "t");
         xPL_addMessageNamedValue(m, "ok", "1");
         xPL_addMessageNamedValue(m, "gone", "2");
         xPL_NameValuePairPtr pair = xPL_getNamedValuePairAt(xPL_getMessageBody(m), 1);
         // The name is freed and then nulled so the message keeps no pointer to freed text. The
         // valid "ok" line before it is not written out either.
         xPL_FreeStr(pair->itemName);
         pair->itemName = nullptr;
         return m;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    xPL_MessagePtr m = c.build(service_);
    ASSERT_NE(m, nullptr);
    // Counting, formatting and sending all refuse: -1, null and false.
    EXPECT_EQ(xPL_getFormattedLength(m), -1);
    xpltest::StderrCapture capture;
    DebugOn debug;
    EXPECT_EQ(xPL_formatMessage(m), nullptr);
    EXPECT_FALSE(xPL_sendMessage(m));
    EXPECT_EQ(capture.countContaining(std::string("Unable to format message -- ") + c.missing + " missing"), 2);
    // A missing text never appears as "(null)" in any debug line.
    EXPECT_EQ(capture.countContaining("(null)"), 0);
    xPL_releaseMessage(m);
  }
}

TEST_F(FormatTest, HeaderOnlyReceivedMessageCannotBeSentOnwards) {
  // A header with no schema block; such a record cannot be formatted for sending on.
  xPL_MessagePtr m = xpl::parseMessage("xpl-stat\n{\nhop=1\nsource=a-b.c\ntarget=*\n}\n");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(xPL_formatMessage(m), nullptr);
  xPL_releaseMessage(m);
}

// Without a network attachment the raw send fails, and so does the send.
TEST_F(FormatTest, SendReportsTheRawSendFailure) {
  // xPLFD stays -1 because the runtime never opened its socket, so the raw send has nowhere to go
  // and fails.
  ASSERT_EQ(xPLFD, -1) << "this binary never starts the runtime";
  xPL_MessagePtr m = xPL_createBroadcastMessage(service_, xPL_MESSAGE_STATUS);
  xPL_setSchema(m, "c", "t");
  xpltest::StderrCapture capture;
  DebugOn debug;
  EXPECT_FALSE(xPL_sendMessage(m));
  // The length reported in this debug line is the one recorded by the send's own formatting.
  const std::string expected = "About to broadcast " + std::to_string(xpl::formattedLength()) + " bytes as [xpl-stat";
  EXPECT_EQ(capture.countContaining(expected), 1);
  // The send formats the whole message and reaches the broadcast step, but fails there and returns
  // false.
  EXPECT_EQ(capture.countContaining("Unable to broadcast message"), 1);
  xPL_releaseMessage(m);
}

}  // namespace
