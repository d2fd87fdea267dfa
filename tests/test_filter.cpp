// Filter text: parseFilter (text -> record) and formatFilter (record -> text).
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "xPL_priv.h"

namespace {

using xpl::formatFilter;
using xpl::parseFilter;

// Gives the record's texts back to the store.
void clearFilter(xPL_ServiceFilter& filter) {
  for (String* field : {&filter.matchOnVendor, &filter.matchOnDeviceID, &filter.matchOnInstanceID,
                        &filter.matchOnSchemaClass, &filter.matchOnSchemaType}) {
    xPL_FreeStr(*field);
    *field = nullptr;
  }
}

std::optional<std::string> field(const char* text) {
  return text == nullptr ? std::nullopt : std::optional<std::string>(text);
}

using Field = std::optional<std::string>;
const Field kAny = std::nullopt;

struct ParseCase {
  const char* text;
  xPL_MessageType type;
  Field vendor, device, instance, schemaClass, schemaType;
};

class ParseFilterGood : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseFilterGood, FillsEveryField) {
  const ParseCase& c = GetParam();
  xPL_ServiceFilter filter{};
  ASSERT_TRUE(parseFilter(c.text, &filter));
  EXPECT_EQ(filter.matchOnMessageType, c.type);
  EXPECT_EQ(field(filter.matchOnVendor), c.vendor);
  EXPECT_EQ(field(filter.matchOnDeviceID), c.device);
  EXPECT_EQ(field(filter.matchOnInstanceID), c.instance);
  EXPECT_EQ(field(filter.matchOnSchemaClass), c.schemaClass);
  EXPECT_EQ(field(filter.matchOnSchemaType), c.schemaType);
  clearFilter(filter);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseFilterGood,
    testing::Values(
        ParseCase{"*.*.*.*.*.*", xPL_MESSAGE_ANY, kAny, kAny, kAny, kAny, kAny},
        ParseCase{"xpl-cmnd.*.*.*.osd.basic", xPL_MESSAGE_COMMAND, kAny, kAny, kAny, "osd", "basic"},
        // Seven fields: the sixth and seventh together are the schema type.
        ParseCase{"XPL-STAT.acme.lamp.hall.sensor.basic.extra", xPL_MESSAGE_STATUS, "acme", "lamp", "hall",
                  "sensor", "basic.extra"},
        ParseCase{"xPl-TrIg.a.b.c.d.e", xPL_MESSAGE_TRIGGER, "a", "b", "c", "d", "e"},
        // Only the first 8 characters of the type word count.
        ParseCase{"xpl-cmndXYZ.a.b.c.d.e", xPL_MESSAGE_COMMAND, "a", "b", "c", "d", "e"},
        // Only the first character counts for the wildcard.
        ParseCase{"*junk.a.b.c.d.e", xPL_MESSAGE_ANY, "a", "b", "c", "d", "e"},
        // A field beginning with "*" is a wildcard whatever follows.
        ParseCase{"*.*acme.x*.*1.*c.*t", xPL_MESSAGE_ANY, kAny, "x*", kAny, kAny, kAny},
        // Empty fields are empty texts, not wildcards.
        ParseCase{"xpl-cmnd.....", xPL_MESSAGE_COMMAND, "", "", "", "", ""},
        ParseCase{"*.acme..hall..", xPL_MESSAGE_ANY, "acme", "", "hall", "", ""}),
    [](const testing::TestParamInfo<ParseCase>& param) { return "case" + std::to_string(param.index); });

TEST(ParseFilter, RefusesTextsAndLeavesTheRecordUntouched) {
  const char* bad[] = {
      "xpl-cmnd.a.b",           // three fields
      "*.*.*.*.*",              // five fields: four dots
      "",                       // nothing
      "xpl.a.b.c.d.e",          // first 8 characters are "xpl.a.b."
      "xpl-cmn.a.b.c.d.e",      // short type word
      "hbeat.a.b.c.d.e",        // not a type word
      " *.a.b.c.d.e",           // the wildcard must be the first character
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    char sentinel[] = "untouched";
    xPL_ServiceFilter filter{};
    filter.matchOnMessageType = xPL_MESSAGE_TRIGGER;
    filter.matchOnVendor = sentinel;
    EXPECT_FALSE(parseFilter(text, &filter));
    EXPECT_EQ(filter.matchOnMessageType, xPL_MESSAGE_TRIGGER);
    EXPECT_EQ(filter.matchOnVendor, sentinel);
    EXPECT_EQ(filter.matchOnDeviceID, nullptr);
    EXPECT_EQ(filter.matchOnSchemaType, nullptr);
  }
}

TEST(FormatFilter, WritesTypeWordAndWildcards) {
  char acme[] = "acme", lamp[] = "lamp", osd[] = "osd", basic[] = "basic", empty[] = "";
  struct Case {
    xPL_ServiceFilter filter;
    const char* expected;
  } cases[] = {
      {{xPL_MESSAGE_ANY, nullptr, nullptr, nullptr, nullptr, nullptr}, "*.*.*.*.*.*"},
      {{xPL_MESSAGE_COMMAND, nullptr, nullptr, nullptr, osd, basic}, "xpl-cmnd.*.*.*.osd.basic"},
      {{xPL_MESSAGE_STATUS, acme, lamp, nullptr, nullptr, nullptr}, "xpl-stat.acme.lamp.*.*.*"},
      {{xPL_MESSAGE_TRIGGER, empty, empty, empty, empty, empty}, "xpl-trig....."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    String text = formatFilter(&c.filter);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.expected);
    xPL_FreeStr(text);
  }
}

TEST(FormatFilter, TypeOutsideTheFourLeavesTheFirstFieldEmpty) {
  // A C caller may hold any int in the type field; C++ may not even form
  // such an enum value, so the number is copied in as bytes.
  char acme[] = "acme";
  xPL_ServiceFilter filter{xPL_MESSAGE_ANY, acme, nullptr, nullptr, nullptr, nullptr};
  const int outside = 9;
  static_assert(sizeof filter.matchOnMessageType == sizeof outside);
  std::memcpy(&filter.matchOnMessageType, &outside, sizeof outside);
  String text = formatFilter(&filter);
  EXPECT_STREQ(text, ".acme.*.*.*.*");
  xPL_FreeStr(text);
}

TEST(FilterText, RoundTripLowerCasesTheTypeAndBaresTheWildcards) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"XPL-CMND.*.*.*.osd.basic", "xpl-cmnd.*.*.*.osd.basic"},
      {"Xpl-Stat.Acme.*lamp.Hall.*.x.y", "xpl-stat.Acme.*.Hall.*.x.y"},
      {"*any.a..c.d.e", "*.a..c.d.e"},
      {"xpl-trigger.a.b.c.d.e", "xpl-trig.a.b.c.d.e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    xPL_ServiceFilter filter{};
    ASSERT_TRUE(parseFilter(c.in, &filter));
    String text = formatFilter(&filter);
    EXPECT_STREQ(text, c.out);
    // The formatted text parses to the same record again.
    xPL_ServiceFilter again{};
    ASSERT_TRUE(parseFilter(text, &again));
    String textAgain = formatFilter(&again);
    EXPECT_STREQ(textAgain, c.out);
    xPL_FreeStr(text);
    xPL_FreeStr(textAgain);
    clearFilter(filter);
    clearFilter(again);
  }
}

}  // namespace
