// The D-Bus sender's pure parts: the Notify expire_timeout from a request's
// delay, which notification names are categories, and the UTF-8 repair
// its strings go through (common/utf8.h).  The
// calls themselves are tested end to end on a private bus (test_net_gateway).
#include <gtest/gtest.h>

#include <string>

#include "dbus.h"
#include "receivers.h"
#include "utf8.h"

namespace {

using tarnwick::expireTimeoutFor;
using tarnwick::isNotificationCategory;
using tarnwick::kServerDefaultTimeout;
using support::validUtf8;

TEST(DbusExpireTimeout, DelaySecondsBecomeMillisecondsOrTheServerDefault) {
  struct Case {
    const char* delay;
    std::int32_t expire;
  };
  const Case cases[] = {
      {nullptr, kServerDefaultTimeout},  // no delay in the request
      {"", kServerDefaultTimeout},
      {"0", 0},  // until dismissed
      {"7", 7000},
      {"007", 7000},
      {"2147483", 2147483000},  // the largest that fits an int32 in ms
      {"2147484", kServerDefaultTimeout},
      {"99999999999999999999", kServerDefaultTimeout},
      {"-1", kServerDefaultTimeout},
      {"+5", kServerDefaultTimeout},
      {" 5", kServerDefaultTimeout},
      {"5 ", kServerDefaultTimeout},
      {"1.5", kServerDefaultTimeout},
      {"5s", kServerDefaultTimeout},
      {"0x10", kServerDefaultTimeout},
  };
  for (const Case& c : cases)
    EXPECT_EQ(expireTimeoutFor(c.delay), c.expire) << (c.delay != nullptr ? c.delay : "(none)");
}

TEST(DbusCategory, StandardAndVendorCategoriesOnly) {
  for (const char* good : {"email.arrived", "device", "im.received", "network.disconnected", "presence.online",
                           "transfer.error", "call.incoming", "x-quorvex.doorbell", "x-quorvex.door.open",
                           "x-acme-2.alarm-zone.1"})
    EXPECT_TRUE(isNotificationCategory(good)) << good;
  for (const char* bad : {"", "osd.basic", "email.", "Email.arrived", "device.exploded", "x-", "x-quorvex",
                          "x-quorvex.", "x-.door", "x-Quorvex.door", "x-quorvex.door.open.now", "x-quorvex..door",
                          "x-quorvex.door open"})
    EXPECT_FALSE(isNotificationCategory(bad)) << bad;
}

TEST(DbusUtf8, InvalidBytesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"Door open", "Door open"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x94", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x94"},  // 2, 3, 4 bytes
      {"caf\xE9", "caf" + r},                    // Latin-1
      {"\x80x", r + "x"},                        // stray continuation byte
      {"\xC0\xAF", r + r},                       // overlong '/'
      {"\xE0\x80\xAF", r + r + r},               // overlong, three bytes
      {"\xED\xA0\x80", r + r + r},               // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},       // beyond U+10FFFF
      {"\xF5\x80", r + r},                       // no such lead byte
      {"ab\xE2\x82", "ab" + r + r},              // cut short at the end
      {"\xE2\x82x", r + r + "x"},                // cut short before ASCII
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},          // U+FFFD itself stays
  };
  for (const Case& c : cases) EXPECT_EQ(validUtf8(c.in), c.out) << c.in;
}

TEST(DbusProtocol, DbusIsAProtocol) {
  EXPECT_EQ(tarnwick::parseProtocol("dbus"), &tarnwick::kDbusReceivers);
  EXPECT_EQ(tarnwick::parseProtocol("DBus"), &tarnwick::kDbusReceivers);
  EXPECT_FALSE(tarnwick::parseProtocol("d-bus"));
}

}  // namespace
