// ascii_case.h -- letter case in protocol words: item values ("yes",
// "udp"), GNTP header names and types, the group prefix.  ASCII only: the
// words compared this way are ASCII, and a byte outside A-Z/a-z is compared
// as it is.  (For C strings the library's xPL_strcmpIgnoreCase serves.)
#ifndef XPL_SUPPORT_ASCII_CASE_H
#define XPL_SUPPORT_ASCII_CASE_H

#include <cstddef>
#include <string_view>

namespace support {

constexpr char asciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) noexcept {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (asciiLower(text[i]) != asciiLower(prefix[i])) return false;
  return true;
}

constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && startsWithIgnoringCase(a, b);
}

}  // namespace support

#endif  // XPL_SUPPORT_ASCII_CASE_H
