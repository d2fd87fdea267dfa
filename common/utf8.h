// utf8.h -- the one reading of UTF-8 the daemon and the tools share: which
// byte sequences are valid, the repair D-Bus and MQTT need, code points for
// the checks that judge characters, and where a text may be cut.
//
// Valid means well-formed as Unicode defines it: no overlong forms, no
// surrogates (U+D800..U+DFFF), nothing past U+10FFFF, no sequence cut short.
// Non-characters (U+FFFE, U+FDD0, ...) are valid here; a caller that refuses
// them does so on the code point.
#ifndef XPL_SUPPORT_UTF8_H
#define XPL_SUPPORT_UTF8_H

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// What utf8SequenceLength accepts besides a valid sequence.
enum class Utf8Accept {
  kValid,      // any valid sequence
  kPrintable,  // a valid sequence other than the C1 controls U+0080..U+009F
};

// Length of the valid UTF-8 sequence at the front of `text` (1 for ASCII),
// or 0: empty text, a stray continuation byte, a bad or overlong lead, a
// surrogate, past U+10FFFF, a sequence cut short, and with kPrintable a C1
// control.
constexpr std::size_t utf8SequenceLength(std::string_view text, Utf8Accept accept = Utf8Accept::kValid) noexcept {
  if (text.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;   // the second byte's range, narrowed against
  unsigned char high = 0xBF;  // overlong forms, surrogates and > U+10FFFF
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    if (lead == 0xC2 && accept == Utf8Accept::kPrintable) low = 0xA0;  // C1 controls
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if ((byte(i) & 0xC0) != 0x80) return 0;
  return length;
}

// `text` with every byte that does not belong to a valid sequence replaced
// by U+FFFD (one replacement a byte): D-Bus strings and MQTT payloads must
// be valid UTF-8.
inline std::string validUtf8(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = utf8SequenceLength(text);
    if (length == 0) {
      valid += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      valid.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return valid;
}

// Calls `each(char32_t)` with every code point of `text`, in order; false,
// stopping there, at the first byte that does not start a valid sequence.
template <typename Each>
constexpr bool forEachCodePoint(std::string_view text, Each&& each) {
  while (!text.empty()) {
    const std::size_t length = utf8SequenceLength(text);
    if (length == 0) return false;
    const auto lead = static_cast<unsigned char>(text[0]);
    char32_t c = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) c = c << 6 | (static_cast<unsigned char>(text[i]) & 0x3f);
    each(c);
    text.remove_prefix(length);
  }
  return true;
}

// Longest prefix of `text` no longer than `room` bytes that does not end in
// the middle of a UTF-8 sequence.  A text that is not UTF-8 is cut at `room`
// (at most three continuation bytes are stepped back over, the most a valid
// sequence can have after its lead byte).
constexpr std::size_t utf8Prefix(std::string_view text, std::size_t room) noexcept {
  if (text.size() <= room) return text.size();
  auto isContinuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  std::size_t cut = room;
  for (int steps = 0; steps < 3 && cut > 0 && isContinuation(cut); ++steps) --cut;
  return isContinuation(cut) ? room : cut;
}

}  // namespace support

#endif  // XPL_SUPPORT_UTF8_H
