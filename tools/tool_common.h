// tool_common.h -- the wire format's own rules for the companion tools
// (xpl-send, xpl-logger, xpl-hub): what an identity, a schema, a body name or
// a value may hold so that every peer reads back exactly what was sent,
// schema patterns, and how a message is shown.  Header-only: every .cpp in
// tools/ is a program of its own.  What the tools share with the daemon (the
// stop pipe, the descriptor type, the clock, the logging function, the
// command-line helpers, the batched sender) lives in common/.
#ifndef XPL_TOOL_COMMON_H
#define XPL_TOOL_COMMON_H

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "ascii_case.h"
#include "clock.h"
#include "command_line.h"
#include "json_string.h"
#include "log.h"
#include "stop_pipe.h"
#include "udp_send.h"
#include "unique_fd.h"
#include "xPL.h"

namespace xpltool {

// The shared helpers, under the names the tools use.
using support::checkInterfaceSwitches;
using support::Fd;
using support::InterfaceAbsence;
using support::kCommonSwitchesHelp;
using support::kHelpVersionHelp;
using support::kExitFailure;
using support::kExitOk;
using support::kExitUsage;
using support::kMaxInterfaceName;
using support::optionError;
using support::optionProblem;
using support::parseNumber;
using support::parseSeconds;
using support::printUsageError;
using support::printVersion;
using support::sendEachMessage;
using support::shown;
using support::StopPipe;
using support::nowMs;
using support::takeCommonSwitches;
using support::udpProtocolNumber;
using support::usageError;

// Identity and schema limits of the xPL addressing scheme (characters).
inline constexpr std::size_t kMaxVendorLength = 8;
inline constexpr std::size_t kMaxDeviceLength = 8;
inline constexpr std::size_t kMaxInstanceLength = 16;
inline constexpr std::size_t kMaxSchemaPartLength = 8;
inline constexpr std::size_t kMaxBodyNameLength = 16;
// A group's name after "XPL-GROUP."; readers keep only this many characters.
inline constexpr std::size_t kMaxGroupNameLength = 16;
inline constexpr std::string_view kGroupPrefix = "XPL-GROUP.";

// ---------------------------------------------------------------------------
// Identity, schema and body rules
// ---------------------------------------------------------------------------

inline bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// 1..maxLength characters, each a letter, a digit or (if allowed) "-".
inline bool isIdentPart(std::string_view text, std::size_t maxLength, bool allowHyphen) {
  if (text.empty() || text.size() > maxLength) return false;
  for (const char c : text) {
    if (!isAsciiAlnum(c) && !(allowHyphen && c == '-')) return false;
  }
  return true;
}

struct Identity {
  std::string vendor;
  std::string device;
  std::string instance;
};

// Splits "vendor-device.instance" the way readers do (vendor up to the first
// "-", device up to the next ".") and checks each part.  Answers an empty text
// on success, else the reason.
inline std::string parseIdentity(std::string_view text, Identity* identity) {
  const auto dash = text.find('-');
  const auto dot = dash == std::string_view::npos ? std::string_view::npos : text.find('.', dash + 1);
  if (dash == std::string_view::npos || dot == std::string_view::npos) {
    return shown(text) + " is not of the form vendor-device.instance";
  }
  const auto vendor = text.substr(0, dash);
  const auto device = text.substr(dash + 1, dot - dash - 1);
  const auto instance = text.substr(dot + 1);
  if (!isIdentPart(vendor, kMaxVendorLength, false)) {
    return "vendor " + shown(vendor) + " must be 1 to 8 letters or digits";
  }
  if (!isIdentPart(device, kMaxDeviceLength, false)) {
    return "device " + shown(device) + " must be 1 to 8 letters or digits";
  }
  if (!isIdentPart(instance, kMaxInstanceLength, true)) {
    return "instance " + shown(instance) + " must be 1 to 16 letters, digits or '-'";
  }
  identity->vendor = vendor;
  identity->device = device;
  identity->instance = instance;
  return {};
}

enum class TargetKind { kBroadcast, kGroup, kDevice };

// The host name, cut at its first "." and reduced to what an instance may
// hold, so that messages from different hosts tell apart by default;
// "default" when the host has no usable name.
inline std::string hostInstance() {
  constexpr const char* kFallbackInstance = "default";
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return kFallbackInstance;
  std::string instance;
  for (const char* c = host; *c != '\0' && *c != '.' && instance.size() < kMaxInstanceLength; ++c) {
    if (isAsciiAlnum(*c) || *c == '-') instance += support::asciiLower(*c);
  }
  return instance.empty() ? kFallbackInstance : instance;
}

struct Target {
  TargetKind kind = TargetKind::kBroadcast;
  std::string group;  // kGroup: the name after "XPL-GROUP."
  Identity device;    // kDevice
};

// "*", "XPL-GROUP.name" (prefix in any case) or vendor-device.instance.
inline std::string parseTarget(std::string_view text, Target* target) {
  if (text == "*") {
    target->kind = TargetKind::kBroadcast;
    return {};
  }
  if (support::startsWithIgnoringCase(text, kGroupPrefix)) {
    const auto group = text.substr(kGroupPrefix.size());
    if (!isIdentPart(group, kMaxGroupNameLength, true)) {
      return "group name " + shown(group) + " must be 1 to 16 letters, digits or '-'";
    }
    target->kind = TargetKind::kGroup;
    target->group = group;
    return {};
  }
  Identity device;
  std::string reason = parseIdentity(text, &device);
  if (!reason.empty()) return "target: " + reason;
  target->kind = TargetKind::kDevice;
  target->device = std::move(device);
  return {};
}

// "class.type", each part 1..8 letters, digits or "-".
inline std::string parseSchema(std::string_view text, std::string* schemaClass, std::string* schemaType) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return "schema " + shown(text) + " is not of the form class.type";
  const auto cls = text.substr(0, dot);
  const auto type = text.substr(dot + 1);
  if (!isIdentPart(cls, kMaxSchemaPartLength, true) || !isIdentPart(type, kMaxSchemaPartLength, true)) {
    return "schema " + shown(text) + ": class and type must each be 1 to 8 letters, digits or '-'";
  }
  *schemaClass = cls;
  *schemaType = type;
  return {};
}

// "name=value": the name is what precedes the first "=" (so it never holds
// one); the value may hold "=" but no control character, since a line feed
// ends the line on the wire and readers replace the other control bytes.
inline std::string parseBodyPair(std::string_view text, std::string* name, std::string* value) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) return "body pair " + shown(text) + " is not of the form name=value";
  const auto n = text.substr(0, eq);
  const auto v = text.substr(eq + 1);
  if (!isIdentPart(n, kMaxBodyNameLength, true)) {
    return "body pair " + shown(text) + ": the name must be 1 to 16 letters, digits or '-'";
  }
  for (const char c : v) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\n') return "body pair " + shown(n) + ": the value holds a line feed";
    if (byte < 0x20 || byte == 0x7F) {
      return "body pair " + shown(n) + ": the value holds a control character";
    }
  }
  *name = n;
  *value = v;
  return {};
}

// ---------------------------------------------------------------------------
// Schema patterns for filtering: "class.type", "class" or "class.*",
// "*.type", "*" or "*.*"; compared ignoring ASCII case.
// ---------------------------------------------------------------------------

struct SchemaPattern {
  std::string schemaClass;  // empty: any
  std::string schemaType;   // empty: any
};

inline std::string parseSchemaPattern(std::string_view text, SchemaPattern* pattern) {
  const auto dot = text.find('.');
  std::string_view cls = text.substr(0, dot);
  std::string_view type = dot == std::string_view::npos ? std::string_view("*") : text.substr(dot + 1);
  const auto partOk = [](std::string_view part) {
    return part == "*" || isIdentPart(part, kMaxSchemaPartLength, true);
  };
  if (!partOk(cls) || !partOk(type)) {
    return "schema pattern " + shown(text) + " must be class.type, class.*, *.type or *";
  }
  pattern->schemaClass = cls == "*" ? std::string() : std::string(cls);
  pattern->schemaType = type == "*" ? std::string() : std::string(type);
  return {};
}

// A message without a schema matches only a pattern that names neither part.
inline bool schemaMatches(const SchemaPattern& pattern, const char* schemaClass, const char* schemaType) {
  if (!pattern.schemaClass.empty() &&
      (schemaClass == nullptr || xPL_strcmpIgnoreCase(pattern.schemaClass.c_str(), schemaClass) != 0)) {
    return false;
  }
  if (!pattern.schemaType.empty() &&
      (schemaType == nullptr || xPL_strcmpIgnoreCase(pattern.schemaType.c_str(), schemaType) != 0)) {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Output escaping
// ---------------------------------------------------------------------------

// Appends `text` as a JSON string (with its quotes).  Bytes are taken as
// Latin-1, so every byte sequence gives valid JSON: controls and bytes from
// 0x7F up become \u00XX.
inline void appendJsonString(std::string& out, std::string_view text) {
  support::appendQuoted(out, text, support::kJsonLatin1);
}

// Appends `text` for a readable one-line listing: as it is when it holds only
// printable characters other than blanks, '"' and '\'; otherwise in double
// quotes with '"' and '\' escaped and other bytes as \xNN.
inline void appendReadable(std::string& out, std::string_view text) {
  bool plain = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += text;
    return;
  }
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace xpltool

#endif  // XPL_TOOL_COMMON_H
