// json_string.h -- the one writer of quoted strings the daemon and the tools
// share: JSON strings (MQTT payloads, the tools' --json output) and the
// tools' quoted text fields, which escape the same way with \xNN.
//
// The outputs differ in small ways that files and peers already rely on, so
// each is a named style rather than a flag at the call site:
//   kJsonRepairedUtf8  MQTT: bytes that are not UTF-8 become U+FFFD; \b and \f
//                      by name; lower-case hex.
//   kJsonKeptUtf8      growl-listen --json: valid UTF-8 is copied, any other
//                      byte becomes \u00xx (a Latin-1 reading); lower-case hex.
//   kQuotedKeptUtf8    growl-listen's text lines: as kJsonKeptUtf8 with \xxx.
//   kJsonLatin1        xpl-logger --json: every byte is a Latin-1 character,
//                      so all from 0x7F up become \u00XX; upper-case hex.
// In all of them '"' and '\' are escaped, the other C0 controls and DEL never
// appear as they are, and the result is one line.
#ifndef XPL_SUPPORT_JSON_STRING_H
#define XPL_SUPPORT_JSON_STRING_H

#include <cstddef>
#include <string>
#include <string_view>

#include "utf8.h"

namespace support {

// What happens to bytes from 0x80 up.
enum class HighBytes {
  kEscapeEach,      // each one escaped (a Latin-1 reading)
  kKeepValidUtf8,   // valid UTF-8 copied, any other byte escaped
  kRepairUtf8,      // valid UTF-8 copied, any other byte becomes U+FFFD
};

struct QuoteStyle {
  std::string_view escapePrefix;  // before the two hex digits: "\\u00" or "\\x"
  bool upperHex = false;
  std::string_view named;         // controls written by their short names
  HighBytes high = HighBytes::kEscapeEach;
};

inline constexpr QuoteStyle kJsonRepairedUtf8{"\\u00", false, "\n\r\t\b\f", HighBytes::kRepairUtf8};
inline constexpr QuoteStyle kJsonKeptUtf8{"\\u00", false, "\n\t", HighBytes::kKeepValidUtf8};
inline constexpr QuoteStyle kQuotedKeptUtf8{"\\x", false, "\n\t", HighBytes::kKeepValidUtf8};
inline constexpr QuoteStyle kJsonLatin1{"\\u00", true, "\n\r\t", HighBytes::kEscapeEach};

// Appends `text` in double quotes, escaped as `style` says.
inline void appendQuoted(std::string& out, std::string_view text, const QuoteStyle& style) {
  const char* const hex = style.upperHex ? "0123456789ABCDEF" : "0123456789abcdef";
  const auto escape = [&](unsigned char byte) {
    out += style.escapePrefix;
    out += hex[byte >> 4];
    out += hex[byte & 0x0f];
  };
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 && style.named.find(c) != std::string_view::npos) {
      out += '\\';
      out += c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : c == '\b' ? 'b' : 'f';
    } else if (byte < 0x20 || byte == 0x7F) {
      escape(byte);
    } else if (byte < 0x80) {
      out += c;
    } else if (style.high == HighBytes::kEscapeEach) {
      escape(byte);
    } else if (const std::size_t length = utf8SequenceLength(text.substr(i)); length != 0) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    } else if (style.high == HighBytes::kRepairUtf8) {
      out += "\xEF\xBF\xBD";
    } else {
      escape(byte);
    }
    ++i;
  }
  out += '"';
}

// `text` as a JSON string (with its quotes) in `style`.
inline std::string jsonString(std::string_view text, const QuoteStyle& style = kJsonRepairedUtf8) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(out, text, style);
  return out;
}

}  // namespace support

#endif  // XPL_SUPPORT_JSON_STRING_H
