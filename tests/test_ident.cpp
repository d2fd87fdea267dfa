// The fairly unique identifier: base-36 digits and the identifier's shape.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "xPL_priv.h"

namespace {

// Each case starts from a buffer that already holds a prefix and expects eight zero-padded
// lowercase base-36 digits appended after it. For example, 1000000 = 21·36³ + 15·36² + 21·36 + 28,
// which gives "lfls" and is padded to "0000lfls".
TEST(LongToBase32, AppendsEightBase36Digits) {
  struct Case {
    const char* before;
    unsigned int value;
    const char* expected;
  };
  const Case cases[] = {
      {"", 0u, "00000000"},
      {"", 35u, "0000000z"},
      {"", 36u, "00000010"},
      {"", 1295u, "000000zz"},
      {"", 1296u, "00000100"},
      {"", 1000000u, "0000lfls"},
      {"", 4294967295u, "01z141z3"},
      {"AB", 0u, "AB00000000"},
      {"C0A8010A", 1000000u, "C0A8010A0000lfls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("value ") + std::to_string(c.value) + " after \"" + c.before + "\"");
    char buffer[32];
    // Filling the buffer with 'x' before copying the prefix lets the loop below catch any byte
    // written past the new terminator.
    std::memset(buffer, 'x', sizeof buffer);
    std::strcpy(buffer, c.before);
    xpl::longToBase32(c.value, buffer);
    EXPECT_STREQ(buffer, c.expected);
    // Nothing beyond the new terminator is touched.
    const std::size_t end = std::strlen(c.expected) + 1;
    for (std::size_t i = end; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 'x') << "at " << i;
  }
}

// Reverses the digit encoding so the suffix can be compared as a number. It accumulates in 64 bits
// because eight base-36 digits can exceed 32 bits, then truncates. Any non-digit is read as a
// lowercase letter.
std::uint32_t decodeBase36(const std::string& digits) {
  std::uint64_t value = 0;
  for (const char ch : digits) {
    const int digit = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : ch - 'a' + 10;
    value = value * 36 + static_cast<std::uint64_t>(digit);
  }
  return static_cast<std::uint32_t>(value);
}

// Wall-clock milliseconds reduced to 32 bits. The unsigned multiply wraps modulo 2^32, which is
// the same reduction the identifier's suffix is checked against.
std::uint32_t nowMillis32() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<std::uint32_t>(now.tv_sec) * 1000u + static_cast<std::uint32_t>(now.tv_usec / 1000);
}

// One test, since the prefix is fixed once per process.
TEST(FairlyUniqueIdent, PrefixFromTheFirstCallThenTimeInMillis) {
  inet_pton(AF_INET, "10.0.0.1", &xpl::xPLInterfaceAddr);

  const std::uint32_t before = nowMillis32();
  String first = xPL_getFairlyUniqueIdent();
  const std::uint32_t after = nowMillis32();
  ASSERT_NE(first, nullptr);
  const std::string ident = first;
  xPL_FreeStr(first);

  ASSERT_EQ(ident.size(), 16u) << ident;
  EXPECT_EQ(ident.substr(0, 8), "0A000001");
  const std::string suffix = ident.substr(8);
  for (const char ch : suffix)
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(ch)) || (ch >= 'a' && ch <= 'z')) << ident;
  EXPECT_EQ(suffix[0], '0') << "a 32-bit value has at most 7 base-36 digits";
  // The suffix is the current time in ms, taken modulo 2^32.
  const std::uint32_t stamped = decodeBase36(suffix);
  // Unsigned differences keep the check valid if the millisecond count wraps between before and
  // after: it passes only when stamped lies within [before, after] modulo 2^32.
  EXPECT_LE(stamped - before, after - before) << ident;

  // Another interface later does not change the prefix.
  inet_pton(AF_INET, "192.168.1.10", &xpl::xPLInterfaceAddr);
  String second = xPL_getFairlyUniqueIdent();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::string(second).substr(0, 8), "0A000001");
  EXPECT_EQ(std::strlen(second), 16u);
  xPL_FreeStr(second);
  // Clears the process-wide address so later tests start without it.
  xpl::xPLInterfaceAddr.s_addr = 0;
}

}  // namespace
