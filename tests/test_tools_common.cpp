// The companion tools' shared rules (tools/tool_common.h): what an argument
// may hold, how large a message's wire text is, how output is escaped.
#include "../tools/tool_common.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace xpltool;
using Body = std::vector<std::pair<std::string, std::string>>;

// Each case runs parseIdentity alone. An empty reason string means the text was accepted, and
// anything else is the refusal text, so the loop compares reason.empty() with the expected verdict
// and prints the reason on a mismatch. The accepted cases sit exactly on each part's limit (vendor
// 8, device 8, instance 16), and the refused ones sit one past it.
TEST(ToolRules, IdentityLimitsAreInclusive) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The refusals cover an empty part in each of the three positions, a second dot, a missing dot,
  // a dot before the dash and a space. A dash after the dot stays part of the instance.
  const Case cases[] = {
      {"a-b.c", true},
      {"abcdefgh-abcdefgh.abcdefghijklmnop", true},  // 8, 8 and 16 characters
      {"ACME-Panel.C0A8010A0000lfls", true},          // letter case is kept, not refused
      {"acme-panel.hall-2", true},                    // "-" inside the instance
      {"abcdefghi-b.c", false},                       // vendor of 9
      {"a-abcdefghi.c", false},                       // device of 9
      {"a-b.abcdefghijklmnopq", false},               // instance of 17
      {"-b.c", false},
      {"a-.c", false},
      {"a-b.", false},
      {"a-b.c.d", false},  // readers would take "c.d" as the instance
      {"a-b", false},
      {"a.b-c", false},
      {"a-b.c d", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Identity identity;
    const std::string reason = parseIdentity(c.text, &identity);
    EXPECT_EQ(reason.empty(), c.ok) << reason;
  }
  // After the table, one accepted parse is checked field by field: the split keeps the letters'
  // case and the instance keeps its inner dash.
  Identity identity;
  ASSERT_EQ(parseIdentity("ACME-Panel.hall-2", &identity), "");
  EXPECT_EQ(identity.vendor, "ACME");
  EXPECT_EQ(identity.device, "Panel");
  EXPECT_EQ(identity.instance, "hall-2");
}

// One Target is reused for every call, so each check reads the result of the latest accepted
// parse. Only a lone "*" is broadcast. The group prefix is matched whatever its case, and a group
// name of 16 characters is the longest taken. A vendor-device.instance text yields kDevice, with
// its parts in target.device.
TEST(ToolRules, TargetForms) {
  Target target;
  ASSERT_EQ(parseTarget("*", &target), "");
  EXPECT_EQ(target.kind, TargetKind::kBroadcast);
  ASSERT_EQ(parseTarget("xpl-group.Lights", &target), "");
  EXPECT_EQ(target.kind, TargetKind::kGroup);
  EXPECT_EQ(target.group, "Lights");
  ASSERT_EQ(parseTarget("XPL-GROUP.abcdefghijklmnop", &target), "");  // 16: the readers' limit
  EXPECT_NE(parseTarget("XPL-GROUP.abcdefghijklmnopq", &target), "");
  ASSERT_EQ(parseTarget("acme-panel.hall", &target), "");
  EXPECT_EQ(target.kind, TargetKind::kDevice);
  EXPECT_EQ(target.device.instance, "hall");
  EXPECT_NE(parseTarget("**", &target), "");
  EXPECT_NE(parseTarget("", &target), "");
}

// The class may have 8 characters and the type may hold dashes and digits. A class of 9, an empty
// side, a third part, a space or "=" is refused.
TEST(ToolRules, SchemaAndBodyPairs) {
  std::string cls;
  std::string type;
  EXPECT_EQ(parseSchema("osd.basic", &cls, &type), "");
  EXPECT_EQ(cls + "|" + type, "osd|basic");
  EXPECT_EQ(parseSchema("abcdefgh.x-10", &cls, &type), "");
  for (const char* bad : {"osd", ".basic", "osd.", "osd.basic.x", "abcdefghi.b", "o d.basic", "osd.bas=c"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(parseSchema(bad, &cls, &type), "");
  }

  // parseBodyPair splits at the first "=", so the value may hold more "=" signs and may be empty.
  // The refusals are a missing "=", an empty name, "!" or "}" in the name, a name of 17
  // characters, and a tab or DEL byte in the value.
  std::string name;
  std::string value;
  ASSERT_EQ(parseBodyPair("eq=a=b", &name, &value), "");  // the first "=" splits
  EXPECT_EQ(name + "|" + value, "eq|a=b");
  ASSERT_EQ(parseBodyPair("empty=", &name, &value), "");
  EXPECT_EQ(value, "");
  ASSERT_EQ(parseBodyPair("text=Tür \"auf\" {}~", &name, &value), "");  // kept as given
  EXPECT_EQ(value, "Tür \"auf\" {}~");
  for (const char* bad : {"novalue", "=v", "n!=v", "n}=v", "abcdefghijklmnopq=v", "t=a\tb", "t=a\x7f"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(parseBodyPair(bad, &name, &value), "");
  }
}

// xpl-send's messages, built from parsed arguments: the length it checks
// before anything is sent is the writer's own.
TEST(ToolRules, FormattedLengthMatchesTheLibraryWriter) {
  struct Case {
    xPL_MessageType type;
    const char* target;
    const char* schema;
    Body body;
  };
  // There is one case per target kind, so each arm of the switch below runs. The trigger case adds
  // an empty value and a value holding "=".
  const Case cases[] = {
      {xPL_MESSAGE_COMMAND, "*", "osd.basic", {{"command", "write"}, {"text", "Door open"}}},
      {xPL_MESSAGE_STATUS, "XPL-GROUP.lights", "x10.basic", {}},
      {xPL_MESSAGE_TRIGGER, "quorvex-growl.C0A8010A0000lfls", "sensor.basic", {{"a", ""}, {"b", "c=d"}}},
  };
  Identity source;
  ASSERT_EQ(parseIdentity("acme-panel.hall", &source), "");
  // One service is made for all cases and released after the loop. Every message is built from it
  // and released inside the loop.
  xPL_ServicePtr service = xPL_createService("acme", "panel", "hall");
  ASSERT_NE(service, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Target target;
    ASSERT_EQ(parseTarget(c.target, &target), "");
    std::string cls;
    std::string type;
    ASSERT_EQ(parseSchema(c.schema, &cls, &type), "");
    xPL_MessagePtr message = nullptr;
    switch (target.kind) {
      case TargetKind::kBroadcast: message = xPL_createBroadcastMessage(service, c.type); break;
      case TargetKind::kGroup: message = xPL_createGroupTargetedMessage(service, c.type, target.group.c_str()); break;
      case TargetKind::kDevice:
        message = xPL_createTargetedMessage(service, c.type, target.device.vendor.c_str(),
                                            target.device.device.c_str(), target.device.instance.c_str());
        break;
    }
    ASSERT_NE(message, nullptr);
    xPL_setSchema(message, cls.c_str(), type.c_str());
    for (const auto& [n, v] : c.body) xPL_addMessageNamedValue(message, n.c_str(), v.c_str());
    const char* text = xPL_formatMessage(message);
    ASSERT_NE(text, nullptr);
    // The length the library reports must equal strlen of the text formatMessage produced. A size
    // check made before sending therefore agrees byte for byte with what is written. On a mismatch
    // the text is printed.
    EXPECT_EQ(xPL_getFormattedLength(message), static_cast<int>(std::strlen(text))) << text;
    xPL_releaseMessage(message);
  }
  xPL_releaseService(service);
}

// A null class and type stand for a message with no schema. Only "*.*" matches it; "config.*" and
// "*.app" do not. Schemas compare without regard to case, and a pattern of a class alone matches
// any type of that class.
TEST(ToolRules, SchemaPatterns) {
  struct Case {
    const char* pattern;
    const char* schemaClass;  // null: a message without a schema
    const char* schemaType;
    bool matches;
  };
  const Case cases[] = {
      {"osd.basic", "osd", "basic", true},     {"osd.basic", "OSD", "Basic", true},
      {"osd.basic", "osd", "basicx", false},   {"osd.basic", "osdx", "basic", false},
      {"osd", "osd", "anything", true},        {"osd.*", "osd", "basic", true},
      {"*.basic", "x10", "basic", true},       {"*.basic", "x10", "security", false},
      {"*", "x10", "basic", true},             {"*.*", nullptr, nullptr, true},
      {"config.*", nullptr, nullptr, false},   {"*.app", nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + (c.schemaClass ? c.schemaClass : "(none)"));
    SchemaPattern pattern;
    ASSERT_EQ(parseSchemaPattern(c.pattern, &pattern), "");
    EXPECT_EQ(schemaMatches(pattern, c.schemaClass, c.schemaType), c.matches);
  }
  // The refused patterns are an empty text, a lone dot, three parts, an empty type, a class of 12
  // characters and a space.
  SchemaPattern pattern;
  for (const char* bad : {"", ".", "a.b.c", "osd.", "toolongclass.x", "o d"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(parseSchemaPattern(bad, &pattern), "");
  }
}

TEST(ToolOutput, JsonStringsAreAlwaysValid) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a \"q\" \\", "\"a \\\"q\\\" \\\\\""},
      {"l\nr\rt\t", "\"l\\nr\\rt\\t\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x01\x1f\x7f", "\"\\u0001\\u001F\\u007F\""},
      {"\xc3\xbc\xff", "\"\\u00C3\\u00BC\\u00FF\""},  // bytes taken as Latin-1
      {"{}|~/", "\"{}|~/\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    // Each case starts from an empty string because appendJsonString appends rather than replaces.
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// In these cases plain words, an empty text and "a=b" stay bare, while a space, a quote, a
// backslash or an unusual byte makes the whole text quoted. Inside the quotes, a quote or
// backslash gets a backslash and other bytes become \xHH in uppercase, such as tab as \x09.
TEST(ToolOutput, ReadableTextsQuoteOnlyWhenNeeded) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"write", "write"},
      {"", ""},
      {"a=b", "a=b"},
      {"Door open", "\"Door open\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\there", "\"tab\\x09here\""},
      {"\xff", "\"\\xFF\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    appendReadable(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// parseNumber takes only plain decimal digits within the inclusive range [1, 65535]. A sign,
// surrounding space, a hex prefix, zero, 65536 or an overflowing text is refused, and the output
// stays 7, so a caller keeps its default on failure.
TEST(ToolRules, Numbers) {
  long value = -1;
  EXPECT_TRUE(parseNumber("256", 1, 65535, &value));
  EXPECT_EQ(value, 256);
  EXPECT_TRUE(parseNumber("65535", 1, 65535, &value));
  for (const char* bad : {"", "0", "65536", "-1", "+5", " 5", "5 ", "0x10", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    value = 7;
    EXPECT_FALSE(parseNumber(bad, 1, 65535, &value));
    EXPECT_EQ(value, 7);
  }
  // parseSeconds takes digits with at most one dot, and a leading dot is allowed. The value must
  // be above zero and may not exceed the limit given, here 100, so "101" fails. A sign, an
  // exponent or words are refused.
  double seconds = 0;
  EXPECT_TRUE(parseSeconds("1.5", 100, &seconds));
  EXPECT_DOUBLE_EQ(seconds, 1.5);
  EXPECT_TRUE(parseSeconds("2", 100, &seconds));
  EXPECT_DOUBLE_EQ(seconds, 2.0);
  EXPECT_TRUE(parseSeconds(".25", 100, &seconds));
  EXPECT_DOUBLE_EQ(seconds, 0.25);
  for (const char* bad : {"", "0", "0.0", ".", "1.2.3", "-1", "1e3", "101", "soon"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseSeconds(bad, 100, &seconds));
  }
}

// A refusal reason is meant for one output line. Here a newline in the input shows up as the four
// characters \x0A instead of breaking the line.
TEST(ToolRules, ReasonsStayOnOneLine) {
  Identity identity;
  const std::string reason = parseIdentity("a\nb-c.d", &identity);
  EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
  EXPECT_NE(reason.find("\\x0A"), std::string::npos) << reason;
}

}  // namespace
